// platform/base/tests/format_message_test.cpp - system message texts and FormatMessageA

#include "platform/base/format_message.h"

#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace {

// IGNORE_INSERTS leaves placeholders such as %1 in the text as they are, so a code can be looked
// up without supplying arguments.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// FormatMessageA into an allocated buffer; the text, or "<fail N>" with the error.
std::string format(DWORD code, DWORD extraFlags = 0) {
  LPSTR text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, so the buffer argument
  // is really the address of text, cast to the declared type. The caller owns that buffer and
  // releases it with LocalFree. The size of 0 is then only a minimum.
  DWORD n = FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER | extraFlags, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (n == 0)
    return "<fail " + std::to_string(GetLastError()) + ">";
  std::string result(text, n);
  // std::string(text) stops at the first NUL, so equal sizes prove both that a NUL stands at
  // position n and that there is none before it.
  EXPECT_EQ(result.size(), std::string(text).size()) << "NUL-terminated at the length";
  LocalFree(text);
  return result;
}

} // namespace

TEST(FormatMessage, SystemTexts) {
  struct Case {
    DWORD code;
    const char *want;
  };
  // E_ACCESSDENIED is 0x80070005: facility 7 with 5 in the low 16 bits, which is
  // ERROR_ACCESS_DENIED, so both rows expect the same text.
  const Case cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
      {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
      // Facility 7: the Win32 code's text.
      {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied.\r\n"},
      {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_DISK_FULL)),
       "There is not enough space on the disk.\r\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(format(c.code), c.want) << "code 0x" << std::hex << c.code;
  // The width mask turns the closing line break into a single space.
  EXPECT_EQ(format(ERROR_FILE_NOT_FOUND, FORMAT_MESSAGE_MAX_WIDTH_MASK),
            "The system cannot find the file specified. ");
}

TEST(FormatMessage, UnknownCodeFails) {
  // Three ways to miss: a plain number without a text, an HRESULT of another facility, and a
  // facility 7 code whose low part, 0xFFFF, has no text. All must end in error 317,
  // ERROR_MR_MID_NOT_FOUND.
  for (DWORD code : {DWORD{4711}, DWORD{0x80040999}, DWORD{0x8007FFFF}}) {
    SetLastError(0);
    EXPECT_EQ(format(code), "<fail 317>") << "code 0x" << std::hex << code;
  }
  EXPECT_EQ(platform::errorText(4711), "");
}

TEST(FormatMessage, CallerBufferRules) {
  char buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  const std::string want = "Access is denied.\r\n"; // 19 characters and a NUL
  // The size counts the NUL and the result does not: 20 is an exact fit that returns 19. One less,
  // below, must fail before anything is copied.
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 20, nullptr), 19u);
  EXPECT_EQ(std::string(buffer), want);

  std::fill(std::begin(buffer), std::end(buffer), '#');
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 19, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], '#') << "nothing written";

  SetLastError(0);
  // Only system messages are served here; a caller's own format string is refused as a bad
  // parameter.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A text with inserts needs IGNORE_INSERTS, since inserts are not filled in.
  SetLastError(0);
  // The text of this code holds inserts, so without IGNORE_INSERTS the call is refused rather than
  // returning raw placeholders.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MR_MID_NOT_FOUND, 0, buffer,
                           64, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 64,
                           nullptr),
            19u)
      << "a text without inserts needs no arguments";
}

TEST(FormatMessage, ErrorTextDropsTheLineBreak) {
  // errorText strips the trailing CRLF and keeps the full stop, so the text can be placed in the
  // middle of a log line.
  EXPECT_EQ(platform::errorText(ERROR_PATH_NOT_FOUND),
            "The system cannot find the path specified.");
  EXPECT_EQ(platform::errorText(static_cast<DWORD>(E_OUTOFMEMORY)),
            "Not enough memory resources are available to complete this operation.");
}

// Every code the layer defines has its text: a code added to win_error.h or
// hresult.h without a line in the message table fails here.
TEST(FormatMessage, EveryDefinedCodeHasText) {
  // Group 1 is the name and group 2 the number, either bare or inside a static_cast to HRESULT.
  // The number must end in L: a code written in another form is passed over and so not checked.
  const std::regex define(
      R"(#define\s+(\w+)\s+(?:\(static_cast<HRESULT>\()?(0x[0-9A-Fa-f]+|\d+)L)");
  int checked = 0;
  for (const char *header : {"/platform/base/win_error.h", "/platform/base/hresult.h"}) {
    // The headers are read as text from the source tree at run time, so the test needs that tree
    // to be present where PLIM_SOURCE_DIR points.
    std::ifstream in(std::string(PLIM_SOURCE_DIR) + header);
    ASSERT_TRUE(in) << header;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      // rfind from position 0 is a starts-with test. FACILITY_ and SEVERITY_ names are the
      // building blocks of codes, not codes that have a message.
      if (!std::regex_search(line, m, define) || m[1].str().rfind("FACILITY_", 0) == 0 ||
          m[1].str().rfind("SEVERITY_", 0) == 0)
        continue;
      // Base 0 lets the 0x prefix choose between hexadecimal and decimal.
      const auto code = static_cast<DWORD>(std::stoul(m[2].str(), nullptr, 0));
      EXPECT_NE(platform::errorText(code), "") << m[1] << " (" << m[2] << ") has no text";
      ++checked;
    }
  }
  // Without this floor the test would pass with nothing checked if the pattern stopped matching
  // the headers.
  EXPECT_GT(checked, 80) << "the headers were read";
}

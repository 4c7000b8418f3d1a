// configurer/RegistryExport.cpp - the registry file's lines and their writing

#include "configurer/RegistryExport.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/ConfigurerText.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

// Turns the present option rows into the text of a registry file and saves it. RegistryFileLines
// formats each row that is present and not hidden, and WriteRegistryFile joins those lines and
// writes them in one call. CheckRegistryNumbers belongs before both, because a number that
// registryNumber rejects is otherwise written as 0 without a message.
constexpr char kLineEnd[] = "\r\n";

// The number a row's digits give, when it fits 32 bits.
std::optional<std::uint32_t> registryNumber(std::size_t row, const std::string &value) {
  if (value.empty())
    return std::nullopt;
  // Testing after each digit keeps the 64-bit sum from overflowing, however long the text is:
  // 4294967295 passes, 4294967296 is refused.
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > UINT32_MAX)
      return std::nullopt;
  }
  // The offset can carry a fitting number past 32 bits, hence the second test. With an offset of
  // 201, "3" becomes 204 and is written as dword:000000cc.
  if (row == kCompressOptionRow)
    number += kCompressionModeBase;
  if (number > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Puts a backslash before each backslash and double quote, so C:\a comes out as "C:\\a".
std::string quoted(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

} // namespace

std::vector<std::string> RegistryFileLines(const ConfigurationOptions &options) {
  std::vector<std::string> lines = {"REGEDIT4", "", kRegistryFileKey};
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    if (IsHiddenRow(row) || !options[row].present)
      continue;
    const std::string name = "\"" + RegistryValueName(row) + "\"";
    if (!IsNumberRow(row)) {
      lines.push_back(name + "=" + quoted(options[row].value));
      continue;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%08x",
                  registryNumber(row, options[row].value).value_or(0));
    lines.push_back(name + "=dword:" + number);
  }
  return lines;
}

bool CheckRegistryNumbers(const ConfigurationOptions &options) {
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    if (!IsNumberRow(row) || !options[row].present || registryNumber(row, options[row].value))
      continue;
    ShowConfigurerMessage(ConfigurerTextWith(IDS_NUMBER_TOO_LARGE, kOptionRows[row].key));
    return false;
  }
  return true;
}

DWORD WriteRegistryFile(const std::string &path, const ConfigurationOptions &options) {
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return GetLastError();
  std::string text;
  for (const std::string &line : RegistryFileLines(options))
    text += line + kLineEnd;
  DWORD written = 0;
  DWORD result = ERROR_SUCCESS;
  // A short write need not set an error code, so ERROR_WRITE_FAULT keeps it from being returned as
  // success.
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size())
    result = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
  // Flush and close still run after a failed write, but the first error is the one returned.
  if (!FlushFileBuffers(file.get()) && result == ERROR_SUCCESS)
    result = GetLastError();
  // release() gives up ownership, so the handle is closed once and the result of closing it can be
  // checked.
  if (!CloseHandle(file.release()) && result == ERROR_SUCCESS)
    result = GetLastError();
  return result;
}

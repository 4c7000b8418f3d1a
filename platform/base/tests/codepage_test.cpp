// platform/base/tests/codepage_test.cpp - code page tables, buffer rules, UTF-8/UTF-16

#include "platform/base/codepage.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Converts with a buffer that has room to spare, at least two units, so the call never turns into
// a size query. A failed call yields an empty string, which shows up as a mismatch in the caller's
// comparison.
std::u16string toWide(UINT codePage, const std::string &bytes, DWORD flags = 0) {
  std::u16string out(bytes.size() * 2 + 2, u'\0');
  int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                              out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Four bytes for each UTF-16 unit leave ample room. CP_UTF8 gets a null pointer for the
// used-default flag because the call refuses one there (see BufferRules), so usedDefault comes
// back false for that page.
std::string toBytes(UINT codePage, const std::u16string &wide, bool *usedDefault = nullptr) {
  std::string out(wide.size() * 4 + 4, '\0');
  BOOL used = FALSE;
  int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                              static_cast<int>(out.size()), nullptr,
                              codePage == CP_UTF8 ? nullptr : &used);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (usedDefault)
    *usedDefault = used != FALSE;
  return out;
}

// Writes each unit as four digits and a space, so expected texts end in a space too. It keeps
// failure output readable where the characters themselves would not print.
std::string hex(const std::u16string &s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Keeps the ANSI code page at 1252 around each test.
class CodePage : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(platform::setAnsiCodePage(1252)); }
  // Some tests switch to page 1251 or 932. TearDown runs even after a failed ASSERT, so the next
  // test does not inherit that page.
  void TearDown() override { platform::setAnsiCodePage(1252); }
};

} // namespace

TEST_F(CodePage, Windows1252Table) {
  struct Case {
    unsigned char byte;
    char16_t wide;
  };
  const Case cases[] = {
      {0x41, u'A'},
      {0x80, 0x20AC},
      {0x82, 0x201A},
      {0x8A, 0x0160},
      {0x99, 0x2122},
      {0x9F, 0x0178},
      {0xA0, 0x00A0},
      {0xE9, 0x00E9},
      {0xFF, 0x00FF},
      // Bytes 1252 leaves undefined keep their C1 value, as Windows' table does.
      {0x81, 0x0081},
      {0x8D, 0x008D},
      {0x8F, 0x008F},
      {0x90, 0x0090},
      {0x9D, 0x009D},
  };
  // MB_ERR_INVALID_CHARS makes the call strict, so the rows for undefined bytes also prove that
  // they count as valid input rather than being let through by a lenient mode.
  for (const Case &c : cases) {
    const std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(hex(toWide(CP_ACP, byte, MB_ERR_INVALID_CHARS)), hex(std::u16string(1, c.wide)))
        << "byte " << int(c.byte);
  }
  // Every byte survives the round trip.
  std::string all;
  for (int b = 1; b < 256; ++b)
    all += static_cast<char>(b);
  // Starts as true, so the EXPECT_FALSE below passes only if toBytes has stored a fresh result.
  bool usedDefault = true;
  EXPECT_EQ(toBytes(1252, toWide(1252, all), &usedDefault), all);
  EXPECT_FALSE(usedDefault);
  EXPECT_EQ(GetACP(), 1252u);
}

TEST_F(CodePage, NarrowingWithoutTheCharacterUsesDefault) {
  bool usedDefault = false;
  // U+0100 has no place in 1252 and becomes '?', while the euro sign U+20AC does have one, byte
  // 0x80.
  EXPECT_EQ(toBytes(1252, u"A\u0100\u20AC", &usedDefault), "A?\x80");
  EXPECT_TRUE(usedDefault) << "no best-fit 'A' for U+0100";
  EXPECT_EQ(toBytes(1252, u"x\U0001F600y", &usedDefault), "x?y") << "one ? for a pair";

  // Calls the function directly because toBytes always passes a null default character; here '*'
  // must take the place of the standard '?'.
  const char16_t text[] = u"\u0100";
  char out[4] = {};
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text, 1, out, 4, "*", &used), 1);
  EXPECT_EQ(out[0], '*');
  EXPECT_TRUE(used);
}

TEST_F(CodePage, BufferRules) {
  const char *text = "h\xE9llo"; // 5 bytes
  // -1: NUL-terminated, terminator converted and counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 6);
  WCHAR wide[8];
  for (WCHAR &w : wide)
    w = u'#';
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 8), 6);
  // The count of 6 keeps the NUL inside the compared string, so the converted terminator is
  // checked as well.
  EXPECT_EQ(std::u16string(wide, 6), std::u16string(u"h\u00E9llo\0", 6));
  // An explicit length converts just that, with no terminator.
  for (WCHAR &w : wide)
    w = u'#';
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, wide, 8), 3);
  EXPECT_EQ(wide[3], u'#');
  // Too small: fails, and nothing is written at or past the given size.
  SetLastError(0);
  // Six units are needed and five offered. Only wide[5], the first unit outside the given size, is
  // checked afterwards; the test makes no claim about what the failed call left in the first five.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 5), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(wide[5], u'#');

  char bytes[8];
  std::fill(std::begin(bytes), std::end(bytes), '#');
  // Five characters and a NUL: 6 bytes in 1252, but 7 in UTF-8, where U+00E9 takes two. That is
  // why a size of 6 fails below and 7 fits exactly.
  const char16_t *source = u"h\u00E9llo";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, source, -1, nullptr, 0, nullptr, nullptr), 6);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, source, -1, nullptr, 0, nullptr, nullptr), 7);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, source, -1, bytes, 6, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(bytes[6], '#');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, source, -1, bytes, 7, nullptr, nullptr), 7);
  EXPECT_STREQ(bytes, "h\xC3\xA9llo");

  struct Bad {
    const char *what;
    UINT codePage;
    const char *source;
    int length;
    int size;
    DWORD flags;
    DWORD error;
  };
  const Bad bad[] = {
      {"null source", CP_ACP, nullptr, -1, 0, 0, ERROR_INVALID_PARAMETER},
      {"zero length", CP_ACP, "x", 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"length below -1", CP_ACP, "x", -2, 0, 0, ERROR_INVALID_PARAMETER},
      {"negative size", CP_ACP, "x", 1, -1, 0, ERROR_INVALID_PARAMETER},
      {"unknown code page", 4711, "x", 1, 0, 0, ERROR_INVALID_PARAMETER},
      {"flag not for UTF-8", CP_UTF8, "x", 1, 0, MB_PRECOMPOSED, ERROR_INVALID_FLAGS},
  };
  // Each row spoils one argument of an otherwise valid size query. The last error is cleared
  // before each call, so a code left by the previous row cannot satisfy the check.
  for (const Bad &b : bad) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(b.codePage, b.flags, b.source, b.length, nullptr, b.size), 0)
        << b.what;
    EXPECT_EQ(GetLastError(), b.error) << b.what;
  }
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", 1, nullptr, 0, nullptr, &used), 0)
      << "CP_UTF8 takes no default character";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CodePage, Utf8AndSurrogatePairs) {
  const std::string grin = "\xF0\x9F\x98\x80";
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(hex(toWide(CP_UTF8, grin)), "D83D DE00 ");
  EXPECT_EQ(toBytes(CP_UTF8, u"\U0001F600"), grin);
  EXPECT_EQ(platform::utf16ToUtf8(platform::utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC" + grin)),
            "a\xC3\xA9\xE2\x82\xAC" + grin);

  // Ill-formed input: one U+FFFD per maximal subpart.
  struct Case {
    std::string bytes;
    const char *want;
  };
  // The number of replacements depends on how far a sequence could still have been valid. E2 82 is
  // a proper start of a three-byte character, so it counts as one piece; ED may not be followed by
  // A0, nor F4 by 90, so there each byte is replaced on its own.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "0061 FFFD 0062 "},
      {"\xC0\x80", "FFFD FFFD "}, // overlong NUL
      {"\xE2\x82", "FFFD "},      // cut short
      {"\xE2\x82z", "FFFD 007A "},
      {"\xED\xA0\x80", "FFFD FFFD FFFD "},          // encoded surrogate
      {"\xF4\x90\x80\x80", "FFFD FFFD FFFD FFFD "}, // past U+10FFFF
      {"\xF0\x9F\x98", "FFFD "},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(toWide(CP_UTF8, c.bytes)), c.want);
    SetLastError(0);
    // The null buffer makes this a size query, which must report ill-formed input just as a real
    // conversion would.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }

  // Lone surrogates narrow to U+FFFD, or fail when asked to.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(toBytes(CP_UTF8, std::u16string(lone, 4)), "a\xEF\xBF\xBD"
                                                       "b\xEF\xBF\xBD");
  SetLastError(0);
  EXPECT_EQ(
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 4, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST_F(CodePage, AnsiHelpersFollowTheChosenPage) {
  EXPECT_EQ(platform::ansiToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // Byte 0xE9 and byte 0x80 exist for the first two characters; Cyrillic U+0410 is not in 1252 and
  // becomes '?'.
  EXPECT_EQ(platform::utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xD0\x90"), "caf\xE9 \x80 ?");

  ASSERT_TRUE(platform::setAnsiCodePage(1251));
  EXPECT_EQ(GetACP(), 1251u);
  EXPECT_EQ(platform::ansiToUtf8("\xC0"), "\xD0\x90") << "Cyrillic A";
  EXPECT_FALSE(platform::setAnsiCodePage(4711));
  EXPECT_EQ(GetACP(), 1251u) << "an unusable page changes nothing";
}

TEST_F(CodePage, DoubleByteCodePage) {
  // Shift-JIS: a two-byte hiragana, a one-byte katakana, ASCII.
  const std::string text = "\x82\xA0\xB1z";
  // 82 A0 must be read as one character and B1 as another: taking B1 for a lead byte would swallow
  // the 'z'.
  EXPECT_EQ(hex(toWide(932, text)), "3042 FF71 007A ");
  EXPECT_EQ(toBytes(932, u"\u3042\uFF71z"), text);
  EXPECT_EQ(hex(toWide(932, "a\x82")), "0061 FFFD ") << "lead byte cut off at the end";
  bool usedDefault = false;
  EXPECT_EQ(toBytes(932, u"\u3042\u0100", &usedDefault), "\x82\xA0?");
  EXPECT_TRUE(usedDefault);
  // The helper has to honour double-byte pages as well, not just map one byte to one character.
  ASSERT_TRUE(platform::setAnsiCodePage(932));
  EXPECT_EQ(platform::ansiToUtf8(text), "\xE3\x81\x82\xEF\xBD\xB1z");
}

// The variable is read once, at first use: each case runs in a fresh process.
TEST(CodePageDeathTest, EnvironmentChoosesTheAnsiPage) {
  // The threadsafe style starts the test binary anew for the child, so the page has not been read
  // yet when setenv runs. A merely forked child would inherit a value this process had already
  // settled on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ANSI_CODEPAGE", "1250", 1);
        std::exit(GetACP() == 1250 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An unusable value falls back to 1252 and is reported; the last argument is matched against
  // what the child wrote to stderr.
  EXPECT_EXIT(
      {
        setenv("ANSI_CODEPAGE", "nonsense", 1);
        std::exit(GetACP() == 1252 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ANSI_CODEPAGE=nonsense: unusable code page");
}

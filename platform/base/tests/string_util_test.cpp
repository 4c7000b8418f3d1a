// platform/base/tests/string_util_test.cpp - C string calls and ASCII case folding

#include "platform/base/string_util.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringUtil, LstrcpynCutsAndAlwaysTerminates) {
  struct Case {
    const char *source;
    int maxLength;
    const char *want;
  };
  const Case cases[] = {
      {"hello", 6, "hello"}, // fits with its NUL
      {"hello", 5, "hell"},  // one short: cut, still terminated
      {"hello", 1, ""},      {"hello", 100, "hello"}, {"", 4, ""},
  };
  for (const Case &c : cases) {
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // The limit must not exceed the real buffer, so the row with 100 actually calls with 8.
    const int limit = c.maxLength < 8 ? c.maxLength : 8;
    EXPECT_EQ(lstrcpynA(buffer, c.source, limit), buffer);
    EXPECT_STREQ(buffer, c.want) << c.source << "/" << c.maxLength;
    // Everything after the copy and its NUL must still be '#': unlike strncpy, the function does
    // not pad the rest of the buffer with zeros.
    const size_t used = std::string(c.want).size() + 1;
    for (size_t i = used; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], '#') << "wrote past the copy at " << i;
  }
  char untouched[2] = {'#', '#'};
  EXPECT_EQ(lstrcpynA(untouched, "abc", 0), untouched);
  EXPECT_EQ(untouched[0], '#') << "no room, not even for the NUL";
  // A null destination gives null back instead of a crash, which callers can test for.
  EXPECT_EQ(lstrcpynA(nullptr, "abc", 4), nullptr);
  EXPECT_EQ(lstrlenA("abc"), 3);
  EXPECT_EQ(lstrlenA(nullptr), 0);
}

TEST(StringUtil, CaseInsensitiveComparisons) {
  struct Case {
    const char *a;
    const char *b;
    int want; // sign
  };
  // The last row depends on the direction of folding: unfolded, 'Z' (0x5A) sorts before 'a'
  // (0x61), but as 'z' (0x7A) it sorts after. In the accented row the first bytes agree and 0xA9
  // against 0x89 decides.
  const Case cases[] = {
      {"Hello", "hELLO", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1},           {"abc", "ab", 1},
      {"", "", 0},           {"a_b", "A_B", 0},  {"\xC3\xA9", "\xC3\x89", 1}, // UTF-8 é vs É: bytes
                                                                              // beyond ASCII are
                                                                              // not folded
      {"Z", "a", 1}, // folded: 'z' > 'a'
  };
  // _stricmp promises only a sign, so its result is reduced to -1, 0 or 1; lstrcmpiA is compared
  // directly because it returns exactly those.
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const Case &c : cases) {
    EXPECT_EQ(lstrcmpiA(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(_stricmp(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(platform::iequals(c.a, c.b), c.want == 0) << c.a << " vs " << c.b;
  }
  // The first seven characters, "PREFIX-", fold to the same text; the eighth compares 'o' with
  // 't', so a count one higher must differ.
  EXPECT_EQ(_strnicmp("PREFIX-one", "prefix-two", 7), 0);
  EXPECT_NE(_strnicmp("PREFIX-one", "prefix-two", 8), 0);
  EXPECT_EQ(lstrcmpiA(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiA(nullptr, "a"), -1);
  EXPECT_EQ(platform::toLowerAscii("MiXeD \xC3\x89 123"), "mixed \xC3\x89 123");
  // A common prefix is not enough: the lengths must match too.
  EXPECT_FALSE(platform::iequals("abc", "abcd"));
}

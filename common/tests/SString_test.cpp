// common/tests/SString_test.cpp - formatting, escaping and constructors of SString

#include "common/SString.h"

#include "platform/base/win_error.h"
#include "platform/win/string_resource.h"

#include <gtest/gtest.h>

// Checks a string class in separate groups: escaping and its reversal, printf-style formatting
// with a length limit, the constructors, and text fetched from string resources or the system. The
// escape table runs both directions on one object, so the check after Unescape also relies on what
// Escape left there.
TEST(SString, EscapeAndUnescapeCases) {
  struct Case {
    const char* value;
    const char* specials;
    const char* escaped;
  } cases[] = {
      {"a,b", ",", "a\\,b"},
      {"tab\there", ",", "tab\\there"},
      {"cr\rlf\n", "", "cr\\rlf\\n"},
      {"back\\slash", "", "back\\\\slash"},
      {"In\\box", "\\", "In\\\\box"},
      {"plain", ",;", "plain"},
      {"a;b,c", ",;", "a\\;b\\,c"},
  };
  // A backslash is escaped even when the specials are empty, and just once when it is listed too:
  // In\box becomes In\\box.
  for (const Case& c : cases) {
    SString s(c.value);
    s.Escape(c.specials);
    EXPECT_EQ(s, c.escaped) << "escape '" << c.value << "'";
    s.Unescape();
    EXPECT_EQ(s, c.value) << "unescape '" << c.escaped << "'";
  }
  // A lone backslash at the end has no character to protect and is dropped.
  SString trailing("end\\");
  trailing.Unescape();
  EXPECT_EQ(trailing, "end");
  SString other("\\q\\,");
  other.Unescape();
  EXPECT_EQ(other, "q,");
}

TEST(SString, FormatIsCutAt1022) {
  // The 2000 characters are cut to 1022, and the next Format replaces that text instead of
  // appending.
  std::string big(2000, 'x');
  SString s;
  s.Format("%s", big.c_str());
  EXPECT_EQ(s.size(), 1022u);
  s.Format("%d-%s", 7, "ok");
  EXPECT_EQ(s, "7-ok");
}

TEST(SString, Constructors) {
  EXPECT_EQ(SString('-', 3), "---");
  EXPECT_EQ(SString('-', 0), "");
  EXPECT_EQ(SString('-', -2), "");
  EXPECT_EQ(SString("abcdef", 3), "abc");
  EXPECT_EQ(SString(12, "items"), "12 items");
  EXPECT_EQ(SString("items", 12, SString::NumberLast{}), "items12 ");

  // Id 4712 stays unregistered, to show that an unknown id gives an empty string.
  platform::win::registerStrings(AfxGetResourceHandle(), {{4711, "Resource text"}});
  EXPECT_EQ(SString(4711u), "Resource text");
  EXPECT_EQ(SString(4712u), "");
}

TEST(SString, FromSystemMessage) {
  EXPECT_NE(SString::FromSystemMessage(ERROR_ACCESS_DENIED).find("Access is denied"),
            std::string::npos);
  EXPECT_EQ(SString::FromSystemMessage(0x7fffabcd), "");
}

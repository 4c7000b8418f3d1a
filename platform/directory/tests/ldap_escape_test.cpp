// platform/directory/tests/ldap_escape_test.cpp - RFC 4515 and RFC 4514 value escaping

#include "platform/directory/ldap_escape.h"

#include <gtest/gtest.h>

namespace platform::directory {
namespace {

using namespace std::string_literals;

TEST(LdapEscape, FilterValues) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"*", "\\2a"},
      {"a*b", "a\\2ab"},
      {"x)(cn=*", "x\\29\\28cn=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {"nul\0here"s, "nul\\00here"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 passes as it is
  };
  for (const auto &c : cases)
    EXPECT_EQ(escapeFilterValue(c.value), c.want) << "value " << c.value;
}

// Most special characters here get a backslash in front; NUL becomes \00. Position matters: # is
// escaped only in front and a space only at either end, so "mid # space" stays as it is.
TEST(LdapEscape, DnValuesAndBack) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"EXCH1", "EXCH1"},
      {"a,CN=b", "a\\,CN\\=b"},
      {"x+y;z", "x\\+y\\;z"},
      {"<q\"uote>", "\\<q\\\"uote\\>"},
      {"#first", "\\#first"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {"mid # space", "mid # space"},
      {"back\\slash", "back\\\\slash"},
      {"nul\0"s, "nul\\00"},
      {"*", "*"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(escapeDnValue(c.value), c.want) << "value " << c.value;
    EXPECT_EQ(unescapeDnValue(escapeDnValue(c.value)), c.value) << "round trip of " << c.value;
  }
  // The reader also takes a hex pair where escapeDnValue would write a backslash and a comma.
  EXPECT_EQ(unescapeDnValue("Org\\2C Inc"), "Org, Inc");
  EXPECT_EQ(unescapeDnValue("tail\\"), "tail\\") << "a lone backslash at the end stays";
}

} // namespace
} // namespace platform::directory

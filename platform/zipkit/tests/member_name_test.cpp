// platform/zipkit/tests/member_name_test.cpp - which stored names extraction may use

#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::zipkit::checkMemberName;
using platform::zipkit::kKitOk;
using platform::zipkit::kKitUnsafeName;

// Runs checkMemberName over names it must reduce to their last element and names it must refuse,
// comparing both the code and what happens to the output string.
TEST(MemberName, ReducesToLastElementOrRefuses) {
  struct Case {
    std::string stored;
    int want;
    const char *base;
  };
  // "..a" and "a.." pass because just an element equal to ".." is a climb. The name with a NUL
  // inside is built with an explicit length of 5, since a plain literal would end at the NUL and
  // arrive as the harmless "nul".
  const Case cases[] = {
      {"report.doc", kKitOk, "report.doc"},
      {"docs/report.doc", kKitOk, "report.doc"},
      {"docs\\sub\\report.doc", kKitOk, "report.doc"},
      {"./a.txt", kKitOk, "a.txt"},
      {"..a", kKitOk, "..a"},
      {"a..", kKitOk, "a.."},
      {"Annual report 2009.xlsx", kKitOk, "Annual report 2009.xlsx"},
      {"\xc3\xa9t\xc3\xa9.txt", kKitOk, "\xc3\xa9t\xc3\xa9.txt"},
      {"", kKitUnsafeName, ""},
      {".", kKitUnsafeName, ""},
      {"..", kKitUnsafeName, ""},
      {"../x", kKitUnsafeName, ""},
      {"a/../b", kKitUnsafeName, ""},
      {"a\\..\\b", kKitUnsafeName, ""},
      {"a/..", kKitUnsafeName, ""},
      {"/abs", kKitUnsafeName, ""},
      {"\\abs", kKitUnsafeName, ""},
      {"C:\\x.txt", kKitUnsafeName, ""},
      {"c:x.txt", kKitUnsafeName, ""},
      {"dir/", kKitUnsafeName, ""},
      {"dir\\", kKitUnsafeName, ""},
      {"dir/.", kKitUnsafeName, ""},
      {"bad\nname", kKitUnsafeName, ""},
      {"bad\x7fname", kKitUnsafeName, ""},
      {std::string("nul\0x", 5), kKitUnsafeName, ""},
  };
  for (const Case &c : cases) {
    // The preset text shows whether a refusal wrote to the output: a refused name has to leave it
    // as it was, not cleared.
    std::string base = "untouched";
    int got = checkMemberName(c.stored, &base);
    EXPECT_EQ(got, c.want) << "name '" << c.stored << "': got " << got << ", want " << c.want;
    if (c.want == kKitOk) {
      EXPECT_EQ(base, c.base) << "name '" << c.stored << "'";
    } else {
      EXPECT_EQ(base, "untouched") << "a refused name hands out nothing: '" << c.stored << "'";
    }
  }
}

} // namespace

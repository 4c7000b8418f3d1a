// admin/tests/PolicyActionsDlg_test.cpp - the PST file names an action accepts

#include "admin/PolicyActionsDlg.h"

#include <gtest/gtest.h>

namespace {

TEST(PolicyActionsPstName, PlainNamesOfAtMostFiftyCharacters) {
  struct Case {
    std::string name;
    const char* problem;
  } cases[] = {
      {"", kPstNameMissing},
      {"Retrievals 2009.pst", nullptr},
      {std::string(50, 'a'), nullptr},
      {std::string(51, 'a'), kPstNameTooLong},
      {"a\\b.pst", kPstNameInvalid},
      {"a/b.pst", kPstNameInvalid},
      {"..", kPstNameInvalid},
      {"..pst", kPstNameInvalid},
      {"c:x.pst", kPstNameInvalid},
      {"a*.pst", kPstNameInvalid},
      {"a?.pst", kPstNameInvalid},
      {"a\".pst", kPstNameInvalid},
      {"a<b>.pst", kPstNameInvalid},
      {"a|b.pst", kPstNameInvalid},
      {"a\tb.pst", kPstNameInvalid},
      {std::string("a\x7f.pst"), kPstNameInvalid},
      // Both wrong: the characters are told first.
      {std::string(60, 'a') + "/", kPstNameInvalid},
  };
  for (const Case& c : cases) {
    const char* problem = PstNameProblem(c.name);
    EXPECT_STREQ(problem, c.problem) << c.name;
  }
}

} // namespace

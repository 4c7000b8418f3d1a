// gateway/config/snapin/tests/GatewayLists_test.cpp - the pages' lists: cleaning, rules and back

#include "gateway/config/snapin/GatewayLists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the text functions behind the pages' lists with plain strings, without a window or a
// machine. Typed extension lists are cleaned into the form that is saved, the live filters report
// where they first cut, and stored rules go to display lines and back to a list.
TEST(GatewayLists, ExtensionListsAreCleanedAsSaved) {
  struct Case {
    const char *typed;
    const char *saved;
  } cases[] = {
      {" .doc, xls ,, ..zip.", "doc,xls,zip"},
      {" doc ,.XLS,,zip", "doc,XLS,zip"},
      {"", ""},
      {",,, . ,", ""},
      {"d*o/c,x?l|s,\"zip\"", "doc,xls,zip"}, // pasted past the live filter
      {"tar.gz", "targz"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CleanExtensionList(c.typed), c.saved) << "typed '" << c.typed << "'";
}

TEST(GatewayLists, TheLiveFiltersSayWhereTheyCut) {
  size_t first = 0;
  EXPECT_EQ(WithoutForbiddenExtensionCharacters("doc.x*ls", &first), "docxls");
  // The position counts in the text as given: the dot sits at 3, and the star cut later does not
  // move it. A call that cuts nothing sets npos, so the 3 left from this call does not linger.
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(WithoutForbiddenExtensionCharacters("doc", &first), "doc");
  EXPECT_EQ(first, std::string::npos);
  EXPECT_EQ(WithoutWhiteSpace("a b\tc", &first), "abc");
  EXPECT_EQ(first, 1u);
}

TEST(GatewayLists, StoredRulesBecomeLinesAndBack) {
  struct Case {
    const char *stored;
    std::vector<std::string> lines;
    // This can differ from the stored text: an entry with an unknown letter, such as
    // "xignored.org", is dropped, empty entries vanish and a capital mode letter comes back small.
    const char *savedAgain;
  } cases[] = {
      {"cuser1,dpartner.net,xignored.org", {"user1 - Compress", "partner.net - Decompress"},
       "cuser1,dpartner.net"},
      {"Cbig-box.example.com,Nold-host@example.org",
       {"big-box.example.com - Compress", "old-host@example.org - No action"},
       "cbig-box.example.com,nold-host@example.org"},
      {",,nexample.com,", {"example.com - No action"}, "nexample.com"},
      {"", {}, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> lines = RuleLinesFromList(c.stored);
    EXPECT_EQ(lines, c.lines) << c.stored;
    EXPECT_EQ(RuleListFromLines(lines), c.savedAgain) << c.stored;
  }
}

TEST(GatewayLists, ALineKeepsEveryDashOfItsAddress) {
  // The dashes inside the address have no spaces around them, so reading it back must not stop at
  // the first dash.
  std::string line = RuleLine("first-last@my-domain.com", 1);
  EXPECT_EQ(line, "first-last@my-domain.com - Decompress");
  EXPECT_EQ(RuleAddress(line), "first-last@my-domain.com");
  EXPECT_EQ(RuleActionIndex(line), 1);
}

TEST(GatewayLists, ModeLettersAreReadWithoutRegardToCase) {
  struct Case {
    const char *stored;
    // Here an unknown letter or empty text reads as 2, the same as "n", while RuleLinesFromList
    // leaves an entry with an unknown letter out.
    int index;
  } cases[] = {{"c", 0}, {"C", 0}, {"d", 1}, {"D", 1}, {"n", 2}, {"x", 2}, {"", 2}};
  for (const Case &c : cases)
    EXPECT_EQ(ModeIndexOf(c.stored), c.index) << "'" << c.stored << "'";
}

} // namespace

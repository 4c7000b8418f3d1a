// policy/tests/PolicyPropertyTable_test.cpp - the criteria table's rows, words and chooser
//
// Policy files store row numbers, so the rows are checked one by one against the table
// the files were written with.

#include "policy/PolicyPropertyTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Checks the policy criteria table and the lookups around it against literal copies of the values
// they must return. The fixture builds the one shared table before each test. The tests then read
// rows by number, ask for group, comparison and message type words by index, and finally flatten
// the chooser's entries into one string to compare their order. Because the expected values are
// written out by hand, a row that moves or changes fails here instead of silently giving stored
// row numbers another meaning.
class PolicyPropertyTableTest : public ::testing::Test {
protected:
  // Runs before every test, so each one can run alone or in any order. Nothing clears the table
  // afterwards, which means the build has to tolerate being repeated within one process.
  void SetUp() override { BuildPolicyPropertyTable(); }
};

// One expected row, holding just the fields that vary from row to row; flags, property sets and
// yes/no texts are checked in the later tests.
struct RowCase {
  // Index into PolicyPropertyTable, and the number that policy files store.
  int row;
  const char* name;
  unsigned property;
  int valueType;
  // Where the criterion is evaluated, which need not match the group it is shown under: row 27
  // counts attachments at level 0, yet its key 36 places it among the attachment criteria.
  int level;
  // Agrees with the size named in the row's text, 1024 for K and 1048576 for MB. Other rows carry
  // 1 or 0.
  unsigned unit;
  // Sets the place in the chooser independently of the row number: row 28 has key 3, so it is
  // listed right after Body text, key 2. This lets a new row go at the end of the table and still
  // appear anywhere in the list.
  int displayKey;
};

// Append new rows at the end and never renumber, since existing files refer to these positions.
// The property value alone doesn't identify a row: 7 and 19 are different rows from 12 and 17 but
// share their values, and rows 38 to 47 all hold 0xFFFC0003.
constexpr RowCase kRowCases[] = {
    {0, "Subject", 0x0037001E, 0, 0, 0, 1},
    {1, "Body text", 0x1000001E, 3, 0, 0, 2},
    {2, "From", 0, 7, 0, 0, 5},
    {3, "To", 1, 7, 0, 0, 6},
    {4, "CC", 2, 7, 0, 0, 7},
    {5, "Created", 0x30070040, 2, 0, 0, 8},
    {6, "Delivered", 0x0E060040, 2, 0, 0, 9},
    {7, "Last modified", 0x30080040, 2, 0, 0, 10},
    {8, "Total size in K", 0x0E080003, 1, 0, 1024, 11},
    {9, "Attachment filename", 0x3707001E, 0, 1, 0, 31},
    {10, "Attachment size in K", 0x0E200003, 1, 1, 1024, 32},
    {11, "Attachment file date", 0x30070040, 2, 1, 0, 33},
    {12, "Attachment last modified", 0x30080040, 2, 1, 0, 34},
    {13, "Conversation", 0x0070001E, 0, 0, 0, 101},
    {14, "Importance (0,1,2)", 0x00170003, 1, 0, 1, 102},
    {15, "Priority (-1,0,1)", 0x00260003, 1, 0, 1, 103},
    {16, "Sensitivity (0,1,2,3)", 0x00360003, 1, 0, 1, 104},
    {17, "Message class", 0x001A001E, 0, 0, 0, 105},
    {18, "Message has been read", 0x0E070003, 4, 0, 0, 106},
    {19, "Type", 0x001A001E, 5, 0, 0, 4},
    {20, "Folder name", 0x3001001E, 0, 2, 0, 41},
    {21, "Folder type", 0x3613001E, 5, 2, 0, 42},
    {22, "Attachment data", 0x37010102, 3, 1, 0, 111},
    {23, "Document title", 2, 0, 1, 0, 112},
    {24, "Document subject", 3, 0, 1, 0, 113},
    {25, "Document author", 4, 0, 1, 0, 114},
    {26, "Document keywords", 5, 0, 1, 0, 115},
    {27, "Num of Attachments", 0xFFFE0003, 1, 0, 1, 36},
    {28, "Subject or Body", 0x1000001E, 3, 0, 0, 3},
    {29, "Folder path", 0x6707001E, 0, 2, 0, 43},
    {30, "BCC", 3, 7, 0, 0, 13},
    {31, "Mailbox name", 0x3001001E, 0, 3, 0, 51},
    {32, "Mailbox size in MB", 0x0E080003, 1, 3, 1048576, 52},
    {33, "MB size (% of warn limit)", 0x0E080003, 1, 3, 1, 53},
    {34, "MB size (% of send limit)", 0x0E080003, 1, 3, 1, 54},
    {35, "MB size (% receive limit)", 0x0E080003, 1, 3, 1, 55},
    {36, "Total number of items", 0x36020003, 1, 3, 1, 56},
    {37, "Categories", 0xFFFD0003, 6, 0, 1, 14},
    {38, "Appt busy status (0-3)", 0xFFFC0003, 1, 0, 1, 71},
    {39, "Appt duration in mins", 0xFFFC0003, 1, 0, 1, 72},
    {40, "Appt start date", 0xFFFC0003, 2, 0, 1, 73},
    {41, "Appt end date", 0xFFFC0003, 2, 0, 1, 74},
    {42, "Appt is recurring", 0xFFFC0003, 4, 0, 0, 75},
    {43, "Task completed", 0xFFFC0003, 4, 0, 0, 81},
    {44, "Task date completed", 0xFFFC0003, 2, 0, 1, 82},
    {45, "Task status", 0xFFFC0003, 1, 0, 1, 83},
    {46, "Task start date", 0xFFFC0003, 2, 0, 1, 84},
    {47, "Task due date", 0xFFFC0003, 2, 0, 1, 85},
    {48, "Sent", 0x00390040, 2, 0, 0, 15},
};

TEST_F(PolicyPropertyTableTest, RowsMatchTheStoredRowNumbers) {
  // Stops compilation when a row is added to the table without a matching case here, or the other
  // way round.
  static_assert(std::size(kRowCases) == kPolicyPropertyRowsFilled);
  for (const RowCase& c : kRowCases) {
    const PolicyProperty& p = PolicyPropertyTable[c.row];
    SCOPED_TRACE("row " + std::to_string(c.row));
    EXPECT_STREQ(p.name, c.name);
    EXPECT_EQ(p.property, c.property);
    EXPECT_EQ(p.valueType, c.valueType);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.unit, c.unit);
    EXPECT_EQ(p.displayKey, c.displayKey);
  }
}

// Walks every filled row and checks both directions, so a flag missing from its row fails just as
// one set on a wrong row does.
TEST_F(PolicyPropertyTableTest, FlagsSitOnExactlyTheirRows) {
  // Not the same as all date rows: 46, 47 and 48 also have value type 2 but must have this flag
  // clear.
  const std::set<int> timeRows = {5, 6, 7, 11, 12, 40, 41, 44};
  const std::set<int> testRows = {22, 23, 24, 25, 26};
  // Exactly the rows whose value type is 4.
  const std::set<int> yesNoRows = {18, 42, 43};
  std::set<int> keys;
  for (int r = 0; r < kPolicyPropertyRowsFilled; ++r) {
    const PolicyProperty& p = PolicyPropertyTable[r];
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(p.timeFlag, timeRows.count(r) ? 1 : 0);
    EXPECT_EQ(p.testOnly, testRows.count(r) ? 1 : 0);
    EXPECT_EQ(p.yesNo, yesNoRows.count(r) ? 1 : 0);
    EXPECT_EQ(p.formatId != nullptr, r >= 23 && r <= 26);
    EXPECT_EQ(p.propertySet != nullptr, r >= 38 && r <= 47);
    // Tells apart the four mailbox rows that share property 0x0E080003: row 32 gives 0, row 33
    // gives 1, row 34 gives 2 and row 35 gives 3. Rows outside that range also read 0, so 0 alone
    // doesn't identify row 32.
    EXPECT_EQ(p.mailboxSizeKind, r >= 32 && r <= 35 ? r - 32 : 0);
    // Row 28 matches on two properties: its main one is the body value of row 1, and this second
    // one is the subject value of row 0.
    EXPECT_EQ(p.secondProperty, r == 28 ? 0x0037001Eu : 0u);
    // insert reports false in second when the key is already present, so two rows claiming the
    // same chooser position fail here.
    EXPECT_TRUE(keys.insert(p.displayKey).second) << "display key " << p.displayKey << " twice";
  }
}

// Rows 38 to 47 have one property value in common, so the set and number pair is what separates
// them.
TEST_F(PolicyPropertyTableTest, NamedDocumentAndYesNoRowsCarryTheirDetails) {
  struct Named {
    int row;
    const GUID* set;
    unsigned number;
  };
  const Named named[] = {
      {38, &kPolicyAppointmentSet, 0x8205}, {39, &kPolicyAppointmentSet, 0x8213},
      {40, &kPolicyAppointmentSet, 0x820D}, {41, &kPolicyAppointmentSet, 0x820E},
      {42, &kPolicyAppointmentSet, 0x8223}, {43, &kPolicyTaskSet, 0x811C},
      {44, &kPolicyTaskSet, 0x810F},        {45, &kPolicyTaskSet, 0x8101},
      {46, &kPolicyTaskSet, 0x8104},        {47, &kPolicyTaskSet, 0x8105},
  };
  for (const Named& n : named) {
    const PolicyProperty& p = PolicyPropertyTable[n.row];
    // ASSERT rather than EXPECT, because the next line dereferences the pointer and a null must
    // end the test first.
    ASSERT_NE(p.propertySet, nullptr) << "row " << n.row;
    // Compares the GUID contents, so the row may point at any copy of the set.
    EXPECT_TRUE(*p.propertySet == *n.set) << "row " << n.row;
    EXPECT_EQ(p.propertyNumber, n.number) << "row " << n.row;
  }
  // The rows above are compared with these same constants, so a wrong constant would pass
  // unnoticed there. Pinning the first field to a literal catches that.
  EXPECT_EQ(kPolicyAppointmentSet.Data1, 0x00062002u);
  EXPECT_EQ(kPolicyTaskSet.Data1, 0x00062003u);
  EXPECT_EQ(kPolicySummaryInformationSet.Data1, 0xF29F85E0u);
  ASSERT_NE(PolicyPropertyTable[25].formatId, nullptr);
  EXPECT_TRUE(*PolicyPropertyTable[25].formatId == kPolicySummaryInformationSet);

  struct Texts {
    int row;
    const char* whenTrue;
    const char* whenFalse;
  };
  const Texts texts[] = {
      {18, "Message has been read", "Message has not been read"},
      {42, "Appointment is recurring", "Appointment is not recurring"},
      {43, "Task completed", "Task not completed"},
  };
  for (const Texts& t : texts) {
    EXPECT_STREQ(PolicyPropertyTable[t.row].trueText, t.whenTrue);
    EXPECT_STREQ(PolicyPropertyTable[t.row].falseText, t.whenFalse);
  }
}

// Indexing must be tolerant: a negative, unfilled or far too large row number yields an empty row.
// The name has to be an empty string and not null, as EXPECT_STREQ treats the two as different.
TEST_F(PolicyPropertyTableTest, RowsOutsideTheFilledPartReadEmpty) {
  for (int r : {-1, 49, 50, 98, 99, 100000}) {
    const PolicyProperty& p = PolicyPropertyTable[r];
    EXPECT_STREQ(p.name, "") << "row " << r;
    EXPECT_EQ(p.valueType, 0) << "row " << r;
    EXPECT_EQ(p.level, 0) << "row " << r;
    EXPECT_EQ(p.displayKey, 0) << "row " << r;
  }
}

TEST_F(PolicyPropertyTableTest, GroupsComparisonWordsAndMessageTypes) {
  // Listed by group index, which isn't key order: the test group starts at 110 but comes before
  // the mailbox group at 50. The loop below indexes this array up to kPolicyCriteriaGroups, so a
  // new group needs an entry here too.
  const PolicyCriteriaGroup groups[] = {
      {"Message criteria", 0, 0},     {"Attachment criteria", 0, 30},
      {"Folder criteria", 0, 40},     {"Other message criteria", 0, 100},
      {"Test criteria", 1, 110},      {"Mailbox criteria", 0, 50},
      {"Appointment criteria", 0, 70}, {"Task criteria", 0, 80},
  };
  for (int g = 0; g < kPolicyCriteriaGroups; ++g) {
    EXPECT_STREQ(GetPolicyCriteriaGroup(g).name, groups[g].name);
    EXPECT_EQ(GetPolicyCriteriaGroup(g).testOnly, groups[g].testOnly) << groups[g].name;
    EXPECT_EQ(GetPolicyCriteriaGroup(g).firstKey, groups[g].firstKey) << groups[g].name;
  }
  EXPECT_STREQ(GetPolicyCriteriaGroup(8).name, "");

  struct Word {
    int type, comparison;
    const char* word;
  };
  // Samples each value type, including the first comparison past the end for several. Type 1 ends
  // at 2, so 3 gives an empty string, while type 0 still has a word at 8 and gives none at 9.
  // Unknown types and negative numbers also give an empty string.
  const Word words[] = {
      {0, 0, "contains"},          {0, 4, "contains (word)"},      {0, 8, "is blank"},
      {0, 9, ""},                  {1, 2, "exactly"},              {1, 3, ""},
      {2, 3, "in last N days"},    {2, 4, "more than N days ago"}, {3, 4, "contains (word)"},
      {3, 5, ""},                  {4, 0, "is true"},              {4, 1, "is false"},
      {5, 1, "is not"},            {6, 1, "does not include"},     {7, 7, "does not end with"},
      {7, 8, "is blank"},          {0, 10, ""},                    {0, -1, ""},
      {8, 0, ""},                  {-1, 0, ""},
  };
  for (const Word& w : words)
    EXPECT_STREQ(GetPolicyComparisonWord(w.type, w.comparison), w.word)
        << "type " << w.type << " comparison " << w.comparison;

  // Display name first, class word second. "Note" appears in both columns with different meanings:
  // it is the class word of a normal message, but the display name of the type whose class word is
  // StickyNote.
  const char* types[][2] = {{"Normal message", "Note"}, {"Appointment", "Appointment"},
                            {"Posting", "Post"},        {"Contact", "Contact"},
                            {"Task", "Task"},           {"Journal entry", "Journal"},
                            {"Note", "StickyNote"}};
  for (int e = 0; e < kPolicyMessageTypes; ++e) {
    EXPECT_STREQ(GetPolicyMessageType(e).displayName, types[e][0]);
    EXPECT_STREQ(GetPolicyMessageType(e).classWord, types[e][1]);
  }
  EXPECT_STREQ(GetPolicyMessageType(7).displayName, "");
  EXPECT_STREQ(GetPolicyMessageType(-1).displayName, "");
}

// SetUp has already built the table, so the call here is a repeat. Rows must keep their address as
// well as their content, so that a pointer taken earlier stays usable.
TEST_F(PolicyPropertyTableTest, BuildingTwiceGivesTheSameRows) {
  const PolicyProperty* before = &PolicyPropertyTable[10];
  BuildPolicyPropertyTable();
  EXPECT_EQ(&PolicyPropertyTable[10], before);
  EXPECT_STREQ(PolicyPropertyTable[10].name, "Attachment size in K");
}

// Ends every entry with a bar, so an entry with empty text shows up as two bars in a row. That
// makes the blank lines between groups visible in the comparisons.
std::string listed(const std::vector<PolicyCriteriaChoice>& choices) {
  std::string text;
  for (const PolicyCriteriaChoice& c : choices)
    text += c.text + "|";
  return text;
}

TEST_F(PolicyPropertyTableTest, ChooserListsRowsUnderTheirGroupHeadings) {
  std::vector<PolicyCriteriaChoice> choices = ListPolicyCriteriaChoices(0);
  std::string text = listed(choices);
  // rfind with position 0 can match only at the start, so this is a prefix test. Within each group
  // the expected order follows the display keys, for example BCC (13), Categories (14), Sent (15).
  EXPECT_EQ(text.rfind("Message criteria|  Subject|  Body text|  Subject or Body|  Type|  From|"
                       "  To|  CC|  Created|  Delivered|  Last modified|  Total size in K|  BCC|"
                       "  Categories|  Sent||Attachment criteria|  Attachment filename|"
                       "  Attachment size in K|  Attachment file date|"
                       "  Attachment last modified|  Num of Attachments||Folder criteria|",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("Test criteria"), std::string::npos) << text;
  EXPECT_EQ(text.find("Document title"), std::string::npos) << text;
  EXPECT_EQ(text.find("Attachment data"), std::string::npos) << text;
  for (const PolicyCriteriaChoice& c : choices) {
    // Headings and blank separators carry a negative row, so only real criteria are looked up.
    // Those are indented by two spaces.
    if (c.row < 0)
      continue;
    EXPECT_EQ(c.text, std::string("  ") + PolicyPropertyTable[c.row].name);
  }

  std::string withTests = listed(ListPolicyCriteriaChoices(1));
  EXPECT_NE(withTests.find("|Test criteria|  Attachment data|  Document title|  Document subject|"
                           "  Document author|  Document keywords|"),
            std::string::npos)
      << withTests;
  // Asking for test criteria may add only this block: its blank separator, heading and five rows,
  // 107 characters in all. Anything else added or lost elsewhere would change the length.
  EXPECT_EQ(withTests.size(), text.size() + std::string("|Test criteria|  Attachment data|"
                                                         "  Document title|  Document subject|"
                                                         "  Document author|  Document keywords|")
                                                .size());
}

} // namespace

// policy/tests/PolicyCriteria_test.cpp - policy records and the texts that describe them

#include "policy/PolicyCriteria.h"

#include "policy/PolicyPropertyTable.h"

#include <gtest/gtest.h>

namespace {

class PolicyCriteriaTest : public ::testing::Test {
protected:
  // Criteria refer to rows of this table by number, so it is built before each test of the
  // fixture.
  void SetUp() override { BuildPolicyPropertyTable(); }

  // The criterion is handed over as a unique_ptr because AddCriterion takes ownership of it.
  // `index` is the row of the property table and `comparison` picks a word from the list that
  // suits the row's type.
  static std::unique_ptr<PolicyCriterion> criterion(int index, int comparison, std::string text) {
    auto c = std::make_unique<PolicyCriterion>(index);
    c->Comparison = comparison;
    c->Text = std::move(text);
    return c;
  }
  static std::unique_ptr<ExtendedUserId> mailbox(const char* name) {
    return std::make_unique<ExtendedUserId>(name, ExchangeEntryId());
  }
};

// A byte that is no ASCII letter or digit becomes one underscore, so the two-byte \xC3\xA9 gives
// two. A result that equals a reserved name, compared whole and without case, gets one more
// underscore: "Logs" becomes "Logs_", while "log s" and "Audit2" are free. The permission
// reference folders are reserved because they lie beside the policy folders, and a policy of that
// name would take one as its own folder.
TEST_F(PolicyCriteriaTest, SafeNames) {
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {
      {"Run Once", "Run_Once"},     {"runonce", "runonce_"},      {"AUDIT", "AUDIT_"},
      {"policydata", "policydata_"}, {"Q3/Q4 Mail!", "Q3_Q4_Mail_"}, {"..", "__"},
      {"a\\b:c", "a_b_c"},          {"Caf\xC3\xA9", "Caf__"},      {"Audit2", "Audit2"},
      {"", ""},                     {"Logs", "Logs_"},            {"log s", "log_s"},
      {"bxpolicycopypermsrefdir", "bxpolicycopypermsrefdir_"},
      {"BxPolicyMovePermsRefDir", "BxPolicyMovePermsRefDir_"},
      {"BxPolicyDeletePermsRefDir", "BxPolicyDeletePermsRefDir_"},
      {"BXPOLICYNONEPERMSREFDIR", "BXPOLICYNONEPERMSREFDIR_"},
      {"BxPolicyNonePermsRefDir2", "BxPolicyNonePermsRefDir2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeSafePolicyName(c.name), c.safe) << c.name;
    // The empty name is the one row whose safe form cannot be used, as there is nothing to replace
    // in it.
    EXPECT_EQ(IsUsableSafePolicyName(MakeSafePolicyName(c.name)), *c.name != '\0') << c.name;
  }
  // These names are tested directly, without MakeSafePolicyName, which would turn their dots,
  // slashes and colons into underscores.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:"})
    EXPECT_FALSE(IsUsableSafePolicyName(bad)) << bad;
}

TEST_F(PolicyCriteriaTest, RenamingFollowsTheTagNameUnlessFixed) {
  CPolicyCriteria p("ALPHA");
  p.SetName("First");
  EXPECT_EQ(p.Where.OnlyModifiedTagName, "First");
  p.Where.OnlyModifiedTagName = "Custom";
  p.SetName("First"); // the same name changes nothing
  EXPECT_EQ(p.Where.OnlyModifiedTagName, "Custom");
  // A real rename replaces even a tag name that was set by hand; the Fixed flag below is what
  // protects it.
  p.SetName("Second");
  EXPECT_EQ(p.Where.OnlyModifiedTagName, "Second");
  p.Where.OnlyModifiedTagNameFixed = TRUE;
  p.SetName("Third");
  EXPECT_EQ(p.Where.OnlyModifiedTagName, "Second");
  // The flag holds back the tag name alone; the policy's own name still changes.
  EXPECT_EQ(p.GetName(), "Third");
}

// The schedule has to be set before SetEnabled(TRUE), which is refused with 0 and leaves the
// policy disabled while the schedule is kScheduleNever. Disabling has no such condition, as the
// last step shows.
TEST_F(PolicyCriteriaTest, EnablingNeedsASchedule) {
  CPolicyCriteria p("ALPHA");
  ASSERT_EQ(p.GetSchedule().RegularWhat, kScheduleNever);
  EXPECT_EQ(p.SetEnabled(TRUE), 0);
  EXPECT_EQ(p.GetEnabled(), FALSE);
  p.GetSchedule().RegularWhat = kScheduleEveryDay;
  EXPECT_EQ(p.SetEnabled(TRUE), 1);
  EXPECT_EQ(p.GetEnabled(), TRUE);
  p.GetSchedule().RegularWhat = kScheduleNever;
  EXPECT_EQ(p.SetEnabled(FALSE), 1);
  EXPECT_EQ(p.GetEnabled(), FALSE);
}

// The four words are taken as little-endian memory laid over the GUID. The second word,
// 0x55667788, therefore gives its low half 0x7788 to Data2 and its high half 0x5566 to Data3, and
// 0x99AABBCC fills Data4 as CC BB AA 99.
TEST_F(PolicyCriteriaTest, GuidFromFourWords) {
  CPolicyCriteria p("ALPHA");
  p.SetPolicyGuid(0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00);
  GUID g = p.GetPolicyGuid();
  EXPECT_EQ(g.Data1, 0x11223344u);
  EXPECT_EQ(g.Data2, 0x7788);
  EXPECT_EQ(g.Data3, 0x5566);
  const BYTE tail[8] = {0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(g.Data4[i], tail[i]) << i;
}

TEST_F(PolicyCriteriaTest, CriteriaListOwnership) {
  CPolicyCriteria p("ALPHA");
  // AddCriterion returns the position of the new entry, counted from 0.
  EXPECT_EQ(p.AddCriterion(criterion(0, 0, "a")), 0);
  EXPECT_EQ(p.AddCriterion(criterion(1, 0, "b")), 1);
  EXPECT_EQ(p.AddCriterion(criterion(2, 0, "c")), 2);
  EXPECT_EQ(p.GetCriterion(3), nullptr);
  EXPECT_EQ(p.GetCriterion(-1), nullptr);
  // A count that runs past the end is cut to what is there: from position 1 of three entries, 5
  // asks for more than the two that follow. The removed criteria belong to the caller from here
  // on.
  auto taken = p.RemoveCriterion(1, 5);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->Text, "b");
  EXPECT_EQ(taken[1]->Text, "c");
  EXPECT_EQ(p.GetCriteriaCount(), 1);
  // A position outside the list removes nothing and gives an empty list, just as GetCriterion
  // gives null for one.
  EXPECT_TRUE(p.RemoveCriterion(4).empty());
  auto rest = p.RemoveAllCriteria();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->Text, "a");
  EXPECT_EQ(p.GetCriteriaCount(), 0);
}

// The same comparison number means different words for different row types: 0 is "contains" for
// texts, "greater than" for sizes and "before" for dates. Values are lower-cased and split at
// semicolons. For "is blank" and the yes/no rows the text plays no part, and for the type rows it
// is the number of a list entry, so row 19 with "4" shows Task.
TEST_F(PolicyCriteriaTest, CriterionTextPerValueType) {
  struct Case {
    int index, comparison;
    const char* text;
    const char* want;
  } cases[] = {
      {0, 0, "Alpha;;Beta", "Subject contains \"alpha\" or \"beta\""},
      {0, 0, "a; ;b", "Subject contains \"a\" or \" \" or \"b\""},
      {0, 8, "ignored", "Subject is blank"},
      {17, 5, "IPM.Note", "Message class is exactly \"ipm.note\""},
      {8, 0, "100", "Total size in K greater than \"100\""},
      {5, 3, "7", "Created in last 7 days"},
      {5, 4, "30", "Created more than 30 days ago"},
      {5, 0, "1/1/2020", "Created before \"1/1/2020\""},
      {1, 4, "Word", "Body text contains (word) \"word\""},
      {18, 1, "", "Message has been read"},
      {18, 0, "", "Message has not been read"},
      {43, 1, "", "Task completed"},
      {19, 1, "4", "Type is not Task"},
      {21, 0, "6", "Folder type is Note"},
      {19, 0, "99", "Type is "}, // an entry outside the list shows no name
      {37, 0, "Red;Blue", "Categories includes \"red\" or \"blue\""},
      {2, 5, "Ann", "From is exactly \"ann\""},
      {0, 42, "x", "Subject  \"x\""},  // a comparison outside the word table shows no word
      {77, 0, "x", " contains \"x\""}, // an empty row shows no name
  };
  for (const Case& c : cases) {
    auto crit = criterion(c.index, c.comparison, c.text);
    EXPECT_EQ(crit->GetText(), c.want) << "row " << c.index << " comparison " << c.comparison;
  }
  // Empty pieces are dropped but a piece holding a blank is kept: "A;;B; ;" splits into "A", "",
  // "B", " " and "", of which three remain.
  EXPECT_EQ(SplitCriterionValues("A;;B; ;"), std::vector<std::string>({"a", "b", " "}));
  EXPECT_TRUE(SplitCriterionValues(";;").empty());
}

// The sentence goes from messages to folders to mailboxes, whatever the order in which the
// criteria were added; the last row adds its mailbox criterion first to show it. Row 36, the
// number of items, gets a mailbox clause of its own after row 31. Within a clause the criteria are
// joined by "and", or by "or" when one match is enough.
TEST_F(PolicyCriteriaTest, CriteriaTextGroupsByLevel) {
  struct Case {
    std::vector<std::tuple<int, int, const char*>> criteria;
    BOOL matchAny;
    int action;
    const char* want;
  } cases[] = {
      {{}, FALSE, 0, "No search criteria defined"},
      {{{0, 0, "x"}}, FALSE, kPolicyActionUnarchive, "No search criteria used when Unarchiving"},
      {{{31, 0, "Ann"}}, FALSE, 0, "Mailboxes where Mailbox name contains \"ann\" "},
      {{{20, 5, "Inbox"}, {29, 2, "/a"}},
       TRUE,
       0,
       "Folders where Folder name is exactly \"inbox\" or Folder path starts with \"/a\" "},
      {{{31, 0, "Ann"}, {0, 0, "x"}, {20, 0, "F"}, {9, 3, ".doc"}, {36, 0, "5"}},
       FALSE,
       0,
       "Subject contains \"x\" and Attachment filename ends with \".doc\" in folders where "
       "Folder name contains \"f\" in mailboxes where Mailbox name contains \"ann\" and in "
       "mailboxes where Total number of items greater than \"5\" "},
  };
  for (const Case& c : cases) {
    CPolicyCriteria p("ALPHA");
    p.MatchIfAnyCriteriaMatch = c.matchAny;
    // Unarchiving is checked before the criteria are looked at, so its fixed text appears although
    // a criterion is present.
    p.Where.Action = c.action;
    for (auto [index, comparison, text] : c.criteria)
      p.AddCriterion(criterion(index, comparison, text));
    EXPECT_EQ(p.GetCriteriaText(), c.want);
  }
}

// Mailbox scope 0 is none, 1 the listed ones and 2 all. Folder scope 0 is none, 1 the root with
// its sub-folders, 2 all and 3 the root alone. The deleted-items part is left out when nothing is
// searched, and the blank after the mailbox part stays when no folder part follows.
TEST_F(PolicyCriteriaTest, WhereTexts) {
  struct Case {
    int mboxes;
    std::vector<const char*> names;
    int folders;
    int deleted;
    const char* want;
  } cases[] = {
      {0, {}, 0, 1, "Search nowhere"},
      {1, {"Ann", "Bob"}, 0, 0, "Search in mailboxes 'Ann; Bob' "},
      {1, {}, 0, 0, "Search in no mailboxes "},
      {2, {}, 0, 2, "Search in all mailboxes ; Only search deleted items"},
      {0, {}, 1, 0, "Search in public folder '/Root' and all sub-folders"},
      {2, {}, 2, 1, "Search in all mailboxes and all public folders; Search both normal and deleted items"},
      {1, {"Ann"}, 3, 0, "Search in mailboxes 'Ann' and public folder '/Root' only"},
  };
  for (const Case& c : cases) {
    CPolicyCriteria p("ALPHA");
    p.Where.WhatMBoxes = c.mboxes;
    for (const char* n : c.names)
      p.Where.PolicyMailboxes.push_back(mailbox(n));
    p.Where.WhatFolders = c.folders;
    // The root is set for each row but appears for folder scopes 1 and 3 alone.
    p.Where.WhatFolderRoot = "/Root";
    p.Where.WhatFolderDelete = c.deleted;
    EXPECT_EQ(p.GetWhereText(), c.want);
  }
}

// Location 0 is a pst and 1 a folder. With ghosts a move is worded as an archive to the folder,
// even when the location says pst. The remarks at the end depend on the action: "No action" keeps
// just the one on updated messages, and deleting messages drops them all. Numbers without a text,
// such as 6, 10 and -1, read as "No action".
TEST_F(PolicyCriteriaTest, ActionTextsForEveryActionAndLocation) {
  struct Case {
    int action, location;
    BOOL ghosts, subfolders, onlyModified, tag;
    const char* want;
  } cases[] = {
      {0, 1, 0, 0, 0, 1, "No action"},
      {0, 1, 0, 1, 1, 0, "No action; Only process updated messages"},
      {1, 1, 0, 0, 0, 1, "Copy matched messages to folder 'Target'"},
      {1, 0, 0, 1, 1, 0,
       "Copy matched messages to pst called 'a.pst'; Create subfolders; Only process updated "
       "messages; Don't tag with serial number"},
      {2, 1, 0, 0, 0, 1, "Move matched messages to folder 'Target'"},
      {2, 0, 0, 1, 1, 1, "Move matched messages to pst called 'a.pst'; Create subfolders"},
      {2, 0, 1, 0, 0, 0, "Archive matched messages to folder 'Target'; Don't tag with serial number"},
      {3, 1, 0, 1, 1, 0, "Delete matched messages"},
      {4, 1, 0, 0, 0, 1, "Move matched messages to 'Deleted Items' folder"},
      {5, 1, 0, 0, 0, 1, "Delete matched attachments"},
      {6, 1, 0, 0, 0, 1, "No action"},
      {7, 1, 0, 0, 0, 1, "Unarchive matched messages"},
      {8, 1, 0, 0, 0, 1, "Mail results to an administrator"},
      {9, 1, 0, 0, 0, 1, "Mail user if hits found in their mailbox"},
      {10, 1, 0, 0, 0, 1, "No action"},
      {-1, 1, 0, 0, 0, 1, "No action"},
  };
  for (const Case& c : cases) {
    CPolicyCriteria p("ALPHA");
    p.Where.Action = c.action;
    p.Where.ActionLocation = c.location;
    p.Where.CreateGhosts = c.ghosts;
    p.Where.CreateSubfolders = c.subfolders;
    p.Where.OnlyModified = c.onlyModified;
    p.Where.TagMessages = c.tag;
    p.Where.ActionFolderName = "Target";
    p.Where.ActionPSTName = "a.pst";
    EXPECT_EQ(p.GetActionText(), c.want) << "action " << c.action;
  }
}

TEST_F(PolicyCriteriaTest, DescriptionJoinsTheParts) {
  CPolicyCriteria p("ALPHA");
  p.AddCriterion(criterion(9, 3, ".exe"));
  p.Where.WhatMBoxes = 2;
  // Adding an attachment criterion does not set HasAttachmentCriteria, so there is no attachment
  // rule yet. The description also leaves out the action part while no action has been chosen.
  EXPECT_EQ(p.GetAttachmentRuleText(), "");
  EXPECT_EQ(p.GetDescription(),
            "Attachment filename ends with \".exe\"; Search in all mailboxes ");
  // The flag is set by hand here; in a loaded policy it comes from the criterion rows.
  p.HasAttachmentCriteria = TRUE;
  p.Where.Action = kPolicyActionDeleteAttachments;
  EXPECT_EQ(p.GetDescription(), "Attachment filename ends with \".exe\"; Delete matched "
                                "attachments; Search in all mailboxes ; At least one attachment "
                                "must meet search criteria");
  p.AttsMatchAll = TRUE;
  EXPECT_EQ(p.GetAttachmentRuleText(), "All attachments must meet search criteria");
}

// The class of an action decides whose rights the policy's folder and file receive. Actions 4 and
// 5 count as deleting, unarchiving (7) counts as moving, and numbers without a class of their own,
// 42 included, fall to the None folder.
TEST_F(PolicyCriteriaTest, ReferenceFoldersByActionClass) {
  const std::pair<int, const char*> cases[] = {
      {0, "BxPolicyNonePermsRefDir"},   {1, "BxPolicyCopyPermsRefDir"},
      {2, "BxPolicyMovePermsRefDir"},   {3, "BxPolicyDeletePermsRefDir"},
      {4, "BxPolicyDeletePermsRefDir"}, {5, "BxPolicyDeletePermsRefDir"},
      {6, "BxPolicyNonePermsRefDir"},   {7, "BxPolicyMovePermsRefDir"},
      {8, "BxPolicyNonePermsRefDir"},   {9, "BxPolicyNonePermsRefDir"},
      {42, "BxPolicyNonePermsRefDir"},
  };
  for (auto [action, folder] : cases) {
    CPolicyCriteria p("EXCH1");
    p.Where.Action = action;
    // The folder path ends in a backslash, so a file name can be put straight after it.
    EXPECT_EQ(p.GetPermsRefDir(), std::string("\\\\EXCH1\\Add-ins\\PlimServer\\") + folder + "\\");
    EXPECT_EQ(p.GetPermsRefFile(), std::string("\\\\EXCH1\\Add-ins\\PlimServer\\") + folder +
                                       "\\PermissionsReferenceFile.txt");
  }
}

} // namespace

namespace {

// A console whose store logon fails. It counts the calls, so that the test can tell whether the
// refresh stopped at the logon.
class NoSessionConsole : public PolicyConsole {
public:
  bool OpenStoreSession() override { return false; }
  IAddrBook* AddressBook() override {
    ++bookAsked;
    return nullptr;
  }
  void ShowStoreLogonError() override { ++errorsShown; }
  int bookAsked = 0, errorsShown = 0;
};

TEST(PolicyMailboxRefresh, WithoutTheConsolesSessionTheListStaysAndTheAdminIsTold) {
  CPolicyCriteria policy("BETA");
  policy.Where.PolicyMailboxes.push_back(
      std::make_unique<ExtendedUserId>("Alice", ExchangeEntryId(), "/o=Org/cn=alice", "EX", "store"));
  NoSessionConsole console;
  policy.RefreshMailboxList(console);
  EXPECT_EQ(console.errorsShown, 1);
  // Without a session the address book must not even be asked for; this console would hand out
  // null.
  EXPECT_EQ(console.bookAsked, 0);
  ASSERT_EQ(policy.Where.PolicyMailboxes.size(), 1u);
  // The entry keeps its old address: a failed logon must not empty or half rebuild the list.
  EXPECT_EQ(policy.Where.PolicyMailboxes[0]->Address, "/o=Org/cn=alice");
}

} // namespace

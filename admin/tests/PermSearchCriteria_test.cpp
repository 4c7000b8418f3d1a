// admin/tests/PermSearchCriteria_test.cpp - the folder roles, the rights tests, the descriptions, the profile
//
// The profile is the console's application profile on the scratch machine ALPHA.

#include "admin/PermSearchCriteria.h"

#include "admin/VoskAdminApp.h"
#include "common/ProfileSettings.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

namespace {

// Makes an entry from plain text, without a session or an address book, so the tests in this file
// need no mail store. The hex identifier matters to the profile test, which compares it after
// reading; the description tests leave it out.
std::unique_ptr<ExtendedUserId> user(const std::string& name, const std::string& hexId = {}) {
  auto entry = std::make_unique<ExtendedUserId>(name, ExchangeEntryId(hexId), name + "@example.org",
                                                "EX", "/o=Org/cn=Store");
  return entry;
}

TEST(PermRightsTest, RightsDescribeAsTheFirstEqualRoleOrTheirBits) {
  // Rights equal to a role once edit all implies edit own and delete all implies delete own get
  // that role's name; others are listed in brackets. 0x623 is 0x400 + 0x200 + 0x20 + 0x2 + 0x1 and
  // reads "[RdCreEaCon]". Without 0x400 the text ends in "Invis", as for 0x1. Bits without a short
  // name make the whole value appear in hex, and contactOnly overrides the rights altogether.
  const struct {
    int rights;
    bool contactOnly;
    const char* text;
  } cases[] = {
      {0x47B, false, "Editor"},
      {0x473, false, "Editor"}, // edit all without edit own
      {0x46B, false, "Editor"}, // delete all without delete own
      {0x7FB, false, "Owner"},
      {0x400, false, "None"},
      {0x0, false, "None (invisible)"},
      {0x1, false, "[RdInvis]"},
      {0x623, false, "[RdCreEaCon]"},
      {0x45B, false, "[RdCreEoDa]"},
      {0x780, false, "[SubOwnCon]"},
      {0xC00, false, "[+0xc00]"},
      {0x7FB, true, "Contact"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DescribeRights(c.rights, c.contactOnly), c.text) << std::hex << c.rights;
  // A listed role ignores the second argument. With kCustomRole the rights are described instead,
  // and they still get a role name if they equal one, as 0x401 does.
  EXPECT_EQ(DescribeRole(2, 0), "Editor");
  EXPECT_EQ(DescribeRole(kCustomRole, 0x401), "Reviewer");
  EXPECT_EQ(DescribeRole(kCustomRole, 0x3), "[RdCreInvis]");
  // The same rule for values: the custom rights come back unchanged for kCustomRole, while role 6
  // gives its own 0x401 whatever is passed.
  EXPECT_EQ(RightsOfRole(kCustomRole, 0x123), 0x123);
  EXPECT_EQ(RightsOfRole(6, 0x123), 0x401);
}

TEST(PermRightsTest, RoleComparisonsNormaliseBothSides) {
  const struct {
    // Role 4 is Author, 0x41B, and role 2 is Editor, 0x47B. The bits implied by edit all are added
    // to both sides before comparing: a found 0x473 equals Editor, and a custom 0x20 equals a
    // found 0x28. An unknown comparison such as 7 passes nothing.
    int comparison;
    int role;
    int custom;
    int found;
    bool passes;
  } cases[] = {
      {kCompareAny, 4, 0, 0x0, true},
      {kCompareLessThan, 4, 0, 0x413, true},
      {kCompareLessThan, 4, 0, 0x41B, false}, // equal is not less
      {kCompareLessThan, 4, 0, 0x7FB, false},
      {kCompareLessThan, 4, 0, 0x1, true},
      {kCompareAtLeast, 4, 0, 0x7FB, true},
      {kCompareAtLeast, 4, 0, 0x41B, true},
      {kCompareAtLeast, 4, 0, 0x413, false},
      {kCompareExactly, 2, 0, 0x473, true}, // Editor, edit own implied
      {kCompareExactly, 2, 0, 0x47B, true},
      {kCompareExactly, 2, 0, 0x4FB, false},
      {kCompareExactly, kCustomRole, 0x20, 0x28, true},
      {7, 4, 0, 0x41B, false}, // no such comparison
  };
  for (const auto& c : cases) {
    PermSearchCriteria criteria;
    criteria.SearchPermission = c.comparison;
    criteria.SearchRole = c.role;
    criteria.SearchCustomPerms = c.custom;
    // RequiredRights is derived from the role and the custom rights, so it has to be computed
    // after they are set and before the test uses it.
    criteria.ComputeRights();
    EXPECT_EQ(RoleTestPasses(criteria, c.found), c.passes)
        << c.comparison << " role " << c.role << " found " << std::hex << c.found;
  }
}

TEST(PermDescriptionsTest, FirstStartAndResetDescribeTheWholeSearch) {
  PermSearchCriteria criteria;
  criteria.SetFirstStart();
  EXPECT_EQ(DescribeWhat(criteria), "Search for all permissions including Default and Anonymous");
  EXPECT_EQ(DescribeFolderFilter(criteria), "Search for all folders ");
  EXPECT_EQ(DescribeWhere(criteria), "Search in all public folders");
  EXPECT_EQ(DescribeDo(criteria), "No action, just list the results");
  EXPECT_EQ(criteria.SearchCustomPerms, 0x41B);
  // Reset clears the custom rights but leaves the role at Author. The 0x41B in RequiredRights
  // therefore comes from the role and not from the custom value, which was the same number at
  // first start.
  criteria.SetReset();
  EXPECT_EQ(criteria.SearchCustomPerms, 0);
  EXPECT_EQ(criteria.DoCustomPerms, 0);
  EXPECT_EQ(criteria.RequiredRights, 0x41B) << "Author";
}

// One criteria object is changed step by step, and whatever an earlier step set stays in force
// until it is overwritten. A new step put in the middle alters the sentences expected after it.
TEST(PermDescriptionsTest, EachPartOfTheCriteriaHasItsPhrase) {
  PermSearchCriteria c;
  c.SetFirstStart();
  c.SearchUsers.push_back(user("Alice Able"));
  // The trailing space is deliberate input: the description trims each name before joining them
  // with "; ".
  c.SearchUsers.push_back(user("Bob Baker "));
  c.SearchAssignee = kAssignListed;
  c.SearchDefault = 0;
  c.SearchPermission = kCompareAtLeast;
  EXPECT_EQ(DescribeWhat(c), "Search for permissions assigned to users 'Alice Able; Bob Baker' "
                             "including Anonymous with a role of at least 'Author'");
  // The two listed users are still in the criteria, but the sentence leaves them out because the
  // assignee kind no longer refers to the list.
  c.SearchAssignee = kAssignInvalid;
  c.SearchAnon = 0;
  c.SearchPermission = kCompareExactly;
  c.SearchRole = kCustomRole;
  c.SearchCustomPerms = 0x1;
  EXPECT_EQ(DescribeWhat(c), "Search for permissions assigned to invalid users with a role of "
                             "'[RdInvis]'");
  c.SearchDefault = 1;
  c.SearchPermission = kCompareLessThan;
  c.SearchRole = 6;
  EXPECT_EQ(DescribeWhat(c), "Search for permissions assigned to invalid users including Default "
                             "with a role of less than 'Reviewer'");
  // Searching for no assignee overrides everything else, so neither Default nor the role
  // comparison is mentioned.
  c.SearchAssignee = kAssignNone;
  EXPECT_EQ(DescribeWhat(c), "Search for nothing");

  c.freebusy = 1;
  EXPECT_EQ(DescribeFolderFilter(c), "Search for free/busy folders");
  c.byname = 1;
  c.folder_name = "Inbox";
  c.bytype = 1;
  c.type_msg = 1;
  c.type_note = 1;
  c.mboxtype_top = 1;
  // The parts come in a fixed order, name, kinds, mailbox folders, free/busy, and are joined by
  // "and"; the kinds among themselves are separated by commas.
  EXPECT_EQ(DescribeFolderFilter(c), "Search for folders called 'Inbox' and folders containing "
                                     "messages, notes and top level mailbox folders and free/busy "
                                     "folders");
  c.byname = 0;
  c.freebusy = 0;
  c.mboxtype_top = 0;
  c.type_msg = 0;
  c.type_cont = c.type_appt = c.type_task = c.type_journal = 1;
  // With kinds as the only filter the sentence keeps its trailing space, as the expected text
  // shows.
  EXPECT_EQ(DescribeFolderFilter(c), "Search for folders containing contacts, appointments, tasks, "
                                     "journal items, notes ");

  c.WhatMBoxes = 1;
  c.WhatFolders = 1;
  c.WhatFolderRoot = "\\Projects";
  // Selected mailboxes with an empty list read as "no mailboxes", so the page shows the gap before
  // a search is refused for it.
  EXPECT_EQ(DescribeWhere(c), "Search in no mailboxes and public folder '\\Projects'");
  c.PolicyMailboxes.push_back(user("Carol Cole"));
  c.WhatFolders = 0;
  EXPECT_EQ(DescribeWhere(c), "Search in mailboxes 'Carol Cole' ");
  c.WhatMBoxes = 2;
  c.WhatFolders = 2;
  EXPECT_EQ(DescribeWhere(c), "Search in all mailboxes and all public folders");
  c.WhatMBoxes = 0;
  c.WhatFolders = 0;
  EXPECT_EQ(DescribeWhere(c), "Search nowhere");

  c.DoAction = kActionDelete;
  EXPECT_EQ(DescribeDo(c), "Delete the permission assignment");
  c.DoAction = kActionReassign;
  // Without a target user the sentence keeps its shape and shows empty quotes.
  EXPECT_EQ(DescribeDo(c), "Reassign the permissions to user ''");
  c.ReassignUsers.push_back(user("Dan Doe"));
  EXPECT_EQ(DescribeDo(c), "Reassign the permissions to user 'Dan Doe'");
  c.DoAction = kActionAssignRole;
  c.DoAssignRole = kCustomRole;
  c.DoCustomPerms = 0x401;
  // The custom role is described by its rights, and 0x401 equals Reviewer, so that name appears.
  EXPECT_EQ(DescribeDo(c), "Assign role 'Reviewer' to the user");
  c.DoAction = kActionAdd;
  c.DoAddnewRole = 0;
  c.AddNewUsers.push_back(user("Eve"));
  c.AddNewUsers.push_back(user("Fred"));
  EXPECT_EQ(DescribeDo(c), "Add new permission for users 'Eve; Fred' of role 'Owner'");
}

// Gives the profile tests a scratch machine and an application whose registry key the profile
// functions write under. The application is created after the machine and destroyed before it.
class PermProfileTest : public platform::win::test::ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
  }
  void TearDown() override {
    app_.reset();
    ScratchMachines::TearDown();
  }
  std::unique_ptr<VoskAdminApp> app_;
};

TEST_F(PermProfileTest, EveryKeyAndListComesBackAsItWasSaved) {
  PermSearchCriteria saved;
  {
    // Built on an empty profile, so it hands out the first-start values. It is also the object
    // that writes the values at the end of this block, which is why the block must close before
    // anything is read back.
    PermSettings settings;
    PermSearchCriteria first;
    settings.CopyTo(first);
    EXPECT_EQ(first.SearchCustomPerms, 0x41B) << "first start";
    EXPECT_EQ(first.WhatFolders, 2);
    EXPECT_EQ(first.SearchRole, 4);
    EXPECT_EQ(settings.ServerForValues().Get(), "");

    // Every member away from its first-start value.
    int value = 1;
    // Increased before each use, so the flags in the loop below get 2 to 14, all different. Two
    // flags stored under each other's key would then show up as wrong numbers.
    saved.SearchAssignee = 2;
    saved.SearchPermission = 3;
    saved.SearchRole = 7;
    saved.SearchCustomPerms = 0x623;
    saved.SearchAnon = 0;
    saved.SearchDefault = 0;
    saved.SearchCheckGroups = 5;
    saved.WhatMBoxes = 1;
    saved.WhatFolders = 1;
    saved.WhatFolderRoot = "\\Projects\\Designs";
    saved.WhatFolderRootID = ExchangeEntryId("00ff10abcdef");
    saved.DoAction = 3;
    saved.DoAssignRole = 9;
    saved.DoAddnewRole = kCustomRole;
    saved.DoCustomPerms = 0x401;
    saved.byname = 1;
    saved.folder_name = "Calendar";
    for (int* flag : {&saved.bytype, &saved.type_msg, &saved.type_cont, &saved.type_appt,
                      &saved.type_task, &saved.type_journal, &saved.type_note, &saved.mboxtype_top,
                      &saved.freebusy, &saved.mboxtype, &saved.mboxtype_deleted,
                      &saved.mboxtype_oubox, &saved.mboxtype_sent})
      *flag = ++value;
    // Copies the plain values into the settings. The user lists are filled after this line because
    // they go to the profile by another way, WriteChangedPermUserLists.
    settings.CopyFrom(saved);
    settings.ServerForValues().Set("ALPHA");

    saved.SearchUsers.push_back(user("Alice Able", "0102"));
    saved.PolicyMailboxes.push_back(user("Bob Baker", "0304"));
    saved.PolicyMailboxes.push_back(user("Carol Cole", "0506"));
    saved.ReassignUsers.push_back(user("Dan Doe", "0708"));
    saved.AddNewUsers.push_back(user("Eve", "090a"));
    // Each list has its own flag. The first three are set, so those lists are written; the list
    // holding Eve is left unmarked to show that it is skipped.
    saved.SearchUsersChanged = saved.WhereMailboxesChanged = saved.ReassignUsersChanged = true;
    saved.AddNewUsersChanged = false; // not written
    WriteChangedPermUserLists(saved);
    // Writing clears the flags, so a second call would not write the same lists again.
    EXPECT_FALSE(saved.SearchUsersChanged || saved.WhereMailboxesChanged ||
                 saved.ReassignUsersChanged);
  } // the settings write what changed

  // A new settings object has nothing in memory from the first block, so whatever it returns was
  // read from the profile. The user lists need their own call, ReadPermUserLists.
  PermSettings again;
  PermSearchCriteria read;
  again.CopyTo(read);
  ReadPermUserLists(read);
  EXPECT_EQ(again.ServerForValues().Get(), "ALPHA");
  for (auto [got, want] :
       {std::pair{read.SearchAssignee, 2}, {read.SearchPermission, 3}, {read.SearchRole, 7},
        {read.SearchCustomPerms, 0x623}, {read.SearchAnon, 0}, {read.SearchDefault, 0},
        {read.SearchCheckGroups, 5}, {read.WhatMBoxes, 1}, {read.WhatFolders, 1},
        {read.DoAction, 3}, {read.DoAssignRole, 9}, {read.DoAddnewRole, kCustomRole},
        {read.DoCustomPerms, 0x401}, {read.byname, 1}, {read.bytype, 2}, {read.type_msg, 3},
        {read.type_cont, 4}, {read.type_appt, 5}, {read.type_task, 6}, {read.type_journal, 7},
        {read.type_note, 8}, {read.mboxtype_top, 9}, {read.freebusy, 10}, {read.mboxtype, 11},
        {read.mboxtype_deleted, 12}, {read.mboxtype_oubox, 13}, {read.mboxtype_sent, 14}})
    EXPECT_EQ(got, want);
  EXPECT_EQ(read.WhatFolderRoot, "\\Projects\\Designs");
  EXPECT_EQ(read.WhatFolderRootID.ToHexString(), "00ff10abcdef");
  // Looks at the raw entry to fix the stored form, plain hex text. The "?" would show up if the
  // key were missing.
  EXPECT_EQ(ProfileGetString(kPermSection, "WhereFolderId", "?"), "00ff10abcdef");
  EXPECT_EQ(read.folder_name, "Calendar");
  // The three rights values are not stored but worked out on reading: role 7 gives 0x402 and the
  // saved custom 0x623 is ignored, role 9 gives 0x0, and the custom role takes DoCustomPerms,
  // 0x401.
  EXPECT_EQ(read.RequiredRights, 0x402) << "recomputed: Contributor";
  EXPECT_EQ(read.AssignRights, 0x0);
  EXPECT_EQ(read.AddRights, 0x401) << "custom";
  // Joins name and identifier into one string, so that one comparison covers the order, the names
  // and the identifiers of a list.
  auto names = [](const ExtendedUserIdArray& list) {
    std::vector<std::string> out;
    for (const auto& u : list)
      out.push_back(u->GetName() + "|" + u->GetEntryId().ToHexString());
    return out;
  };
  EXPECT_EQ(names(read.SearchUsers), (std::vector<std::string>{"Alice Able|0102"}));
  EXPECT_EQ(names(read.PolicyMailboxes),
            (std::vector<std::string>{"Bob Baker|0304", "Carol Cole|0506"}));
  EXPECT_EQ(names(read.ReassignUsers), (std::vector<std::string>{"Dan Doe|0708"}));
  EXPECT_TRUE(read.AddNewUsers.empty()) << "an unchanged list is not written";
}

TEST_F(PermProfileTest, RoleIndexesOutOfRangeBecomeAuthor) {
  // Written straight into the profile, as the page would not store such values. 11 and -1 lie
  // outside the roles and are read as 4, while 10 is the custom role itself and is kept.
  ProfileWriteInt(kPermSection, "SearchRole", 11);
  ProfileWriteInt(kPermSection, "DoAssignRole", -1);
  ProfileWriteInt(kPermSection, "DoAddnewRole", 10);
  PermSettings settings;
  PermSearchCriteria c;
  settings.CopyTo(c);
  EXPECT_EQ(c.SearchRole, 4);
  EXPECT_EQ(c.DoAssignRole, 4);
  EXPECT_EQ(c.DoAddnewRole, kCustomRole);
  // Author has the same rights value, so this line alone could not tell the two roles apart; the
  // role index checked just above does.
  EXPECT_EQ(c.AddRights, 0x41B) << "the first-start custom rights";
}

} // namespace

// policy/tests/PolicyFile_test.cpp - policy files on the server share: save and load,
// load results, safe-name collisions, atomic saves, the checksum key, export and import

#include "policy/PolicyCriteria.h"

#include "policy/PolicyPropertyTable.h"
#include "policy/tests/policy_test_support.h"

#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using policy_test::readFile;
using policy_test::writeFile;

// Strings are stored between two of these bytes because reading a profile value strips outer
// blanks and a pair of quotes. With a mark at both ends "  body  " and "\"Subject\"" come back
// whole.
const std::string kMark(1, '\xAC');

// Policies are saved and loaded through the server names ALPHA and BETA, while the tests look at
// the same files through the local folders behind alpha_ and beta_.
class PolicyFileTest : public policy_test::ServerTest {
protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, which sets up the servers and would not run
    // without this call.
    ServerTest::SetUp();
    BuildPolicyPropertyTable();
  }

  // `safe` is the safe name, not the policy's name: the file of policy "Audit" is found under
  // "Audit_".
  std::string policyFile(const std::string& root, const std::string& safe) const {
    return share(root) + "/" + safe + "/" + safe + ".qarv";
  }

  // A policy with every member away from its default.
  static void fill(CPolicyCriteria& p, const std::string& name) {
    // SetName comes first because it also sets OnlyModifiedTagName; called later, while the Fixed
    // flag is off, it would overwrite the tag name given below.
    p.SetName(name);
    p.SetPolicyGuid(0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00);
    p.AttsMatchAll = TRUE;
    p.MatchIfAnyCriteriaMatch = TRUE;
    p.OneOffEnabled = TRUE;
    p.FolderPermissions = 3;
    // The three rows cover a message, an attachment and a mailbox criterion. The first text holds
    // what is hardest to store: outer blanks, quotes, a semicolon and the mark byte itself.
    for (auto [index, comparison, text] :
         {std::tuple{0, 2, "  Budget; \"Q3\" \xAC  "}, {9, 3, ".exe;.com"}, {31, 0, "Ann"}}) {
      auto c = std::make_unique<PolicyCriterion>(index);
      c->Comparison = comparison;
      c->Text = text;
      p.AddCriterion(std::move(c));
    }
    WhereCriteria& w = p.Where;
    w.WhatMBoxes = 1;
    w.WhatFolders = 3;
    w.WhatFolderRoot = " /Public Folders/Caf\xC3\xA9 \xE2\x82\xAC ";
    w.WhatFolderRootID = ExchangeEntryId("00000000a1b2c3d4e5f60718293a4b5c6d7e8f90");
    w.WhatScope = 7;
    w.WhatFolderDelete = 2;
    w.Action = kPolicyActionMove;
    w.ActionFolderName = "'Archive'";
    w.ActionFolderId = ExchangeEntryId("ff00ee11");
    w.CreateSubfolders = TRUE;
    w.OnlyModified = TRUE;
    // FALSE is the value away from the default here, since messages are tagged unless told
    // otherwise.
    w.TagMessages = FALSE;
    w.OnlyModifiedTagName = "Tag \xAC one";
    w.OnlyModifiedTagNameFixed = TRUE;
    w.RemoveGhosts = TRUE;
    w.RemoveOriginals = TRUE;
    w.CreateGhosts = TRUE;
    w.MailSubject = "\"Subject\"";
    w.MailBodyText = "  body  ";
    w.ActionPSTName = "C:\\x.pst";
    w.ActionLocation = kActionLocationPst;
    w.CheckOfflineLinks = TRUE;
    w.PolicyMailboxes.push_back(user("Ann", "/o=Org/cn=ann", 1));
    w.PolicyMailboxes.push_back(user("Bob", "/o=Org/cn=bob", 2));
    w.PolicyAdmins.push_back(user("Admin", "/o=Org/cn=admin", 4));
    p.FolderAdmins.push_back(user("Keeper", "/o=Org/cn=keeper", 8));
    CSchedule& s = p.GetSchedule();
    s.RegularWhat = kScheduleSelectedDays;
    s.RegularWhenHour = 22;
    s.RegularWhenMinute = 15;
    s.RegularWhenSunday = TRUE;
    s.Addresses.push_back(user("Ops", "ops@example.org", 0));
    // Enabling comes last because it is refused while the schedule is still kScheduleNever. A
    // failed ASSERT leaves just this function, and the calling test goes on.
    ASSERT_EQ(p.SetEnabled(TRUE), 1);
  }

  static std::unique_ptr<ExtendedUserId> user(const char* name, const char* address, int options) {
    auto u = std::make_unique<ExtendedUserId>(name, ExchangeEntryId("0102abcd"), address, "EX",
                                              "/o=Org/cn=store");
    u->Options = options;
    return u;
  }

  // The stored fields of each entry become one text, so two lists are compared by a single
  // expectation that shows where they differ.
  static std::string users(const UserIdList& list) {
    std::ostringstream out;
    for (const auto& u : list)
      out << '[' << u->GetName() << '|' << u->GetEntryId().ToHexString() << '|' << u->Address
          << '|' << u->Type << '|' << u->StoreDN << '|' << u->Options << ']';
    return out.str();
  }

  // Every stored member of a policy.
  static std::string members(const CPolicyCriteria& p) {
    // PropVersion, HasAttachmentCriteria and CriteriaLevel are not part of the text, so the
    // round-trip test checks them on their own. A member newly stored in the file has to be added
    // here, or its loss in a round trip goes unseen.
    std::ostringstream out;
    const WhereCriteria& w = p.Where;
    GUID g = p.GetPolicyGuid();
    out << p.GetName() << '|' << p.GetEnabled() << p.OneOffEnabled << p.AttsMatchAll
        << p.MatchIfAnyCriteriaMatch << '|' << std::hex << g.Data1 << g.Data2 << g.Data3
        << int(g.Data4[0]) << int(g.Data4[7]) << std::dec << '|' << p.FolderPermissions << '|';
    for (int i = 0; i < p.GetCriteriaCount(); ++i)
      out << '(' << p.GetCriterion(i)->Index << ',' << p.GetCriterion(i)->Comparison << ','
          << p.GetCriterion(i)->Text << ')';
    out << w.WhatMBoxes << w.WhatFolders << '|' << w.WhatFolderRoot << '|'
        << w.WhatFolderRootID.ToHexString() << '|' << w.WhatScope << w.WhatFolderDelete
        << w.Action << '|' << w.ActionFolderName << '|' << w.ActionFolderId.ToHexString() << '|'
        << w.CreateSubfolders << w.OnlyModified << w.TagMessages << '|' << w.OnlyModifiedTagName
        << '|' << w.OnlyModifiedTagNameFixed << w.RemoveGhosts << w.RemoveOriginals
        << w.CreateGhosts << '|' << w.MailSubject << '|' << w.MailBodyText << '|'
        << w.ActionPSTName << '|' << w.ActionLocation << w.CheckOfflineLinks << '|'
        << users(w.PolicyMailboxes) << users(w.PolicyAdmins) << users(p.FolderAdmins) << '|'
        << p.GetSchedule().GetDescription(TRUE) << users(p.GetSchedule().Addresses);
    return out.str();
  }

  static std::vector<std::string> keysOf(const std::string& file, const char* section) {
    char buffer[16384];
    // With a null key name the call returns the names of the section's keys, one after another,
    // each closed by a zero byte. A list longer than the buffer would be cut.
    DWORD n = GetPrivateProfileStringA(section, nullptr, "", buffer, sizeof buffer, file.c_str());
    std::vector<std::string> keys;
    // Each step skips the name just taken and its zero byte: "Name" at 0 puts the next key at 5.
    // The step runs after the body, so `keys` is not empty when back() is called.
    for (DWORD at = 0; at < n; at += static_cast<DWORD>(keys.back().size()) + 1)
      keys.emplace_back(buffer + at);
    return keys;
  }

  // A null `value` deletes the key, which is how the tests take away Checksum and Name.
  static void put(const std::string& file, const char* section, const char* key, const char* value) {
    ASSERT_TRUE(WritePrivateProfileStringA(section, key, value, file.c_str()));
  }

  void setChecksumKey(const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kPolicyChecksumKeyPath, &key), ERROR_SUCCESS);
    // Null removes the setting, while "" stores an empty one; the two are different states that
    // the tests expect to have the same effect. The length passed counts the closing zero byte, as
    // REG_SZ data should.
    if (value)
      ASSERT_EQ(RegSetValueExA(key, kPolicyChecksumKeyValue, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(value),
                               static_cast<DWORD>(std::strlen(value) + 1)),
                ERROR_SUCCESS);
    else
      RegDeleteValueA(key, kPolicyChecksumKeyValue);
    RegCloseKey(key);
  }
};

TEST_F(PolicyFileTest, SaveThenLoadRoundTripsEveryMember) {
  CPolicyCriteria out("ALPHA");
  fill(out, "Q3/Q4 Mail!");
  ASSERT_EQ(out.SaveCriteria(), 1) << traced();
  // The slash, the blank and the exclamation mark of the name each became an underscore in the
  // folder and file name.
  const std::string file = policyFile(alpha_, "Q3_Q4_Mail_");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(out.FilePath, "\\\\ALPHA\\Add-ins\\PlimServer\\Q3_Q4_Mail_\\Q3_Q4_Mail_.qarv");

  CPolicyCriteria in("ALPHA");
  // The policy is loaded by its real name, and LoadCriteria finds the safe name from it.
  ASSERT_EQ(in.LoadCriteria("Q3/Q4 Mail!", TRUE), kPolicyLoaded) << traced();
  EXPECT_EQ(members(in), members(out));
  // These members are not in members(). The attachment flag and the level follow from the rows:
  // row 9 is an attachment criterion, and a message row makes it a message policy.
  EXPECT_EQ(in.PropVersion, 2);
  EXPECT_EQ(in.HasAttachmentCriteria, TRUE);
  EXPECT_EQ(in.CriteriaLevel, kCriteriaLevelMessages);
  // The search values are made from the text on loading: split at the semicolon and lower-cased,
  // with the blanks around each piece kept. The mark byte inside the second piece survives as
  // well.
  EXPECT_EQ(in.GetCriterion(0)->Values,
            std::vector<std::string>({"  budget", " \"q3\" \xAC  "}));
  EXPECT_NE(traced().find("CPolicyCriteria::LoadCriteria called for 'Q3/Q4 Mail!'"),
            std::string::npos);

  // Strings sit between marks, entry ids and the GUID as hex text.
  const std::string text = readFile(file);
  EXPECT_NE(text.find("Name=" + kMark + "Q3/Q4 Mail!" + kMark + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("MailBodyText=" + kMark + "  body  " + kMark), std::string::npos);
  // The GUID is written byte by byte as it lies in memory: 0x11223344 gives 44332211, the halves
  // 0x7788 and 0x5566 give 8877 and 6655, and the eight bytes of Data4 follow in order.
  EXPECT_NE(text.find("PolicyGuid=4433221188776655ccbbaa9900ffeedd\r\n"), std::string::npos);
  EXPECT_NE(text.find("ActionFolderId=ff00ee11\r\n"), std::string::npos);
  // Names in the user lists are written without marks.
  EXPECT_NE(text.find("PolicyName1=Bob\r\n"), std::string::npos);
}

// New keys go to the end of their section, so in a fresh file the order of the keys is the order
// in which the save writes them.
TEST_F(PolicyFileTest, KeysAreWrittenInTheirOrder) {
  CPolicyCriteria out("ALPHA");
  fill(out, "Order");
  ASSERT_EQ(out.SaveCriteria(), 1) << traced();
  const std::string file = policyFile(alpha_, "Order");
  // "Comparason" is the spelling of the key in the files. Correcting it in one place would cut the
  // link to policies already saved.
  std::vector<std::string> want = {
      "Name", "Enabled", "OneOffEnabled", "PolicyCount", "AttsMatchAll", "Index0", "Comparason0",
      "Text0", "Index1", "Comparason1", "Text1", "Index2", "Comparason2", "Text2", "WhatFolders",
      "WhatMBoxes", "WhatFolderRoot", "WhatFolderRootID", "WhatScope", "WhatFolderDelete",
      "Action", "ActionFolderName", "MatchIfAnyCriteriaMatch", "ActionFolderId",
      "CreateSubfolders", "OnlyModified", "TagMessages", "OnlyModifiedTagName",
      "OnlyModifiedTagNameFixed", "RemoveGhosts", "RemoveOriginals", "CreateGhosts", "PolicyGuid",
      "PolicyMailboxCount"};
  // Two rounds, for the two mailboxes that fill() adds; PolicyMailboxCount just before them tells
  // a reader how many to expect.
  for (int i = 0; i < 2; ++i)
    for (const char* k : {"PolicyName", "PolicyID", "PolicyAddress", "PolicyType",
                          "PolicyStoreDN", "PolicyOptions"})
      want.push_back(k + std::to_string(i));
  // Count and the keys from Name0 to Options0 hold the one schedule address, "Ops". They share the
  // [Policy] section with the policy itself, whose own lists use key names beginning with Policy.
  // Checksum closes the section.
  for (const char* k : {"FolderPermissions", "MailBodyText", "MailSubject", "PropVersion",
                        "ActionPSTName", "ActionLocation", "CheckOfflineLinks", "SchedulePresent",
                        "RegularWhenMonday", "RegularWhenTuesday", "RegularWhenWednesday",
                        "RegularWhenThursday", "RegularWhenFriday", "RegularWhenSaturday",
                        "RegularWhenSunday", "RegularWhenSelectedHours", "RegularWhenEveryHours",
                        "RegularWhenStartingHour", "RegularWhenEndingHour", "RegularWhenHour",
                        "RegularWhenWhichDayOfWeek", "RegularWhenHowManyWeeks",
                        "RegularWhenDateDay", "RegularWhenDateMonth", "RegularWhenDateYear",
                        "RegularWhat", "RegularWhenEveryMinutes", "RegularWhenMinute",
                        "RegularWhenStartingMinute", "RegularWhenEndingMinute", "Count", "Name0",
                        "ID0", "Address0", "Type0", "StoreDN0", "Options0", "Checksum"})
    want.push_back(k);
  // The whole list is compared, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(keysOf(file, "Policy"), want);
  EXPECT_EQ(keysOf(file, "EmailSettings"),
            std::vector<std::string>({"PolicyAdminMailboxCount", "PolicyName0", "PolicyID0",
                                      "PolicyAddress0", "PolicyType0", "PolicyStoreDN0",
                                      "PolicyOptions0"}));
  // The folder administrators reuse the key name PolicyMailboxCount; the section alone tells the
  // two lists apart.
  EXPECT_EQ(keysOf(file, "FolderAdmins").front(), "PolicyMailboxCount");
}

TEST_F(PolicyFileTest, LoadResults) {
  CPolicyCriteria out("ALPHA");
  fill(out, "Audit");
  ASSERT_EQ(out.SaveCriteria(), 1) << traced();
  const std::string file = policyFile(alpha_, "Audit_");
  const std::string saved = readFile(file);

  // Each row makes one change to the saved file. A row number outside the table is reported as an
  // unknown criterion although the edit also spoils the checksum, so that check comes before the
  // sum is compared. Damaged values share kPolicyBadChecksum with a wrong sum, and the trace line
  // is what tells them apart. Error 5 is access denied and 2 is file not found.
  struct Case {
    const char* what;
    std::function<void()> change;
    int want;
    const char* trace;
  } cases[] = {
      {"as saved", [] {}, kPolicyLoaded, nullptr},
      {"no checksum", [&] { put(file, "Policy", "Checksum", nullptr); }, kPolicyNoChecksum,
       "LoadCriteria:Policy 'Audit' has no checksum"},
      {"checksum 0", [&] { put(file, "Policy", "Checksum", "0"); }, kPolicyNoChecksum,
       "LoadCriteria:Policy 'Audit' has no checksum"},
      {"edited by hand", [&] { put(file, "Policy", "Action", "3"); }, kPolicyBadChecksum,
       "LoadCriteria:Policy 'Audit' has invalid checksum"},
      {"edited criterion", [&] { put(file, "Policy", "Text1", ".bat"); }, kPolicyBadChecksum,
       "LoadCriteria:Policy 'Audit' has invalid checksum"},
      {"no name", [&] { put(file, "Policy", "Name", nullptr); }, kPolicyBadChecksum,
       "LoadCriteria skipping policy 'Audit' as can't read name from file"},
      {"row 99", [&] { put(file, "Policy", "Index1", "99"); }, kPolicyUnknownCriterion,
       "LoadCriteria skipping policy 'Audit' as it refers to criteria type 99 which is unknown"},
      {"row -1", [&] { put(file, "Policy", "Index0", "-1"); }, kPolicyUnknownCriterion,
       "refers to criteria type -1 which is unknown"},
      {"damaged GUID", [&] { put(file, "Policy", "PolicyGuid", "0102"); }, kPolicyBadChecksum,
       "as its value of 'PolicyGuid' is damaged"},
      {"damaged count", [&] { put(file, "Policy", "PolicyCount", "2000000000"); },
       kPolicyBadChecksum, "as its value of 'PolicyCount' is damaged"},
      {"damaged list", [&] { put(file, "EmailSettings", "PolicyAdminMailboxCount", "99999999"); },
       kPolicyBadChecksum, "as its value of 'PolicyAdminMailboxCount' is damaged"},
      {"impossible schedule", [&] { put(file, "Policy", "RegularWhenHour", "25"); },
       kPolicyBadChecksum, "as its value of 'schedule' is damaged"},
      {"read-only file", [&] { ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY)); },
       kPolicyNotWritable, "LoadCriteria skipping policy 'Audit' as it can't be written, err 5"},
      {"no file", [&] { fs::remove(file); }, kPolicyNotWritable,
       "LoadCriteria skipping policy 'Audit' as it can't be written, err 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The attribute is cleared before the file is rewritten, or the row after the read-only one
    // could not restore it. Rewriting it also undoes the change of the row before.
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    writeFile(file, saved);
    c.change();
    CPolicyCriteria in("ALPHA");
    EXPECT_EQ(in.LoadCriteria("Audit", FALSE), c.want);
    // The unchanged file has no trace line to look for.
    if (c.trace) {
      EXPECT_NE(traced().find(c.trace), std::string::npos) << traced();
    }
  }
  // The last row removed the file. It is put back because the copy to the other server and the
  // load through "alpha" below need it.
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  writeFile(file, saved);

  // A file copied to another server fails its checksum there.
  fs::create_directories(share(beta_) + "/Audit_");
  // The text is copied byte for byte, so the server name is the one thing that differs, and it
  // must be part of the sum.
  writeFile(policyFile(beta_, "Audit_"), saved);
  CPolicyCriteria copied("BETA");
  EXPECT_EQ(copied.LoadCriteria("Audit", FALSE), kPolicyBadChecksum);
  CPolicyCriteria caseOnly("alpha"); // the server name counts without case
  EXPECT_EQ(caseOnly.LoadCriteria("Audit", FALSE), kPolicyLoaded);
}

TEST_F(PolicyFileTest, AFileCutShortInsideItsLastLineEndIsRefusedAndSavedOverWhole) {
  // A key added to such a file joins its last line, where no reader finds it: the
  // checksum written into a file that had none would never load with it.
  CPolicyCriteria out("ALPHA");
  fill(out, "Cut");
  ASSERT_EQ(out.SaveCriteria(), 1) << traced();
  const std::string file = policyFile(alpha_, "Cut");
  // Without a checksum an intact file would give kPolicyNoChecksum. The kPolicyBadChecksum
  // expected below can therefore come from nothing but the check of the line end.
  put(file, "Policy", "Checksum", nullptr);
  const std::string saved = readFile(file);
  ASSERT_TRUE(saved.ends_with("\r\n"));
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"saved, its last line feed cut off", saved.substr(0, saved.size() - 1)},
      // Its [Policy] section is the last, so that every key a save adds joins the line.
      {"found by the fuzzer",
       readFile(std::string(PLIM_SOURCE_DIR) + "/testdata/policy/cut_short_line_end.qarv")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.text.ends_with("\r") && c.text.size() > 100) << "the fixture is missing";
    writeFile(file, c.text);
    CPolicyCriteria in("ALPHA");
    EXPECT_EQ(in.LoadCriteria("Cut", FALSE), kPolicyBadChecksum);
    EXPECT_NE(traced().find("LoadCriteria skipping policy 'Cut' as its file ends inside a line end"),
              std::string::npos)
        << traced();
    // A refused load must not repair the file on its own; the save below does that.
    EXPECT_TRUE(readFile(file) == c.text) << "loading changes nothing";

    CPolicyCriteria again("ALPHA");
    // A save into the file as it stood would join its new keys to the broken last line. That the
    // saved policy loads, with every compared member intact, shows that the line end was put right
    // first.
    fill(again, "Cut");
    ASSERT_EQ(again.SaveCriteria(), 1) << traced();
    CPolicyCriteria reloaded("ALPHA");
    EXPECT_EQ(reloaded.LoadCriteria("Cut", FALSE), kPolicyLoaded) << "saved over, it loads";
    EXPECT_EQ(members(reloaded), members(again));
  }
}

// The level is the deepest one that a row asks for: mailbox rows alone, or no rows, give
// mailboxes; one folder row gives folders; one message row gives messages. Row 98 is the last row
// number accepted, as 99 is refused.
TEST_F(PolicyFileTest, RowNinetyEightLoadsAndLevelsFollowTheRows) {
  struct Case {
    std::vector<int> rows;
    int level;
    BOOL attachments;
  } cases[] = {
      {{}, kCriteriaLevelMailboxes, FALSE},
      {{98}, kCriteriaLevelMessages, FALSE}, // an empty row reads as a message row
      {{31, 20}, kCriteriaLevelFolders, FALSE},
      {{31, 36}, kCriteriaLevelMailboxes, FALSE},
      {{20, 10}, kCriteriaLevelMessages, TRUE},
  };
  for (const Case& c : cases) {
    CPolicyCriteria out("ALPHA");
    // Each round saves over the same policy, so keys of criteria from an earlier round may still
    // be in the file. The saved PolicyCount keeps them from being read.
    out.SetName("Levels");
    for (int row : c.rows)
      out.AddCriterion(std::make_unique<PolicyCriterion>(row));
    ASSERT_EQ(out.SaveCriteria(), 1) << traced();
    CPolicyCriteria in("ALPHA");
    ASSERT_EQ(in.LoadCriteria("Levels", FALSE), kPolicyLoaded);
    EXPECT_EQ(in.CriteriaLevel, c.level) << c.rows.size();
    EXPECT_EQ(in.HasAttachmentCriteria, c.attachments) << c.rows.size();
  }
}

// Both other names lead to the same folder. "Q3_Q4 Mail?" has the very same safe name, and "q3 q4
// mail!" gives "q3_q4_mail_", which differs in case alone, and Windows file names count without
// case.
TEST_F(PolicyFileTest, SafeNameCollisionsAreRefused) {
  CPolicyCriteria first("ALPHA");
  fill(first, "Q3/Q4 Mail!");
  ASSERT_EQ(first.SaveCriteria(), 1);
  const std::string file = policyFile(alpha_, "Q3_Q4_Mail_");
  const std::string saved = readFile(file);

  for (const char* other : {"Q3_Q4 Mail?", "q3 q4 mail!"}) {
    CPolicyCriteria second("ALPHA");
    second.SetName(other);
    EXPECT_EQ(second.SaveCriteria(), 0) << other;
    // The refusal must come before anything is written, so the file is compared as a whole.
    EXPECT_EQ(readFile(file), saved) << other;
  }
  EXPECT_NE(traced().find("SaveCriteria: policy 'Q3_Q4 Mail?' would overwrite policy 'Q3/Q4 Mail!'"),
            std::string::npos);

  // The policy itself saves again, also after a rename moved its folder and file.
  first.Where.MailSubject = "changed";
  EXPECT_EQ(first.SaveCriteria(), 1);
  // After the move the file still holds the old policy name in its Name key. A save that went by
  // that name alone would take the file for another policy's and refuse it.
  fs::rename(share(alpha_) + "/Q3_Q4_Mail_", share(alpha_) + "/Renamed");
  fs::rename(share(alpha_) + "/Renamed/Q3_Q4_Mail_.qarv", share(alpha_) + "/Renamed/Renamed.qarv");
  first.SetName("Renamed");
  EXPECT_EQ(first.SaveCriteria(), 1) << traced();
  CPolicyCriteria in("ALPHA");
  EXPECT_EQ(in.LoadCriteria("Renamed", FALSE), kPolicyLoaded);

  for (const char* unusable : {"", "!!"}) {
    CPolicyCriteria p("ALPHA");
    p.SetName(unusable);
    // The empty name has no usable safe name and is refused, while "!!" is saved in a folder of
    // its own.
    EXPECT_EQ(p.SaveCriteria(), *unusable == '\0' ? 0 : 1) << "\"!!\" is the usable \"__\"";
  }
  EXPECT_NE(traced().find("SaveCriteria got policy with no name"), std::string::npos);
}

TEST_F(PolicyFileTest, AFailedSaveLeavesTheOldFile) {
  CPolicyCriteria p("ALPHA");
  fill(p, "Atomic");
  ASSERT_EQ(p.SaveCriteria(), 1);
  const std::string file = policyFile(alpha_, "Atomic");
  const std::string saved = readFile(file);

  // A line break would split a value over two lines of the file and the rest would be lost on
  // loading. The breaks are put into a plain member, a user list entry and a schedule address, as
  // each of these is written in a different place.
  struct Case {
    const char* what;
    std::function<void(CPolicyCriteria&)> spoil;
  } cases[] = {
      {"a line break", [](CPolicyCriteria& q) { q.Where.MailBodyText = "two\nlines"; }},
      {"a line break in an entry",
       [](CPolicyCriteria& q) { q.Where.PolicyAdmins[0]->Address = "a\r\nb"; }},
      {"a string too long to read back",
       [](CPolicyCriteria& q) { q.Where.MailSubject = std::string(298, 'x'); }},
      {"a line break in the schedule list",
       [](CPolicyCriteria& q) { q.GetSchedule().Addresses[0]->SetName("x\ny"); }},
  };
  for (const Case& c : cases) {
    CPolicyCriteria q("ALPHA");
    // The policy is loaded anew for each row, which also shows that the failed save before it left
    // a file that still loads.
    ASSERT_EQ(q.LoadCriteria("Atomic", FALSE), kPolicyLoaded);
    q.Where.Action = kPolicyActionMove; // a change the old file does not hold
    q.Where.WhatScope = 99;
    c.spoil(q);
    // Action and WhatScope were changed as well, so a save that stopped halfway would show in the
    // file.
    EXPECT_EQ(q.SaveCriteria(), 0) << c.what;
    EXPECT_EQ(readFile(file), saved) << c.what;
  }
  // Nothing prepared is left in the folder (the profile writers' lock files stay).
  std::vector<std::string> names;
  // The name Atomic.qarv.saving.lock shows that the new content is prepared in Atomic.qarv.saving.
  // That file itself must be gone after a failed save, so it is missing from the expected list.
  for (const auto& e : fs::directory_iterator(share(alpha_) + "/Atomic"))
    names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>(
                       {"Atomic.qarv", "Atomic.qarv.lock", "Atomic.qarv.saving.lock"}));

  // A string of 297 characters still fits.
  p.Where.MailSubject = std::string(297, 'x');
  ASSERT_EQ(p.SaveCriteria(), 1);
  CPolicyCriteria in("ALPHA");
  ASSERT_EQ(in.LoadCriteria("Atomic", FALSE), kPolicyLoaded);
  EXPECT_EQ(in.Where.MailSubject, std::string(297, 'x'));
}

TEST_F(PolicyFileTest, ANeverScheduleIsNotWrittenAndKeysBeyondTheCountsStay) {
  CPolicyCriteria p("ALPHA");
  fill(p, "Never");
  ASSERT_EQ(p.SaveCriteria(), 1);
  const std::string file = policyFile(alpha_, "Never");

  // The hour is set to 9 to show that saving puts a schedule of kScheduleNever back to its
  // defaults in memory too, and does not just skip it in the file.
  p.GetSchedule().RegularWhat = kScheduleNever;
  p.GetSchedule().RegularWhenHour = 9;
  // This drops Bob from the policy. His keys stay in the file, and the lower count is what hides
  // them from the loader.
  p.Where.PolicyMailboxes.resize(1);
  p.Where.OnlyModified = FALSE;
  ASSERT_EQ(p.SaveCriteria(), 1);
  EXPECT_EQ(p.GetSchedule().RegularWhenHour, kDefaultHour) << "put back to its defaults";
  EXPECT_TRUE(p.GetSchedule().Addresses.empty()) << "addresses are not stored without a schedule";
  EXPECT_EQ(p.Where.OnlyModifiedTagName, "") << "emptied when only-modified is off";
  // The fallback of 9 tells a missing key from a stored 0.
  EXPECT_EQ(GetPrivateProfileIntA("Policy", "SchedulePresent", 9, file.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileIntA("Policy", "RegularWhenHour", 0, file.c_str()), 22u)
      << "keys of the earlier schedule stay";
  EXPECT_EQ(GetPrivateProfileIntA("Policy", "PolicyMailboxCount", 0, file.c_str()), 1u);
  char left[32];
  GetPrivateProfileStringA("Policy", "PolicyName1", "", left, sizeof left, file.c_str());
  EXPECT_STREQ(left, "Bob");

  // The second policy has a schedule with an address. Loading it first fills the record, so the
  // load of "Never" has to clear what the first one left behind.
  CPolicyCriteria other("ALPHA");
  fill(other, "Scheduled");
  ASSERT_EQ(other.SaveCriteria(), 1);
  CPolicyCriteria in("ALPHA");
  ASSERT_EQ(in.LoadCriteria("Scheduled", FALSE), kPolicyLoaded);
  ASSERT_EQ(in.LoadCriteria("Never", FALSE), kPolicyLoaded) << "one record, loaded twice";
  EXPECT_EQ(in.GetSchedule().RegularWhat, kScheduleNever);
  EXPECT_TRUE(in.GetSchedule().Addresses.empty());
  // The file still holds the hour 22 of the earlier schedule. Getting the default shows that
  // SchedulePresent is obeyed and the old keys are not read.
  EXPECT_EQ(in.GetSchedule().RegularWhenHour, kDefaultHour);
  EXPECT_EQ(in.Where.PolicyMailboxes.size(), 1u);
}

TEST_F(PolicyFileTest, TheChecksumKeyIsASetting) {
  EXPECT_EQ(std::string(kDefaultPolicyChecksumKey).size(), 177u);
  CPolicyCriteria p("ALPHA");
  fill(p, "Keyed");
  const int builtIn = p.CalculateChecksum();
  // A stored 0 is read as no checksum, so a policy whose sum came out as 0 could not be told from
  // one without a sum.
  EXPECT_NE(builtIn, 0);
  ASSERT_EQ(p.SaveCriteria(), 1);

  // Storing the built-in key as the setting must change nothing, so policies saved before the
  // setting was made still load.
  setChecksumKey(kDefaultPolicyChecksumKey);
  EXPECT_EQ(p.CalculateChecksum(), builtIn) << "the default is the built-in key";
  setChecksumKey("another key");
  EXPECT_EQ(PolicyChecksumKey(), "another key");
  EXPECT_NE(p.CalculateChecksum(), builtIn);
  // The file was summed with the built-in key, so under another key it looks like one edited by
  // hand. Changing the key on a server has this effect on the policies already saved there.
  CPolicyCriteria in("ALPHA");
  EXPECT_EQ(in.LoadCriteria("Keyed", FALSE), kPolicyBadChecksum);
  setChecksumKey("");
  EXPECT_EQ(in.LoadCriteria("Keyed", FALSE), kPolicyLoaded) << "an empty setting is no setting";
  setChecksumKey(nullptr);
  EXPECT_EQ(PolicyChecksumKey(), kDefaultPolicyChecksumKey);

  // Each step is traced at level 5, and every field moves the sum.
  EXPECT_NE(traced().find("At step 51 checksum="), std::string::npos);
  EXPECT_NE(traced().find("At step 99 checksum="), std::string::npos);
  const std::vector<std::function<void(CPolicyCriteria&)>> changes = {
      [](CPolicyCriteria& q) { q.SetName("Keyed2"); },
      [](CPolicyCriteria& q) { q.MatchIfAnyCriteriaMatch = FALSE; },
      [](CPolicyCriteria& q) { q.GetSchedule().RegularWhenHour = 3; },
      [](CPolicyCriteria& q) { q.GetSchedule().Addresses[0]->Address = "x"; },
      [](CPolicyCriteria& q) { q.Where.WhatFolderRoot = "/Other"; },
      [](CPolicyCriteria& q) { q.SetEnabled(FALSE); },
      [](CPolicyCriteria& q) { q.Where.WhatFolderDelete = 0; },
      [](CPolicyCriteria& q) { q.Where.ActionFolderName = "Else"; },
      [](CPolicyCriteria& q) { q.Where.RemoveOriginals = FALSE; },
      [](CPolicyCriteria& q) { q.Where.PolicyMailboxes[1]->Address = "y"; },
      [](CPolicyCriteria& q) { q.GetCriterion(1)->Text = ".bat"; },
      [](CPolicyCriteria& q) { q.GetCriterion(2)->Index = 36; },
      [](CPolicyCriteria& q) { q.GetSchedule().RegularWhat = kScheduleEveryDay; },
  };
  // Each change is made to a freshly filled policy, so the changes cannot cancel or hide one
  // another.
  for (size_t i = 0; i < changes.size(); ++i) {
    CPolicyCriteria q("ALPHA");
    fill(q, "Keyed");
    changes[i](q);
    EXPECT_NE(q.CalculateChecksum(), builtIn) << "change " << i;
  }
}

// A key longer than any fixed buffer is used whole, by save and load alike.
TEST_F(PolicyFileTest, ALongChecksumKeyIsReadWhole) {
  // The characters run from '!' (33) to 'z' (122) and then start again. They are all printable, so
  // no zero byte ends the key early.
  std::string longKey;
  for (int i = 0; i < 3000; ++i)
    longKey += static_cast<char>('!' + i % 90);
  setChecksumKey(longKey.c_str());
  EXPECT_EQ(PolicyChecksumKey(), longKey);
  CPolicyCriteria p("ALPHA");
  fill(p, "Long key");
  ASSERT_EQ(p.SaveCriteria(), 1) << traced();
  CPolicyCriteria in("ALPHA");
  EXPECT_EQ(in.LoadCriteria("Long key", FALSE), kPolicyLoaded);
  // The setting is removed here, which puts the built-in key back in force.
  setChecksumKey(nullptr);
  EXPECT_EQ(in.LoadCriteria("Long key", FALSE), kPolicyBadChecksum)
      << "the file was summed with the long key, not the built-in one";
}

// Save and import refuse a criterion row that loading would refuse, so that no policy
// is reported saved or imported that never loads.
TEST_F(PolicyFileTest, SaveAndImportRefuseARowTheLoaderRefuses) {
  const std::string exportFile = path("rows.bxe");
  struct Case {
    int row;
    bool accepted;
  } cases[] = {{99, false}, {-1, false}, {1000, false}, {98, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    CPolicyCriteria out("ALPHA");
    out.SetName("Rows");
    // A valid row goes first, so the check has to look at each criterion and not just at the first
    // one.
    out.AddCriterion(std::make_unique<PolicyCriterion>(9));
    out.AddCriterion(std::make_unique<PolicyCriterion>(c.row));
    EXPECT_EQ(out.SaveCriteria(), c.accepted ? 1 : 0);
    // LoadCriteria reports a missing file as kPolicyNotWritable, which is how the test sees that
    // the refused save left none.
    CPolicyCriteria loaded("ALPHA");
    EXPECT_EQ(loaded.LoadCriteria("Rows", FALSE), c.accepted ? kPolicyLoaded : kPolicyNotWritable)
        << "a refused save writes no file";
    // The folder is removed so that the next round does not find the file of this one.
    fs::remove_all(share(alpha_) + "/Rows");

    // Export does not refuse the bad rows; it is the import that has to.
    ASSERT_EQ(out.ExportPolicy(exportFile, 1), 1);
    CPolicyCriteria in("BETA");
    EXPECT_EQ(in.ImportPolicy(exportFile, "Rows", 1), c.accepted ? 1 : 0);
    // After a refusal the list is empty although row 9 is valid: no half-imported policy is left
    // in the record.
    EXPECT_EQ(in.GetCriteriaCount(), c.accepted ? 2 : 0);
  }
  EXPECT_NE(traced().find("SaveCriteria: policy 'Rows' refers to criteria type 99 which is "
                          "unknown"),
            std::string::npos);
  EXPECT_NE(traced().find("ImportPolicy refused policy 'Rows': it refers to criteria type -1 "
                          "which is unknown"),
            std::string::npos);
}

TEST_F(PolicyFileTest, ExportThenImportKeepsAndDropsTheListedMembers) {
  CPolicyCriteria out("ALPHA");
  fill(out, "Travel");
  const std::string exportFile = path("policies.bxe");
  // The number goes into the section names, as in [Policy-3], so that one export file can hold
  // several policies.
  ASSERT_EQ(out.ExportPolicy(exportFile, 3), 1);
  const std::string text = readFile(exportFile);
  // The name is written without marks here, unlike in a saved policy file.
  EXPECT_NE(text.find("[Policy-3]\r\nName=Travel\r\n"), std::string::npos);
  EXPECT_NE(text.find("[EmailSettings-3]\r\nPolicyAdminMailboxCount=1\r\n"), std::string::npos);
  // The line feed put before each name ties the search to the start of a line; otherwise a longer
  // key ending in the same word, such as OneOffEnabled for Enabled, would count as a hit.
  for (const char* absent : {"Enabled", "OneOffEnabled", "Checksum", "WhatFolderDelete",
                             "FolderPermissions", "RegularWhat", "CreateGhosts", "TagMessages",
                             "OnlyModified"})
    EXPECT_EQ(text.find(std::string("\n") + absent + "="), std::string::npos) << absent;

  CPolicyCriteria in("BETA");
  // The section name is a probe: it must still be there after the import, which shows that the
  // schedule was not touched.
  in.GetSchedule().Section = "untouched";
  // The policy takes the name given in the call, not the "Travel" stored in the file, and arrives
  // disabled.
  ASSERT_EQ(in.ImportPolicy(exportFile, "Travel here", 3), 1);
  EXPECT_EQ(in.GetName(), "Travel here");
  EXPECT_EQ(in.GetEnabled(), FALSE);
  // Kept: criteria, scopes, action, mail texts and lists.
  ASSERT_EQ(in.GetCriteriaCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in.GetCriterion(i)->Index, out.GetCriterion(i)->Index);
    EXPECT_EQ(in.GetCriterion(i)->Comparison, out.GetCriterion(i)->Comparison);
    EXPECT_EQ(in.GetCriterion(i)->Text, out.GetCriterion(i)->Text);
    // Import keeps just the text of a criterion. The split search values appear when the policy is
    // loaded from its saved file.
    EXPECT_TRUE(in.GetCriterion(i)->Values.empty());
  }
  GUID g = in.GetPolicyGuid();
  EXPECT_EQ(g.Data1, 0x11223344u);
  EXPECT_EQ(in.AttsMatchAll, TRUE);
  EXPECT_EQ(in.MatchIfAnyCriteriaMatch, TRUE);
  EXPECT_EQ(in.Where.WhatMBoxes, 1);
  EXPECT_EQ(in.Where.WhatFolders, 3);
  EXPECT_EQ(in.Where.WhatScope, 7);
  // The root folder came along because fill() sets folder scope 3; the loop at the end tries the
  // scopes that leave it out.
  EXPECT_EQ(in.Where.WhatFolderRootID.ToHexString(), out.Where.WhatFolderRootID.ToHexString());
  EXPECT_EQ(in.Where.Action, kPolicyActionMove);
  EXPECT_EQ(in.Where.ActionFolderName, "'Archive'");
  EXPECT_EQ(in.Where.ActionPSTName, "C:\\x.pst");
  EXPECT_EQ(in.Where.ActionLocation, kActionLocationPst);
  EXPECT_EQ(in.Where.CheckOfflineLinks, TRUE);
  EXPECT_EQ(in.Where.MailSubject, "\"Subject\"");
  EXPECT_EQ(users(in.Where.PolicyMailboxes), users(out.Where.PolicyMailboxes));
  EXPECT_EQ(users(in.Where.PolicyAdmins), users(out.Where.PolicyAdmins));
  EXPECT_EQ(in.PropVersion, 2);
  // Dropped: schedule, tag and ghost switches, deleted items, folder rights.
  EXPECT_EQ(in.GetSchedule().RegularWhat, kScheduleNever);
  EXPECT_EQ(in.GetSchedule().Section, "untouched");
  EXPECT_EQ(in.Where.OnlyModified, FALSE);
  EXPECT_EQ(in.Where.TagMessages, TRUE);
  EXPECT_EQ(in.Where.OnlyModifiedTagName, "");
  EXPECT_EQ(in.Where.OnlyModifiedTagNameFixed, FALSE);
  EXPECT_EQ(in.Where.CreateSubfolders, FALSE);
  EXPECT_EQ(in.Where.CreateGhosts, FALSE);
  EXPECT_EQ(in.Where.RemoveGhosts, FALSE);
  EXPECT_EQ(in.Where.WhatFolderDelete, 0);
  EXPECT_EQ(in.FolderPermissions, 0);
  EXPECT_TRUE(in.FolderAdmins.empty());

  // The caller saves the imported policy, which gives it this server's checksum.
  ASSERT_EQ(in.SaveCriteria(), 1) << traced();
  CPolicyCriteria back("BETA");
  EXPECT_EQ(back.LoadCriteria("Travel here", FALSE), kPolicyLoaded);

  // The root folder travels only with folder scopes 1 and 3.
  for (int scope : {0, 2}) {
    // `out` still has its root folder set, so an empty root after the import shows that the scope
    // decided it and not a missing value.
    out.Where.WhatFolders = scope;
    ASSERT_EQ(out.ExportPolicy(exportFile, 4), 1);
    CPolicyCriteria again("BETA");
    ASSERT_EQ(again.ImportPolicy(exportFile, "x", 4), 1);
    EXPECT_EQ(again.Where.WhatFolderRoot, "") << scope;
    EXPECT_EQ(again.Where.WhatFolderRootID.GetSize(), 0u) << scope;
  }
}

TEST_F(PolicyFileTest, TheListFileNamesThePoliciesAndTheirTags) {
  CPolicyCriteria p("ALPHA");
  fill(p, "Listed one");
  ASSERT_EQ(p.SaveCriteria(), 1);
  const std::string list = share(alpha_) + "/BxPolicy.qarv";
  // The file lists two policies, one of which has no folder. It promises three tags but names two,
  // and the second is longer than the reader takes.
  writeFile(list, "[Policy]\r\nPolicyMultiCountItem=2\r\nName0=Listed one\r\nName1=Missing\r\n"
                  "[PolicyActionTags]\r\nCount=3\r\nName0=Red\r\nName1=" +
                      std::string(120, 't') + "\r\n");
  CPolicyCriteria in("ALPHA");
  EXPECT_EQ(in.LoadCriteriaByIndex(0, FALSE), kPolicyLoaded);
  EXPECT_EQ(in.GetName(), "Listed one");
  // A listed policy without a file gives the same result as a missing file, and the list entry
  // itself is no error.
  EXPECT_EQ(in.LoadCriteriaByIndex(1, FALSE), kPolicyNotWritable);

  std::vector<std::string> tags = {"kept"};
  ReadPolicyActionTags("ALPHA", tags);
  // Tags are added behind what the vector already holds. The 120 characters are cut to 99, and the
  // missing third name still gives an empty entry, so the positions match the numbers in the file.
  EXPECT_EQ(tags, std::vector<std::string>({"kept", "Red", std::string(99, 't'), ""}));
}

TEST_F(PolicyFileTest, StringsLoseOnlyTheirMarks) {
  const std::string file = path("marks.qarv");
  writeFile(file, "[S]\r\nmarked=" + kMark + " a " + kMark + "b" + kMark +
                      "\r\nplain=  text  \r\none=" + kMark + "x\r\nempty=\r\n");
  CPolicyCriteria p("ALPHA");
  // ReadINIString reads from FilePath, so a file of any name can be read without loading a policy.
  p.FilePath = file;
  // One mark is taken off each end, and the mark inside the text stays. Blanks next to the outer
  // marks are kept, while those of the unmarked value below are stripped.
  EXPECT_EQ(p.ReadINIString("S", "marked", ""), " a " + kMark + "b");
  EXPECT_EQ(p.ReadINIString("S", "plain", ""), "text");
  // A mark at the start without one at the end is ordinary text and stays.
  EXPECT_EQ(p.ReadINIString("S", "one", ""), kMark + "x");
  EXPECT_EQ(p.ReadINIString("S", "missing", "dflt"), "dflt");
  // A key that is present but empty gives the empty string, not the default, which stands in for a
  // missing key alone.
  EXPECT_EQ(p.ReadINIString("S", "empty", "dflt"), "");
  EXPECT_NE(traced().find("CPolicyCriteria::ReadINIString GetPrivateProfileString for 'S', "
                          "'empty' from '" + file + "' returned no result"),
            std::string::npos);
}

} // namespace

// admin/tests/policy_page1_test.cpp - the policy list page: reading, writing, deleting and
// importing the server's policies
//
// ALPHA's share holds BxPolicy.qarv, the reference folders and the policies saved by the
// policy model. The page is shown in a sheet on real widgets and left by selecting the
// other page.

#include "admin/policy_page1.h"

#include "admin/BrowseFolder.h"
#include "admin/PolicyConfirmDelete.h"
#include "admin/PolicyCriteriaDlg.h"
#include "admin/PolicyDefinitionDlg.h"
#include "admin/PolicyExport.h"
#include "admin/PolicySchedule.h"
#include "admin/PolicyWhere.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/page_host.h"

#include "policy/PolicyPropertyTable.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_driver_pickers.h"
#include "platform/ui/ui_test_file_chooser.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/profile.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Shows the policy list page, and in one test the export page, on real widgets and checks both
// what is displayed and what is left on the share. A test first makes its files with savePolicy(),
// writeList() or exportFile(), queues the message box answers, and then calls run(), whose
// callback plays the admin. A handler for a dialog is registered before the click that opens it,
// because the click does not return until the dialog has closed. Tests that check the stored list
// select the other page first, since run() ends by cancelling the sheet.
class PolicyPageTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    // The final 0 keeps a platform that is already set, and the variable has to be in place before
    // the toolkit starts.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    // The criteria dialog's property chooser refers to rows of this table, and firstTextLine()
    // reads it directly.
    BuildPolicyPropertyTable();
    share_ = alpha_ + "/shares/Add-ins/PlimServer";
    // These files stand for the right to make each kind of policy. A test takes a right away by
    // removing one: without the copy file, for instance, a copy policy can be neither imported nor
    // accepted.
    for (const char* ref : {"BxPolicyCopyPermsRefDir", "BxPolicyMovePermsRefDir",
                            "BxPolicyDeletePermsRefDir", "BxPolicyNonePermsRefDir"})
      writeFile(share_ + "/" + ref + "/PermissionsReferenceFile.txt", "reference");
    writeFile(share_ + "/BxPolicy.qarv", "[Policy]\r\n");
    app_ = std::make_unique<VoskAdminApp>();
    // The profile below this key keeps the last selected policy from one showing of the page to
    // the next.
    app_->SetRegistryKey(kAdminRegistryKey);
    app_->m_currentServer = "ALPHA";
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    // Pending events run first, so that a failure they report is still counted by the check below.
    driver_->processEvents();
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }

  // A policy saved by the model and named in the list file.
  void savePolicy(const std::string& name, int action = kPolicyActionList, DWORD id = 0) {
    CPolicyCriteria p("ALPHA");
    p.SetName(name);
    p.SetPolicyGuid(id ? id : static_cast<DWORD>(names_.size() + 1), 2, 3, 4);
    p.Where.Action = action;
    p.Where.WhatMBoxes = 2;
    auto c = std::make_unique<PolicyCriterion>(1);
    c->Text = "report";
    p.AddCriterion(std::move(c));
    ASSERT_EQ(p.SaveCriteria(), 1) << name;
    // names_ records what the test itself put in the list; it does not follow changes made through
    // the page, for which there is listed().
    names_.push_back(name);
    writeList(names_);
  }
  // Replaces the whole list file; it needs no policy folders to exist for the names. The count has
  // to agree with the entries numbered from 0: two names give PolicyMultiCountItem=2, Name0 and
  // Name1.
  void writeList(const std::vector<std::string>& names) {
    std::string text = "[Policy]\r\nPolicyMultiCountItem=" + std::to_string(names.size()) + "\r\n";
    for (size_t i = 0; i < names.size(); ++i)
      text += "Name" + std::to_string(i) + "=" + names[i] + "\r\n";
    writeFile(share_ + "/BxPolicy.qarv", text);
  }
  // Reads the list back through the application, in stored order. A missing count reads as 0 and
  // gives an empty result.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    const int count = app_->ReadINIInt("Policy", "PolicyMultiCountItem", 0);
    for (int i = 0; i < count; ++i)
      names.push_back(app_->ReadINIString("Policy", ("Name" + std::to_string(i)).c_str()));
    return names;
  }
  // Gives the rows in displayed order, which is sorted and so can differ from listed().
  std::vector<std::string> rows(HWND page, int id = IDC_POLICY_LIST) {
    std::vector<std::string> texts;
    HWND list = GetDlgItem(page, id);
    const int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
    for (int r = 0; r < count; ++r) {
      // LB_GETTEXT is told no size, so the buffer has to hold the longest row and its terminator.
      char text[256] = {};
      SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(text));
      texts.push_back(text);
    }
    return texts;
  }
  // Shows the page once and closes the sheet when drive returns. page_ is a member, so a second
  // run() in the same test shows the same page object again.
  void run(const std::function<void(HWND sheet, HWND page)>& drive) {
    runPageInSheet(page_, policy_page1::Template(), *driver_, [&](HWND sheet, HWND page) {
      drive(sheet, page);
      // Without this the modal sheet would stay open and run() would not return.
      driver_->click(sheet, IDCANCEL);
    });
  }
  std::vector<std::string> boxTexts() { return driver_->messageBoxTexts(); }
  static int load(const std::string& name, CPolicyCriteria& p) { return p.LoadCriteria(name, FALSE); }
  // Imports `file` through the Import button and the file chooser.
  void import(HWND page, const std::string& file) {
    // Queued before the click, which returns only after the chooser and the import have finished.
    driver_->whenDialogShows([file](HWND chooser) { platform::ui::typeChooserFileName(chooser, file); });
    driver_->click(page, IDC_POLICY_IMPORT);
  }
  // An export file of the given policies, written by the model.
  std::string exportFile(const std::vector<CPolicyCriteria*>& policies) {
    // Writes each policy to a numbered section, from Policy-0 on, and returns the file's path.
    const std::string file = top_ + "/export.bxe";
    // The file is built up by separate writes into it, so sections of an earlier, longer export
    // would survive in it.
    fs::remove(file);
    for (size_t i = 0; i < policies.size(); ++i)
      policies[i]->ExportPolicy(file, static_cast<int>(i));
    WritePrivateProfileStringA("Policy", "PolicyCount", std::to_string(policies.size()).c_str(), file.c_str());
    return file;
  }
  // Makes a policy in memory only, as if it came from another server. Its id is the first part of
  // the identity: equal to that of a saved policy, it makes the two the same policy whatever their
  // names. The criterion text "imported ..." tells its contents from the "report" of savePolicy().
  static std::unique_ptr<CPolicyCriteria> exported(const std::string& name, DWORD id, int action = 0) {
    auto p = std::make_unique<CPolicyCriteria>("OTHER");
    p->SetName(name);
    p->SetPolicyGuid(id, 2, 3, 4);
    p->Where.Action = action;
    p->Where.WhatMBoxes = 2;
    auto c = std::make_unique<PolicyCriterion>(1);
    c->Text = "imported " + name;
    p->AddCriterion(std::move(c));
    return p;
  }

  std::string share_;
  std::vector<std::string> names_;
  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  policy_page1 page_;
};

TEST_F(PolicyPageTest, ThePoliciesOfTheListAreShownAndTheSelectionIsRemembered) {
  savePolicy("Weekly purge", kPolicyActionDeleteMessages);
  savePolicy("Archive", kPolicyActionList);
  std::vector<std::string> shown;
  bool deleteEnabled = false, newEnabled = false;
  std::string edit;
  run([&](HWND sheet, HWND page) {
    // Read while the sheet is open, because the widgets are gone when run() returns; the checks
    // follow afterwards.
    shown = rows(page);
    deleteEnabled = driver_->isEnabled(GetDlgItem(page, IDC_POLICY_DELETE));
    newEnabled = driver_->isEnabled(GetDlgItem(page, IDC_POLICY_NEW));
    edit = driver_->text(GetDlgItem(page, IDC_POLICY_EDIT));
    driver_->select(GetDlgItem(page, IDC_POLICY_LIST), 1); // "Weekly purge", sorted
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"Archive", "Weekly purge"}));
  EXPECT_TRUE(deleteEnabled);
  EXPECT_TRUE(newEnabled);
  EXPECT_EQ(edit, "&Edit");
  // "Weekly purge" was saved first and so has the identity 1, 2, 3, 4. Each part is written as
  // four bytes, lowest first, so 1 becomes 01000000.
  EXPECT_EQ(app_->GetProfileStringA("Policies", "LastEditPolicy", ""),
            "01000000020000000300000004000000");
  EXPECT_EQ(listed(), names_) << "nothing changed: nothing written";

  // Read-only list file: View, and neither New nor Import nor Delete; the remembered policy
  // is selected again.
  fs::permissions(share_ + "/BxPolicy.qarv", fs::perms(0444));
  std::string selected, description;
  run([&](HWND, HWND page) {
    edit = driver_->text(GetDlgItem(page, IDC_POLICY_EDIT));
    newEnabled = driver_->isEnabled(GetDlgItem(page, IDC_POLICY_NEW));
    deleteEnabled = driver_->isEnabled(GetDlgItem(page, IDC_POLICY_DELETE));
    HWND list = GetDlgItem(page, IDC_POLICY_LIST);
    char text[256] = {};
    // The inner call gives the selected row, the outer one its text: the selection must come from
    // the remembered identity, as this run selects nothing.
    SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(SendMessageA(list, LB_GETCURSEL, 0, 0)),
                 reinterpret_cast<LPARAM>(text));
    selected = text;
    description = driver_->text(GetDlgItem(page, IDC_POLICY_DESCRIPTION));
  });
  EXPECT_EQ(edit, "&View");
  EXPECT_FALSE(newEnabled);
  EXPECT_FALSE(deleteEnabled);
  EXPECT_EQ(selected, "Weekly purge");
  // "report" is the criterion text given by savePolicy(), so the description belongs to a policy
  // that was really loaded.
  EXPECT_NE(description.find("report"), std::string::npos) << description;
}

TEST_F(PolicyPageTest, NewNamesAvoidTheSafeFormsOfOthers) {
  // Names are compared in their safe form and without regard to case. "policy_2" therefore blocks
  // "Policy 2" and the proposal moves on to 3, while "Policy-1" blocks "Policy 1" and leaves 2.
  struct Case {
    std::vector<std::string> present;
    const char* proposed;
  } cases[] = {
      {{}, "Policy 1"},
      {{"Policy 1", "policy_2"}, "Policy 3"},
      {{"Policy-1"}, "Policy 2"},
  };
  for (const Case& c : cases) {
    // Only the list file names these policies and no folder exists for them, so names have to
    // count even when their policies do not load.
    writeList(c.present);
    std::string proposed;
    // Asked while the page is shown, since it takes the names from the list read at that point.
    run([&](HWND, HWND) { proposed = page_.MakeNewPolicyName(); });
    EXPECT_EQ(proposed, c.proposed);
  }
}

TEST_F(PolicyPageTest, APolicyChangedOutsideIsTakenDisabledOnlyWithTheRightToMakeIt) {
  savePolicy("Tampered");
  savePolicy("Unsigned");
  savePolicy("Refused", kPolicyActionCopy);
  savePolicy("Locked");
  // Enabled in every file, then changed by hand.
  for (const char* name : {"Tampered", "Unsigned", "Refused"}) {
    // The names hold no character that the safe form changes, so folder and file carry them as
    // they are.
    const std::string file = share_ + "/" + std::string(name) + "/" + name + ".qarv";
    WritePrivateProfileStringA("Policy", "RegularWhat", "0", file.c_str());
    // Written past the model, so the stored checksum no longer matches the contents.
    WritePrivateProfileStringA("Policy", "Enabled", "1", file.c_str());
  }
  // A null value removes the key, so "Unsigned" has no checksum at all and gets a different
  // message from "Tampered", whose checksum is wrong.
  WritePrivateProfileStringA("Policy", "Checksum", nullptr,
                             (share_ + "/Unsigned/Unsigned.qarv").c_str());
  // The admin may not make copy policies here: "Refused" cannot be checked.
  fs::remove(share_ + "/BxPolicyCopyPermsRefDir/PermissionsReferenceFile.txt");
  // A policy file nobody may write (result 1) is not shown but stays listed.
  fs::permissions(share_ + "/Locked/Locked.qarv", fs::perms(0444));

  // The answers go by the order of the list: Yes takes "Tampered", and the two OKs close the
  // messages for "Unsigned" and "Refused". "Locked" raises no message.
  driver_->answerMessageBoxes({IDYES, IDOK, IDOK});
  std::vector<std::string> shown;
  run([&](HWND sheet, HWND page) {
    shown = rows(page);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"Tampered", "Unsigned"}));
  const auto texts = boxTexts();
  // Fatal, because the texts are taken by index below.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Policy 'Tampered' has failed a security check"), std::string::npos);
  EXPECT_NE(texts[0].find("disabled"), std::string::npos);
  EXPECT_NE(texts[1].find("Policy 'Unsigned' had no security information"), std::string::npos);
  EXPECT_NE(texts[2].find("Policy 'Refused' was changed outside"), std::string::npos);
  // Both taken policies were signed again, disabled; the others' names are kept.
  for (const char* name : {"Tampered", "Unsigned"}) {
    CPolicyCriteria p("ALPHA");
    // Loading with this result shows that the new checksum matches the disabled contents.
    EXPECT_EQ(load(name, p), kPolicyLoaded) << name;
    EXPECT_FALSE(p.GetEnabled()) << name;
  }
  // A policy that is not shown must still keep its name in the file, or storing the page would
  // drop it for good.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Tampered", "Unsigned", "Refused", "Locked"}));

  // Answering no drops a tampered policy from the list (its files stay).
  WritePrivateProfileStringA("Policy", "Enabled", "1", (share_ + "/Tampered/Tampered.qarv").c_str());
  // "Tampered" was enabled by hand again and is refused this time; the OK is for "Refused", which
  // is reported on each showing. "Unsigned" now has a valid checksum and raises nothing.
  driver_->answerMessageBoxes({IDNO, IDOK});
  run([&](HWND sheet, HWND) { driver_->selectPage(sheet, 1); });
  EXPECT_EQ(listed(), (std::vector<std::string>{"Unsigned", "Refused", "Locked"}));
  EXPECT_TRUE(fs::exists(share_ + "/Tampered/Tampered.qarv"));
}

TEST_F(PolicyPageTest, DeleteAsksWithBothBoxesShownAndDeletesWhatTheyName) {
  savePolicy("Kept data");
  savePolicy("Gone");
  for (const char* name : {"Kept data", "Gone"}) {
    // Folders use the safe form, so the files of "Kept data" lie under Kept_data.
    const std::string safe = MakeSafePolicyName(name);
    // One file for each place where a policy leaves something: result pages in its own folder, raw
    // data under PolicyData and the audit copy under Audit.
    writeFile(share_ + "/" + safe + "/run_0912251430.htm", "page");
    writeFile(share_ + "/PolicyData/" + safe + "/run.csv", "raw");
    writeFile(share_ + "/Audit/" + safe + "/run.csv", "audit");
  }
  // Rows: "Gone", "Kept data". First both boxes cleared on "Gone": it leaves the list,
  // every file stays.
  bool reportVisible = false, pagesVisible = false, reportChecked = false;
  std::string title;
  // Notes the state of the boxes before touching them. They start ticked, so one click on each
  // clears it.
  const auto clearBoth = [&](HWND dialog) {
    title = driver_->text(dialog);
    reportVisible = driver_->isVisible(GetDlgItem(dialog, IDC_DELETE_REPORT_DATA));
    pagesVisible = driver_->isVisible(GetDlgItem(dialog, IDC_DELETE_RESULT_PAGES));
    reportChecked = driver_->isChecked(GetDlgItem(dialog, IDC_DELETE_REPORT_DATA));
    driver_->click(dialog, IDC_DELETE_REPORT_DATA);
    driver_->click(dialog, IDC_DELETE_RESULT_PAGES);
    driver_->click(dialog, IDOK);
  };
  run([&](HWND sheet, HWND page) {
    driver_->select(GetDlgItem(page, IDC_POLICY_LIST), 0);
    // The confirmation opens inside the click on Delete, so its handler has to be waiting by then.
    driver_->whenDialogShows(clearBoth);
    driver_->click(page, IDC_POLICY_DELETE);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(title, "Confirm deletion of Gone");
  EXPECT_TRUE(reportVisible);
  EXPECT_TRUE(pagesVisible);
  EXPECT_TRUE(reportChecked);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Kept data"}));
  EXPECT_TRUE(fs::exists(share_ + "/Gone/Gone.qarv"));
  EXPECT_TRUE(fs::exists(share_ + "/PolicyData/Gone/run.csv"));

  // Then both boxes kept on "Kept data": its pages, file, folder and data go.
  run([&](HWND sheet, HWND page) {
    // "Gone" has left the list, so row 0 is now "Kept data".
    driver_->select(GetDlgItem(page, IDC_POLICY_LIST), 0);
    // Only OK is clicked, so both boxes keep their initial ticks.
    driver_->whenDialogShows([&](HWND dialog) { driver_->click(dialog, IDOK); });
    driver_->click(page, IDC_POLICY_DELETE);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_TRUE(listed().empty());
  // The three places end differently: the policy's own folder and its audit folder are removed,
  // while under PolicyData only the contents go.
  EXPECT_FALSE(fs::exists(share_ + "/Kept_data"));
  EXPECT_FALSE(fs::exists(share_ + "/PolicyData/Kept_data/run.csv"));
  EXPECT_TRUE(fs::exists(share_ + "/PolicyData/Kept_data")) << "the folder itself stays";
  EXPECT_FALSE(fs::exists(share_ + "/Audit/Kept_data"));
  // Nothing of the other policy or of the share folder was touched.
  EXPECT_TRUE(fs::exists(share_ + "/Gone/run_0912251430.htm"));
  EXPECT_TRUE(fs::exists(share_ + "/BxPolicyNonePermsRefDir/PermissionsReferenceFile.txt"));
}

TEST_F(PolicyPageTest, ImportAsksBeforeReplacingAndSkipsWhatItCannotTake) {
  // Identity 7 is shared with the exported "Mine renamed", so the import must recognise the policy
  // although the name differs.
  savePolicy("Mine", kPolicyActionList, 7);
  auto same = exported("Mine renamed", 7);
  auto fresh = exported("Fresh", 8);
  auto nameless = exported("   ", 9);
  auto reserved = exported("logs", 10);
  auto copying = exported("Copier", 11, kPolicyActionCopy);
  // The order fixes the section numbers, Policy-0 to Policy-4, and so the order of the messages.
  // Policy-1 is "Fresh", whose identity is then overwritten with 31 digits instead of 32.
  std::string file = exportFile({same.get(), fresh.get(), nameless.get(), reserved.get(), copying.get()});
  // A policy with an identity of the wrong length is skipped alone.
  WritePrivateProfileStringA("Policy-1", "PolicyGuid", "0800000002000300040000000000000", file.c_str());
  // Takes away the right to make copy policies, which "Copier" needs.
  fs::remove(share_ + "/BxPolicyCopyPermsRefDir/PermissionsReferenceFile.txt");
  // Gives the raw access list of the share folder, cut to its real length, so that two readings
  // can be compared byte for byte.
  const auto shareRights = [&] {
    std::vector<BYTE> d(2000);
    DWORD needed = 0;
    GetFileSecurityA(share_.c_str(), DACL_SECURITY_INFORMATION, d.data(), 2000, &needed);
    d.resize(needed);
    return d;
  };
  // Taken before the import, which makes a folder on the share but must not alter the rights of
  // the share folder itself.
  const auto before = shareRights();

  // No to the replacement question: "Mine" stays as it was.
  driver_->answerMessageBoxes({IDNO, IDOK, IDOK, IDOK, IDOK});
  std::vector<std::string> shown;
  run([&](HWND sheet, HWND page) {
    import(page, file);
    shown = rows(page);
    driver_->selectPage(sheet, 1);
  });
  const auto texts = boxTexts();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_NE(texts[0].find("The imported policy 'Mine renamed' is the same policy as 'Mine'"), std::string::npos)
      << texts[0];
  EXPECT_EQ(texts[1], "Policy import file appears to be corrupt");
  EXPECT_NE(texts[2].find("without a usable name"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[3], "You are not allowed to import policy 'Copier' since you are not allowed to "
                      "create policies with that type of action.");
  EXPECT_EQ(texts.back(), "You should check the imported policies as their list of folders and "
                          "mailboxes to be processed and action destination folders may no longer "
                          "be valid.");
  EXPECT_EQ(shown, (std::vector<std::string>{"logs", "Mine"}));
  // The stored list keeps its order and gets the new name at the end, while the rows above are
  // sorted without regard to case.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Mine", "logs"}));
  // A name of one of the share's own folders gets a folder of its own beside it.
  EXPECT_TRUE(fs::exists(share_ + "/logs_/logs_.qarv"));
  EXPECT_FALSE(fs::exists(share_ + "/logs"));
  // A blank name would lead to a file with nothing before its extension.
  EXPECT_FALSE(fs::exists(share_ + "/.qarv"));
  EXPECT_EQ(shareRights(), before);
  CPolicyCriteria mine("ALPHA");
  ASSERT_EQ(load("Mine", mine), kPolicyLoaded);
  // "report" is the original criterion, so answering No left the contents alone as well as the
  // name.
  EXPECT_EQ(mine.GetCriterion(0)->Text, "report");

  // Yes: the same policy takes the imported contents under the imported name.
  file = exportFile({same.get()});
  // Yes replaces the policy; the OK is for the advice that follows an import.
  driver_->answerMessageBoxes({IDYES, IDOK});
  run([&](HWND sheet, HWND page) {
    import(page, file);
    shown = rows(page);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"logs", "Mine renamed"}));
  // The replaced policy keeps its place in the list under the new name, instead of being removed
  // and added at the end.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Mine renamed", "logs"}));
  CPolicyCriteria replaced("ALPHA");
  ASSERT_EQ(load("Mine renamed", replaced), kPolicyLoaded);
  EXPECT_EQ(replaced.GetCriterion(0)->Text, "imported Mine renamed");
  EXPECT_FALSE(replaced.GetEnabled());
}

TEST_F(PolicyPageTest, AnImportedNameLikeAnotherAsksForANewOneUntilCancelled) {
  savePolicy("Sales data");
  // "Sales-data" and "sales data" both clash with "Sales data" once reduced to the safe form and
  // compared without case, though their identities differ.
  auto like = exported("Sales-data", 20);
  auto other = exported("sales data", 21);
  const std::string file = exportFile({like.get(), other.get()});
  // First policy: a name of the same safe form again, then an accepted one; second: cancel.
  std::vector<std::string> proposed;
  int shows = 0;
  // A named std::function, so that the handler can queue itself again for the next dialog. It is
  // held by reference and has to outlive run().
  std::function<void(HWND)> answer = [&](HWND dialog) {
    ++shows;
    // Read before anything is typed: the second showing proposes the imported name again and not
    // the "Sales_data" that was just refused.
    proposed.push_back(driver_->text(GetDlgItem(dialog, IDC_CHANGE_NAME_TEXT)));
    if (shows == 1)
      driver_->retype(GetDlgItem(dialog, IDC_CHANGE_NAME_TEXT), "Sales_data");
    else if (shows == 2)
      driver_->retype(GetDlgItem(dialog, IDC_CHANGE_NAME_TEXT), "Sales data 2");
    // Showings 1 and 2 deal with the first policy, 3 with the second. The next handler is queued
    // before OK, as that click can bring up the next dialog.
    if (shows < 3) {
      driver_->whenDialogShows(answer);
      driver_->click(dialog, IDOK);
    } else {
      driver_->click(dialog, IDCANCEL);
    }
  };
  // The only message box is the closing advice; a refused name just brings the name dialog back.
  driver_->answerMessageBoxes({IDOK});
  std::vector<std::string> shown;
  run([&](HWND sheet, HWND page) {
    driver_->whenDialogShows([&](HWND chooser) {
      // The name dialogs follow as soon as the chooser has its file, so their handler is queued
      // before the file name is typed.
      driver_->whenDialogShows(answer);
      platform::ui::typeChooserFileName(chooser, file);
    });
    driver_->click(page, IDC_POLICY_IMPORT);
    shown = rows(page);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(proposed, (std::vector<std::string>{"Sales-data", "Sales-data", "sales data"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"Sales data", "Sales data 2"}));
  // The cancelled policy is left out, while the one renamed before it stays imported.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Sales data", "Sales data 2"}));
}

} // namespace

// ---- New and Edit through the definition dialog ---------------------------------------------

namespace {

// The chooser line of the first text row.
int firstTextLine(HWND dialog) {
  HWND combo = GetDlgItem(dialog, IDC_CRITERIA_PROPERTY);
  const int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    const int row = static_cast<int>(SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    if (row >= 0 && PolicyPropertyTable[row].valueType == kPolicyValueText)
      return i;
  }
  return -1;
}

TEST_F(PolicyPageTest, APolicyMadeInTheDialogsIsTheOneTheModelLoads) {
  savePolicy("Policy 1");
  std::string preview;
  std::int64_t previewedAt = 0;
  bool enabledBySchedule = false, clearedByNever = false;
  std::vector<std::string> neverBoxes;
  std::string proposed;
  std::vector<std::string> refusals;
  run([&](HWND sheet, HWND page) {
    driver_->whenDialogShows([&](HWND definition) {
      proposed = driver_->text(GetDlgItem(definition, IDC_DEFINITION_NAME));
      HWND name = GetDlgItem(definition, IDC_DEFINITION_NAME);
      // Done refuses in its order: no name, no criteria, nowhere to search, a name like
      // another's.
      driver_->answerMessageBoxes({IDOK, IDOK, IDOK, IDOK});
      driver_->retype(name, "   ");
      driver_->click(definition, IDOK);
      // This name already clashes with "Policy 1", yet the next refusal is about the missing
      // criteria: the name comparison comes last.
      driver_->retype(name, "Policy-1");
      driver_->click(definition, IDOK);
      driver_->whenDialogShows([&](HWND criteria) {
        driver_->select(GetDlgItem(criteria, IDC_CRITERIA_PROPERTY), firstTextLine(criteria));
        driver_->retype(GetDlgItem(criteria, IDC_CRITERIA_VALUE), "zip;rar");
        driver_->click(criteria, IDC_CRITERIA_ADD);
        // The choice after "match all" is "match any", which the loaded policy shows as
        // MatchIfAnyCriteriaMatch.
        driver_->click(criteria, IDC_CRITERIA_MATCH_ALL + 1);
        driver_->click(criteria, IDOK);
      });
      driver_->click(definition, IDC_DEFINITION_CRITERIA);
      driver_->click(definition, IDOK);
      driver_->whenDialogShows([&](HWND where) {
        // The choices have consecutive ids, so the offset is the stored value: + 2 here becomes
        // WhatMBoxes 2, and + 1 on the next line WhatFolderDelete 1.
        driver_->click(where, IDC_WHERE_MAILBOXES_NONE + 2);
        driver_->click(where, IDC_WHERE_DELETED_NONE + 1);
        driver_->click(where, IDOK);
      });
      driver_->click(definition, IDC_DEFINITION_WHERE);
      driver_->whenDialogShows([&](HWND schedule) {
        driver_->click(schedule, IDC_SCHEDULE_NEVER + 3); // selected weeks
        driver_->retype(GetDlgItem(schedule, IDC_SCHEDULE_HOUR), "6");
        driver_->retype(GetDlgItem(schedule, IDC_SCHEDULE_WEEKS), "2");
        // Days count from Monday as 0, which makes Friday 4, the number also found in the loaded
        // schedule.
        driver_->select(GetDlgItem(schedule, IDC_SCHEDULE_DAY_OF_WEEK), 4); // Friday
        // Taken right beside the preview, so that the expected date is later worked out from the
        // same moment.
        previewedAt = static_cast<std::int64_t>(std::time(nullptr));
        preview = driver_->text(GetDlgItem(schedule, IDC_SCHEDULE_PREVIEW));
        driver_->click(schedule, IDOK);
      });
      driver_->click(definition, IDC_DEFINITION_SCHEDULE);
      enabledBySchedule = driver_->isChecked(GetDlgItem(definition, IDC_DEFINITION_ENABLED));
      // Never clears Enabled, and the box then refuses to be ticked; a kind again sets it.
      driver_->whenDialogShows([&](HWND schedule) {
        driver_->click(schedule, IDC_SCHEDULE_NEVER);
        driver_->click(schedule, IDOK);
      });
      driver_->click(definition, IDC_DEFINITION_SCHEDULE);
      HWND enabled = GetDlgItem(definition, IDC_DEFINITION_ENABLED);
      clearedByNever = !driver_->isChecked(enabled);
      driver_->answerMessageBoxes({IDOK});
      driver_->click(enabled);
      // The click must have been refused: the box is still clear after it as well as before it.
      clearedByNever = clearedByNever && !driver_->isChecked(enabled);
      driver_->whenDialogShows([&](HWND schedule) {
        // Only the kind is chosen again. Hour 6, 2 weeks and Friday are not retyped, yet the
        // loaded schedule has them, so they survive a change to Never and back.
        driver_->click(schedule, IDC_SCHEDULE_NEVER + 3);
        driver_->click(schedule, IDOK);
      });
      driver_->click(definition, IDC_DEFINITION_SCHEDULE);
      // Copied at this point, so that the last entry is the message about enabling and not the
      // later one about the name.
      for (const auto& box : driver_->messageBoxes())
        neverBoxes.push_back(box.text);
      // Criteria, place and schedule are now given, so what is left to refuse is the name
      // "Policy-1".
      driver_->click(definition, IDOK);
      for (const auto& box : driver_->messageBoxes())
        refusals.push_back(box.text);
      // The blanks around the name are dropped on saving, as the list and the loaded policy show.
      driver_->retype(name, "  Big mail ");
      driver_->click(definition, IDOK);
    });
    driver_->click(page, IDC_POLICY_NEW);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(proposed, "Policy 2");
  EXPECT_EQ(refusals,
            (std::vector<std::string>{
                "You can not save a policy with no name",
                "You must specify at least one search criterion before saving this policy - "
                "click on 'Search Criteria'",
                "You must specify where to search before saving this policy - click on 'Where to "
                "Search'",
                "You cannot enable this policy as it is scheduled never to run.",
                "A policy with a very similar name already exists."}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Policy 1", "Big mail"}));
  CPolicyCriteria made("ALPHA");
  // Fatal, because the checks below read the loaded policy and its first criterion.
  ASSERT_EQ(load("Big mail", made), kPolicyLoaded) << "saved with its checksum";
  EXPECT_EQ(made.GetName(), "Big mail");
  ASSERT_EQ(made.GetCriteriaCount(), 1);
  EXPECT_EQ(made.GetCriterion(0)->Text, "zip;rar");
  EXPECT_TRUE(made.MatchIfAnyCriteriaMatch);
  EXPECT_EQ(made.Where.WhatMBoxes, 2);
  EXPECT_EQ(made.Where.WhatFolders, 0);
  EXPECT_EQ(made.Where.WhatFolderDelete, 1);
  EXPECT_EQ(made.Where.Action, kPolicyActionList);
  // A schedule other than Never enabled it; the loaded schedule runs on the day previewed.
  EXPECT_TRUE(enabledBySchedule);
  EXPECT_TRUE(clearedByNever);
  ASSERT_FALSE(neverBoxes.empty());
  EXPECT_EQ(neverBoxes.back(), "You cannot enable this policy as it is scheduled never to run.");
  // The last schedule chosen was not Never, so it ticked Enabled again after the refusal.
  EXPECT_TRUE(made.GetEnabled());
  const CSchedule& when = made.GetSchedule();
  EXPECT_EQ(when.RegularWhat, kScheduleSelectedWeeks);
  EXPECT_EQ(when.RegularWhenHowManyWeeks, 2);
  EXPECT_EQ(when.RegularWhenWhichDayOfWeek, 4);
  EXPECT_EQ(when.RegularWhenHour, 6);
  // Works out the run day from the loaded schedule and the noted time, independently of the
  // dialog, and compares it with the preview.
  const auto nextRun = NextWeeklyRunDateFrom(when.RegularWhenHowManyWeeks,
                                             when.RegularWhenWhichDayOfWeek, when.RegularWhenHour,
                                             previewedAt);
  ASSERT_TRUE(nextRun);
  const std::time_t runDay = static_cast<std::time_t>(*nextRun);
  std::tm day{};
  localtime_r(&runDay, &day);
  char text[64] = {};
  std::strftime(text, sizeof text, "%A, %B %d, %Y", &day);
  EXPECT_EQ(preview, std::string("Next run will be on: ") + text);
  // tm counts years from 1900 and months from 0, hence the two additions. The hour is the 6 typed
  // in the dialog.
  const auto runAt = LocalTimeValue(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, 6, 0);
  ASSERT_TRUE(runAt);
  // Due in the hour of the schedule and no longer one hour later, at 07:00.
  EXPECT_EQ(when.IsDue(*runAt), 1) << "the service runs it then";
  EXPECT_EQ(when.IsDue(*runAt + 3600), 0);

  // Renaming it moves its folder and file; a change of letter case alone is refused.
  driver_->answerMessageBoxes({IDOK});
  run([&](HWND sheet, HWND page) {
    driver_->whenDialogShows([&](HWND definition) {
      HWND name = GetDlgItem(definition, IDC_DEFINITION_NAME);
      // Differs from the present name only in case, so the safe form is the same and it is
      // refused; the dialog stays open for the second name.
      driver_->retype(name, "BIG MAIL");
      driver_->click(definition, IDOK);
      driver_->retype(name, "Bulky mail");
      driver_->click(definition, IDOK);
    });
    driver_->select(GetDlgItem(page, IDC_POLICY_LIST), 0); // "Big mail"
    driver_->click(page, IDC_POLICY_EDIT);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(boxTexts().back(), "A policy with a very similar name already exists.");
  // The renamed policy keeps its second place in the list.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Policy 1", "Bulky mail"}));
  EXPECT_FALSE(fs::exists(share_ + "/Big_mail"));
  CPolicyCriteria renamed("ALPHA");
  EXPECT_EQ(load("Bulky mail", renamed), kPolicyLoaded);
}

TEST_F(PolicyPageTest, ExportedPoliciesImportBackAsTheyWere) {
  savePolicy("Charlie");
  savePolicy("Alpha", kPolicyActionDeleteMessages);
  savePolicy("Bravo");
  // Has a name and nothing else, so it does not load, though it is listed like the others.
  writeFile(share_ + "/Broken/Broken.qarv", "[Policy]\r\nName=Broken\r\n");
  names_.push_back("Broken");
  writeList(names_);
  // Typed without an extension; the page adds ".bxe", and the messages name the completed path.
  const std::string file = top_ + "/out/policies";
  const std::string named = file + ".bxe";
  fs::create_directories(top_ + "/out");
  // An old export with a higher section number and count, so that a merge of old and new contents
  // would be noticed.
  writeFile(named, "[Policy-5]\r\nName=Left over\r\n[Policy]\r\nPolicyCount=6\r\n");

  PolicyExport exporter;
  std::vector<std::string> shown, descriptions;
  std::string proposed;
  bool exportEnabledWhenEmpty = true;
  std::vector<std::string> wanted;
  // In order: OK for the missing selection, OK to overwrite, OK for the success message, Cancel
  // for the second overwrite question, and OK for the failed export.
  driver_->answerMessageBoxes({IDOK, IDOK, IDOK, IDCANCEL, IDOK});
  runPageInSheet(exporter, PolicyExport::Template(), *driver_, [&](HWND sheet, HWND page) {
    HWND list = GetDlgItem(page, IDC_EXPORT_LIST);
    HWND name = GetDlgItem(page, IDC_EXPORT_FILE);
    shown = rows(page, IDC_EXPORT_LIST);
    proposed = driver_->text(name);
    driver_->retype(name, "");
    exportEnabledWhenEmpty = driver_->isEnabled(GetDlgItem(page, IDC_EXPORT_EXPORT));
    driver_->retype(name, file);
    driver_->click(page, IDC_EXPORT_EXPORT);
    // wanted grows beside the clicks that raise the messages, so its order is the order in which
    // they must appear.
    wanted.push_back("You must select at least one policy from the list");
    platform::ui::clickListItem(list, 0);
    descriptions.push_back(driver_->text(GetDlgItem(page, IDC_EXPORT_DESCRIPTION)));
    // The third argument adds the row to the selection, so "Alpha" stays selected and both are
    // exported. The description follows the row clicked last.
    platform::ui::clickListItem(list, 2, true);
    descriptions.push_back(driver_->text(GetDlgItem(page, IDC_EXPORT_DESCRIPTION)));
    driver_->click(page, IDC_EXPORT_EXPORT);
    wanted.push_back("The file '" + named + "' already exists, do you want to overwrite it?");
    wanted.push_back("Policies exported to '" + named + "'");
    // Asked again, Cancel leaves the file as it is.
    driver_->click(page, IDC_EXPORT_EXPORT);
    wanted.push_back("The file '" + named + "' already exists, do you want to overwrite it?");
    // This path already ends in ".bxe" and does not get it twice. Its folder does not exist, so
    // the export fails without an overwrite question.
    driver_->retype(name, top_ + "/missing/policies.bxe");
    driver_->click(page, IDC_EXPORT_EXPORT);
    wanted.push_back("The policies could not be exported to '" + top_ + "/missing/policies.bxe'");
    driver_->selectPage(sheet, 1);
    driver_->click(sheet, IDCANCEL);
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"Alpha", "Bravo", "Charlie"}))
      << "sorted, and the policy that does not load is not offered";
  EXPECT_EQ(proposed, "\\export.bxe") << "no documents folder in this machine";
  EXPECT_FALSE(exportEnabledWhenEmpty);
  EXPECT_EQ(boxTexts(), wanted);
  CPolicyCriteria alpha("ALPHA"), charlie("ALPHA");
  ASSERT_EQ(load("Alpha", alpha), kPolicyLoaded);
  ASSERT_EQ(load("Charlie", charlie), kPolicyLoaded);
  EXPECT_EQ(descriptions, (std::vector<std::string>{alpha.GetDescription(), charlie.GetDescription()}));
  // Two policies were selected; the old file said 6.
  EXPECT_EQ(GetPrivateProfileIntA("Policy", "PolicyCount", 0, named.c_str()), 2u);
  char left[32] = {};
  GetPrivateProfileStringA("Policy-5", "Name", "", left, sizeof left, named.c_str());
  EXPECT_STREQ(left, "") << "the old file was replaced whole, not merged";

  // Alpha and Charlie deleted, then imported back from the file.
  for (const char* gone : {"Alpha", "Charlie"})
    fs::remove_all(share_ + "/" + gone);
  // The list must agree with the removed folders, so that the import meets neither old names nor
  // old identities and asks nothing about them.
  writeList({"Bravo"});
  std::vector<std::string> imported;
  driver_->answerMessageBoxes({IDOK}); // the advice to check what was imported
  run([&](HWND sheet, HWND page) {
    import(page, named);
    imported = rows(page);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(imported, (std::vector<std::string>{"Alpha", "Bravo", "Charlie"}));
  CPolicyCriteria back("ALPHA");
  ASSERT_EQ(load("Alpha", back), kPolicyLoaded);
  EXPECT_EQ(back.Where.Action, kPolicyActionDeleteMessages);
  // alpha was loaded before its folder was removed, so it still holds the original to compare
  // with.
  EXPECT_EQ(back.GetCriteriaText(), alpha.GetCriteriaText());
  const GUID backId = back.GetPolicyGuid(), alphaId = alpha.GetPolicyGuid();
  // The identity must survive export and import, as it is what a later import goes by to recognise
  // the same policy.
  EXPECT_EQ(std::memcmp(&backId, &alphaId, sizeof(GUID)), 0);
  EXPECT_FALSE(back.GetEnabled()) << "an imported policy waits to be enabled";
}

TEST_F(PolicyPageTest, NoPolicyIsMadeWithoutTheRightToMakeListOnlyPolicies) {
  // A new policy starts with no action, so without this right none can be started at all, even
  // though the other three reference files are still there.
  fs::remove(share_ + "/BxPolicyNonePermsRefDir/PermissionsReferenceFile.txt");
  driver_->answerMessageBoxes({IDOK});
  std::vector<std::string> shown;
  run([&](HWND sheet, HWND page) {
    // No dialog handler is queued: the click must end in the message box without opening the
    // definition dialog.
    driver_->click(page, IDC_POLICY_NEW);
    shown = rows(page);
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "You are not allowed to create any policies, since you are not allowed "
                            "to create a policy with no action. See your administrator."}));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(listed().empty());
}

} // namespace

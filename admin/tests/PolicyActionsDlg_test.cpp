// admin/tests/PolicyActionsDlg_test.cpp - what a policy does with its matches: the PST
// names an action accepts, the dialog's layouts and checks, and the action-tag dialog

#include "admin/PolicyActionsDlg.h"

#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

// Exercises what a policy does with its matches on three levels: the PST name check called
// directly, the actions dialog driven on real widgets, and the dialog that renames an action tag.
// The fixture lays out ALPHA's share with reference files, a shared tag and settings, then creates
// the app object and a driver. A test hands the driver a callback before DoModal blocks. The
// callback reads and clicks controls while the dialog is up, and the results are compared after it
// has closed. Message boxes are answered from a list queued beforehand, and their texts stay with
// the driver for later comparison.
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
    // EXPECT_STREQ treats null as equal to null alone, so a row with nullptr demands that the name
    // is accepted, and an empty problem text would not pass for it.
    EXPECT_STREQ(problem, c.problem) << c.name;
  }
}

} // namespace

namespace {

namespace fs = std::filesystem;

// Gives the dialog tests a scratch ALPHA whose share holds what the dialogs look up, plus one
// driver per test that collects message boxes and failures.
class PolicyActionsDlgTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform already set in the environment; otherwise Qt draws
    // offscreen and needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    share_ = alpha_ + "/shares/Add-ins/PlimServer";
    // One reference file per action class. Their presence lets the admin use the class; a test
    // takes a right away by removing the file of that class.
    for (const char* ref : {"BxPolicyCopyPermsRefDir", "BxPolicyMovePermsRefDir",
                            "BxPolicyDeletePermsRefDir", "BxPolicyNonePermsRefDir"})
      writeFile(share_ + "/" + ref + "/PermissionsReferenceFile.txt", "reference");
    // "Shared tag" is the one name already in the common list, so typing it in the tag dialog
    // raises the question about a tag in use.
    writeFile(share_ + "/BxPolicy.qarv", "[PolicyActionTags]\r\nCount=1\r\nName0=Shared tag\r\n");
    writeFile(share_ + "/BxSettings.qarv", "[Settings]\r\nVoskServer=ALPHA\r\n");
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    app_->m_currentServer = "ALPHA";
    // The same folder as share_, written as a UNC path with its closing backslash.
    app_->m_sharePath = "\\\\ALPHA\\Add-ins\\PlimServer\\";
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    // Pending events run first, so that a failure they cause is still seen by the check below, and
    // the driver goes before the app.
    driver_->processEvents();
    // The message after the macro is evaluated just when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }
  INT_PTR run(CPolicyCriteria& policy, bool isNew, const std::function<void(HWND)>& drive) {
    CPolicyActionsDlg3 dialog(policy, isNew, policy.GetName(), true);
    // Registered before DoModal, which does not return until the dialog has ended; drive therefore
    // has to finish by closing it.
    driver_->whenDialogShows(drive);
    return dialog.DoModal(nullptr);
  }
  std::vector<std::string> boxTexts() { return driver_->messageBoxTexts(); }

  std::string share_;
  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

TEST_F(PolicyActionsDlgTest, EachActionOpensOnItsItemWithItsControlsAndIsKeptByOK) {
  // An action picks an item of the chooser, and several actions share one. None and Unarchive have
  // no item of their own here: they open on the List item, and OK then stores kPolicyActionList in
  // their place, which is why stored can differ from action.
  struct Case {
    int action;
    int item;
    int shown;      // a control of the item's group
    int hidden;     // one of another group
    int stored;     // what OK keeps
  } cases[] = {
      {kPolicyActionList, kActionItemList, IDC_ACTION_ONLY_MODIFIED, IDC_ACTION_DELETE_GROUP, kPolicyActionList},
      {kPolicyActionNone, kActionItemList, IDC_ACTION_SET_TAG, IDC_ACTION_PST, kPolicyActionList},
      {kPolicyActionUnarchive, kActionItemList, IDC_ACTION_SET_TAG, IDC_ACTION_SUBJECT, kPolicyActionList},
      {kPolicyActionMove, kActionItemMove, IDC_ACTION_PST, IDC_ACTION_MAIL_GROUP, kPolicyActionMove},
      {kPolicyActionMoveToDeletedItems, kActionItemDelete, IDC_ACTION_SERIAL_TAG, IDC_ACTION_ONLY_MODIFIED,
       kPolicyActionMoveToDeletedItems},
      {kPolicyActionDeleteAttachments, kActionItemDelete, IDC_ACTION_DELETE_MESSAGE + 2, IDC_ACTION_SERIAL_TAG,
       kPolicyActionDeleteAttachments},
      {kPolicyActionMailAdministrator, kActionItemMail, IDC_ACTION_ADMIN_BROWSE, IDC_ACTION_PST,
       kPolicyActionMailAdministrator},
      {kPolicyActionMailUser, kActionItemMail, IDC_ACTION_SUBJECT, IDC_ACTION_ADMIN_BROWSE, kPolicyActionMailUser},
  };
  for (const Case& c : cases) {
    CPolicyCriteria policy("ALPHA");
    policy.SetName("P");
    policy.Where.Action = c.action;
    policy.Where.OnlyModified = TRUE;
    policy.Where.CreateGhosts = TRUE;
    // Folder, PST name and administrator are filled in whatever the action, so the same policy
    // serves the move, delete and mail rows, and OK is expected to close without a message box.
    policy.Where.ActionFolderId = ExchangeEntryId(3, reinterpret_cast<const BYTE*>("abc"));
    policy.Where.ActionPSTName = "kept.pst";
    policy.Where.PolicyAdmins.push_back(std::make_unique<ExtendedUserId>("Ann", ExchangeEntryId()));
    // The start values are the wrong answers: if the callback did not run, the three checks after
    // it would fail.
    int item = -1;
    bool shown = false, hidden = true;
    run(policy, false, [&](HWND dialog) {
      item = static_cast<int>(SendMessageA(GetDlgItem(dialog, IDC_ACTION_CHOICE), CB_GETCURSEL, 0, 0));
      shown = driver_->isVisible(GetDlgItem(dialog, c.shown));
      hidden = driver_->isVisible(GetDlgItem(dialog, c.hidden));
      driver_->click(dialog, IDOK);
    });
    EXPECT_EQ(item, c.item) << c.action;
    EXPECT_TRUE(shown) << c.action;
    EXPECT_FALSE(hidden) << c.action;
    EXPECT_EQ(policy.Where.Action, c.stored) << c.action;
    // Values whose controls are hidden must survive OK. In the MoveToDeletedItems row the box for
    // OnlyModified is not visible, yet the policy still has it set afterwards.
    EXPECT_TRUE(policy.Where.OnlyModified) << c.action;
    EXPECT_TRUE(policy.Where.CreateGhosts) << c.action;
    EXPECT_EQ(policy.Where.ActionPSTName, "kept.pst") << c.action;
  }
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(PolicyActionsDlgTest, DestinationsPstNamesAndTheRightToTheNewClass) {
  CPolicyCriteria policy("ALPHA");
  policy.SetName("Archive");
  policy.Where.OnlyModified = TRUE;
  // Without its reference file the Delete class is closed to this admin, while Copy stays open.
  fs::remove(share_ + "/BxPolicyDeletePermsRefDir/PermissionsReferenceFile.txt");
  std::string location;
  bool onlyModified = true;
  run(policy, true, [&](HWND dialog) {
    // One answer for each of the five refusals below: no folder, empty name, invalid name, name
    // too long, and the Delete class.
    driver_->answerMessageBoxes({IDOK, IDOK, IDOK, IDOK, IDOK});
    driver_->select(GetDlgItem(dialog, IDC_ACTION_CHOICE), kActionItemCopy);
    onlyModified = driver_->isChecked(GetDlgItem(dialog, IDC_ACTION_ONLY_MODIFIED));
    driver_->click(dialog, IDOK); // folder chosen, none selected
    driver_->click(dialog, IDC_ACTION_PST);
    location = driver_->text(GetDlgItem(dialog, IDC_ACTION_PST_LOCATION));
    HWND name = GetDlgItem(dialog, IDC_ACTION_PST_NAME);
    driver_->click(dialog, IDOK); // empty
    // The name is refused for its two dots in a row, which count in the middle of a name as well
    // as at its start.
    driver_->retype(name, "a..pst");
    driver_->click(dialog, IDOK);
    driver_->retype(name, std::string(51, 'n'));
    driver_->click(dialog, IDOK);
    // Deleting is a class this admin may not make: refused, the old action stays.
    driver_->retype(name, std::string(50, 'n'));
    // The name is now of legal length, so the action class is the one objection left.
    driver_->select(GetDlgItem(dialog, IDC_ACTION_CHOICE), kActionItemDelete);
    driver_->click(dialog, IDOK);
    // The name is not typed again after the detour through Delete. Finding 50 letters n in the
    // policy at the end shows that the dialog kept it.
    driver_->select(GetDlgItem(dialog, IDC_ACTION_CHOICE), kActionItemCopy);
    driver_->click(dialog, IDC_ACTION_PST);
    driver_->click(dialog, IDOK);
  });
  EXPECT_FALSE(onlyModified) << "another action clears the box";
  EXPECT_EQ(location, "\\\\ALPHA\\CorvPol_PST_for_retrievals");
  // Exactly these texts in this order: a missing or additional box anywhere in the run would shift
  // the list.
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "You must select a public folder to copy messages into", kPstNameMissing,
                            kPstNameInvalid, kPstNameTooLong,
                            "You are not allowed to create policies with that action. Choose a "
                            "different action, or see your administrator."}));
  EXPECT_EQ(policy.Where.Action, kPolicyActionCopy);
  EXPECT_EQ(policy.Where.ActionLocation, kActionLocationPst);
  EXPECT_EQ(policy.Where.ActionPSTName, std::string(50, 'n'));
  // The policy began with OnlyModified set, so this shows that the cleared box reached it through
  // OK.
  EXPECT_FALSE(policy.Where.OnlyModified);
}

TEST_F(PolicyActionsDlgTest, ATagNameUsedByAnotherPolicyFixesTheTag) {
  // used is the state the dialog starts with, and usedAfter counts just for rows that close.
  // Moving to a name in the shared list asks and, on Yes, turns used on; leaving a used tag for a
  // fresh name asks and turns it off.
  struct Case {
    BOOL used;
    const char* typed;
    std::vector<int> answers;
    bool closed;
    BOOL usedAfter;
  } cases[] = {
      {FALSE, "Own tag", {}, true, FALSE},
      {FALSE, "Shared tag", {IDYES}, true, TRUE},
      {FALSE, "Shared tag", {IDNO}, false, FALSE},
      {TRUE, "Fresh tag", {IDYES}, true, FALSE},
      {TRUE, "Fresh tag", {IDNO}, false, TRUE},
      {TRUE, "Start tag", {}, true, TRUE}, // unchanged: no question
  };
  for (const Case& c : cases) {
    PolActionTagDlg tag("Start tag", c.used, "ALPHA");
    // The driver keeps the boxes of earlier rows, so the count is taken as a difference.
    const size_t before = driver_->messageBoxes().size();
    driver_->answerMessageBoxes(c.answers);
    driver_->whenDialogShows([&](HWND dialog) {
      driver_->retype(GetDlgItem(dialog, 1001), c.typed);
      driver_->click(dialog, IDOK);
      // After a No the dialog is still open. Cancelling lets DoModal return, and its result then
      // differs from IDOK, as closed == false expects.
      if (driver_->isVisible(dialog))
        driver_->click(dialog, IDCANCEL);
    });
    const INT_PTR result = tag.DoModal(nullptr);
    EXPECT_EQ(result == IDOK, c.closed) << c.typed << " " << c.used;
    // The number of answers doubles as the number of questions expected: an empty list means that
    // the dialog may not ask.
    EXPECT_EQ(driver_->messageBoxes().size() - before, c.answers.size()) << c.typed;
    if (c.closed) {
      EXPECT_EQ(tag.m_tagName, c.typed);
      EXPECT_EQ(tag.m_used, c.usedAfter) << c.typed << " " << c.used;
    }
  }
}

} // namespace

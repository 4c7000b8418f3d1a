// admin/tests/PermManager_test.cpp - the Permissions Manager page and its criteria dialogs on real widgets
//
// MapiFixture's organisation with svc's session as the admin's; the console's profile in
// that machine root. The page is shown in a sheet of its own beside a probe page; the
// results dialog is driven as the admin drives it, over public folders shared through
// their access lists.

#include "admin/PermDialogs.h"
#include "admin/PermManager.h"
#include "admin/ListLayoutDial.h"
#include "admin/PermResults.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/page_host.h"

#include "common/tests/mapi_fixture.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/store_db_impl.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace {

// Shared setup for the page tests. SetUp builds the console application on top of the mailbox
// organisation, logs svc on and lets message boxes and dialogs appear as Qt widgets; TearDown
// takes it down again from the top. A test usually edits page.Criteria() directly, queues answers
// and dialog handlers on driver_, and then clicks inside run(), which shows the page and closes
// the sheet.
class PermManagerTest : public MapiFixture {
protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform plugin already chosen in the environment. The variable
    // has to be set before startGui(), because Qt reads it when the application object is created.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    MapiFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup below would go on with a half-built organisation.
    if (HasFatalFailure())
      return;
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    // The page remembers the server its criteria were saved for. SRV1 is the starting value that
    // the server-change test later replaces with SRV2.
    app_->m_currentServer = "SRV1";
    app_->m_access.permissions = kReadWrite;
    // The logon goes through the application's own admin store, because user() and book() take
    // their address book from that application and its session.
    ASSERT_TRUE(app_->AdminStore().Login("svc", true, true, true, true));
    app_->m_loggedOn = 1;
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  // GoogleTest calls this even when SetUp stopped early, so driver_ and app_ are tested for null
  // before use. The user interface is detached first, the driver is checked next, and the
  // application goes before the machines and stores it works on.
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    if (driver_) {
      // Events still queued are run before the failures are read, so that a problem they raise
      // counts against this test.
      driver_->processEvents();
      // The streamed front() is evaluated only when the expectation fails, that is, when the list
      // has at least one entry.
      EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    }
    driver_.reset();
    if (app_)
      app_->AdminStore().Logoff();
    // The application uses the profile in the fixture's machine root, so it is destroyed before
    // the base class removes that root.
    app_.reset();
    MapiFixture::TearDown();
  }

  std::vector<std::string> boxTexts() { return driver_->messageBoxTexts(); }
  // Reads the four description texts in the fixed order what, folders, where, do. The tests index
  // the result by that order, so shown[2] is the "where" sentence.
  std::vector<std::string> descriptions(HWND page) {
    std::vector<std::string> out;
    for (int id : {IDC_PERM_WHAT_TEXT, IDC_PERM_FOLDERS_TEXT, IDC_PERM_WHERE_TEXT, IDC_PERM_DO_TEXT})
      out.push_back(driver_->text(GetDlgItem(page, id)));
    return out;
  }
  // Shows `page` and runs `drive`, then closes the sheet.
  void run(PermManager& page, const std::function<void(HWND sheet, HWND page)>& drive) {
    // The drive callback runs while the sheet is open, and the Cancel click after it ends the
    // sheet. A drive callback must therefore leave no dialog of its own open.
    runPageInSheet(page, PermManager::Template(), *driver_, [&](HWND sheet, HWND shown) {
      drive(sheet, shown);
      driver_->click(sheet, IDCANCEL);
    });
  }
  // Looks the alias up in the application's address book, or in the fixture's own when the
  // application has none yet. The caller owns the entry and normally moves it into one of the
  // criteria lists.
  std::unique_ptr<ExtendedUserId> user(const char* alias) {
    auto entry = entryOf(app_->AddressBook() ? app_->AddressBook() : book(), alias);
    entry->StoreDN = "/o=Org/cn=Store";
    return entry;
  }
  // Opens the address book on first use and keeps it in book_, so later calls share one object.
  // AB_NO_DIALOG keeps the open from putting up a window no handler is waiting for.
  IAddrBook* book() {
    if (!book_)
      app_->AdminStore().Session()->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put());
    return book_.get();
  }

  // Creates the public folder Shared and sets one access list entry for each pair of member and
  // rights. It returns a value, so it cannot use ASSERT macros; a failed creation is recorded by
  // EXPECT and yields 0.
  platform::mapi::ObjectId sharedFolder(const std::vector<std::pair<const char*, LONG>>& entries) {
    auto made = builder_->folder("public", "IPM_SUBTREE/Shared", "IPF.Note");
    EXPECT_TRUE(made.ok()) << made.detail();
    for (const auto& [who, rights] : entries)
      EXPECT_EQ(builder_->setPermission(made.value(), who, rights), S_OK) << who;
    return made.ok() ? made.value() : 0;
  }
  // The texts of column `column` of the results list.
  std::vector<std::string> column(HWND results, int column) {
    return views_.listTexts(GetDlgItem(results, IDC_PERM_LIST), column);
  }

  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  platform::ui::ViewTestDriver views_;
  platform::com::ComPtr<IAddrBook> book_;
};

TEST_F(PermManagerTest, FirstStartDescribesTheDefaultsAndAServerChangeResetsWhatNeededIt) {
  {
    // Each page gets a block of its own, so the next one has to fetch its criteria from the
    // profile and cannot share anything in memory with this one.
    PermManager page;
    std::vector<std::string> shown;
    run(page, [&](HWND sheet, HWND p) {
      shown = descriptions(p);
      // The criteria are set behind the dialogs' backs. Listed users and a chosen folder belong to
      // one server, whereas the role does not, and the last part of the test relies on that
      // difference.
      page.Criteria().SearchAssignee = kAssignListed;
      page.Criteria().SearchUsers.push_back(user("bob"));
      // A user list is written to the profile only when its changed flag is set; without this line
      // bob would be missing from the next page.
      page.Criteria().SearchUsersChanged = true;
      page.Criteria().SearchRole = 6;
      page.Criteria().WhatFolders = 1;
      page.Criteria().WhatFolderRoot = "\\Projects";
      page.Criteria().WhatFolderRootID = ExchangeEntryId("0011");
      driver_->selectPage(sheet, 1);
    });
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Search for all permissions including Default and Anonymous",
                         "Search for all folders ", "Search in all public folders",
                         "No action, just list the results"}));
    EXPECT_TRUE(boxTexts().empty());
  }
  // The same server again: everything as it was left.
  {
    PermManager page;
    std::vector<std::string> shown;
    run(page, [&](HWND, HWND p) { shown = descriptions(p); });
    // The stored role 6 does not appear in this sentence because the comparison is still the
    // first-start one, which accepts any role.
    EXPECT_EQ(shown[0], "Search for permissions assigned to users 'bob' including Default and "
                        "Anonymous");
    EXPECT_EQ(shown[2], "Search in public folder '\\Projects'");
    EXPECT_TRUE(boxTexts().empty());
  }
  // Another server: the lists and the folder go, the choices that needed them with a warning.
  app_->m_currentServer = "SRV2";
  // The answer is queued before the page is shown, since the warning comes up during the showing
  // and would otherwise wait with nobody to close it.
  driver_->answerMessageBoxes({IDOK});
  PermManager page;
  std::vector<std::string> shown;
  PermSearchCriteria& c = page.Criteria();
  run(page, [&](HWND, HWND p) {
    shown = descriptions(p);
    EXPECT_EQ(c.SearchAssignee, 0);
    EXPECT_EQ(c.WhatFolders, 0);
    EXPECT_TRUE(c.SearchUsers.empty());
    EXPECT_TRUE(c.WhatFolderRoot.empty());
    EXPECT_EQ(c.WhatFolderRootID.GetSize(), 0u);
    EXPECT_EQ(c.SearchRole, 6) << "the role choice is kept";
  });
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{kPermServerChanged}));
  // The folder choice fell from 1 to 0 and mailboxes were never chosen, so no place to search is
  // left.
  EXPECT_EQ(shown[2], "Search nowhere");
}

TEST_F(PermManagerTest, ReadOnlyAccessWarnsAtEveryActivationAndAllowsOnlyListing) {
  app_->m_access.permissions = kReadOnly;
  // Two answers for two activations: the first showing of the page, and the return to it from the
  // probe page.
  driver_->answerMessageBoxes({IDOK, IDOK});
  PermManager page;
  page.Criteria().DoAction = kActionDelete;
  // Both flags start at the opposite of what is expected, so the test fails if the dialog handler
  // never runs.
  bool nothingChosen = false, deleteEnabled = true;
  run(page, [&](HWND sheet, HWND p) {
    driver_->selectPage(sheet, 1);
    driver_->selectPage(sheet, 0);
    // Delete is put back after the last activation, so the dialog itself has to fall back to
    // listing when it opens under read-only access.
    page.Criteria().DoAction = kActionDelete;
    // The handler is registered before the click because the click opens a modal dialog and does
    // not return until that dialog is closed.
    driver_->whenDialogShows([&](HWND dialog) {
      nothingChosen = driver_->isChecked(GetDlgItem(dialog, IDC_DO_NOTHING));
      deleteEnabled = driver_->isEnabled(GetDlgItem(dialog, IDC_DO_DELETE));
      driver_->click(dialog, IDOK);
    });
    driver_->click(p, IDC_PERM_DO_BUTTON);
  });
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{kPermReadOnly, kPermReadOnly}));
  EXPECT_TRUE(nothingChosen);
  EXPECT_FALSE(deleteEnabled);
  EXPECT_EQ(page.Criteria().DoAction, kActionList);
  EXPECT_TRUE(page.ReadOnly());
}

// Starts with several problems at once and mends only the one just reported, which pins the order
// of the checks: searched user, mailboxes, folder, reassign target, new user, and last the place
// to search. A null refusal means the search may start.
TEST_F(PermManagerTest, ASearchStopsAtTheFirstCriteriaProblemInOrder) {
  PermSearchCriteria c;
  c.SetFirstStart();
  c.SearchAssignee = kAssignListed;
  c.WhatMBoxes = 1;
  c.WhatFolders = 1;
  c.DoAction = kActionReassign;
  c.ReassignUsers.push_back(user("bob"));
  // Reassigning needs exactly one target. Two entries are refused with the same words as none,
  // which is the fourth message expected below.
  c.ReassignUsers.push_back(user("alice")); // two, as a profile may hold
  std::vector<std::string> seen;
  for (;;) {
    const char* refusal = PermSearchRefusal(c);
    if (!refusal)
      break;
    seen.push_back(refusal);
    // Stops the loop if a mended problem is reported again. Six refusals are expected, so a
    // seventh means that a check did not accept its correction.
    ASSERT_LT(seen.size(), 7u);
    // Mend the problem just reported, then the next shows.
    if (seen.size() == 1)
      c.SearchUsers.push_back(user("bob"));
    else if (seen.size() == 2)
      c.PolicyMailboxes.push_back(user("alice"));
    else if (seen.size() == 3)
      c.WhatFolderRootID = ExchangeEntryId("0011");
    else if (seen.size() == 4) {
      // One user is left, which would satisfy the reassign check, and the action moves on to
      // adding, whose own user list is still empty.
      c.ReassignUsers.pop_back();
      c.DoAction = kActionAdd;
    } else if (seen.size() == 5) {
      c.DoAction = kActionList;
      // Listing needs no target user, so with both places set to 0 the missing place is the one
      // problem left.
      c.WhatMBoxes = c.WhatFolders = 0;
    } else {
      c.WhatFolders = 2;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "You have specified searching for a user, but none is specified - aborting search",
                      "You have specified searching in specified mailboxes, but none are specified - "
                      "aborting search",
                      "You have specified searching in a specified folder, but have not specified one - "
                      "aborting search",
                      "You have specified reassigning permissions, but have not specified to which user - "
                      "aborting search",
                      "You have specified adding new permissions, but have not specified for which user - "
                      "aborting search",
                      "You have not specified where to search - aborting search"}));
  // The parent is what stands before the last backslash: "\Reports\1998" gives "\Reports", a
  // folder at the top gives the root "\", and a path with no backslash has no parent and gives an
  // empty string.
  EXPECT_EQ(PermRootPath("\\Reports\\1998"), "\\Reports");
  EXPECT_EQ(PermRootPath("\\Reports"), "\\");
  EXPECT_EQ(PermRootPath("Reports"), "");

  // The page's button: a refused search shows its message and keeps the criteria; a search
  // that finds nothing says so.
  PermManager page;
  // One answer is for the refusal and one for the notice that nothing matched. No results dialog
  // is expected, so no handler is registered for one.
  driver_->answerMessageBoxes({IDOK, IDOK});
  run(page, [&](HWND, HWND p) {
    page.Criteria().WhatFolders = 0;
    driver_->click(p, IDC_PERM_RUN);
    page.Criteria().WhatFolders = 2;
    page.Criteria().byname = 1;
    page.Criteria().folder_name = "No such folder";
    driver_->click(p, IDC_PERM_RUN);
  });
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "You have not specified where to search - aborting search", kPermNoMatch}));
  EXPECT_EQ(page.Criteria().WhatFolders, 2);
}

TEST_F(PermManagerTest, TheReassignChooserKeepsASingleUserOnly) {
  // Puts the address chooser's dialog in place for this test; the setAddressUserInterface(nullptr)
  // after the dialog takes it out again, so that later tests do not inherit it.
  platform::mapi::installAddressDialog();
  platform::ui::ViewTestDriver views;
  // Adds one name to the chooser: its row is selected by display name and the well button then
  // moves it to the chosen recipients.
  auto pick = [&](HWND chooser, const char* name) {
    HWND list = GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_LIST);
    EXPECT_TRUE(views.selectListItem(list, views.listRowOf(list, name))) << name;
    EXPECT_TRUE(driver_->click(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON));
  };
  PermSearchCriteria c;
  c.SetFirstStart();
  c.DoAction = kActionReassign;
  // The "?" start value tells a field that was read and found empty from one that was never read.
  std::string afterTwo = "?", afterOne;
  driver_->answerMessageBoxes({IDOK});
  driver_->whenDialogShows([&](HWND d) {
    // Handlers nest as the dialogs do. This inner one is registered while the Do dialog is open,
    // serves the chooser opened by the Browse click, and has finished when that click returns, so
    // the edit field can be read straight after.
    driver_->whenDialogShows([&](HWND chooser) {
      pick(chooser, "Alice Able");
      pick(chooser, "Bob Baker");
      driver_->click(chooser, IDOK);
    });
    driver_->click(d, IDC_DO_REASSIGN_BROWSE);
    afterTwo = driver_->text(GetDlgItem(d, IDC_DO_REASSIGN_EDIT));
    driver_->whenDialogShows([&](HWND chooser) {
      pick(chooser, "Bob Baker");
      driver_->click(chooser, IDOK);
    });
    driver_->click(d, IDC_DO_REASSIGN_BROWSE);
    afterOne = driver_->text(GetDlgItem(d, IDC_DO_REASSIGN_EDIT));
    driver_->click(d, IDOK);
  });
  PermDo dialog(c);
  EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
  platform::mapi::setAddressUserInterface(nullptr);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{kSingleUser}));
  EXPECT_EQ(afterTwo, "") << "two users: the list emptied";
  EXPECT_EQ(afterOne, "Bob Baker");
  // A fatal check, because the lines below describe the single user in the list.
  ASSERT_EQ(c.ReassignUsers.size(), 1u);
  EXPECT_TRUE(c.ReassignUsersChanged);
  EXPECT_EQ(c.DoAction, kActionReassign);
  EXPECT_EQ(DescribeDo(c), "Reassign the permissions to user 'Bob Baker'");
}

TEST_F(PermManagerTest, TheFoldersDialogNormalisesOnOkAndTheKindBoxClearsTheKinds) {
  PermSearchCriteria c;
  c.SetFirstStart();
  c.bytype = 1;
  c.type_msg = c.type_task = 1;
  // Mailbox folder choices left over in the criteria. The dialog test never touches them, yet they
  // must be 0 after OK.
  c.mboxtype = c.mboxtype_sent = 3;
  bool kindsCleared = false;
  driver_->whenDialogShows([&](HWND d) {
    // Unticking clears the kinds at once, and ticking again does not bring them back. At OK the
    // box is therefore ticked with no kind beneath it, and is stored as 0.
    driver_->click(d, IDC_FOLDERS_BYTYPE); // unticked: the kinds go
    driver_->click(d, IDC_FOLDERS_BYTYPE); // ticked again, still no kind
    kindsCleared = !driver_->isChecked(GetDlgItem(d, IDC_FOLDERS_MSG)) &&
                   !driver_->isChecked(GetDlgItem(d, IDC_FOLDERS_TASK));
    // A ticked name box with no name is treated the same way: OK stores byname as 0, so that an
    // empty name does not become a filter.
    driver_->click(d, IDC_FOLDERS_BYNAME); // ticked with an empty name
    driver_->click(d, IDC_FOLDERS_FREEBUSY);
    driver_->click(d, IDOK);
  });
  PermFoldersDlg dialog(c);
  EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
  EXPECT_TRUE(kindsCleared);
  EXPECT_EQ(c.bytype, 0) << "no kind ticked";
  EXPECT_EQ(c.byname, 0) << "no name given";
  EXPECT_EQ(c.type_msg, 0);
  EXPECT_EQ(c.freebusy, 1);
  EXPECT_EQ(c.mboxtype + c.mboxtype_sent, 0);
  EXPECT_EQ(DescribeFolderFilter(c), "Search for free/busy folders");
}

// Three presses of OK are refused and the fourth is accepted. Nothing chosen asks for a place;
// both set to "selected" with nothing browsed complains of the folder first; with all folders
// chosen the missing mailbox is reported.
TEST_F(PermManagerTest, TheWhereDialogRefusesInOrderAndStaysOpen) {
  PermSearchCriteria c;
  c.SetFirstStart();
  driver_->answerMessageBoxes({IDOK, IDOK, IDOK});
  driver_->whenDialogShows([&](HWND d) {
    driver_->click(d, IDC_WHERE_FOLDER_NONE);
    driver_->click(d, IDC_WHERE_MBOX_NONE);
    driver_->click(d, IDOK);
    driver_->click(d, IDC_WHERE_FOLDER_SELECTED);
    driver_->click(d, IDC_WHERE_MBOX_SELECTED);
    driver_->click(d, IDOK);
    driver_->click(d, IDC_WHERE_FOLDER_ALL);
    driver_->click(d, IDOK);
    // Checked after the third refusal, to show that a refused OK leaves the dialog up with its
    // choices still editable.
    EXPECT_TRUE(driver_->isVisible(d));
    driver_->click(d, IDC_WHERE_MBOX_ALL);
    driver_->click(d, IDOK);
  });
  PermWhere dialog(c);
  EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{kMustChooseWhere, kMustBrowseFolder,
                                                  kMustBrowseMailbox}));
  EXPECT_EQ(c.WhatFolders, 2);
  EXPECT_EQ(c.WhatMBoxes, 2);
}

TEST_F(PermManagerTest, TheWhatDialogStoresTheRoleOfTheChosenComparison) {
  PermSearchCriteria c;
  c.SetFirstStart();
  // Opens the dialog on "exactly Editor", so that role 2 is there to be lost when the comparison
  // changes to Any.
  c.SearchPermission = kCompareExactly;
  c.SearchRole = 2;
  bool includesCleared = false, includesSet = false, lessRoleEnabled = true;
  driver_->whenDialogShows([&](HWND d) {
    // Choosing invalid users unticks Default and Anonymous, and choosing any users ticks them
    // again; both are read right after their click, since the second undoes the first.
    driver_->click(d, IDC_WHAT_INVALID);
    includesCleared = !driver_->isChecked(GetDlgItem(d, IDC_WHAT_DEFAULT)) &&
                      !driver_->isChecked(GetDlgItem(d, IDC_WHAT_ANONYMOUS));
    driver_->click(d, IDC_WHAT_ANY_USERS);
    includesSet = driver_->isChecked(GetDlgItem(d, IDC_WHAT_DEFAULT)) &&
                  driver_->isChecked(GetDlgItem(d, IDC_WHAT_ANONYMOUS));
    // Has to be read before Any is clicked, while "exactly" is still the chosen comparison; the
    // role list beside "less than" must then be disabled.
    lessRoleEnabled = driver_->isEnabled(GetDlgItem(d, IDC_WHAT_LESS_ROLE));
    driver_->click(d, IDC_WHAT_ANY);
    driver_->click(d, IDOK);
  });
  PermWhat dialog(c);
  EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
  EXPECT_TRUE(includesCleared);
  EXPECT_TRUE(includesSet);
  EXPECT_FALSE(lessRoleEnabled) << "only the chosen comparison's role list";
  EXPECT_EQ(c.SearchPermission, kCompareAny);
  EXPECT_EQ(c.SearchRole, 0) << "Any stores role 0";
  EXPECT_EQ(c.SearchAssignee, kAssignAny);
}

TEST_F(PermManagerTest, CustomRightsGoToTheControlsAndBack) {
  // Each row loads rights into the controls, clicks, and reads the rights back. Editing all brings
  // edit own with it: 0x473 gains 0x8 and returns as 0x47B, and from 0x0 one click gives 0x20 +
  // 0x8 = 0x28. In the last row Owner removes 0x100 and Delete None removes 0x40 and 0x10, so
  // 0x7FB becomes 0x6AB.
  const struct {
    int rights;
    std::vector<int> clicks;
    int result;
    const char* shown;
  } cases[] = {
      {0x41B, {}, 0x41B, "Author"},
      {0x473, {}, 0x47B, "Editor"}, // edit all shows as All and comes back with edit own
      {0x0, {IDC_CUSTOM_EDIT_ALL}, 0x28, "[EaInvis]"},
      {0x401, {IDC_CUSTOM_DELETE_OWN, IDC_CUSTOM_CREATE}, 0x413, "Nonediting Author"},
      {0x7FB, {IDC_CUSTOM_OWNER, IDC_CUSTOM_DELETE_NONE}, 0x6AB, "[RdCreEaSubCon]"},
  };
  for (const auto& c : cases) {
    std::string text;
    driver_->whenDialogShows([&](HWND d) {
      for (int id : c.clicks)
        driver_->click(d, id);
      // The role text is read before OK, so it shows that the dialog updates its description with
      // each click rather than on closing.
      text = driver_->text(GetDlgItem(d, IDC_CUSTOM_ROLE_TEXT));
      driver_->click(d, IDOK);
    });
    PermCustom dialog(c.rights);
    EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
    EXPECT_EQ(dialog.Rights(), c.result) << std::hex << c.rights;
    EXPECT_EQ(text, c.shown) << std::hex << c.rights;
  }
}

TEST_F(PermManagerTest, TheResultsDialogEnablesChangesOnlyForAnActionAndTogglesLines) {
  PermSearchCriteria c;
  c.SetFirstStart();
  PermResultArray results;
  // One line for each of three statuses, in this order: results[0] is to do, results[1] failed and
  // results[2] not allowed. The toggle checks below depend on these positions.
  for (int status : {kPermToDo, kPermFailed, kPermNotAllowed}) {
    auto r = std::make_unique<PermResult>();
    r->folderName = "F" + std::to_string(status);
    r->memberName = "Bob";
    r->rights = 0x401;
    r->status = status;
    results.push_back(std::move(r));
  }
  // The same results are opened twice. Listing leaves Make Changes disabled and deleting enables
  // it, while Change State waits for a selected line in both cases.
  for (int action : {kActionList, kActionDelete}) {
    c.DoAction = action;
    bool makeEnabled = false, stateEnabled = true;
    driver_->whenDialogShows([&](HWND d) {
      makeEnabled = driver_->isEnabled(GetDlgItem(d, IDC_PERM_MAKE_CHANGES));
      stateEnabled = driver_->isEnabled(GetDlgItem(d, IDC_PERM_CHANGE_STATE));
      driver_->click(d, IDOK);
    });
    PermResults dialog(nullptr, c, results);
    dialog.DoModal();
    EXPECT_EQ(makeEnabled, action != kActionList);
    EXPECT_FALSE(stateEnabled) << "no line selected yet";
  }
  // The list follows the criteria object itself: DoAction is changed after this line, and the
  // column texts below change with it.
  PermList list(c, results);
  std::string text;
  c.DoAction = kActionDelete;
  // A line to do and a failed one both become ignored, but one that is not allowed keeps its
  // status. Toggling an ignored line makes it to do, so a failed line can be queued again with two
  // toggles.
  for (auto& r : results)
    PermList::Toggle(*r);
  EXPECT_EQ(results[0]->status, kPermIgnore);
  EXPECT_EQ(results[1]->status, kPermIgnore);
  EXPECT_EQ(results[2]->status, kPermNotAllowed);
  PermList::Toggle(*results[0]);
  EXPECT_EQ(results[0]->status, kPermToDo);
  ASSERT_TRUE(list.ColumnText(*results[0], 0, text));
  EXPECT_EQ(text, "To do");
  ASSERT_TRUE(list.ColumnText(*results[0], 6, text));
  EXPECT_EQ(text, "Delete");
  // The Change column words its text by status: "Delete" while the change is pending and "Deleted"
  // once it is done.
  results[0]->status = kPermDone;
  ASSERT_TRUE(list.ColumnText(*results[0], 6, text));
  EXPECT_EQ(text, "Deleted");
  c.DoAction = kActionList;
  ASSERT_TRUE(list.ColumnText(*results[0], 0, text));
  EXPECT_EQ(text, "") << "no status without an action";
  // Columns run from 0 to 6, so 7 is the first index without a text.
  EXPECT_FALSE(list.ColumnText(*results[0], 7, text));
  // The Permissions column sorts by the texts shown, not by the rights' values.
  PermResult reviewer, author;
  reviewer.rights = 0x401;
  author.rights = 0x41B;
  // By value 0x401 is below 0x41B, but the texts are "Reviewer" and "Author", so the reviewer
  // sorts after the author.
  EXPECT_GT(list.OnCompareItems(reinterpret_cast<LPARAM>(&reviewer), reinterpret_cast<LPARAM>(&author), 5),
            0);
  reviewer.folderName = "alpha";
  author.folderName = "Beta";
  // A comparison by character code would put "Beta" first, since capitals come before small
  // letters.
  EXPECT_LT(list.OnCompareItems(reinterpret_cast<LPARAM>(&reviewer), reinterpret_cast<LPARAM>(&author), 1),
            0)
      << "without regard to case";
}

TEST(PermAccessFailure, TheMessageNamesEachKindThatFailedWithItsPlural) {
  // Each text in the table ends in a space so that this tail can follow directly. For {2, 5} the
  // whole reads "failed to access 2 public folders and 5 mailboxes due to ...", and with no
  // failure the message is empty.
  const std::string tail =
      "due to permissions and/or connectivity issues. These will be excluded from the results.";
  const struct {
    int publicFailed, mailboxesFailed;
    std::string text;
  } cases[] = {
      {0, 0, ""},
      {1, 0, "1 public folder "},
      {3, 0, "3 public folders "},
      {0, 1, "1 mailbox "},
      {0, 2, "2 mailboxes "},
      {1, 1, "1 public folder and 1 mailbox "},
      {2, 5, "2 public folders and 5 mailboxes "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermAccessFailureMessage(c.publicFailed, c.mailboxesFailed),
              c.text.empty() ? "" : "Permissions Manager failed to access " + c.text + tail)
        << c.publicFailed << " " << c.mailboxesFailed;
}

TEST_F(PermManagerTest, ASearchThatSawOnlyFolderContactsShowsTheNoticeBeforeTheResults) {
  sharedFolder({{"default", 0x401}, {"alice", 0x600}});
  // Bob's own rights show him only the folder contacts of the lists.
  app_->AdminStore().Logoff();
  // Logs on again as bob in place of svc, so the search runs with a user who may not read the
  // folder's full access list.
  ASSERT_TRUE(app_->AdminStore().Login("bob", true, true, true, true));
  std::vector<std::string> seen, noticeTexts, mailboxes, rights;
  PermManager page;
  run(page, [&](HWND, HWND p) {
    // Two dialogs follow one click on Run. The handlers are used in the order they are registered,
    // notice first and results second, and seen records the titles to prove it.
    driver_->whenDialogShows([&](HWND notice) {
      seen.push_back(driver_->text(notice));
      // Walks the notice's static controls: each call passes the previous window as the starting
      // point, and a null result ends the loop.
      for (HWND c = FindWindowExA(notice, nullptr, "Static", nullptr); c;
           c = FindWindowExA(notice, c, "Static", nullptr))
        noticeTexts.push_back(driver_->text(c));
      driver_->click(notice, IDOK);
    });
    driver_->whenDialogShows([&](HWND results) {
      seen.push_back(driver_->text(results));
      mailboxes = column(results, 4);
      rights = column(results, 5);
      driver_->click(results, IDOK);
    });
    driver_->click(p, IDC_PERM_RUN);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Permissions Manager", "Permissions Manager Results"}));
  ASSERT_EQ(noticeTexts.size(), 4u);
  EXPECT_NE(noticeTexts[0].find("could not be retrieved"), std::string::npos) << noticeTexts[0];
  EXPECT_NE(noticeTexts[2].find("'Contact'"), std::string::npos) << noticeTexts[2];
  EXPECT_EQ(mailboxes, (std::vector<std::string>{"Alice Able"}));
  // Alice was given 0x600, but bob sees just her being a folder contact, so the line says
  // "Contact" and does not spell out rights.
  EXPECT_EQ(rights, (std::vector<std::string>{"Contact"}));
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(PermManagerTest, MakeChangesByItsButtonChangesTheListsAndShowsTheOutcome) {
  // Default gets an entry too, but the search below switches Default and Anonymous off, leaving
  // the lines of alice and bob.
  platform::mapi::ObjectId shared = sharedFolder({{"default", 0x400}, {"alice", 0x41B}, {"bob", 0x401}});
  PermManager page;
  std::vector<std::string> before, after, change;
  std::map<std::string, int> statuses; // by member, once the dialog closed
  run(page, [&](HWND, HWND p) {
    PermSearchCriteria& c = page.Criteria();
    c.byname = 1;
    c.folder_name = "Shared";
    c.SearchDefault = c.SearchAnon = 0;
    c.DoAction = kActionDelete;
    driver_->whenDialogShows([&](HWND results) {
      before = column(results, 0);
      change = column(results, 6);
      // The first line is left alone.
      views_.doubleClickListItem(GetDlgItem(results, IDC_PERM_LIST), 0);
      // Queued before the button is clicked, because the summary box opens inside that click and
      // the click returns only when the box is answered.
      driver_->answerMessageBoxes({IDOK});
      driver_->click(results, IDC_PERM_MAKE_CHANGES);
      after = column(results, 0);
      driver_->click(results, IDOK);
    });
    driver_->click(p, IDC_PERM_RUN);
    // The page still holds its results after the dialog has closed, so the final statuses can be
    // copied here while the page is alive.
    for (const auto& r : page.Results())
      statuses[r->memberName] = r->status;
  });
  // Sorted by folder name, then in search order: alice, bob.
  EXPECT_EQ(before, (std::vector<std::string>{"To do", "To do"}));
  EXPECT_EQ(change, (std::vector<std::string>{"Delete", "Delete"}));
  ASSERT_EQ(after.size(), 2u);
  // Compared without regard to order: what matters is one line done and one ignored, not which of
  // them stands first.
  EXPECT_EQ(std::multiset<std::string>(after.begin(), after.end()),
            (std::multiset<std::string>{"Done", "Ignore"}));
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Processing complete - 1 changes succeeded and 0 failed. You may need to "
                            "search again to see the changes."}));
  std::vector<platform::mapi::AclEntry> acl;
  // Reads the access list from the store database itself, so the check does not rely on what the
  // dialog reports.
  ASSERT_EQ(builder_->database().loadAcl(shared, &acl), S_OK);
  std::set<std::string> names;
  for (const auto& e : acl)
    names.insert(e.name);
  EXPECT_EQ(names.count("Alice Able") + names.count("Bob Baker"), 1u) << "one of the two removed";
  ASSERT_EQ(statuses.size(), 2u);
  // Ties each status to the stored list: a member marked done must be gone from it, and any other
  // member must still be there.
  for (const auto& [member, status] : statuses)
    EXPECT_EQ(names.count(member), status == kPermDone ? 0u : 1u) << member;
}

TEST_F(PermManagerTest, TheResultsKeepTheirColumnsAndSortHoweverTheDialogIsClosed) {
  PermSearchCriteria c;
  c.SetFirstStart();
  PermResultArray results;
  // The stores are given in an order that is neither ascending nor descending, so the order read
  // at the next opening can come only from the saved sort.
  for (const char* store : {"Public Folders", "Alice Able", "Bob Baker"}) {
    auto r = std::make_unique<PermResult>();
    r->folderName = "Inbox";
    r->storeName = store;
    r->memberName = "Carol";
    r->rights = 0x401;
    results.push_back(std::move(r));
  }
  // Three ways out of the dialog, each of which must save the layout and the sort. The name goes
  // into the failure messages to tell the passes apart.
  const struct {
    const char* how;
    std::function<void(HWND)> close;
  } cases[] = {
      {"Exit", [&](HWND d) { driver_->click(d, IDOK); }},
      {"Escape", [&](HWND d) { driver_->pressKey(d, platform::ui::TestKey::Escape); }},
      {"the close button", [&](HWND d) { driver_->pressCloseButton(d); }},
  };
  for (const auto& how : cases) {
    // The default layout again (no Id0), and no fifth column saved yet.
    app_->WriteProfileString(kPermColumnsSection, "Id0", nullptr);
    app_->WriteProfileString(kPermColumnsSection, "Id5", nullptr);
    // Every pass starts from column 1 ascending; otherwise the values saved by the pass before
    // would satisfy the checks.
    app_->WriteProfileInt("Settings", "PermSortCol", 1);
    app_->WriteProfileInt("Settings", "PermSortOrder", 0);
    driver_->whenDialogShows([&](HWND d) {
      // Registered from inside the results handler, for the layout dialog that the Edit Columns
      // button opens on top of the results.
      driver_->whenDialogShows([&](HWND layout) {
        HWND existing = GetDlgItem(layout, IDC_LAYOUT_EXISTING);
        // Removing entry 6 leaves columns 0 to 5, so Id5 is saved as 5 and Id6 reads as -1.
        driver_->select(existing, 6); // Change
        driver_->click(layout, IDC_LAYOUT_REMOVE);
        driver_->click(layout, IDOK);
      });
      driver_->click(d, IDC_PERM_EDIT_COLUMNS);
      HWND list = GetDlgItem(d, IDC_PERM_LIST);
      // The first click on a header sorts by that column ascending and the second reverses it,
      // which is saved as column 3 with order 1.
      views_.clickListHeader(list, 3); // Store
      views_.clickListHeader(list, 3); // descending
      how.close(d);
    });
    PermResults(nullptr, c, results).DoModal();
    EXPECT_EQ(static_cast<int>(app_->GetProfileIntA("Settings", "PermSortCol", -1)), 3) << how.how;
    EXPECT_EQ(static_cast<int>(app_->GetProfileIntA("Settings", "PermSortOrder", -1)), 1) << how.how;
    EXPECT_EQ(static_cast<int>(app_->GetProfileIntA(kPermColumnsSection, "Id5", -1)), 5) << how.how;
    EXPECT_EQ(static_cast<int>(app_->GetProfileIntA(kPermColumnsSection, "Id6", -1)), -1) << how.how;
    // The next opening shows them so.
    std::vector<std::string> stores;
    driver_->whenDialogShows([&](HWND d) {
      stores = column(d, 3);
      driver_->click(d, IDOK);
    });
    PermResults(nullptr, c, results).DoModal();
    // Descending by store: Public Folders, Bob Baker, Alice Able. The dialog was opened afresh and
    // nobody clicked a header, so this order comes from the profile.
    EXPECT_EQ(stores, (std::vector<std::string>{"Public Folders", "Bob Baker", "Alice Able"})) << how.how;
  }
}

} // namespace

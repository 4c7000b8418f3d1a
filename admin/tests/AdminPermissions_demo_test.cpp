// admin/tests/AdminPermissions_demo_test.cpp - the Permissions Manager on the demo organisation
//
// The main job's organisation (slapd with its mailboxes, the store with folders shared
// through their access lists, the share's settings files) with its compression service
// running; the console's window driven as an admin drives it. The end-to-end check: the
// criteria chosen in the page's dialogs (bob, chosen in the address book; all public
// folders and every mailbox of the directory; delete), the search finds bob's entries
// in public folders and in two colleagues' mailboxes, "Make changes" removes them, and
// the same search then finds nothing. Needs root (the service manager).

#include "admin/GeneralPage.h"
#include "admin/NewAdmin.h"
#include "admin/PermDialogs.h"
#include "admin/PermManager.h"
#include "admin/PermResults.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/demo_organisation_test.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class AdminPermissionsDemoTest : public admintest::DemoConsoleTest<AdminPermissionsDemoTest> {
protected:
  static void SetUpTestSuite() { StartOrganisation("plim-adminperm"); }
  static void TearDownTestSuite() { StopOrganisation(); }

  // The console with the Permissions Manager.
  void runConsole(const std::function<void(HWND main)>& drive) {
    NewAdminPages pages;
    pages.permissions = {&permissions_, PermManager::Template(), IDD_PERM_MANAGER};
    DemoConsoleTest::runConsole(pages, drive);
  }
  // "folder|store|member|status" of every line of the results list.
  std::vector<std::string> lines(HWND list) {
    auto folders = views_.listTexts(list, 1);
    auto stores = views_.listTexts(list, 3);
    auto members = views_.listTexts(list, 4);
    auto statuses = views_.listTexts(list, 0);
    std::vector<std::string> out;
    for (size_t n = 0; n < folders.size(); ++n)
      out.push_back(folders[n] + "|" + stores[n] + "|" + members[n] + "|" + statuses[n]);
    return out;
  }

  PermManager permissions_;
};

TEST_F(AdminPermissionsDemoTest, BobsEntriesFoundAcrossPublicFoldersAndMailboxesAreRemoved) {
  std::vector<std::string> tabs, found, afterChanges, described;
  runConsole([&](HWND main) {
    tabs = window_->TabTexts();
    ASSERT_TRUE(clickTab(main, "Permissions"));
    HWND page = permissions_.GetSafeHwnd();
    // What: bob's entries, chosen in the address book.
    driver_.whenDialogShows([&](HWND what) {
      driver_.click(what, IDC_WHAT_USERS);
      driver_.whenDialogShows([&](HWND chooser) {
        HWND entries = GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_LIST);
        views_.selectListItem(entries, views_.listRowOf(entries, "Bob Baker"));
        driver_.click(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON);
        driver_.click(chooser, IDOK);
      });
      driver_.click(what, IDC_WHAT_BROWSE);
      driver_.click(what, IDOK);
    });
    driver_.click(page, IDC_PERM_WHAT_BUTTON);
    // Where: every public folder and every mailbox the directory lists.
    driver_.whenDialogShows([&](HWND where) {
      driver_.click(where, IDC_WHERE_FOLDER_ALL);
      driver_.click(where, IDC_WHERE_MBOX_ALL);
      driver_.click(where, IDOK);
    });
    driver_.click(page, IDC_PERM_WHERE_BUTTON);
    driver_.whenDialogShows([&](HWND what) {
      driver_.click(what, IDC_DO_DELETE);
      driver_.click(what, IDOK);
    });
    driver_.click(page, IDC_PERM_DO_BUTTON);
    for (int id : {IDC_PERM_WHAT_TEXT, IDC_PERM_WHERE_TEXT, IDC_PERM_DO_TEXT})
      described.push_back(driver_.text(GetDlgItem(page, id)));

    // The search lets events run while it walks, so the main window (its message box
    // answered) may be offered this action first: it waits for the results dialog.
    std::function<void(HWND)> onResults = [&](HWND results) {
      if (driver_.text(results) != "Permissions Manager Results") {
        driver_.whenDialogShows(onResults);
        return;
      }
      HWND list = GetDlgItem(results, IDC_PERM_LIST);
      found = lines(list);
      driver_.answerMessageBoxes({IDOK});
      driver_.click(results, IDC_PERM_MAKE_CHANGES);
      afterChanges = lines(list);
      driver_.click(results, IDOK);
    };
    driver_.whenDialogShows(onResults);
    driver_.click(page, IDC_PERM_RUN);
    // The lists changed: the same search finds nothing now.
    driver_.answerMessageBoxes({IDOK});
    driver_.click(page, IDC_PERM_RUN);
  });
  EXPECT_NE(std::find(tabs.begin(), tabs.end(), "Permissions"), tabs.end());
  EXPECT_EQ(described,
            (std::vector<std::string>{"Search for permissions assigned to users 'Bob Baker'",
                                      "Search in all mailboxes and all public folders",
                                      "Delete the permission assignment"}));
  // Sorted by folder name, as the list starts.
  EXPECT_EQ(found, (std::vector<std::string>{"Calendar|Alice Able|Bob Baker|To do",
                                             "Contacts|Carol Cole|Bob Baker|To do",
                                             "Designs|Public Folders|Bob Baker|To do",
                                             "Projects|Public Folders|Bob Baker|To do"}));
  EXPECT_EQ(afterChanges, (std::vector<std::string>{"Calendar|Alice Able|Bob Baker|Done",
                                                    "Contacts|Carol Cole|Bob Baker|Done",
                                                    "Designs|Public Folders|Bob Baker|Done",
                                                    "Projects|Public Folders|Bob Baker|Done"}));
  auto texts = boxTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2],
            "Processing complete - 4 changes succeeded and 0 failed. You may need to search again "
            "to see the changes.");
  EXPECT_EQ(texts.back(), kPermNoMatch);
  EXPECT_TRUE(driver_.failures().empty()) << driver_.failures().front();
}

} // namespace

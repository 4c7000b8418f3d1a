// admin/tests/GeneralPage_test.cpp - the login page's server history and the edited server name
//
// The page in the console's window on real widgets, without a server behind it: what the
// history lists and keeps, and what editing the name of a checked server undoes.

#include "admin/GeneralPage.h"

#include "admin/NewAdmin.h"
#include "admin/ProfileStringList.h"
#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class GeneralPageTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
  }
  void TearDown() override {
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }

  void storeHistory(std::initializer_list<const char*> names) {
    SStringArray history;
    for (const char* name : names)
      history.push_back(name);
    ASSERT_TRUE(ProfileStringList("Servers").Write("Name", history));
  }
  SStringArray storedHistory() {
    SStringArray history;
    ProfileStringList("Servers").Read("Name", history);
    return history;
  }

  static std::vector<std::string> listed(HWND combo) {
    std::vector<std::string> items;
    int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int n = 0; n < count; ++n) {
      char text[256] = {};
      SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(text));
      items.emplace_back(text);
    }
    return items;
  }

  // Runs the console's window with `drive` acting on the sheet and the page.
  void run(const std::function<void(HWND sheet, HWND page, GeneralPage& object)>& drive) {
    NewAdmin window;
    driver_->whenDialogShows([&](HWND shown) {
      drive(shown, window.LoginPage().GetSafeHwnd(), window.LoginPage());
    });
    window.DoModal(nullptr);
  }

  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

TEST_F(GeneralPageTest, TheHistoryListsTheMostRecentFirstEachNameOnce) {
  storeHistory({"alpha", "Beta", "beta", "gamma"});
  std::vector<std::string> items;
  std::string shown;
  run([&](HWND sheet, HWND page, GeneralPage&) {
    items = listed(GetDlgItem(page, IDC_SERVER_COMBO));
    shown = driver_->text(GetDlgItem(page, IDC_SERVER_COMBO));
    driver_->click(sheet, IDCANCEL);
  });
  EXPECT_EQ(items, (std::vector<std::string>{"gamma", "Beta", "alpha"}));
  EXPECT_EQ(shown, "gamma") << "the last server is the one named";
}

TEST_F(GeneralPageTest, AddingToTheHistoryMovesANameAndKeepsTheLastTen) {
  storeHistory({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"});
  std::vector<std::string> items;
  run([&](HWND sheet, HWND page, GeneralPage& object) {
    object.AddServerToHistory("S3"); // the same server in another case
    object.AddServerToHistory("s11");
    items = listed(GetDlgItem(page, IDC_SERVER_COMBO));
    driver_->click(sheet, IDCANCEL); // Close writes the history
  });
  SStringArray stored = storedHistory();
  EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()),
            (std::vector<std::string>{"s2", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "S3", "s11"}))
      << "s1 dropped as the oldest";
  ASSERT_EQ(items.size(), 11u) << "only the new name is listed anew";
  EXPECT_EQ(items.front(), "s11");
}

TEST_F(GeneralPageTest, EditingACheckedServerNameForgetsTheChecks) {
  storeHistory({"ALPHA"});
  int checked = -1;
  std::string machine;
  bool testEnabled = false, mailboxEnabled = true;
  run([&](HWND sheet, HWND page, GeneralPage&) {
    app_->m_serverChecked = 1;
    EnableWindow(GetDlgItem(page, IDC_TEST_SERVER), FALSE);
    driver_->type(GetDlgItem(page, IDC_SERVER_COMBO), "X");
    checked = app_->m_serverChecked;
    machine = driver_->text(GetDlgItem(page, IDC_SERVICE_MACHINE));
    testEnabled = driver_->isEnabled(GetDlgItem(page, IDC_TEST_SERVER));
    mailboxEnabled = driver_->isEnabled(GetDlgItem(page, IDC_PRIMARY_MAILBOX));
    driver_->click(sheet, IDCANCEL);
  });
  EXPECT_EQ(checked, 0);
  EXPECT_EQ(machine, "<Click 'Test server'>");
  EXPECT_TRUE(testEnabled);
  EXPECT_FALSE(mailboxEnabled);
  EXPECT_EQ(app_->CompServer(), nullptr);
}

} // namespace

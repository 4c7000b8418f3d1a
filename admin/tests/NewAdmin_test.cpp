// admin/tests/NewAdmin_test.cpp - the main window's tabs by access level
//
// The window with a probe page in every place the other parts of the console fill; BETA
// is the store server whose settings name (or not) a users group. The access levels
// are set as the login checks leave them (their computation from the files, as an
// unprivileged account, is VoskAdminApp_test's); leaving tabs and closing the window
// after a real login are AdminDemo_demo_test's.

#include "admin/NewAdmin.h"

#include "admin/VoskAdminApp.h"
#include "admin/tests/probe_page.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_tab_control.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class NewAdminTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    app_->m_currentServer = "BETA";
    settings_ = beta_ + "/shares/Add-ins/PlimServer/BxSettings.qarv";
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    for (const char* name : {"compression", "status", "schedule", "statistics", "server",
                             "diagnostics", "group", "odds", "folders", "mailboxes"})
      probes_.push_back(std::make_unique<ProbePage>(name));
  }
  void TearDown() override {
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }

  NewAdminPages pages() {
    auto slot = [&](size_t n) { return AdminPageSlot{probes_[n].get(), ProbePage::Template(), 4000}; };
    NewAdminPages p;
    p.compression = slot(0);
    p.compressionStatus = slot(1);
    p.compressionSchedule = slot(2);
    p.statistics = slot(3);
    p.serverStatus = slot(4);
    p.diagnostics = slot(5);
    p.group = slot(6);
    p.odds = slot(7);
    p.folders = slot(8);
    p.mailboxList = slot(9);
    return p;
  }

  // "Tab: page page | Tab: page" as the window builds it.
  static std::string layout(const NewAdmin& window) {
    std::string text;
    auto tabs = window.TabTexts();
    for (size_t n = 0; n < tabs.size(); ++n) {
      text += (n ? " | " : "") + tabs[n] + ":";
      for (auto* page : window.PagesOf(static_cast<int>(n)))
        if (auto* probe = dynamic_cast<ProbePage*>(page))
          text += " " + probe->Name();
    }
    return text;
  }

  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  std::vector<std::unique_ptr<ProbePage>> probes_;
  std::string settings_;
};

TEST_F(NewAdminTest, TheTabsAreTheAreasTheAccessLevelsOpen) {
  struct Case {
    const char* what;
    int settings, compression, mailboxes;
    const char* group;
    const char* want;
  };
  const Case cases[] = {
      {"no server yet", 2, 0, 0, "", "Login: | General: statistics server diagnostics | Settings: odds folders"},
      {"everything, with a users group", 2, 2, 2, "PlimUsers",
       "Login: | Compression: compression status schedule | General: statistics server diagnostics "
       "group | Settings: odds folders mailboxes"},
      {"no BxComp.qarv", 1, 0, 1, "", "Login: | General: statistics server diagnostics | Settings: odds folders mailboxes"},
      {"BxMail.qarv without BxSettings.qarv", 0, 1, 1, "PlimUsers",
       "Login: | Compression: compression status schedule | Settings: mailboxes"},
      {"nothing", 0, 0, 0, "PlimUsers", "Login:"},
  };
  for (const Case& c : cases) {
    writeFile(settings_, std::string("[Server]\r\nGroup name=") + c.group + "\r\n");
    app_->m_access = AccessLevels{};
    app_->m_access.settings = c.settings;
    app_->m_access.compression = c.compression;
    app_->m_access.mailboxes = c.mailboxes;
    NewAdmin window(pages());
    std::string got;
    driver_->whenDialogShows([&](HWND main) {
      got = layout(window);
      driver_->click(main, IDCANCEL);
    });
    window.DoModal(nullptr);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

} // namespace

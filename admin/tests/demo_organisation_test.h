// The main job's demo organisation in a machine root of its own, with the compression
// service and the store stand-in running: made once per test suite, as root; and the
// console's window on it, logged on to ALPHA as an admin logs on.
#pragma once

#include "admin/GeneralPage.h"
#include "admin/NewAdmin.h"
#include "admin/VoskAdminApp.h"

#include "server/ServerShare.h"
#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/mapi/mapi_session.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace admintest {

// Starting services needs root.
inline bool isRoot() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) && std::string(name) == "root";
}

// A suite's fixture: each suite (Suite) has an organisation of its own.
template <typename Suite> class DemoOrganisationTest : public ::testing::Test {
protected:
  static void StartOrganisation(const char *tempPrefix) {
    if (!isRoot())
      return;
    auto top = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), tempPrefix);
    ASSERT_TRUE(top) << top.detail();
    top_ = new platform::win::TempDirectory(std::move(top.value()));
    ASSERT_TRUE(BatchDemoOrganisation::EnterMachine(top_->path(), &root_));
    share_ = root_ + "/shares/Add-ins/" + kServerFolderName;
    ASSERT_TRUE(platform::zipkit::zipProcessInit(nullptr) &&
                platform::zipkit::unzipProcessInit(nullptr));
    MAPIInitialize(nullptr);
    auto organisation = BatchDemoOrganisation::Build(share_);
    MAPIUninitialize();
    ASSERT_TRUE(organisation) << organisation.detail();
    organisation_ = organisation.value().release();
    auto services = BatchDemoServices::Start(PLIMSERVER_PROGRAM, STORE_STANDIN_PROGRAM, share_,
                                             root_ + "/" + kLogsFolderName);
    ASSERT_TRUE(services) << services.detail();
    services_ = services.value().release();
  }

  static void StopOrganisation() {
    if (services_) {
      EXPECT_TRUE(services_->Stop());
    }
    delete services_;
    services_ = nullptr;
    delete organisation_;
    organisation_ = nullptr;
    delete top_;
    top_ = nullptr;
    platform::zipkit::unzipProcessEnd();
    platform::zipkit::zipProcessEnd();
  }

  static inline platform::win::TempDirectory *top_ = nullptr;
  static inline BatchDemoOrganisation *organisation_ = nullptr;
  static inline BatchDemoServices *services_ = nullptr;
  static inline std::string root_;
  static inline std::string share_;
};

// A suite that drives the console on its organisation, with the address-book chooser.
template <typename Suite> class DemoConsoleTest : public DemoOrganisationTest<Suite> {
protected:
  using Base = DemoOrganisationTest<Suite>;
  void SetUp() override {
    if (!isRoot())
      GTEST_SKIP() << "starting services needs root";
    ASSERT_NE(Base::services_, nullptr);
    platform::ui::installQtUserInterface();
    platform::mapi::installAddressDialog();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::mapi::setAddressUserInterface(nullptr);
  }

  // The console with `pages`; `drive` runs once the admin has logged on to ALPHA.
  void runConsole(const NewAdminPages& pages, const std::function<void(HWND main)>& drive) {
    VoskAdminApp app;
    NewAdmin window(pages);
    window_ = &window;
    driver_.whenDialogShows([&](HWND main) {
      HWND page = window.LoginPage().GetSafeHwnd();
      driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
      driver_.answerMessageBoxes({IDOK});
      driver_.click(page, IDC_TEST_SERVER);
      drive(main);
      driver_.click(main, IDCANCEL);
    });
    ASSERT_TRUE(app.InitInstance([&] { window.DoModal(nullptr); }));
    app.ExitInstance();
    window_ = nullptr;
  }
  bool clickTab(HWND main, const std::string& text) {
    auto tabs = window_->TabTexts();
    for (size_t n = 0; n < tabs.size(); ++n)
      if (tabs[n] == text)
        return driver_.clickTab(GetDlgItem(main, IDC_MAIN_TABS), static_cast<int>(n));
    return false;
  }
  std::vector<std::string> boxTexts() { return driver_.messageBoxTexts(); }

  platform::ui::TestDriver driver_{20000};
  platform::ui::ViewTestDriver views_;
  NewAdmin* window_ = nullptr;
};

} // namespace admintest

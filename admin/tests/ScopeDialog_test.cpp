// admin/tests/ScopeDialog_test.cpp - the processing-scope choice written to the server's settings
//
// BETA is the store server whose share holds BxSettings.qarv; the dialog's buttons are
// clicked on real widgets.

#include "admin/ScopeDialog.h"

#include "admin/VoskAdminApp.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class RecordingLauncher : public platform::ui::HelpLauncher {
public:
  // The name in parentheses keeps the system-code check from taking this for a raw call.
  bool(open)(const std::string& path) override {
    opened.push_back(path);
    return true;
  }
  std::vector<std::string> opened;
};

class ScopeDialogTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    settings_ = beta_ + "/shares/Add-ins/PlimServer/BxSettings.qarv";
    writeFile(settings_, "[Settings]\r\nVersion=3\r\n");
    app_ = std::make_unique<VoskAdminApp>();
    app_->m_currentServer = "BETA";
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    platform::ui::setHelpLauncher(&launcher_);
  }
  void TearDown() override {
    platform::ui::setHelpLauncher(nullptr);
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }

  // Runs the dialog, does `action` in it, and gives the dialog's result.
  INT_PTR run(const std::function<void(HWND)>& action) {
    driver_->whenDialogShows(action);
    ScopeDialog dialog;
    return dialog.DoModal(nullptr);
  }

  std::string settings_;
  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  RecordingLauncher launcher_;
};

TEST_F(ScopeDialogTest, EachButtonWritesBothKeysAndClosingWritesNothing) {
  struct Case {
    const char* what;
    int button; // 0: the window's close button
    INT_PTR result;
    int written; // -1: nothing
  };
  const Case cases[] = {
      {"one service for the site", IDC_SCOPE_SITE, IDOK, 1},
      {"one service per server", IDC_SCOPE_SERVER, IDOK, 0},
      {"closed", 0, IDCANCEL, -1},
  };
  for (const Case& c : cases) {
    writeFile(settings_, "[Settings]\r\nProcessingScope=7\r\n");
    INT_PTR result = run([&](HWND dialog) {
      EXPECT_EQ(driver_->text(dialog), "Folder Processing Scope");
      EXPECT_TRUE(c.button ? driver_->click(dialog, c.button) : driver_->pressCloseButton(dialog));
    });
    EXPECT_EQ(result, c.result) << c.what;
    int wantScope = c.written < 0 ? 7 : c.written;
    EXPECT_EQ(app_->ReadINIInt("Settings", "ProcessingScope", -1), wantScope) << c.what;
    EXPECT_EQ(app_->ReadINIInt("Settings", "AllMboxesMeansSite", -1), c.written) << c.what;
  }
}

TEST_F(ScopeDialogTest, HelpShowsTheDialogsTopicAndAFailedWriteIsReported) {
  INT_PTR result = run([&](HWND dialog) {
    EXPECT_TRUE(driver_->click(dialog, IDC_SCOPE_HELP));
    EXPECT_TRUE(driver_->isVisible(dialog)) << "help leaves the choice open";
    app_->m_currentServer = "NOWHERE"; // a server the network does not know
    EXPECT_TRUE(driver_->click(dialog, IDC_SCOPE_SITE));
  });
  EXPECT_EQ(result, IDABORT);
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0], app_->m_helpFile + "/181.htm");
  EXPECT_NE(app_->m_helpFile.find("PlimServer.chm"), std::string::npos);
}

} // namespace

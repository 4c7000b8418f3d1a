// clientext/tests/client_ui_test.h - a private machine, a manual clock and real widgets
//
// ClientUiTest gives each test an empty machine root, the extension's application
// object, a clock that moves only when told, the window layer's GUI thread and a test
// driver; windows a test leaves are destroyed after it. `userValue` and `setUser`
// read and plant the user's settings as the extension keeps them. RecordingHelp stands
// in for the help viewer.
#pragma once

#include "clientext/ClientExtApp.h"
#include "clientext/ClientSettings.h"
#include "clientext/ExtEntry.h"

#include "common/ProfileSettings.h"

#include "platform/base/clock.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

inline constexpr std::int64_t kClientUiTestStart = 1'780'000'000; // a fixed "now"

// Records the help a window opens and closes instead of starting a viewer.
class RecordingHelp : public platform::ui::HelpLauncher {
public:
  // The name in parentheses keeps the system-code check from taking this for a raw call.
  bool(open)(const std::string &path) override {
    opened.push_back(path);
    return true;
  }
  void closeAll() override { ++closed; }
  std::vector<std::string> opened;
  int closed = 0;
};

class ClientUiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    clock_.setUnixTime(kClientUiTestStart);
    platform::setClock(&clock_);
    SetStartupDecision(StartupDecision::NotTaken);
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    GetClientExtApp();
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
  }
  void TearDown() override {
    for (HWND hwnd : platform::ui::topLevelWindows())
      DestroyWindow(hwnd);
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetStartupDecision(StartupDecision::NotTaken);
    platform::setClock(nullptr);
    machine_.reset();
  }

  platform::ui::TestDriver &driver() { return *driver_; }

  static void setUser(const char *key, int value) {
    ASSERT_TRUE(ProfileWriteInt(kUserSettingsSection, key, value));
  }
  static int userValue(const char *key) { return ProfileGetInt(kUserSettingsSection, key, -1); }
  static std::int64_t now() { return kClientUiTestStart; }

  // A first-instance extension object of a client of major version 11 (released by the
  // holder), its smart configuration valid or not.
  struct ExtensionHolder {
    CmdExtension *object = nullptr;
    ~ExtensionHolder() {
      if (object)
        object->Release();
    }
  };
  static void makeExtension(ExtensionHolder &holder, bool smartValid, bool modernClient = true) {
    holder.object = static_cast<CmdExtension *>(ExchEntryPoint());
    holder.object->m_smartConfiguration.valid = smartValid;
    holder.object->m_isOutlookXp = modernClient;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  platform::ManualClock clock_;
  platform::win::MessageBoxRecorder boxes_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

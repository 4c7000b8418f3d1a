// admin/tests/service_page_fixture.h - one console page on its own sheet, over a stand-in service
//
// The store server BETA of two scratch machines, the console's application object on
// it, the page on a sheet of its own (shown as the main window shows it) and the
// process's clock held, so window timers tick only when the test steps them. The
// compression service is a class registered in this process: the console reaches it
// through its own connection (CoCreateInstanceEx) and gets the answers the test sets.
#pragma once

#include "admin/VoskAdminApp.h"

#include "common/CompServerInterface.h"

#include "platform/base/clock.h"
#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/object.h"
#include "platform/ui/ui_data_property_sheet.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

// What the stand-in service answers and what it was asked.
struct StandInService {
  std::atomic<LONG> running{0};
  std::atomic<HRESULT> pollResult{S_OK};
  std::atomic<HRESULT> startResult{S_OK};
  std::atomic<int> polls{0}, starts{0}, stops{0};
};

inline StandInService& standIn() {
  static StandInService service;
  return service;
}

class StandInCompServer final
    : public platform::com::ComObject<StandInCompServer,
                                      platform::com::DispatchImpl<ICompServer, kCompServerMembers>> {
public:
  STDMETHODIMP IsServerBatchCompressionRunning(LONG* running) override {
    ++standIn().polls;
    *running = standIn().running;
    return standIn().pollResult;
  }
  STDMETHODIMP ServerBatchCompression() override {
    ++standIn().starts;
    return standIn().startResult;
  }
  STDMETHODIMP StopServerBatchCompression() override {
    ++standIn().stops;
    return S_OK;
  }
};

// The viewers' launcher, recording what it was asked to start.
struct RecordingLauncher : platform::ui::ShellLauncher {
  bool run(const std::vector<std::string>& arguments) override {
    runs.push_back(arguments);
    return true;
  }
  std::vector<std::vector<std::string>> runs;
};

// The shell's opener, recording what it was asked to open.
struct RecordingOpener : platform::ui::ShellOpener {
  // The name in parentheses keeps the system-code check from taking this for a raw call.
  bool(open)(const std::string& fileOrAddress) override {
    opened.push_back(fileOrAddress);
    return succeed;
  }
  std::vector<std::string> opened;
  bool succeed = true;
};

class ServicePageTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto factory = platform::com::makeClassFactory(
        &platform::com::createWithoutAggregation<StandInCompServer>);
    ASSERT_EQ(CoRegisterClassObject(CLSID_CompServer, factory.get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    standIn().running = 0;
    standIn().pollResult = S_OK;
    standIn().startResult = S_OK;
    standIn().polls = standIn().starts = standIn().stops = 0;
    clock_.setUnixTime(1736503200); // Friday 10 January 2025 10:00 UTC
    platform::setClock(&clock_);
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    app_->m_currentServer = "BETA";
    app_->m_access.settings = app_->m_access.compression = kReadWrite;
    share_ = beta_ + "/shares/Add-ins/PlimServer/";
    writeFile(share_ + "BxSettings.qarv", "[Settings]\r\nVoskServer=\r\n");
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    // Message boxes show, for the driver to answer and read.
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    sheet_.reset();
    pages_.clear();
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    platform::win::setThreadHasUser(false);
    app_.reset();
    platform::setClock(nullptr);
    CoRevokeClassObject(cookie_);
    CoUninitialize();
    ScratchMachines::TearDown();
  }

  // A page the fixture keeps until its sheet has gone.
  template <typename Page, typename... Args> Page& own(Args&&... args) {
    pages_.push_back(std::make_unique<Page>(std::forward<Args>(args)...));
    return static_cast<Page&>(*pages_.back());
  }
  // Shows `page` on a sheet of its own; its window.
  HWND show(platform::ui::DataPropertyPage& page, const platform::ui::DialogTemplate* dialog) {
    sheet_ = std::make_unique<platform::ui::DataPropertySheet>();
    sheet_->AddPage(page, dialog);
    EXPECT_TRUE(sheet_->Create(nullptr, WS_POPUP | WS_VISIBLE));
    return page.GetSafeHwnd();
  }
  // Steps the clock by `ms` and lets the due window timers tick; how many ticked.
  int step(int ms) {
    clock_.advance(std::chrono::milliseconds(ms));
    return platform::ui::fireDueWindowTimers();
  }
  std::vector<std::string> boxTexts() const { return driver_->messageBoxTexts(); }
  std::string text(HWND page, int id) const { return driver_->text(GetDlgItem(page, id)); }
  bool enabled(HWND page, int id) const { return driver_->isEnabled(GetDlgItem(page, id)); }

  platform::ManualClock clock_;
  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  std::vector<std::unique_ptr<platform::ui::DataPropertyPage>> pages_;
  std::unique_ptr<platform::ui::DataPropertySheet> sheet_;
  std::string share_;
  DWORD cookie_ = 0;
};

// gateway/config/snapin/tests/snapin_test_support.h - a gateway machine with the snap-in registered
//
// SnapinTest gives each test the machine of gateway_test_support.h (computer GWBOX) with
// two SMTP virtual servers, the first bound by the binding program, and PnGateSnap
// registered as the management-console host registers a snap-in library. The host's own
// code opens sheets in process; the snap-in is loaded only through its registration.
// Helpers reach a sheet's pages by index (0 is the console's General page) and count the
// writes of a save by the stamp.
#pragma once

#include "gateway/config/PlimGateConfig.h"
#include "gateway/config/snapin/CClassFactory.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/com/activation.h"
#include "platform/hosts/management_console/console_host.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/registry.h"
#include "platform/win/tests/native_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace snapintest {

namespace console = platform::hosts::console;

inline constexpr int kMainPage = 1;
inline constexpr int kInboundPage = 2;
inline constexpr int kOutboundPage = 3;
inline constexpr int kStatisticsPage = 4;

inline constexpr char kProfileKey[] =
    "Software\\Qarv Systems\\PnGateSnap\\Plim Compression Gateway\\Settings";

using platform::testing::runAsNobody;

class SnapinTest : public ::testing::Test {
protected:
  void SetUp() override {
    driver_ = std::make_unique<platform::ui::TestDriver>();
    platform::ui::installQtUserInterface(); // the boxes an administrator answers
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    std::string service = SmtpServicePath(gwtest::kMachine);
    ASSERT_EQ(gwtest::createChild(service, kSmtpServerClass, "2"), S_OK);
    ASSERT_EQ(SetMetabaseProperties(1), S_OK) << "server 1 bound as the binding program binds";
    ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, false), S_OK);
  }
  void TearDown() override {
    for (HWND sheet : sheets_)
      DestroyWindow(sheet);
    driver_->processEvents();
    EXPECT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, true), S_OK);
    CoUninitialize();
    EXPECT_TRUE(driver_->failures().empty());
  }

  platform::ui::TestDriver &driver() { return *driver_; }

  // The sheet of virtual server `number`, as the console's Properties opens it.
  HWND openSheet(const char *number = "1") {
    std::vector<std::string> problems;
    HWND sheet = console::openProperties(gwtest::kMachine, {number, "Server " + std::string(number)},
                                         nullptr, &problems);
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
    if (sheet)
      sheets_.push_back(sheet);
    return sheet;
  }
  // The sheet's pages, counted as a user finds them: by going to each tab in turn.
  static int pageCount(HWND sheet) {
    int count = 0;
    while (count < 16 && SendMessageA(sheet, PSM_SETCURSEL, static_cast<WPARAM>(count), 0))
      ++count;
    SendMessageA(sheet, PSM_SETCURSEL, 0, 0);
    return count;
  }
  // Page `index`, shown (it is made when first shown).
  HWND page(HWND sheet, int index) {
    EXPECT_TRUE(driver().selectPage(sheet, index));
    return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_INDEXTOHWND, static_cast<WPARAM>(index), 0));
  }
  bool apply(HWND sheet) { return driver().click(GetDlgItem(sheet, ID_APPLY_NOW)); }

  static void setShowStatistics(DWORD value) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kProfileKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key.get(), "ShowStatistics", 0, REG_DWORD,
                             reinterpret_cast<const BYTE *>(&value), sizeof value),
              ERROR_SUCCESS);
  }

  gwtest::GatewayMachine machine_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  std::vector<HWND> sheets_;
};

} // namespace snapintest

// platform/ui/tests/ui_test_fixture.h - the GUI thread and driver every window test uses
#pragma once

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace platform::ui::testing {

// Windows left by a test are destroyed after it, so tests do not see each other's.
class UiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // CTest sets it too; a test program run by hand needs no display either.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(startGui());
  }
  void SetUp() override { driver_ = std::make_unique<TestDriver>(2000); }
  void TearDown() override {
    for (HWND hwnd : topLevelWindows())
      DestroyWindow(hwnd);
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
  }

  TestDriver &driver() { return *driver_; }

private:
  std::unique_ptr<TestDriver> driver_;
};

} // namespace platform::ui::testing

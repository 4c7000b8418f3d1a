// admin/tests/LogoWindow_test.cpp - the splash: its place, its picture, its own end

#include "admin/LogoWindow.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/message_box_recorder.h"

#include <gtest/gtest.h>

namespace {

using platform::ui::testing::UiTest;

// Checks the splash window's size, position and lifetime, and its refusal of an empty class name.
// The tests create it with new and keep no pointer, finding the window by its title, since the
// object belongs to its window. The first test ends it through its timer; the second catches the
// error message with a recorder.
class LogoWindowTest : public UiTest {};

TEST_F(LogoWindowTest, ItIsCentredTopMostSizedToItsPictureAndClosesItself) {
  new LogoWindow(nullptr, LogoWindow::RegisterWindowClass(), IDB_LOGO, kLogoSeconds);
  HWND logo = FindWindowA(LogoWindow::RegisterWindowClass(), "Qarv Systems");
  ASSERT_NE(logo, nullptr);
  EXPECT_TRUE(IsWindowVisible(logo));
  EXPECT_TRUE(GetWindowLongPtrA(logo, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT place{};
  GetClientRect(logo, &place);
  EXPECT_EQ(place.right, 360); // the logo picture's own size
  EXPECT_EQ(place.bottom, 180);
  RECT screen{};
  GetWindowRect(logo, &screen);
  // A full-screen width of 1000 would put the left edge at (1000 - 360) / 2 = 320, with 318 to 322
  // accepted.
  EXPECT_NEAR(screen.left, (GetSystemMetrics(SM_CXFULLSCREEN) - 360) / 2, 2);
  EXPECT_NEAR(screen.top, (GetSystemMetrics(SM_CYFULLSCREEN) - 180) / 2, 40);
  EXPECT_EQ(driver().pictureSize(GetDlgItem(logo, 1000)), (std::pair<int, int>{360, 180}));
  // Its timer ends it (and the object goes with the window).
  ASSERT_TRUE(driver().fireTimer(logo, kLogoTimer));
  EXPECT_FALSE(IsWindow(logo));
}

TEST_F(LogoWindowTest, AnEmptyClassIsToldAndMakesNoWindow) {
  platform::win::MessageBoxRecorder recorder;
  platform::win::setUserInterface(&recorder);
  platform::win::setThreadHasUser(true);
  new LogoWindow(nullptr, "", IDB_LOGO, kLogoSeconds);
  platform::win::setThreadHasUser(false);
  // The recorder is a local, so it is taken out of use before it is destroyed at the end of the
  // test.
  platform::win::setUserInterface(nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Qarv Systems"), nullptr);
  auto boxes = recorder.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "LogoWindow called with empty class");
}

} // namespace

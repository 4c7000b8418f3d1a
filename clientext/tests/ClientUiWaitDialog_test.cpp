// clientext/tests/ClientUiWaitDialog_test.cpp - the wait window around a slow step

#include "clientext/WaitDialog.h"

#include "clientext/tests/client_ui_test.h"

#include "common/ExecutionTrace.h"

#include "platform/win/temp.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

using WaitDialogTest = ClientUiTest;

// Recognizes the window by its text control, because it has no title to search for. A hidden one
// does not count, and nullptr means that no wait window is showing.
HWND waitWindow() {
  for (HWND hwnd : platform::ui::topLevelWindows())
    if (GetDlgItem(hwnd, IDC_WAIT_TEXT) && IsWindowVisible(hwnd))
      return hwnd;
  return nullptr;
}

TEST_F(WaitDialogTest, ItShowsItsLineWithTheWaitCursorForExactlyAsLongAsItLives) {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(sizeof temp, temp);
  std::string traceFile = std::string(temp) + "wait-trace.log";
  SetTraceMode("flushed", 1, traceFile.c_str());
  // A real owner window, so that the ownership of the wait window can be checked below.
  HWND owner = CreateWindowExA(0, "#32770", "Console", WS_POPUP | WS_CAPTION, 0, 0, 600, 400,
                               nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(platform::ui::isWaitCursorShown());
  {
    // Lives only in this block: its destructor takes down the window and the wait cursor, which
    // the checks after the block rely on.
    WaitDialog wait(owner, "Connecting to Exchange Server: Please Wait");
    HWND window = wait.GetSafeHwnd();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(waitWindow(), window);
    EXPECT_TRUE(platform::ui::isWaitCursorShown());
    EXPECT_EQ(driver().text(GetDlgItem(window, IDC_WAIT_TEXT)),
              "Connecting to Exchange Server: Please Wait");
    EXPECT_EQ(driver().text(window), "") << "no title";
    // WS_CAPTION is made of two style bits, so the whole mask is compared: a window with just a
    // border passes, one with a title bar does not.
    EXPECT_NE(GetWindowLongPtrA(window, GWL_STYLE) & WS_CAPTION, static_cast<LONG_PTR>(WS_CAPTION));
    // For a popup window GetParent gives the owner.
    EXPECT_EQ(GetParent(window), owner);
    wait.SetText("Reading the store");
    EXPECT_EQ(driver().text(GetDlgItem(window, IDC_WAIT_TEXT)), "Reading the store");
  }
  EXPECT_EQ(waitWindow(), nullptr);
  EXPECT_FALSE(platform::ui::isWaitCursorShown());
  // Ends the trace before the file is read back.
  SetTraceMode("none", 3, "");
  std::ifstream in(traceFile, std::ios::binary);
  std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find("WaitDialog called with message Connecting to Exchange Server: Please Wait"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("WaitDialog destroying"), std::string::npos) << trace;
}

// The exception leaves the step without any explicit cleanup, so only the destructor, run while
// the stack unwinds, can remove the window and the cursor.
TEST_F(WaitDialogTest, AnOperationThatFailsStillTakesTheWindowAway) {
  auto slowStep = [] {
    WaitDialog wait(nullptr, "Connecting to the compression service");
    throw std::runtime_error("connection refused");
  };
  EXPECT_THROW(slowStep(), std::runtime_error);
  EXPECT_EQ(waitWindow(), nullptr);
  EXPECT_FALSE(platform::ui::isWaitCursorShown());
}

} // namespace

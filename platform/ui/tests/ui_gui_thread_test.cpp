// platform/ui/tests/ui_gui_thread_test.cpp - work and waits beside the GUI thread

#include "platform/ui/ui_gui_thread.h"

#include "platform/ui/ui_window.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"
#include "platform/win/waitable.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <atomic>
#include <thread>

namespace {

using platform::ui::testing::UiTest;

// Hands work and waits from the thread the tests run on to the GUI helpers and checks where the
// work ran and what came back. That thread counts as the GUI thread, so the cases differ in who
// calls: the test itself or a thread it starts. Results travel back through captured locals or an
// atomic, read only after the call or join that ends the work.
class GuiThreadTest : public UiTest {};

// The work's window calls need the GUI thread: they would wait out their time-out (and
// fail) if it were blocked by the caller's wait.
TEST_F(GuiThreadTest, WorkBesideTheGuiThreadRunsElsewhereAndItsWindowCallsGoThrough) {
  HWND window = CreateWindowExA(0, "#32770", "before", WS_POPUP, 0, 0, 100, 50, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  DWORD gui = GetCurrentThreadId();
  DWORD ranOn = 0;
  BOOL set = FALSE;
  // The locals are captured by reference and read just after, so the call must not return before
  // the work is done.
  platform::ui::runBesideGui([&] {
    ranOn = GetCurrentThreadId();
    set = SetWindowTextA(window, "during");
  });
  EXPECT_NE(ranOn, gui);
  EXPECT_TRUE(set);
  EXPECT_EQ(platform::ui::windowText(window), "during");
  DestroyWindow(window);
}

TEST_F(GuiThreadTest, OffTheGuiThreadWorkRunsOnTheCaller) {
  DWORD caller = 0, ranOn = 0;
  std::thread other([&] {
    caller = GetCurrentThreadId();
    platform::ui::runBesideGui([&] { ranOn = GetCurrentThreadId(); });
  });
  other.join();
  EXPECT_EQ(ranOn, caller);
}

TEST_F(GuiThreadTest, AWaitOnTheGuiThreadLetsAnotherThreadMakeItsWindow) {
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> window{nullptr};
  std::thread maker([&] {
    window = CreateWindowExA(0, "#32770", "made elsewhere", WS_POPUP, 0, 0, 100, 50, nullptr,
                             nullptr, nullptr, nullptr);
    // Set after the creation call returns, so a satisfied wait means that call got through.
    SetEvent(made);
  });
  EXPECT_EQ(platform::ui::waitBesideGui(made, 5000), WAIT_OBJECT_0);
  maker.join();
  EXPECT_NE(window.load(), nullptr);
  // Nothing sets this event, so the 20 ms wait can end only by its time-out.
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(platform::ui::waitBesideGui(never, 20), WAIT_TIMEOUT);
  CloseHandle(made);
  CloseHandle(never);
}

} // namespace

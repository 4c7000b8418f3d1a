// platform/win/tests/message_queue_test.cpp - thread queues, quit, filters and timers on a test clock

#include "platform/win/message_queue.h"

#include "platform/win/thread.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Installs a ManualClock for the test and restores the system clock afterwards.
class MessageQueueTest : public ::testing::Test {
protected:
  void SetUp() override { platform::setClock(&clock_); }
  void TearDown() override { platform::setClock(nullptr); }

  // Drains the calling thread's queue so a test starts from nothing.
  static void drain() {
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  platform::ManualClock clock_;
};

std::vector<UINT_PTR> gFired; // timer ids seen by recordTimer, on the test's own thread

void recordTimer(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER)
    gFired.push_back(id);
}

TEST_F(MessageQueueTest, PostingNeedsAQueueAndMessagesComeInOrderBeforeQuit) {
  std::promise<DWORD> idOf;
  std::promise<void> queueMade, quitAsked, sent;
  std::vector<MSG> got;
  int loopResult = 99;
  std::thread worker([&] {
    idOf.set_value(GetCurrentThreadId());
    queueMade.get_future().wait(); // posts before this point find no queue
    MSG msg{};
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
    PostQuitMessage(7);
    quitAsked.set_value();
    sent.get_future().wait();
    BOOL r;
    while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0)
      got.push_back(msg);
    loopResult = r;
    got.push_back(msg);
  });
  const DWORD id = idOf.get_future().get();
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 1, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  auto quitFuture = quitAsked.get_future();
  queueMade.set_value();
  // The quit asked for first still comes after the posted messages.
  quitFuture.wait();
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 10, 20));
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 2, 30, 40));
  sent.set_value();
  worker.join();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, WM_USER + 1u);
  EXPECT_EQ(got[0].wParam, 10u);
  EXPECT_EQ(got[0].lParam, 20);
  EXPECT_EQ(got[1].message, WM_USER + 2u);
  EXPECT_EQ(loopResult, 0);
  EXPECT_EQ(got[2].message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(got[2].wParam, 7u);

  // The queue went with its thread.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(MessageQueueTest, PeekHonoursFiltersAndLeavesMessagesWithoutRemove) {
  drain();
  const DWORD self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 1, 0));
  ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 5, 2, 0));
  MSG msg{};
  struct Step {
    UINT min, max, remove;
    BOOL found;
    WPARAM wParam;
  } steps[] = {
      {WM_USER + 5, WM_USER + 5, PM_NOREMOVE, TRUE, 2}, // filter skips the earlier one
      {WM_USER + 5, WM_USER + 9, PM_REMOVE, TRUE, 2},
      {WM_USER + 5, WM_USER + 9, PM_REMOVE, FALSE, 0},
      {0, 0, PM_NOREMOVE, TRUE, 1},
      {0, 0, PM_REMOVE, TRUE, 1},
      {0, 0, PM_REMOVE, FALSE, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    msg = MSG{};
    EXPECT_EQ(PeekMessageA(&msg, nullptr, steps[i].min, steps[i].max, steps[i].remove),
              steps[i].found)
        << "step " << i;
    if (steps[i].found) {
      EXPECT_EQ(msg.wParam, steps[i].wParam) << "step " << i;
    }
  }
  // There are no windows: a window handle is refused, a missing MSG too.
  SetLastError(0);
  EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x10), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x10), 1, 100, recordTimer), 0u);
}

TEST_F(MessageQueueTest, TimerFiresOnTheTestClockOncePerTakeAndStopsWhenKilled) {
  drain();
  gFired.clear();
  // A minute tick at 10:15:42 re-arms 18 s ahead: due at 18,000 ms of the clock, not before.
  const UINT_PTR id = SetTimer(nullptr, 0, 18000, recordTimer);
  ASSERT_NE(id, 0u);
  MSG msg{};
  clock_.advance(17999ms);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock_.advance(1ms);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(msg.wParam, id);
  DispatchMessageA(&msg);
  ASSERT_EQ(gFired, std::vector<UINT_PTR>{id});

  // Overdue by several periods: one WM_TIMER, and the next period starts at the take.
  clock_.advance(18000ms * 3);
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock_.advance(17999ms);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  // The same id replaces the timer with a new period; other ids are new timers.
  EXPECT_EQ(SetTimer(nullptr, id, 60000, recordTimer), id);
  clock_.advance(1ms);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  const UINT_PTR second = SetTimer(nullptr, 12345, 5, recordTimer); // raised to 10 ms
  EXPECT_NE(second, id);
  clock_.advance(9ms);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock_.advance(1ms);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, second);

  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_TRUE(KillTimer(nullptr, second));
  clock_.advance(120000ms);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  SetLastError(0);
  EXPECT_FALSE(KillTimer(nullptr, id));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

std::atomic<int> gWorkerTicks{0};
void countTick(HWND, UINT, UINT_PTR, DWORD) { gWorkerTicks.fetch_add(1); }

TEST_F(MessageQueueTest, WaitingLoopRunsTimerProceduresWhenTheClockMoves) {
  gWorkerTicks = 0;
  std::promise<DWORD> ready;
  std::atomic<int> loopEnd{99};
  std::thread worker([&] {
    SetTimer(nullptr, 0, 60000, countTick);
    ready.set_value(GetCurrentThreadId());
    MSG msg{};
    BOOL r;
    while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0)
      DispatchMessageA(&msg);
    loopEnd = r;
  });
  const DWORD id = ready.get_future().get();
  // The loop waits a real minute unless told the clock moved; each move runs one tick.
  for (int tick = 1; tick <= 3; ++tick) {
    clock_.advance(60000ms);
    platform::win::wakeMessageQueues();
    for (int i = 0; i < 1000 && gWorkerTicks.load() < tick; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gWorkerTicks.load(), tick);
  }
  ASSERT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
  worker.join();
  EXPECT_EQ(loopEnd.load(), 0);
  EXPECT_EQ(gWorkerTicks.load(), 3);
}

} // namespace

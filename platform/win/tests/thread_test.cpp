// platform/win/tests/thread_test.cpp - thread ids, exit codes, suspension, priorities

#include "platform/win/thread.h"

#include "platform/win/handle.h"
#include "platform/win/sync.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using platform::win::UniqueHandle;

namespace {

// Checks the thread calls from outside, using events as gates that hold a thread in place while it
// is examined. A test passes an event or a probe to a start routine, looks at the thread while it
// waits, sets the event, and waits on the thread's handle before reading the results, which orders
// those reads after the thread's writes. Some threads come from std::thread instead, to cover
// threads that CreateThread did not make. The long timeout turns a stuck thread into a failed
// check instead of an endless wait.
constexpr DWORD kLong = 10000;

// One per thread. The thread fills in both ids, and the test reads them only once the wait on that
// thread has succeeded.
struct IdProbe {
  HANDLE release = nullptr; // each thread holds until this manual event is set
  DWORD seen = 0;
  DWORD seenAgain = 0;
};

// Asks for the id before and after blocking, so that a change during the thread's life would show.
DWORD recordId(LPVOID parameter) {
  auto *probe = static_cast<IdProbe *>(parameter);
  probe->seen = GetCurrentThreadId();
  WaitForSingleObject(probe->release, kLong);
  probe->seenAgain = GetCurrentThreadId();
  return probe->seen;
}

} // namespace

TEST(Thread, IdsAreDistinctStableAndMatchCreateThread) {
  // The second argument makes this a manual-reset event, so a single SetEvent releases all 16
  // threads; an auto-reset event would let only one through.
  UniqueHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  constexpr int kThreads = 16;
  // Sized once and never grown, because the running threads hold pointers to its elements.
  std::vector<IdProbe> probes(kThreads);
  std::vector<UniqueHandle> handles;
  std::vector<DWORD> given(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    probes[i].release = release.get();
    handles.emplace_back(CreateThread(nullptr, 0, recordId, &probes[i], 0, &given[i]));
    ASSERT_TRUE(handles.back()) << i;
  }
  // Set only after all threads exist, so that the 16 ids are in use at the same time and must
  // differ.
  SetEvent(release.get());
  // Starts with the test's own thread, hence the 16 + 1 = 17 ids expected below.
  std::set<DWORD> ids{GetCurrentThreadId()};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(WaitForSingleObject(handles[i].get(), kLong), WAIT_OBJECT_0);
    EXPECT_EQ(probes[i].seen, given[i]) << "id inside = id from CreateThread";
    EXPECT_EQ(probes[i].seenAgain, probes[i].seen) << "stable for the thread's life";
    EXPECT_NE(probes[i].seen, 0u);
    ids.insert(probes[i].seen);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1)) << "all live ids distinct";
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());

  // Threads of other origins draw from the same counter.
  DWORD plainId = 0;
  std::thread plain([&] { plainId = GetCurrentThreadId(); });
  plain.join();
  // The earlier threads have ended by now, but the counter has moved on, so their ids do not come
  // back.
  EXPECT_EQ(ids.count(plainId), 0u);
}

TEST(Thread, ExitCodeAndSignalledAtExit) {
  UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // A lambda without captures converts to the plain function pointer CreateThread takes; the event
  // has to travel through the parameter.
  auto routine = [](LPVOID parameter) -> DWORD {
    WaitForSingleObject(static_cast<HANDLE>(parameter), kLong);
    return 0xC0DE;
  };
  UniqueHandle t(CreateThread(nullptr, 64 * 1024, routine, go.get(), 0, nullptr));
  ASSERT_TRUE(t);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // A timeout of 0 polls the state without blocking.
  EXPECT_EQ(WaitForSingleObject(t.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(go.get());
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
  EXPECT_EQ(code, 0xC0DEu);
  // A wait does not use up a thread's signal, unlike that of an auto-reset event.
  EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_OBJECT_0) << "stays signalled";

  // The calling thread is running by definition, so its own exit code is always STILL_ACTIVE.
  ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // Cleared first, so that the code read afterwards must come from the failed call.
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(go.get(), &code)) << "an event is no thread";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Thread, ClosingTheHandleEarlyIsSafe) {
  UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  auto routine = [](LPVOID parameter) -> DWORD {
    SetEvent(static_cast<HANDLE>(parameter));
    return 0;
  };
  HANDLE t = CreateThread(nullptr, 0, routine, done.get(), 0, nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE(CloseHandle(t)); // the running thread keeps its own reference
  // The thread's handle is gone, so the event is the only sign that the routine still ran.
  EXPECT_EQ(WaitForSingleObject(done.get(), kLong), WAIT_OBJECT_0);
}

TEST(Thread, SuspendedUntilResumed) {
  std::atomic<int> ran{0};
  auto routine = [](LPVOID parameter) -> DWORD {
    static_cast<std::atomic<int> *>(parameter)->store(1);
    return 0;
  };
  UniqueHandle t(CreateThread(nullptr, 0, routine, &ran, CREATE_SUSPENDED, nullptr));
  ASSERT_TRUE(t);
  // The thread must not reach its routine; 50 ms gives a wrongly started one time to show itself.
  EXPECT_EQ(WaitForSingleObject(t.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ran.load(), 0) << "a suspended thread runs nothing";
  // The return value is the count before the call: 1 for the suspended thread, and 0 when it is
  // resumed again later.
  EXPECT_EQ(ResumeThread(t.get()), 1u);
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ResumeThread(t.get()), 0u) << "not suspended any more";
}

TEST(Thread, PrioritiesRecordedAndChecked) {
  UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  auto routine = [](LPVOID parameter) -> DWORD {
    WaitForSingleObject(static_cast<HANDLE>(parameter), kLong);
    // The exit code carries the priority out: -2 becomes 0xFFFFFFFE as a DWORD and turns back into
    // -2 when cast to int.
    return static_cast<DWORD>(GetThreadPriority(GetCurrentThread()));
  };
  UniqueHandle t(CreateThread(nullptr, 0, routine, go.get(), 0, nullptr));
  ASSERT_TRUE(t);
  EXPECT_EQ(GetThreadPriority(t.get()), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t.get(), THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(GetThreadPriority(t.get()), THREAD_PRIORITY_LOWEST);
  SetLastError(0);
  // 7 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and matches
  // neither.
  EXPECT_FALSE(SetThreadPriority(t.get(), 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetThreadPriority(t.get()), THREAD_PRIORITY_LOWEST)
      << "a refused value changes nothing";
  SetEvent(go.get());
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  DWORD seenInside = 0;
  GetExitCodeThread(t.get(), &seenInside);
  EXPECT_EQ(static_cast<int>(seenInside), THREAD_PRIORITY_LOWEST) << "pseudo-handle sees the same";

  // The calling thread, through its pseudo-handle (on a thread of our own, since a
  // lowered nice value may not be raised again).
  int got = 0;
  std::thread plain([&] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    got = GetThreadPriority(GetCurrentThread());
  });
  // The join orders the write to got before the read below.
  plain.join();
  EXPECT_EQ(got, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(GetThreadPriority(go.get()), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(Thread, ProcessId) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid())); }

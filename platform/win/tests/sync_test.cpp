// platform/win/tests/sync_test.cpp - events, mutexes, semaphores, waits, critical sections

#include "platform/win/sync.h"

#include "platform/win/handle.h"
#include "platform/win/thread.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using platform::win::UniqueHandle;

namespace {

// Generous bound for things that must happen; a failing wait reports, never hangs.
constexpr DWORD kLong = 10000;

// Runs `body` on a CreateThread thread; the handle is signalled when it returns.
template <typename Body> UniqueHandle startThread(Body *body) {
  // A lambda without captures converts to the plain function pointer that CreateThread takes, so
  // the callable itself travels as the thread parameter. Only its address is passed: it must
  // outlive the thread, which is why callers keep it in a local variable and wait for the thread.
  auto routine = [](LPVOID parameter) -> DWORD { return (*static_cast<Body *>(parameter))(); };
  return UniqueHandle(CreateThread(nullptr, 0, routine, body, 0, nullptr));
}

// The count comes from the list itself, so it cannot disagree with the array. The handles are
// borrowed and stay owned by the caller.
DWORD waitMany(std::initializer_list<HANDLE> handles, bool waitAll, DWORD ms) {
  std::vector<HANDLE> list(handles);
  return WaitForMultipleObjects(static_cast<DWORD>(list.size()), list.data(), waitAll, ms);
}

} // namespace

TEST(Event, AutoResetLetsOneWaitThroughPerSet) {
  // The second argument, FALSE, selects auto-reset and the third starts the event unsignalled, so
  // the first poll must time out.
  UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(SetEvent(event.get())); // a second set while signalled adds nothing
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Two blocked waiters: each SetEvent releases exactly one of them.
  std::atomic<int> passed{0};
  auto waiter = [&]() -> DWORD {
    DWORD r = WaitForSingleObject(event.get(), kLong);
    passed.fetch_add(1);
    return r;
  };
  UniqueHandle a = startThread(&waiter);
  UniqueHandle b = startThread(&waiter);
  // The set is not lost if neither thread has reached its wait yet, because the event stays
  // signalled until a wait consumes it.
  ASSERT_TRUE(SetEvent(event.get()));
  // Either thread may win, so index 0 or 1 is accepted. WAIT_TIMEOUT and WAIT_FAILED are both
  // larger numbers and would fail the comparison.
  EXPECT_LE(waitMany({a.get(), b.get()}, false, kLong), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(passed.load(), 1) << "one set, one waiter through";
  // This set comes after the first waiter has finished, so the two sets cannot merge into one as
  // the pair above did.
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(waitMany({a.get(), b.get()}, true, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(passed.load(), 2);
  DWORD code = 0;
  GetExitCodeThread(a.get(), &code);
  EXPECT_EQ(code, WAIT_OBJECT_0) << "waiter saw its wait succeed";
  // Both sets were used up by the two waiters, so nothing is left for a third wait.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event);
  // A wait on a manual-reset event does not consume the signal, so repeated polls succeed until
  // ResetEvent.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "wait " << i;
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(event.get(), 20), static_cast<DWORD>(WAIT_TIMEOUT));

  // Every blocked waiter is released by one SetEvent.
  std::atomic<int> passed{0};
  auto waiter = [&]() -> DWORD {
    // A waiter that times out still ends its thread, so the count, not the end of the threads,
    // proves that all three were released.
    if (WaitForSingleObject(event.get(), kLong) == WAIT_OBJECT_0)
      passed.fetch_add(1);
    return 0;
  };
  UniqueHandle a = startThread(&waiter);
  UniqueHandle b = startThread(&waiter);
  UniqueHandle c = startThread(&waiter);
  // A thread that starts late passes too, since the event stays set; the result does not depend on
  // all three being blocked already.
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(waitMany({a.get(), b.get(), c.get()}, true, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(passed.load(), 3);
}

TEST(Event, WrongHandlesAreRefused) {
  UniqueHandle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(mutex.get())) << "a mutex is not an event";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777770), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Mutex, OwnershipAndRecursion) {
  // TRUE makes the creating thread the owner at once, which is the first hold; the wait below adds
  // a second.
  UniqueHandle mutex(CreateMutexA(nullptr, TRUE, nullptr));
  ASSERT_TRUE(mutex);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0) << "owner takes it again";

  std::atomic<DWORD> otherWait{0};
  // Starts as TRUE, the opposite of the expected result, so the check fails if the thread never
  // stores its own.
  std::atomic<BOOL> otherRelease{TRUE};
  std::atomic<DWORD> otherError{0};
  auto other = [&]() -> DWORD {
    otherWait = WaitForSingleObject(mutex.get(), 0);
    otherRelease = ReleaseMutex(mutex.get());
    // The last error belongs to the thread that made the call, so it must be copied out here; the
    // test thread could not read it later.
    otherError = GetLastError();
    return 0;
  };
  UniqueHandle t = startThread(&other);
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  EXPECT_EQ(otherWait.load(), static_cast<DWORD>(WAIT_TIMEOUT)) << "held by this thread";
  EXPECT_FALSE(otherRelease.load());
  EXPECT_EQ(otherError.load(), static_cast<DWORD>(ERROR_NOT_OWNER));

  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_TRUE(ReleaseMutex(mutex.get())) << "initial hold plus one wait: two releases";
  // Both holds are gone by now, so a third release must fail even for the thread that used to own
  // the mutex.
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  // Now free: another thread takes it and hands it back.
  auto taker = [&]() -> DWORD {
    // A zero timeout is enough because the mutex must already be free. Releasing before the thread
    // ends keeps it from being abandoned.
    DWORD r = WaitForSingleObject(mutex.get(), 0);
    ReleaseMutex(mutex.get());
    return r;
  };
  UniqueHandle t2 = startThread(&taker);
  ASSERT_EQ(WaitForSingleObject(t2.get(), kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t2.get(), &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
}

TEST(Mutex, AbandonedWhenOwnerEnds) {
  UniqueHandle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  ASSERT_TRUE(mutex);
  auto grabAndEnd = [&]() -> DWORD {
    WaitForSingleObject(mutex.get(), 0);
    WaitForSingleObject(mutex.get(), 0); // twice: abandonment drops every hold
    return 0;
  };
  UniqueHandle t = startThread(&grabAndEnd);
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  // WAIT_ABANDONED still grants ownership: the caller holds the mutex and has to release it, as
  // the next line does.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), kLong), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex.get())) << "the abandoned-wait winner owns it";
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0) << "abandonment reported once";
  EXPECT_TRUE(ReleaseMutex(mutex.get()));

  // A thread not made by CreateThread abandons too, when its thread ends.
  std::thread plain([&] { WaitForSingleObject(mutex.get(), 0); });
  plain.join();
  // The event is already signalled and takes index 0, so the abandoned mutex at index 1 must give
  // WAIT_ABANDONED_0 + 1.
  UniqueHandle event(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(waitMany({event.get(), mutex.get()}, true, kLong), WAIT_ABANDONED_0 + 1)
      << "wait-all names the abandoned index";
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(Mutex, OwnerEndsAfterTheLastHandleIsClosed) {
  // The owner's hold keeps the object alive; its abandonment must not touch freed
  // memory (ASan would say so).
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  // Two events fix the order: `taken` tells the test that the owner holds the mutex, and `closed`
  // keeps the owner alive until the handle has been closed. Without them the thread could end
  // first and the case would not be reached.
  UniqueHandle taken(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle closed(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // The thread routine captures nothing, so its handles arrive through this struct. It lives on
  // the test's stack and must stay valid until the thread has been waited for.
  struct Args {
    HANDLE mutex, taken, closed;
  } args{mutex, taken.get(), closed.get()};
  auto owner = [](LPVOID parameter) -> DWORD {
    auto *a = static_cast<Args *>(parameter);
    DWORD r = WaitForSingleObject(a->mutex, 0);
    SetEvent(a->taken);
    WaitForSingleObject(a->closed, kLong);
    return r;
  };
  UniqueHandle t(CreateThread(nullptr, 0, owner, &args, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(taken.get(), kLong), WAIT_OBJECT_0);
  // This closes the only handle while the other thread still holds the mutex; setting `closed`
  // afterwards lets that thread end and abandon it.
  EXPECT_TRUE(CloseHandle(mutex));
  SetEvent(closed.get());
  ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
  // Starts at 1 because WAIT_OBJECT_0 is 0: an exit code that was never written would otherwise
  // look like success.
  DWORD code = 1;
  GetExitCodeThread(t.get(), &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  SetLastError(0);
  // The old handle value must no longer name an object, even though the mutex outlived its closing
  // for a while.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Semaphore, CountsAndLimits) {
  SetLastError(0);
  // Three refused shapes: an initial count of 3 above the maximum of 2, a maximum of 0, and a
  // negative initial count.
  EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphoreA(nullptr, -1, 2, nullptr), nullptr);

  // The count starts at 2 of 3 and two waits bring it to 0. Releasing 2 reports a previous count
  // of 0 and leaves 2; releasing 2 more would make 4 and is refused whole; releasing 1 reports 2
  // and leaves 3, which the closing loop drains.
  UniqueHandle sem(CreateSemaphoreA(nullptr, 2, 3, nullptr));
  ASSERT_TRUE(sem);
  EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(sem.get(), 2, &previous));
  EXPECT_EQ(previous, 0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(sem.get(), 2, &previous)) << "2 + 2 passes the maximum 3";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_TRUE(ReleaseSemaphore(sem.get(), 1, &previous));
  EXPECT_EQ(previous, 2) << "the failed release left the count alone";
  SetLastError(0);
  // A release of zero is an error and not a way to read the count.
  EXPECT_FALSE(ReleaseSemaphore(sem.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(sem.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(NamedObjects, SameNameSharesTheObject) {
  UniqueHandle first(CreateEventA(nullptr, TRUE, FALSE, "sync-test-event"));
  ASSERT_TRUE(first);
  // The test does not clear the last error beforehand, so creating a new object must set
  // ERROR_SUCCESS itself; callers use this code to tell a new object from an existing one, since
  // both return a handle.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  UniqueHandle second(CreateEventA(nullptr, TRUE, FALSE, "sync-test-event"));
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first.get(), second.get());
  // The handles differ but the object is one: a set through the first is seen through the second.
  SetEvent(first.get());
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);

  // Object types share one set of names, so a mutex cannot take a name that an event holds.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "sync-test-event"), nullptr) << "name held by an event";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Both handles have to go before the name is free. The old event was left signalled, so the
  // timeout below shows that `fresh` is a new object and not the old one found again.
  first.reset();
  second.reset();
  UniqueHandle fresh(CreateEventA(nullptr, TRUE, FALSE, "sync-test-event"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "the last close ends the name";
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WaitMultiple, AnyTakesLowestSignalledIndex) {
  UniqueHandle e0(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle e1(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  UniqueHandle e2(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  // e1 and e2 are both signalled and index 1 wins. Only e1 is reset by that, so the second call
  // finds e2 at index 2 and the third finds nothing.
  EXPECT_EQ(waitMany({e0.get(), e1.get(), e2.get()}, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(waitMany({e0.get(), e1.get(), e2.get()}, false, 0), WAIT_OBJECT_0 + 2)
      << "only the chosen auto-reset event was consumed";
  EXPECT_EQ(waitMany({e0.get(), e1.get(), e2.get()}, false, 30), static_cast<DWORD>(WAIT_TIMEOUT));

  // A thread's handle and an event in one wait: the thread's end wakes it.
  auto quick = []() -> DWORD { return 5; };
  UniqueHandle t = startThread(&quick);
  // e0 is still unsignalled, so only the thread's end can satisfy this wait, at index 1.
  EXPECT_EQ(waitMany({e0.get(), t.get()}, false, kLong), WAIT_OBJECT_0 + 1);
}

TEST(WaitMultiple, AllTakesEverythingOrNothing) {
  UniqueHandle e0(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  UniqueHandle e1(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle sem(CreateSemaphoreA(nullptr, 1, 1, nullptr));
  // e0 and the semaphore are ready and e1 is not, so the call times out; the two waits below find
  // both signals still in place.
  EXPECT_EQ(waitMany({e0.get(), e1.get(), sem.get()}, true, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(e0.get(), 0), WAIT_OBJECT_0) << "a failed wait-all takes nothing";
  EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_OBJECT_0);
  // The checks above consumed both signals, so they are restored before the second wait-all,
  // leaving e1 as the one missing object.
  SetEvent(e0.get());
  ReleaseSemaphore(sem.get(), 1, nullptr);

  // The last object is signalled by another thread while we wait.
  auto setter = [&]() -> DWORD { return SetEvent(e1.get()) ? 0 : 1; };
  UniqueHandle t = startThread(&setter);
  EXPECT_EQ(waitMany({e0.get(), e1.get(), sem.get()}, true, kLong), WAIT_OBJECT_0);
  // A successful wait-all resets both auto-reset events and takes the semaphore's single count, so
  // each poll must time out.
  for (HANDLE h : {e0.get(), e1.get(), sem.get()})
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "all consumed";
  EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
}

TEST(WaitMultiple, BadArgumentsFail) {
  UniqueHandle e(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  // Repeating one handle is enough to fill the array, because duplicates are refused in wait-all
  // but allowed in wait-any, as the last check relies on.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e.get());
  struct Case {
    const char *what;
    DWORD count;
    const HANDLE *handles;
    BOOL waitAll;
    DWORD error;
  };
  HANDLE pair[] = {e.get(), e.get()};
  // The first handle is signalled and could satisfy a wait-any, yet the call must fail: one
  // unknown handle refuses the whole list.
  HANDLE stale[] = {e.get(), reinterpret_cast<HANDLE>(0x7777770)};
  const Case cases[] = {
      {"no handles", 0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"duplicate in wait-all", 2, pair, TRUE, ERROR_INVALID_PARAMETER},
      {"unknown handle", 2, stale, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0)
      << "64 handles are allowed";
}

TEST(CriticalSection, SerialisesUnderContention) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  long counter = 0; // plain on purpose: only the section protects it
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round enters twice and leaves twice as the two locks go out of scope. A leave that
        // freed the section too early would let another thread in during the increment and lose
        // counts from the expected 8 * 20000 = 160000.
        platform::win::CriticalSectionLock hold(section);
        platform::win::CriticalSectionLock again(section); // recursive
        ++counter;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);

  // This enter and the successful try below make two holds, which is why two leaves follow before
  // another thread can get in.
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the holder enters again";
  std::atomic<BOOL> otherGot{TRUE};
  // The attempt must come from another thread, since the holder itself would simply enter again.
  std::thread other([&] {
    otherGot = TryEnterCriticalSection(&section);
    if (otherGot)
      LeaveCriticalSection(&section);
  });
  other.join();
  EXPECT_FALSE(otherGot.load());
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread after([&] {
    // `otherGot` is FALSE by now, so the TRUE checked below can only come from this attempt.
    otherGot = TryEnterCriticalSection(&section);
    if (otherGot)
      LeaveCriticalSection(&section);
  });
  after.join();
  EXPECT_TRUE(otherGot.load()) << "free after the last leave";
  DeleteCriticalSection(&section);
}

TEST(Interlocked, ResultsAndContention) {
  // Increment and decrement return the new value, while exchange, compare-exchange and
  // exchange-add return the old one: adding 10 to 1 returns 1 and leaves 11.
  LONG volatile value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  // The new value comes before the comparand: 9 is compared with 3, does not match and stays.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 3), 9) << "no match: unchanged";
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 1);
  EXPECT_EQ(value, 11);

  LONG volatile shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each round adds 1, adds 2 and takes away 1, a net 2, so four threads of 10000 rounds give
      // 80000. One update that was not atomic could lose a step and miss the total.
      for (int i = 0; i < 10000; ++i) {
        InterlockedIncrement(&shared);
        InterlockedExchangeAdd(&shared, 2);
        InterlockedDecrement(&shared);
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(shared, 4 * 10000 * 2);
}

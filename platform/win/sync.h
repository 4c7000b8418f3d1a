// platform/win/sync.h - critical sections, events, mutexes, semaphores, waits, interlocked
//
// The Windows synchronisation calls. Events, mutexes and semaphores are waitable
// kernel objects (platform/win/waitable.h) named by HANDLEs and closed with
// CloseHandle; a wait may mix them with thread and process handles.
// - An auto-reset event lets one waiter through per SetEvent and resets itself; a
//   manual-reset event stays signalled until ResetEvent.
// - A mutex belongs to the thread whose wait took it, may be taken again by that
//   thread (each take needs a ReleaseMutex), and is abandoned when its owner thread
//   ends while holding it: the next wait that takes it returns WAIT_ABANDONED(_0 + i).
// - Names are shared within the process only: Create* with a name already in use
//   returns a new handle to the existing object and sets ERROR_ALREADY_EXISTS (a name
//   held by an object of another kind: NULL, ERROR_INVALID_HANDLE).
// Waits measure real time; the injectable clock does not shorten them.
// Beneath: std::recursive_mutex for critical sections; the wait engine of waitable.h.
// Failures: NULL or FALSE with the last error, as each call says; waits return
// WAIT_FAILED with ERROR_INVALID_HANDLE (unknown or non-waitable handle) or
// ERROR_INVALID_PARAMETER (bad count, duplicate object in a wait-all).
#pragma once

#include "platform/win/waitable.h"

#include "platform/base/types.h"
#include "platform/base/win_error.h"

// ---- Critical sections ----

// A recursive in-process lock. The storage holds the lock itself, built by
// InitializeCriticalSection and torn down by DeleteCriticalSection; the struct must
// not be copied or moved while initialised.
struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION *;
using PCRITICAL_SECTION = CRITICAL_SECTION *;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Blocks until the calling thread holds the section; recursive.
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the section was free or already held by the calling thread; never blocks.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

namespace platform::win {

// Holds a critical section for a scope.
class CriticalSectionLock {
public:
  explicit CriticalSectionLock(CRITICAL_SECTION &section) : section_(section) {
    EnterCriticalSection(&section_);
  }
  CriticalSectionLock(const CriticalSectionLock &) = delete;
  CriticalSectionLock &operator=(const CriticalSectionLock &) = delete;
  ~CriticalSectionLock() { LeaveCriticalSection(&section_); }

private:
  CRITICAL_SECTION &section_;
};

} // namespace platform::win

// ---- Events, mutexes, semaphores ----

// NULL with ERROR_NOT_ENOUGH_MEMORY when the object cannot be made.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
// FALSE, ERROR_INVALID_HANDLE for a handle that names no event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// initialOwner: the calling thread owns the new mutex once (ignored when the name
// is already in use).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// FALSE, ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// NULL, ERROR_INVALID_PARAMETER unless 0 <= initialCount <= maximumCount and
// maximumCount > 0.
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCSTR name);
// FALSE, ERROR_TOO_MANY_POSTS (count unchanged) when the count would pass the maximum;
// ERROR_INVALID_PARAMETER for releaseCount <= 0.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// ---- Waits ----

// Blocks up to `milliseconds` (INFINITE: no limit) for the object.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// 1..MAXIMUM_WAIT_OBJECTS handles. Wait-any returns the lowest signalled index.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);
// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD milliseconds);

// ---- Interlocked operations (full barriers) ----

inline LONG InterlockedIncrement(LONG volatile *addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile *addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the old value.
inline LONG InterlockedExchange(LONG volatile *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Stores `exchange` when *destination equals `comparand`; returns the old value.
inline LONG InterlockedCompareExchange(LONG volatile *destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
// Returns the old value.
inline LONG InterlockedExchangeAdd(LONG volatile *addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

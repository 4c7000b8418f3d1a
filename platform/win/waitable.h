// platform/win/waitable.h - the base of every object a wait function can wait on
//
// Threads, events, mutexes, semaphores and processes derive from WaitableObject, so
// WaitForSingleObject and WaitForMultipleObjects treat them alike and one call can
// wait on several kinds at once.
//
// Contract for a subclass:
// - All waitable state lives under one process-wide lock, the wait lock. A subclass
//   reads and changes its state only while holding it: in the two hooks below (the
//   engine already holds it) and inside updateState (which takes it).
// - isSignaledFor(thread) says whether a wait by that thread would be satisfied now
//   (a mutex is signalled for its owner too). It must not change state.
// - consumeFor(thread) is called exactly once for each satisfied wait, after all
//   objects of a wait-all have been found signalled, so a wait-all takes every object
//   or none. This is where an auto-reset event resets, a semaphore counts down and a
//   mutex becomes owned; threads, processes and manual-reset events consume nothing.
//   It returns true when the wait is satisfied by an abandoned mutex.
// - A subclass that becomes signalled (or changes state in any way) does so through
//   updateState, which wakes the waiters so that they test their objects again.
// Waiters hold shared_ptrs to their objects for the whole wait: closing a handle
// meanwhile does not free an object that a wait still uses.
// Beneath: std::mutex and one std::condition_variable per waiting thread.
#pragma once

#include "platform/win/handle.h"

#include "platform/base/types.h"
#include "platform/base/win_error.h"

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#define MAXIMUM_WAIT_OBJECTS 64
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_FAILED 0xFFFFFFFFu

namespace platform::win {

struct Waiter;

class WaitableObject : public KernelObject {
public:
  ~WaitableObject() override;

protected:
  // True when a wait by `threadId` would be satisfied now. Wait lock held.
  virtual bool isSignaledFor(DWORD threadId) const = 0;
  // Takes what a satisfied wait by `threadId` takes; true for an abandoned mutex.
  // Wait lock held. The default consumes nothing.
  virtual bool consumeFor(DWORD threadId);

  // Runs `change` under the wait lock, then wakes every thread waiting on this object.
  template <typename Change> void updateState(Change &&change) {
    std::lock_guard lock(waitLock());
    change();
    wakeWaitersLocked();
  }

  // The process-wide lock of all waitable state. Leaf lock: nothing else is taken
  // while it is held, and no object is destroyed under it.
  static std::mutex &waitLock();
  // Wakes this object's waiters; the wait lock must be held.
  void wakeWaitersLocked();

private:
  friend class WaitEngine;
  std::vector<Waiter *> waiters_; // guarded by waitLock()
};

// The wait engine behind WaitForSingleObject and WaitForMultipleObjects. Wait-any
// takes the signalled object with the lowest index; wait-all takes all at once.
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (for wait-all: every object taken
// and the lowest abandoned index), or WAIT_TIMEOUT. Blocks up to `milliseconds` of
// real time (INFINITE: no limit; 0: tests and returns). Never fails: the callers
// check handles and counts.
DWORD waitForObjects(std::span<const std::shared_ptr<WaitableObject>> objects, bool waitAll,
                     DWORD milliseconds);

// The waitable object a handle names, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<WaitableObject> lookupWaitable(HANDLE handle);

} // namespace platform::win

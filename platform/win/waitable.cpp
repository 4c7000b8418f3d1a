// platform/win/waitable.cpp - the wait engine shared by all waitable objects

#include "platform/win/waitable.h"

#include "platform/win/thread.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>

namespace platform::win {

// One waiting thread; registered with each object it waits on while it sleeps.
struct Waiter {
  std::condition_variable wake;
};

// The engine's access to the objects' hooks and waiter lists.
class WaitEngine {
public:
  using Objects = std::span<const std::shared_ptr<WaitableObject>>;
  // Outside the success and abandoned codes built from an index, and distinct from WAIT_FAILED
  // (0xFFFFFFFF).
  static constexpr DWORD kNoResult = 0xFFFFFFFEu;

  static std::mutex &lock() { return WaitableObject::waitLock(); }

  // One attempt, wait lock held: the result code, or kNoResult to go on waiting.
  static DWORD tryTake(Objects objects, bool waitAll, DWORD threadId) {
    if (!waitAll) {
      for (DWORD i = 0; i < objects.size(); ++i) {
        if (objects[i]->isSignaledFor(threadId))
          return (objects[i]->consumeFor(threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
      return kNoResult;
    }
    // Checks every object before consuming one, so a wait for all never holds part of the set
    // while it sleeps.
    for (const auto &object : objects) {
      if (!object->isSignaledFor(threadId))
        return kNoResult;
    }
    DWORD abandoned = kNoResult;
    for (DWORD i = 0; i < objects.size(); ++i) {
      // Consumes each object even after an abandoned one is found; only the first such index is
      // reported.
      if (objects[i]->consumeFor(threadId) && abandoned == kNoResult)
        abandoned = i;
    }
    return abandoned == kNoResult ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
  }

  static void enlist(Objects objects, Waiter &waiter) {
    for (const auto &object : objects) {
      auto &list = object->waiters_;
      // An object passed twice still lists the waiter once.
      if (std::find(list.begin(), list.end(), &waiter) == list.end())
        list.push_back(&waiter);
    }
  }

  static void delist(Objects objects, Waiter &waiter) {
    for (const auto &object : objects) {
      auto &list = object->waiters_;
      list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    }
  }
};

namespace {

// Takes a waiter off its objects' lists on every way out of a wait (lock held).
class Enlistment {
public:
  Enlistment(WaitEngine::Objects objects, Waiter &waiter) : objects_(objects), waiter_(waiter) {}
  Enlistment(const Enlistment &) = delete;
  Enlistment &operator=(const Enlistment &) = delete;
  // Edits the waiter lists, so the wait lock must still be held here.
  ~Enlistment() {
    if (enlisted_)
      WaitEngine::delist(objects_, waiter_);
  }
  void enlistOnce() {
    if (enlisted_)
      return;
    WaitEngine::enlist(objects_, waiter_);
    enlisted_ = true;
  }

private:
  WaitEngine::Objects objects_;
  Waiter &waiter_;
  bool enlisted_ = false;
};

} // namespace

WaitableObject::~WaitableObject() {
  assert(waiters_.empty() && "a waiter keeps its objects alive");
}

bool WaitableObject::consumeFor(DWORD) { return false; }

std::mutex &WaitableObject::waitLock() {
  static std::mutex *lock = new std::mutex; // never destroyed: threads may outlive statics
  return *lock;
}

void WaitableObject::wakeWaitersLocked() {
  // Each condition variable has a single sleeping thread. That thread runs tryTake again and may
  // sleep on if another took the object first.
  for (Waiter *waiter : waiters_)
    waiter->wake.notify_one();
}

DWORD waitForObjects(std::span<const std::shared_ptr<WaitableObject>> objects, bool waitAll,
                     DWORD milliseconds) {
  const DWORD threadId = GetCurrentThreadId();
  // Fixed once, so wake-ups that take nothing don't lengthen the timeout; unused for INFINITE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  Waiter waiter;
  std::unique_lock lock(WaitEngine::lock());
  // Declared after the lock and the waiter, so it is destroyed before both: delisting happens
  // under the lock, while the waiter still exists.
  Enlistment enlistment(objects, waiter);
  for (;;) {
    const DWORD result = WaitEngine::tryTake(objects, waitAll, threadId);
    if (result != WaitEngine::kNoResult)
      return result;
    if (milliseconds == 0)
      return WAIT_TIMEOUT;
    // The lock stays held from the failed attempt until the sleep releases it, so a wake made
    // under the lock can't slip in between.
    enlistment.enlistOnce();
    if (milliseconds == INFINITE) {
      waiter.wake.wait(lock);
      continue;
    }
    if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An object may have become signaled between the deadline and regaining the lock, so one
      // last attempt comes before reporting a timeout.
      const DWORD last = WaitEngine::tryTake(objects, waitAll, threadId);
      return last != WaitEngine::kNoResult ? last : WAIT_TIMEOUT;
    }
  }
}

std::shared_ptr<WaitableObject> lookupWaitable(HANDLE handle) {
  std::shared_ptr<KernelObject> object = lookupHandle(handle);
  if (!object)
    return nullptr;
  auto waitable = std::dynamic_pointer_cast<WaitableObject>(std::move(object));
  // The handle is known but its object can't be waited on; a failed lookup returned earlier
  // without setting an error here.
  if (!waitable)
    SetLastError(ERROR_INVALID_HANDLE);
  return waitable;
}

} // namespace platform::win

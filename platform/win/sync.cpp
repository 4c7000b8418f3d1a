// platform/win/sync.cpp - critical sections, events, mutexes, semaphores and the wait calls

#include "platform/win/sync.h"

#include "platform/win/sync_impl.h"
#include "platform/win/thread.h"

#include "platform/base/last_error.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace platform::win {
namespace {

// ---- Critical sections ----

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION storage too small for the lock");
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION storage under-aligned for the lock");

// Valid only between InitializeCriticalSection, which builds the lock in these bytes, and
// DeleteCriticalSection, which ends it. std::launder is needed to reach an object made by
// placement new in storage of another type.
std::recursive_mutex &lockOf(LPCRITICAL_SECTION section) {
  return *std::launder(reinterpret_cast<std::recursive_mutex *>(section->opaque));
}

// ---- Objects ----

class EventObject final : public WaitableObject {
public:
  EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}
  void set() {
    updateState([this] { signaled_ = true; });
  }
  void reset() {
    updateState([this] { signaled_ = false; });
  }

protected:
  bool isSignaledFor(DWORD) const override { return signaled_; }
  // An auto-reset event is cleared by the wait that takes it, so one SetEvent lets one wait
  // through; a manual-reset event stays set until reset(). The result tells whether the object was
  // abandoned, which only a mutex can be.
  bool consumeFor(DWORD) override {
    if (!manualReset_)
      signaled_ = false;
    return false;
  }

private:
  const bool manualReset_;
  bool signaled_; // guarded by the wait lock
};

class MutexObject;

// The mutexes the calling thread owns; abandoned when the thread ends.
struct OwnedMutexes {
  // Holds one reference per owned mutex, however often it was taken, so a mutex whose handles are
  // all closed still lives while a thread owns it.
  std::vector<std::shared_ptr<MutexObject>> mutexes;
  ~OwnedMutexes();
};

thread_local OwnedMutexes tOwned;

class MutexObject final : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
public:
  // Gives the calling thread its first hold (CreateMutexA with initialOwner).
  void takeInitial(DWORD threadId) {
    updateState([&] { consumeFor(threadId); });
  }

  // One ReleaseMutex: false when `threadId` is not the owner. The last release may
  // drop tOwned's reference; `released` receives it so it dies outside the lock.
  bool release(DWORD threadId, std::shared_ptr<MutexObject> &released) {
    bool owner = false;
    updateState([&] {
      // count_ is the depth of holds: a thread that took the mutex twice must release it twice,
      // and only the second release frees it and removes it from tOwned.
      if (owner_ != threadId || count_ == 0)
        return;
      owner = true;
      if (--count_ > 0)
        return;
      owner_ = 0;
      auto &list = tOwned.mutexes;
      auto it =
          std::find_if(list.begin(), list.end(), [this](const auto &m) { return m.get() == this; });
      if (it != list.end()) {
        released = std::move(*it);
        list.erase(it);
      }
    });
    return owner;
  }

  // The owner thread ends: the mutex is free and marked abandoned.
  void abandon(DWORD threadId) {
    updateState([&] {
      // A mutex this thread no longer owns is left as it is. Otherwise all nested holds are
      // dropped at once, and the next taker learns of it through abandoned_.
      if (owner_ != threadId)
        return;
      owner_ = 0;
      count_ = 0;
      abandoned_ = true;
    });
  }

protected:
  // The owner passes as well, so a thread that waits again on its own mutex nests instead of
  // blocking itself.
  bool isSignaledFor(DWORD threadId) const override { return owner_ == 0 || owner_ == threadId; }
  bool consumeFor(DWORD threadId) override {
    if (owner_ == threadId) {
      ++count_;
      return false;
    }
    owner_ = threadId;
    count_ = 1;
    // tOwned is thread-local, so consumeFor must run on the very thread that `threadId` names; on
    // another thread the mutex would land in the wrong list. Only the first hold is recorded, as
    // nested ones return above.
    tOwned.mutexes.push_back(shared_from_this());
    // The abandoned mark is handed to one taker and cleared, so later waits see an ordinary mutex.
    const bool wasAbandoned = abandoned_;
    abandoned_ = false;
    return wasAbandoned;
  }

private:
  // All guarded by the wait lock.
  DWORD owner_ = 0; // 0: free
  DWORD count_ = 0;
  bool abandoned_ = false;
};

// Runs at thread exit, when tOwned is destroyed. The vector member is still alive during this
// body, so it can be emptied here.
OwnedMutexes::~OwnedMutexes() { abandonMutexesOfCurrentThread(); }

class SemaphoreObject final : public WaitableObject {
public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

  // False (count unchanged) when the count would pass the maximum.
  bool release(LONG releaseCount, LONG &previous) {
    bool done = false;
    updateState([&] {
      previous = count_;
      // Compared by subtraction because count_ + releaseCount could overflow a LONG, while 0 <=
      // count_ <= maximum_ keeps the difference in range. With maximum 5 and count 3, releasing 3
      // is refused (3 > 2) and releasing 2 is accepted.
      if (releaseCount > maximum_ - count_)
        return;
      count_ += releaseCount;
      done = true;
    });
    return done;
  }

protected:
  bool isSignaledFor(DWORD) const override { return count_ > 0; }
  // Does not check for zero itself: it may follow only a true isSignaledFor, with no change of the
  // count in between.
  bool consumeFor(DWORD) override {
    --count_;
    return false;
  }

private:
  LONG count_; // guarded by the wait lock
  const LONG maximum_;
};

// ---- Names ----

// Named objects of this process. The mutex guards the map; it is taken before the
// handle table's lock and never while the wait lock is held.
struct NameTable {
  std::mutex mutex;
  // Weak references, so a name does not keep its object alive. Once the last strong reference
  // goes, the entry is expired and the next create under that name fills it with a new object. All
  // object kinds share this one map.
  std::map<std::string, std::weak_ptr<KernelObject>> objects;
};

NameTable &names() {
  static NameTable *table = new NameTable; // never destroyed, like the handle table
  return *table;
}

// Makes a new object (or opens the named one) and returns a handle to it.
template <typename T, typename Make> HANDLE createObject(LPCSTR name, Make &&make) {
  // A null and an empty name both mean unnamed: a new object each time, never entered in the
  // table.
  if (!name || !*name) {
    std::shared_ptr<T> object = make();
    SetLastError(ERROR_SUCCESS);
    return registerHandle(std::move(object));
  }
  NameTable &table = names();
  // Held from the look-up until the slot is filled, so two threads creating the same name at once
  // end up with one object.
  std::lock_guard lock(table.mutex);
  std::weak_ptr<KernelObject> &slot = table.objects[name];
  if (std::shared_ptr<KernelObject> existing = slot.lock()) {
    // The name belongs to an object of another kind, for example an event when a mutex is asked
    // for.
    if (!std::dynamic_pointer_cast<T>(existing)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE handle = registerHandle(std::move(existing));
    // Set after registerHandle, so that nothing done there can replace the code the caller tests
    // to tell an opened object from a new one.
    SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
  }
  std::shared_ptr<T> object = make();
  slot = object;
  HANDLE handle = registerHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

template <typename T> std::shared_ptr<T> lookupOrFail(HANDLE handle) {
  auto object = lookupHandleAs<T>(handle);
  if (!object)
    SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

} // namespace

void abandonMutexesOfCurrentThread() {
  std::vector<std::shared_ptr<MutexObject>> owned;
  // The list is emptied first and the references move to `owned`, which keeps each mutex alive
  // until its abandon() has returned. Must run on the owning thread, since it reads that thread's
  // tOwned.
  owned.swap(tOwned.mutexes);
  const DWORD threadId = GetCurrentThreadId();
  for (const auto &mutex : owned)
    mutex->abandon(threadId);
}

} // namespace platform::win

using namespace platform::win;

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  new (section->opaque) std::recursive_mutex;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { lockOf(section).lock(); }

// The lock is recursive, so a thread already inside the section succeeds and must leave once more.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return lockOf(section).try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { lockOf(section).unlock(); }

// Ends the lock without freeing memory, as the storage is the caller's. No thread may still hold
// the section.
void DeleteCriticalSection(LPCRITICAL_SECTION section) { lockOf(section).~recursive_mutex(); }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return createObject<EventObject>(name, [&] {
    return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
  });
}

BOOL SetEvent(HANDLE event) {
  auto object = lookupOrFail<EventObject>(event);
  if (!object)
    return FALSE;
  object->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = lookupOrFail<EventObject>(event);
  if (!object)
    return FALSE;
  object->reset();
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  bool created = false;
  HANDLE handle = createObject<MutexObject>(name, [&] {
    created = true;
    return std::make_shared<MutexObject>();
  });
  // `created` is set only when the factory ran, so opening an existing name gives no ownership
  // even with initialOwner.
  if (handle && created && initialOwner) {
    // Saved and put back so that the calls in between cannot change the result createObject
    // reported.
    const DWORD error = GetLastError();
    lookupHandleAs<MutexObject>(handle)->takeInitial(GetCurrentThreadId());
    SetLastError(error);
  }
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = lookupOrFail<MutexObject>(mutex);
  if (!object)
    return FALSE;
  std::shared_ptr<MutexObject> released; // may be the last reference: dies after the lock
  if (!object->release(GetCurrentThreadId(), released)) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
  // Establishes 0 <= count <= maximum, which the subtraction in SemaphoreObject::release relies
  // on.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return createObject<SemaphoreObject>(
      name, [&] { return std::make_shared<SemaphoreObject>(initialCount, maximumCount); });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  // Without this a negative count would pass the maximum test and lower the semaphore.
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = lookupOrFail<SemaphoreObject>(semaphore);
  if (!object)
    return FALSE;
  LONG previous = 0;
  if (!object->release(releaseCount, previous)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  // Written only on success; a refused release leaves the caller's variable untouched.
  if (previousCount)
    *previousCount = previous;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<WaitableObject> object = lookupWaitable(handle);
  if (!object)
    return WAIT_FAILED;
  return waitForObjects({&object, 1}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<WaitableObject>> objects;
  // These references keep every object alive for the whole wait, even if another thread closes a
  // handle meanwhile. All handles are looked up before waiting, so one bad handle fails the call
  // with nothing taken.
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<WaitableObject> object = lookupWaitable(handles[i]);
    if (!object)
      return WAIT_FAILED;
    // Taking one object twice in a single wait-all has no meaning; Windows refuses it.
    if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return waitForObjects(objects, waitAll != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // INFINITE is 0xFFFFFFFF, which taken as a plain number would end after about 49.7 days; the
  // loop never returns.
  if (milliseconds == INFINITE) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

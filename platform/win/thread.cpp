// platform/win/thread.cpp - CreateThread over pthreads, thread ids, exit codes, priorities

#include "platform/win/thread.h"
#include "platform/win/thread_starter.h"

#include "platform/win/sync_impl.h"
#include "platform/win/waitable.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform::win {
namespace {

// Builds Windows-style threads on detached pthreads. CreateThread makes a ThreadObject, registers
// a handle for it and passes a StartBlock to threadMain, which sets the thread-local identity,
// waits out a suspension, runs the routine and records its exit code. The running thread holds its
// own shared reference, so the object outlasts an early close of the handle. Calls on a real
// handle reach the object through lookupThread, while the pseudo-handle is answered from
// thread-locals, since a thread not made here has no object.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

std::atomic<DWORD> gLastThreadId{0};
// 0 means no id yet: threadMain sets it for threads made here, and GetCurrentThreadId fills it in
// for others.
thread_local DWORD tThreadId = 0;
thread_local int tPriority = THREAD_PRIORITY_NORMAL; // of threads without an object

DWORD nextThreadId() {
  DWORD id = 0;
  do {
    // fetch_add returns the old value, so adding 4 again gives this caller's own id: 4, then 8,
    // then 12. When the counter wraps to 0 the loop takes the next value, because 0 marks a
    // missing id.
    id = gLastThreadId.fetch_add(4) + 4;
  } while (id == 0);
  return id;
}

// Accepts -2 to 2, -15 and 15; a value in a gap, such as 7, is refused.
bool isValidPriority(int priority) {
  return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
         priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

// Nice values run the other way: the higher the priority, the lower the number.
// THREAD_PRIORITY_NORMAL takes the default, 0.
int niceValueOf(int priority) {
  switch (priority) {
  case THREAD_PRIORITY_IDLE: return 19;
  case THREAD_PRIORITY_LOWEST: return 10;
  case THREAD_PRIORITY_BELOW_NORMAL: return 5;
  case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
  case THREAD_PRIORITY_HIGHEST: return -10;
  case THREAD_PRIORITY_TIME_CRITICAL: return -20;
  default: return 0;
  }
}

// Best effort: a process without the right to raise priorities keeps the lower one.
void applyPriority(pid_t kernelId, int priority) {
  // The id is 0 until the thread has entered start(), and setpriority would take 0 to mean the
  // calling thread.
  if (kernelId > 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(kernelId), niceValueOf(priority));
}

// start() and finish() run on the thread itself; the other methods may be called from any thread
// that has a handle. The start state and the exit state have separate locks, which finish() takes
// one after the other, never nested.
class ThreadObject final : public WaitableObject {
public:
  explicit ThreadObject(DWORD id, bool suspended) : id_(id), suspendCount_(suspended ? 1 : 0) {}

  DWORD id() const { return id_; }

  // Runs on the new thread before the routine.
  void start() {
    std::unique_lock lock(startMutex_);
    kernelId_ = gettid();
    // A priority set before the thread ran could only be recorded, so it is applied here. The lock
    // is held from storing the kernel id onwards, so a concurrent setPriority() is either seen
    // here or finds the id.
    if (priority_ != THREAD_PRIORITY_NORMAL)
      applyPriority(kernelId_, priority_);
    // The wait gives up the lock, so resume() can get in. The predicate also covers a resume that
    // came before the thread got here.
    resumed_.wait(lock, [this] { return suspendCount_ == 0; });
  }

  // Returns the count before the call, so a suspended thread gives 1 and a running one 0; the
  // count never drops below 0.
  DWORD resume() {
    std::lock_guard lock(startMutex_);
    const DWORD previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0)
      resumed_.notify_all();
    return previous;
  }

  void setPriority(int priority) {
    std::lock_guard lock(startMutex_);
    priority_ = priority;
    if (!finished_)
      applyPriority(kernelId_, priority);
  }
  int priority() {
    std::lock_guard lock(startMutex_);
    return priority_;
  }

  void finish(DWORD exitCode) {
    {
      std::lock_guard lock(startMutex_);
      finished_ = true; // its kernel id may now be reused: priorities are recorded only
    }
    // The code and the flag change in one update, so whoever sees the thread as exited also finds
    // its code.
    updateState([&] {
      exitCode_ = exitCode;
      exited_ = true;
    });
  }

  DWORD exitCode() {
    std::lock_guard lock(waitLock());
    // A routine that itself returns 259 looks the same as a running one here; only a wait on the
    // handle tells them apart.
    return exited_ ? exitCode_ : STILL_ACTIVE;
  }

protected:
  // exited_ is never cleared, so the handle stays signalled for every later wait.
  bool isSignaledFor(DWORD) const override { return exited_; }

private:
  const DWORD id_;
  // startMutex_ guards suspendCount_, kernelId_, priority_ and finished_.
  std::mutex startMutex_;
  std::condition_variable resumed_;
  DWORD suspendCount_;
  pid_t kernelId_ = 0;
  int priority_ = THREAD_PRIORITY_NORMAL;
  bool finished_ = false;
  // Guarded by the wait lock.
  DWORD exitCode_ = STILL_ACTIVE;
  bool exited_ = false;
};

// Carries everything through the single pointer pthread_create passes on. It lives on the heap
// because CreateThread may return before the new thread reads it.
struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

thread_local ThreadObject *tThreadObject = nullptr; // set for CreateThread threads

void *threadMain(void *argument) {
  // Takes over the block that CreateThread lets go of; its shared pointer keeps the object alive
  // until this function returns.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock *>(argument));
  tThreadId = block->thread->id();
  tThreadObject = block->thread.get();
  block->thread->start();
  const DWORD exitCode = block->routine(block->parameter);
  // Done before finish(), so that a thread woken by this one's exit finds the mutexes already
  // abandoned.
  abandonMutexesOfCurrentThread();
  // Cleared while the object still exists, because thread-local destructors run after the block is
  // gone and must not follow a stale pointer.
  tThreadObject = nullptr;
  block->thread->finish(exitCode);
  return nullptr;
}

std::shared_ptr<ThreadObject> lookupThread(HANDLE thread) {
  // A handle of another kind, such as an event, also yields null and so ERROR_INVALID_HANDLE.
  auto object = lookupHandleAs<ThreadObject>(thread);
  if (!object)
    SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

} // namespace
} // namespace platform::win

using namespace platform::win;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  if (!startAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The id is drawn here and not by the new thread, so it can be reported even while that thread
  // is suspended.
  auto thread =
      std::make_shared<ThreadObject>(nextThreadId(), (creationFlags & CREATE_SUSPENDED) != 0);
  auto block = std::make_unique<StartBlock>(StartBlock{thread, startAddress, parameter});
  HANDLE handle = registerHandle(thread);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins these threads; their end is seen through the object.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Raises a small request to the least size pthreads accepts, since a smaller one would be
  // refused; 0 leaves the default.
  if (stackSize > 0)
    pthread_attr_setstacksize(&attributes,
                              std::max<SIZE_T>(stackSize, static_cast<SIZE_T>(PTHREAD_STACK_MIN)));
  pthread_t native{};
  // A thread acting for a caller starts none with the caller's identity.
  const int error = startWithOwnIdentity(
      [&] { return pthread_create(&native, &attributes, &threadMain, block.get()); });
  pthread_attr_destroy(&attributes);
  // Undoes the registration; the block is still owned here and is freed on return.
  if (error != 0) {
    unregisterHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // release() only drops the pointer without reading the block, which the new thread may already
  // have freed.
  block.release(); // the new thread owns it now
  // The thread may be running before this is written, so its routine cannot count on finding the
  // id here.
  if (threadId)
    *threadId = thread->id();
  return handle;
}

DWORD ResumeThread(HANDLE thread) {
  auto object = lookupThread(thread);
  if (!object)
    return static_cast<DWORD>(-1);
  return object->resume();
}

DWORD GetCurrentThreadId() {
  if (tThreadId == 0)
    tThreadId = nextThreadId();
  return tThreadId;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == kCurrentThreadPseudoHandle) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto object = lookupThread(thread);
  if (!object)
    return FALSE;
  *exitCode = object->exitCode();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  // Checked before the handle, so a bad value on a bad handle reports ERROR_INVALID_PARAMETER.
  if (!isValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == kCurrentThreadPseudoHandle) {
    // A thread with an object records its priority there, so that a query through its real handle
    // sees the same value; others keep it in tPriority.
    if (tThreadObject) {
      tThreadObject->setPriority(priority);
      return TRUE;
    }
    tPriority = priority;
    applyPriority(gettid(), priority);
    return TRUE;
  }
  auto object = lookupThread(thread);
  if (!object)
    return FALSE;
  object->setPriority(priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread == kCurrentThreadPseudoHandle)
    return tThreadObject ? tThreadObject->priority() : tPriority;
  auto object = lookupThread(thread);
  // The value returned lies outside the valid priorities, so it cannot be mistaken for one.
  if (!object)
    return THREAD_PRIORITY_ERROR_RETURN;
  return object->priority();
}

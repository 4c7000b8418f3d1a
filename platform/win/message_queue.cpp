// platform/win/message_queue.cpp - thread message queues and timers over eventfd

#include "platform/win/message_queue.h"

#include "platform/win/thread.h"
#include "platform/win/window_timers.h"

#include "platform/base/clock.h"
#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::win {
namespace {

// Gives each thread a message queue, found by thread id, and feeds it from other threads' posts,
// the owner's quit request and the owner's timers. Only posted messages are stored: quit is a
// flag, and a WM_TIMER is made up from the timer table at the moment it is asked for. A waiting
// thread loops between looking for a message and sleeping on its queue's eventfd, which a post or
// a global wake signals. The queue is created on the owner's first call and leaves the table when
// the thread ends.
constexpr std::size_t kQueueLimit = 10000; // posted messages one queue holds, as Windows
constexpr std::uint64_t kNanosPerMilli = 1000000;
// Thread timers get ids from here up; window timers do not exist in this layer.
constexpr UINT_PTR kFirstTimerId = 1;

struct Timer {
  UINT elapse = 0;
  TIMERPROC proc = nullptr;
  std::uint64_t due = 0; // monotonic nanoseconds of the clock
};

std::uint64_t clockNow() { return currentClock().monotonicNanoseconds(); }

// Both bounds zero means no filter; otherwise the range is inclusive at both ends.
bool inFilter(UINT message, UINT min, UINT max) {
  if (min == 0 && max == 0)
    return true;
  return message >= min && message <= max;
}

class MessageQueue {
public:
  MessageQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_.get() < 0)
      diagnostic("message queue: eventfd failed: " + std::string(std::strerror(errno)));
  }

  bool post(const MSG& msg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The message that fills the 10,000th place is accepted; the next is refused until the owner
      // takes one.
      if (posted_.size() >= kQueueLimit)
        return false;
      posted_.push_back(msg);
    }
    // Signalled after the lock is released, so the woken owner does not run straight into a held
    // mutex.
    wake();
    return true;
  }

  // No wake is needed: PostQuitMessage reaches only the caller's own queue, and that thread is not
  // asleep here. A second call before the quit is taken replaces the exit code.
  void postQuit(int exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    quitPending_ = true;
    quitCode_ = exitCode;
  }

  // Takes (or, without remove, copies) the next message in the filter; false when none.
  bool next(MSG* out, UINT min, UINT max, bool remove) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
      if (!inFilter(it->message, min, max))
        continue;
      *out = *it;
      if (remove)
        posted_.erase(it);
      return true;
    }
    if (quitPending_ && inFilter(WM_QUIT, min, max)) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, GetTickCount(), {}};
      if (remove)
        quitPending_ = false;
      return true;
    }
    if (!inFilter(WM_TIMER, min, max))
      return false;
    const std::uint64_t now = clockNow();
    // The timer that fell due first goes first.
    auto due = timers_.end();
    // The strict comparison lets the lowest id win when two timers share a due time.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due))
        due = it;
    if (due == timers_.end())
      return false;
    *out = MSG{nullptr, WM_TIMER, due->first, reinterpret_cast<LPARAM>(due->second.proc),
               GetTickCount(), {}};
    // Counts from now, so missed periods are not made up: a 100 ms timer due at 1000 ms but taken
    // at 1350 ms is next due at 1450 ms. A mere look leaves it due.
    if (remove)
      due->second.due = now + due->second.elapse * kNanosPerMilli;
    return true;
  }

  // Real milliseconds until the next timer by the clock as it stands now; -1: none.
  int waitMilliseconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty())
      return -1;
    const std::uint64_t now = clockNow();
    std::uint64_t first = UINT64_MAX;
    for (const auto& [id, timer] : timers_)
      first = std::min(first, timer.due);
    if (first <= now)
      return 0;
    // Rounds up, so the sleep does not end before the timer is due: 1,500,000 ns left gives 2 ms,
    // where rounding down would give 1.
    const std::uint64_t millis = (first - now + kNanosPerMilli - 1) / kNanosPerMilli;
    return static_cast<int>(std::min<std::uint64_t>(millis, USER_TIMER_MAXIMUM));
  }

  // Sleeps until woken or `millis` have passed; drains the wake count.
  void wait(int millis) {
    // Without an eventfd nothing can signal this thread, so it sleeps at most 10 ms at a time and
    // the caller's loop looks again.
    if (wake_.get() < 0) {
      ::poll(nullptr, 0, millis < 0 ? 10 : std::min(millis, 10));
      return;
    }
    // The eventfd keeps its count, so a post made between the caller's look and this poll ends the
    // poll at once instead of being lost. One read resets the count however many wakes it holds.
    pollfd pfd{wake_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, millis) > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
    }
  }

  void wake() {
    if (wake_.get() < 0)
      return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(wake_.get(), &one, sizeof one);
  }

  UINT_PTR setTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
    elapse = std::max<UINT>(elapse, USER_TIMER_MINIMUM);
    elapse = std::min<UINT>(elapse, USER_TIMER_MAXIMUM);
    std::lock_guard<std::mutex> lock(mutex_);
    // An id is kept only when it already names a timer here. On a fresh queue, asking for 77
    // yields 1.
    if (id == 0 || timers_.find(id) == timers_.end()) {
      id = nextTimerId_;
      // Skips ids in use, and 0 should the counter wrap, since 0 reports failure to the caller.
      while (timers_.count(id) != 0 || id == 0)
        ++id;
      nextTimerId_ = id + 1;
    }
    timers_[id] = Timer{elapse, proc, clockNow() + elapse * kNanosPerMilli};
    return id;
  }

  // Nothing has to be purged from posted_, because a due timer exists only as its table entry.
  bool killTimer(UINT_PTR id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.erase(id) != 0;
  }

private:
  UniqueFd wake_;
  std::mutex mutex_; // guards everything below
  std::deque<MSG> posted_;
  bool quitPending_ = false;
  int quitCode_ = 0;
  std::map<UINT_PTR, Timer> timers_;
  UINT_PTR nextTimerId_ = kFirstTimerId;
};

// Queues by thread id. Lock order: gQueuesMutex before a queue's own mutex (never the
// other way round).
std::mutex gQueuesMutex;
std::map<DWORD, std::shared_ptr<MessageQueue>>& queues() {
  static auto* table = new std::map<DWORD, std::shared_ptr<MessageQueue>>; // read by late threads
  return *table;
}

// Removes the thread's queue when the thread ends.
struct QueueOwner {
  DWORD threadId = 0;
  std::shared_ptr<MessageQueue> queue;
  // Drops only the table's reference; a poster that already looked the queue up still holds its
  // own.
  ~QueueOwner() {
    if (!queue)
      return;
    std::lock_guard<std::mutex> lock(gQueuesMutex);
    queues().erase(threadId);
  }
};
thread_local QueueOwner tQueue;

// tQueue belongs to the calling thread and needs no lock; only the entry in the shared table does.
// From that entry on, other threads can post here.
MessageQueue& ownQueue() {
  if (!tQueue.queue) {
    auto queue = std::make_shared<MessageQueue>();
    const DWORD id = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> lock(gQueuesMutex);
      queues()[id] = queue;
    }
    tQueue.threadId = id;
    tQueue.queue = std::move(queue);
  }
  return *tQueue.queue;
}

// Returns shared ownership so that the queue outlives the table lock even if its thread ends
// before the post; such a message is dropped with the queue.
std::shared_ptr<MessageQueue> queueOf(DWORD threadId) {
  std::lock_guard<std::mutex> lock(gQueuesMutex);
  auto it = queues().find(threadId);
  return it == queues().end() ? nullptr : it->second;
}

std::atomic<WindowTimers*> gWindowTimers{nullptr};

bool checkWindow(HWND hwnd) {
  if (hwnd == nullptr)
    return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

} // namespace

void setWindowTimers(WindowTimers* timers) { gWindowTimers.store(timers); }

void wakeMessageQueues() {
  // Holding the table lock keeps queues from being removed during the walk. wake() takes no queue
  // mutex and its write does not block.
  std::lock_guard<std::mutex> lock(gQueuesMutex);
  for (auto& [id, queue] : queues())
    queue->wake();
}

} // namespace platform::win

using platform::win::ownQueue;

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto queue = platform::win::queueOf(threadId);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  if (!queue->post(MSG{nullptr, message, wParam, lParam, GetTickCount(), {}})) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return TRUE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!platform::win::checkWindow(hwnd))
    return -1;
  auto& queue = ownQueue();
  // A wake is only a hint: the queue and the clock are looked at again after every sleep, and the
  // time-out is worked out afresh.
  while (!queue.next(msg, msgFilterMin, msgFilterMax, true))
    queue.wait(queue.waitMilliseconds());
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!platform::win::checkWindow(hwnd))
    return FALSE;
  return ownQueue().next(msg, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE
                                                                                         : FALSE;
}

void PostQuitMessage(int exitCode) { ownQueue().postQuit(exitCode); }

LRESULT DispatchMessageA(const MSG* msg) {
  // Called for its effect alone: it gives the thread its queue, even when msg is null.
  ownQueue();
  if (!msg)
    return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    // No queue lock is held here, so the procedure may set or kill timers itself.
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
  }
  return 0;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc) {
  // A window's timer goes to the installed layer before ownQueue is reached, so this path gives
  // the thread no queue.
  if (auto* windows = platform::win::gWindowTimers.load(); hWnd && windows)
    return windows->setTimer(hWnd, idEvent, elapse, timerFunc);
  if (!platform::win::checkWindow(hWnd))
    return 0;
  return ownQueue().setTimer(idEvent, elapse, timerFunc);
}

BOOL KillTimer(HWND hWnd, UINT_PTR idEvent) {
  if (auto* windows = platform::win::gWindowTimers.load(); hWnd && windows)
    return windows->killTimer(hWnd, idEvent);
  if (!platform::win::checkWindow(hWnd))
    return FALSE;
  if (!ownQueue().killTimer(idEvent)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

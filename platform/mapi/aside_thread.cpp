// platform/mapi/aside_thread.cpp - a thread of a store database that works when asked

#include "platform/mapi/aside_thread.h"

#include "platform/win/thread_starter.h"

#include <utility>

namespace platform::mapi {

AsideThread::AsideThread(std::function<bool()> setUp, std::function<void()> work)
    : setUp_(std::move(setUp)), work_(std::move(work)) {}

// Work already running finishes before the join returns, but a request not yet taken up is
// dropped, because run() tests ending_ first.
AsideThread::~AsideThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wanted_.notify_all();
  idle_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool AsideThread::Request() {
  {
    std::lock_guard lock(mutex_);
    if (broken_)
      return false;
    requested_ = true;
    // The first request starts the thread, under the mutex so that two callers cannot both start
    // one.
    if (!thread_.joinable() &&
        platform::win::startThreadWithOwnIdentity(thread_, [this] { run(); }) != 0) {
      broken_ = true;
      requested_ = false;
      return false;
    }
  }
  wanted_.notify_one();
  return true;
}

void AsideThread::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return ending_ || broken_ || (!requested_ && !working_); });
}

void AsideThread::run() {
  // Request() may already have returned true by now, so a failed set-up is reported by later
  // requests, which get false.
  const bool ready = setUp_();
  std::unique_lock lock(mutex_);
  if (!ready) {
    broken_ = true;
    idle_.notify_all();
    return;
  }
  for (;;) {
    wanted_.wait(lock, [&] { return ending_ || requested_; });
    if (ending_)
      return;
    // Cleared before the work, so three requests arriving during one round lead to a single
    // further round.
    requested_ = false;
    working_ = true;
    lock.unlock();
    work_();
    lock.lock();
    working_ = false;
    idle_.notify_all();
  }
}

} // namespace platform::mapi

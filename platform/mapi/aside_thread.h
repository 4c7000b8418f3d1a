// platform/mapi/aside_thread.h - a thread of a store database that works when asked
//
// The checkpointer and the syncer each take one kind of work off the writer's thread: the
// writer asks and goes on; requests made while the work is still to start fold into one.
// The thread starts at the first request, with the process's own identity (the writer
// may act for a caller), and first runs `setUp`.
// Failures: a thread that cannot be made, or a `setUp` that answers false, makes Request
//   answer false from then on: the caller does the work itself.
// Threads: Request and WaitIdle from any thread; `setUp` and `work` on the thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::mapi {

class AsideThread {
public:
  AsideThread(std::function<bool()> setUp, std::function<void()> work);
  // Finishes work under way, then ends the thread.
  ~AsideThread();
  AsideThread(const AsideThread&) = delete;
  AsideThread& operator=(const AsideThread&) = delete;

  // Asks for the work to be done soon; does not block. False when the thread cannot work.
  bool Request();
  // Waits until no work asked for is still to be done or under way (or the thread ended).
  void WaitIdle();

private:
  void run();

  const std::function<bool()> setUp_;
  const std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable idle_;
  bool requested_ = false; // guarded by mutex_
  bool working_ = false;   // guarded by mutex_
  bool ending_ = false;    // guarded by mutex_
  bool broken_ = false;    // guarded by mutex_
  std::thread thread_;     // started by the first Request, under mutex_
};

} // namespace platform::mapi

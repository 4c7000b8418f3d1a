// platform/win/thread_starter.cpp - the starter thread that makes threads for impersonating ones
//
// Locks: ThreadStarter::mutex_ guards its queue and pid_; a job's caller waits on done_
// until the starter has run it.

#include "platform/win/thread_starter.h"

#include "platform/win/process_shared.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/fsuid.h>
#include <unistd.h>

namespace platform::win {
namespace {

// Hands a function to one detached thread and brings its answer back. run() queues a pointer to a
// Job on its own stack, wakes loop() and sleeps until that job is marked finished; loop() takes
// jobs in arrival order. prepare() has to succeed first in the same process, called from a thread
// with the process's identity, because the starter inherits its maker's credentials.
class ThreadStarter {
public:
  bool prepare() {
    std::lock_guard lock(mutex_);
    // A forked child inherits pid_ but not the thread, so comparing process ids, unlike a plain
    // flag, lets the child make its own starter.
    if (pid_ == ::getpid())
      return true;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error &) {
      return false;
    }
    pid_ = ::getpid();
    return true;
  }

  int run(const std::function<int()> &start) {
    Job job{&start};
    std::unique_lock lock(mutex_);
    if (pid_ != ::getpid())
      return EAGAIN; // none made, or made before a fork and gone with it
    jobs_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.finished; });
    return job.result;
  }

private:
  struct Job {
    const std::function<int()> *start;
    int result = 0;
    bool finished = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      Job *job = jobs_.front();
      jobs_.pop_front();
      // Unlocked while the job runs, so other callers can queue theirs meanwhile.
      lock.unlock();
      int result = (*job->start)();
      lock.lock();
      job->result = result;
      job->finished = true;
      // All callers share done_, so waking just one could pick a caller whose job is still
      // unfinished.
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job *> jobs_;
  pid_t pid_ = 0;
};

ThreadStarter &starter() { return processShared<ThreadStarter>("platform.win.thread_starter/1"); }

} // namespace

bool threadActsForAnother() {
  // An id of -1 is invalid, so the call changes nothing and just returns the current one.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != ::geteuid() ||
         static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != ::getegid();
}

bool prepareThreadStarter() { return !threadActsForAnother() && starter().prepare(); }

int startWithOwnIdentity(const std::function<int()> &start) {
  if (!threadActsForAnother())
    return start();
  return starter().run(start);
}

int startThreadWithOwnIdentity(std::thread &thread, std::function<void()> body) {
  return startWithOwnIdentity([&] {
    try {
      thread = std::thread(std::move(body));
      return 0;
    } catch (const std::system_error &error) {
      return error.code().value();
    }
  });
}

} // namespace platform::win

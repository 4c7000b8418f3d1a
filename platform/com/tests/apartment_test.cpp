// platform/com/tests/apartment_test.cpp - the multithreaded apartment's pool of workers
//
// A task's captures may hold the last reference to an object whose destructor posts to
// the pool again (a server connection releasing its objects): the pool lets the task
// go without holding its own lock, so that post goes through.

#include "platform/com/apartment_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace {

using platform::com::detail::ApartmentTask;
using platform::com::detail::multithreadedApartment;

struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  void set() {
    std::lock_guard lock(mutex);
    ran = true;
    changed.notify_all();
  }
  bool waitFor(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return ran; });
  }
};

// Posts a task that marks `done` when it is destroyed.
struct PostsWhenGone {
  explicit PostsWhenGone(std::shared_ptr<Done> d) : done(std::move(d)) {}
  PostsWhenGone(const PostsWhenGone &) = delete;
  PostsWhenGone &operator=(const PostsWhenGone &) = delete;
  std::shared_ptr<Done> done;
  ~PostsWhenGone() {
    multithreadedApartment()->post(ApartmentTask{[done = done] { done->set(); }, {}});
  }
};

TEST(MultithreadedApartment, ATaskWhoseCapturesPostWhenDestroyedDoesNotStopThePool) {
  auto done = std::make_shared<Done>();
  {
    auto last = std::make_shared<PostsWhenGone>(done);
    multithreadedApartment()->post(ApartmentTask{[last] {}, {}});
  } // the task holds the only reference now
  EXPECT_TRUE(done->waitFor(std::chrono::seconds(20)))
      << "the pool stopped: the task was destroyed under its lock";
}

} // namespace

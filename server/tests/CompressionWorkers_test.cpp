// server/tests/CompressionWorkers_test.cpp - the compression threads' priority beside the walk

#include "server/CompressionWorkers.h"

#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The nice value in a thread's stat file, or none when it cannot be read.
std::optional<int> niceIn(const std::filesystem::path &stat) {
  std::ifstream file(stat);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos)
    return std::nullopt; // the thread has ended
  // After the name: the state is the third field, the nice value the nineteenth.
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 19; ++field)
    fields >> skipped;
  int nice = 0;
  if (!(fields >> nice))
    return std::nullopt;
  return nice;
}

// The nice value of each of this process's threads, by the kernel's thread id.
std::map<std::string, int> niceOfThreads() {
  std::map<std::string, int> out;
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error))
    if (std::optional<int> nice = niceIn(task.path() / "stat"))
      out[task.path().filename().string()] = *nice;
  return out;
}

TEST(CompressionWorkers, ThreadsRunBelowTheWalkThatMadeThem) {
  // The service's run thread walks at LOWEST; a walk at NORMAL is the one a caller of the
  // engine has without setting anything.
  for (int walkPriority : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_LOWEST}) {
    SCOPED_TRACE(walkPriority);
    // A thread of its own: a thread's priority once lowered may not be raised again.
    std::thread walk([walkPriority] {
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), walkPriority));
      const std::optional<int> walkNice = niceIn("/proc/thread-self/stat");
      ASSERT_TRUE(walkNice);
      const std::map<std::string, int> before = niceOfThreads();
      constexpr int kThreads = 3;
      CompressionWorkers workers(kThreads);
      ASSERT_EQ(workers.Threads(), kThreads);
      std::map<std::string, int> pool;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      do {
        pool.clear();
        for (const auto &[id, nice] : niceOfThreads())
          if (!before.count(id))
            pool[id] = nice;
        bool below = pool.size() == kThreads;
        for (const auto &[id, nice] : pool)
          below = below && nice > *walkNice;
        if (below)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } while (std::chrono::steady_clock::now() < deadline);
      ASSERT_EQ(pool.size(), static_cast<std::size_t>(kThreads));
      for (const auto &[id, nice] : pool)
        EXPECT_GT(nice, *walkNice) << "thread " << id << " of the pool";
      EXPECT_EQ(niceIn("/proc/thread-self/stat"), walkNice) << "the walk keeps its priority";
    });
    walk.join();
  }
}

} // namespace

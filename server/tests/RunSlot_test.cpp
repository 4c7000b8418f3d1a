// server/tests/RunSlot_test.cpp - one run at a time, the request by value, stop and join

#include "server/RunSlot.h"

#include "server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Steps that record what ran; the logon waits until released (bounded).
class RecordingSteps final : public RunSteps {
public:
  // Holds the run inside its logon so that a test can act while the slot is claimed. Release, an
  // abort asked of slot, or ten seconds end the wait. All three return logonSucceeds, so an abort
  // does not show in the result.
  bool LogOn(const RunRequest& request) override {
    std::unique_lock lock(mutex_);
    seen = request;
    ++logons;
    inLogon = true;
    changed_.notify_all();
    // The abort flag has no notification of its own: look at it every few milliseconds.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // With slot left null the abort check is skipped, and the wait ends by release() or by the
    // deadline.
    while (!released && !(slot && slot->AbortRequested()) &&
           std::chrono::steady_clock::now() < deadline)
      changed_.wait_for(lock, 5ms);
    inLogon = false;
    return logonSucceeds;
  }
  void Compress(const RunRequest&, RunSlot& s) override {
    compressed = true;
    compressingSeen = s.RunningState();
  }
  void CollectData(const RunRequest&, RunSlot&) override { collected = true; }
  void Finish(const RunRequest&) override { finished = true; }

  // The flag stays set, so a later logon on the same steps returns without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    released = true;
    changed_.notify_all();
  }
  // Gives false after ten seconds. Call it before release(): once released is set, LogOn raises
  // and lowers inLogon without giving up the mutex, so a waiter would not see it.
  bool waitInLogon() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inLogon; });
  }

  // Set it before the run starts, because LogOn reads it on the run's thread.
  RunSlot* slot = nullptr;
  bool logonSucceeds = true;
  RunRequest seen;
  int logons = 0;
  bool inLogon = false;
  bool released = false;
  // The run's thread sets these without taking mutex_ while the test reads them, hence atomics.
  std::atomic<bool> compressed{false}, collected{false}, finished{false};
  // Stays -1 when Compress did not run.
  std::atomic<int> compressingSeen{-1};

private:
  std::mutex mutex_; // guards the fields the logon reads and writes
  std::condition_variable changed_;
};

bool waitUntilFree(const RunSlot& slot) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (slot.Claimed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // A last look decides, so a run that ends right at the deadline still counts as free.
  return !slot.Claimed();
}

class RunSlotTest : public server_test::ScratchMachine {};

TEST_F(RunSlotTest, ConcurrentRequestsStartOneRunAndTheOthersAreRefusedWithTheirTrace) {
  RecordingSteps steps;
  RunSlot slot(steps);
  constexpr int kRequests = 8;
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i)
    callers.emplace_back([&] {
      // The callers spin here until all have been created, so that their requests arrive as close
      // together as possible.
      while (!go.load())
        std::this_thread::yield();
      RunRequest request;
      request.batch = 1;
      if (slot.RunServerBatchCompression(request))
        accepted.fetch_add(1);
    });
  go.store(true);
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(accepted.load(), 1);
  // Nothing has called release() yet, so the accepted run stays in its logon and the slot is still
  // claimed when the late request comes.
  ASSERT_TRUE(steps.waitInLogon());
  RunRequest late;
  EXPECT_FALSE(slot.RunServerBatchCompression(late)) << "refused while the run logs on";
  steps.release();
  ASSERT_TRUE(waitUntilFree(slot));
  EXPECT_EQ(steps.logons, 1);
  std::string trace = traced();
  size_t refusals = 0;
  for (size_t at = 0; (at = trace.find("already starting or running", at)) != std::string::npos; ++at)
    ++refusals;
  // Eight callers with one accepted leave seven refusals, and the late request makes eight, which
  // happens to equal kRequests.
  EXPECT_EQ(refusals, static_cast<size_t>(kRequests)) << trace;

  // Free again after the run: the next request starts the next run.
  EXPECT_TRUE(slot.RunServerBatchCompression(late));
  // The steps are still released, so this second run passes its logon at once.
  ASSERT_TRUE(waitUntilFree(slot));
  EXPECT_EQ(steps.logons, 2);
}

TEST_F(RunSlotTest, TheRunGetsItsOwnCopyOfTheRequestAndDoesWhatItAsks) {
  struct Case {
    int batch, report;
    bool logon;
    bool compressed, collected, finished;
  } cases[] = {
      {1, 0, true, true, false, true},
      {0, 1, true, false, true, true},
      {1, 1, false, false, false, false}, // no session: nothing after the logon
  };
  for (const Case& c : cases) {
    RecordingSteps steps;
    steps.logonSucceeds = c.logon;
    RunSlot slot(steps);
    RunRequest request{c.batch, c.report, 1, 0, 1, 1700000000};
    ASSERT_TRUE(slot.RunServerBatchCompression(request));
    // The run cannot get past its logon before release() below. LogOn may copy the request before
    // or after this change, and must see the original values in both cases.
    request.batch = request.report = 7; // the caller's record changes; the run's does not
    request.processingTime = 0;
    steps.release();
    ASSERT_TRUE(waitUntilFree(slot));
    EXPECT_EQ(steps.seen.batch, c.batch);
    EXPECT_EQ(steps.seen.report, c.report);
    EXPECT_EQ(steps.seen.processingTime, 1700000000);
    EXPECT_EQ(steps.compressed.load(), c.compressed);
    EXPECT_EQ(steps.collected.load(), c.collected);
    EXPECT_EQ(steps.finished.load(), c.finished);
    if (c.compressed) {
      EXPECT_EQ(steps.compressingSeen.load(), 2) << "in progress, not yet marked compressing";
    }
    EXPECT_EQ(slot.RunningState(), 0);
  }
}

TEST_F(RunSlotTest, AStopDuringTheLogonJoinsTheRunAndNothingAfterTheLogonRuns) {
  RecordingSteps steps;
  RunSlot slot(steps);
  steps.slot = &slot;
  RunRequest request;
  request.batch = 1;
  ASSERT_TRUE(slot.RunServerBatchCompression(request));
  ASSERT_TRUE(steps.waitInLogon());
  slot.StopRunOnShutdown(); // sets the abort flag, which ends the logon, then joins
  EXPECT_FALSE(slot.Claimed()) << "the run thread has ended";
  // logonSucceeds is still true here, so it is the slot, not a failed logon, that keeps the later
  // steps from running.
  EXPECT_FALSE(steps.compressed.load());
  EXPECT_FALSE(steps.finished.load());
  EXPECT_EQ(slot.RunningState(), 0);
  // The slot is free at this point, so the refusal comes from the stop itself and not from a
  // claimed slot.
  EXPECT_FALSE(slot.RunServerBatchCompression(request)) << "no run starts after the stop";
  EXPECT_NE(traced().find("Stop Compression called on service shutdown"), std::string::npos);
}

TEST_F(RunSlotTest, AStopWithNoRunSaysSo) {
  RecordingSteps steps;
  RunSlot slot(steps);
  slot.StopRunOnShutdown();
  EXPECT_NE(traced().find("Service shutdown - Batch Compression not running"), std::string::npos);
}

} // namespace

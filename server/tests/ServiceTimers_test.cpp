// server/tests/ServiceTimers_test.cpp - the minute beat on a stepped clock: re-arming, poll
// period, deferral and catch-up

#include "server/ServiceTimers.h"

#include "server/tests/server_test_support.h"

#include "policy/Schedule.h"
#include "policy/tests/policy_test_support.h"

#include "platform/base/clock.h"
#include "platform/win/file.h"
#include "platform/win/message_queue.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Seconds since 1970 of a UTC date and time (London keeps GMT in January).
std::int64_t at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  // The date gives midnight as a count of days, and the time of day is added as plain seconds.
  // Nothing is checked or wrapped, so a second of 60 simply runs into the next minute. Example:
  // 1970-01-02 01:00:05 gives 86400 + 3600 + 5 = 90005.
  sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return duration_cast<seconds>(date.time_since_epoch()).count() + hour * 3600 + minute * 60 +
         second;
}

// Runs that hold their logon until released, and record what they were asked.
class HeldSteps final : public RunSteps {
public:
  // Runs on the run thread. The request is recorded before the wait, so a test can see through
  // seen() that a run has reached its logon while it is still held there.
  bool LogOn(const RunRequest &request) override {
    std::unique_lock lock(mutex_);
    requests.push_back(request);
    // The predicate lets a run that arrives after release() pass at once. The ten seconds keep a
    // test that never releases from hanging; the logon then succeeds all the same.
    changed_.wait_for(lock, 10s, [&] { return released_; });
    return true;
  }
  // The steps after the logon do nothing, so the hold in LogOn is the only one that keeps a run
  // going.
  void Compress(const RunRequest &, RunSlot &) override {}
  void CollectData(const RunRequest &, RunSlot &) override {}
  void Finish(const RunRequest &) override {}
  // The flag is set under the mutex so that a waiter cannot miss it between testing the predicate
  // and going to sleep. It is never cleared: one release lets every later run through as well.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Copies under the lock, because the run thread may be appending to the vector while the test
  // looks at it.
  std::vector<RunRequest> seen() {
    std::lock_guard lock(mutex_);
    return requests;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<RunRequest> requests;
};

// Drives ServiceTimers on a clock that moves only when a test moves it, with a real RunSlot whose
// steps are held. Timer decisions follow the manual clock, while the run threads go on in real
// time, so tests wait for them with the polling helpers below.
class ServiceTimersTest : public server_test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    platform::setClock(&clock_);
    share_ = std::make_unique<ServerShare>(addins(), "SRV1");
    ASSERT_EQ(share_->CheckIniFileDir(), 1);
    runs_ = std::make_unique<RunSlot>(steps_);
  }
  void TearDown() override {
    // Release comes first, or a run still held in its logon would wait out its ten seconds. The
    // clock is taken back last of the three because clock_ is a member of the fixture and must not
    // stay installed once the fixture is gone.
    steps_.release();
    runs_.reset();
    platform::setClock(nullptr);
    ScratchMachine::TearDown();
  }
  ServiceTimerHooks hooks() {
    ServiceTimerHooks hooks;
    hooks.exchangeServer = "SRV1";
    // The hook reads storeState_ when it is called, not when it is made, so a test can change the
    // state after the timers are built. The starting value 0 is the one under which batches run.
    hooks.exchangeStoreState = [this] { return storeState_; };
    return hooks;
  }
  // A failed ASSERT here leaves only this helper: the test is marked as failed but goes on with
  // its next line.
  void write(const char *file, const char *section, const char *key, const char *value) {
    ASSERT_TRUE(WritePrivateProfileStringA(section, key, value, share_->PathOf(file).c_str()));
  }
  // The compression schedule: every minute from 02:00 to 02:02, every day.
  void scheduleWindow() {
    // The ending minute is part of the window, so 02:00, 02:01 and 02:02 are the three due minutes
    // that the catch-up test counts on.
    const char *section = kCompressionScheduleSection;
    for (auto [key, value] :
         std::vector<std::pair<const char *, const char *>>{{kRegularWhatKey, "0"},
                                                            {kRegularWhenSelectedHoursKey, "1"},
                                                            {kRegularWhenEveryHoursKey, "0"},
                                                            {kRegularWhenEveryMinutesKey, "1"},
                                                            {kRegularWhenStartingHourKey, "2"},
                                                            {kRegularWhenStartingMinuteKey, "0"},
                                                            {kRegularWhenEndingHourKey, "2"},
                                                            {kRegularWhenEndingMinuteKey, "2"}})
      write(kCompressionFileName, section, key, value);
  }
  // Measures the wait with steady_clock because the manual clock stands still while a run thread
  // works. The slot is looked at once more after the loop, so a run that ends right at the
  // deadline still counts.
  bool waitUnclaimed() {
    auto deadline = steady_clock::now() + 10s;
    while (runs_->Claimed() && steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return !runs_->Claimed();
  }
  // Waits for at least this many runs to have entered LogOn, counted from the start of the test;
  // it does not wait for them to end.
  bool waitSeen(size_t runs) {
    auto deadline = steady_clock::now() + 10s;
    while (steps_.seen().size() < runs && steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return steps_.seen().size() >= runs;
  }
  // Calls the timer procedure directly, without the message loop. It takes no time argument, so
  // the clock has to be set first. Tests may also step backwards, as the first one does from
  // second 42 to second 0.
  void tick(ServiceTimers &timers, std::int64_t when) {
    clock_.setUnixTime(when);
    timers.BatchTimerProc1();
  }

  policy_test::ZoneScope zone_{"Europe/London"};
  platform::ManualClock clock_;
  // Declared before runs_, which is built on it, so that the slot is destroyed first even where
  // TearDown has not reset it.
  HeldSteps steps_;
  std::unique_ptr<ServerShare> share_;
  std::unique_ptr<RunSlot> runs_;
  int storeState_ = 0;
};

// The new interval is what is left of the minute, (60 - second) * 1000: second 42 gives 18000 and
// second 59 gives 1000. Second 0 gives a whole minute, never zero. The minute under test is the
// clock time with its seconds dropped, so all four ticks stand for 10:15:00.
TEST_F(ServiceTimersTest, BatchTickReArmsToTheNextMinuteAndTestsTheMinuteItFallsIn) {
  struct Case {
    int second;
    UINT interval;
  } cases[] = {{42, 18000}, {0, 60000}, {59, 1000}, {1, 59000}};
  ServiceTimers timers(*share_, *runs_, hooks());
  for (const Case &c : cases) {
    tick(timers, at(2027, 1, 11, 10, 15, c.second));
    EXPECT_EQ(timers.BatchInterval(), c.interval) << "second " << c.second;
    EXPECT_EQ(timers.ProcessingTime(), at(2027, 1, 11, 10, 15, 0)) << "second " << c.second;
  }
}

TEST_F(ServiceTimersTest, TimersFireThroughTheMessageLoopWhenTheClockIsStepped) {
  clock_.setUnixTime(at(2027, 1, 11, 10, 14, 42));
  ServiceTimers timers(*share_, *runs_, hooks());
  ASSERT_TRUE(timers.Start());
  // Start does not align to the minute: the first tick comes a full 60 seconds later, at 10:15:42,
  // and only that tick moves the beat onto whole minutes.
  EXPECT_EQ(timers.BatchInterval(), kMinuteMs);
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "nothing is due yet";

  clock_.advance(60s);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  ASSERT_EQ(msg.message, WM_TIMER);
  DispatchMessageA(&msg);
  EXPECT_EQ(timers.BatchInterval(), 18000u) << "the tick at 10:15:42 re-arms to 10:16:00";

  // 10:15:59, one second short of the re-armed 18 seconds; the step after it lands exactly on
  // 10:16:00.
  clock_.advance(17s);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock_.advance(1s);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageA(&msg);
  EXPECT_EQ(timers.BatchInterval(), 60000u);
  EXPECT_EQ(timers.ProcessingTime(), at(2027, 1, 11, 10, 16, 0));

  // The poll (five minutes by default) writes the heartbeat from the stepped clock.
  clock_.advance(4min);
  bool polled = false;
  // The minute timer is due here as well as the poll, so the queue is emptied instead of taking
  // one message. The heartbeat checked below shows that the poll was among them.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageA(&msg);
    polled = true;
  }
  EXPECT_TRUE(polled);
  // The poll fell due at 10:19:42, five minutes after Start, but the stored time is 10:20:00, the
  // clock at the moment the message was dispatched.
  EXPECT_EQ(GetPrivateProfileIntA(kSettingsSection, kServerAnyLastProcessedTimeKey, 0,
                                  share_->SettingsFile().c_str()),
            static_cast<UINT>(at(2027, 1, 11, 10, 20, 0)));
  timers.Stop();
}

// A missing key gives five minutes, while zero and negative values are raised to one minute, so
// the timer never gets an empty or negative period.
TEST_F(ServiceTimersTest, PollPeriodIsGeneralPollTimeMinutesAndAtLeastOne) {
  struct Case {
    const char *value;
    UINT interval;
  } cases[] = {{nullptr, 5 * kMinuteMs}, {"0", kMinuteMs}, {"-3", kMinuteMs}, {"7", 7 * kMinuteMs}};
  for (const Case &c : cases) {
    // Removes what the case before wrote; the case with no value depends on the key being absent.
    DeleteFileA(share_->PathOf(kScheduleFileName).c_str());
    if (c.value)
      write(kScheduleFileName, kPollScheduleSection, kGeneralPollTimeKey, c.value);
    ServiceTimers timers(*share_, *runs_, hooks());
    ASSERT_TRUE(timers.Start());
    EXPECT_EQ(timers.PollInterval(), c.interval) << (c.value ? c.value : "missing");
  }
  // A change in the schedule file takes effect at the next poll.
  ServiceTimers timers(*share_, *runs_, hooks());
  // The file still holds 7 from the last case, so these timers start at seven minutes, and the
  // poll called by hand then has a real change to find and trace.
  ASSERT_TRUE(timers.Start());
  write(kScheduleFileName, kPollScheduleSection, kGeneralPollTimeKey, "2");
  timers.TimerProc();
  EXPECT_EQ(timers.PollInterval(), 2 * kMinuteMs);
  EXPECT_NE(traced().find("CheckInterval called, changing timer interval to 2 minutes"),
            std::string::npos);
}

// While the slot is claimed, the first due minute is kept and later ticks do not move past it.
// Once the slot is free, each tick starts one run for the oldest due minute, carrying that minute
// as its processing time and not the current one.
TEST_F(ServiceTimersTest, DueMinutesMetDuringARunStartAfterItAndCatchUpOnePerTick) {
  scheduleWindow();
  ServiceTimers timers(*share_, *runs_, hooks());
  // A run asked for through ICompServer is still logging on when 02:00 comes.
  RunRequest earlier;
  earlier.batch = 1;
  ASSERT_TRUE(runs_->RunServerBatchCompression(earlier));
  // Makes sure the earlier run is counted before the ticks begin, so every count below includes it
  // as the first.
  ASSERT_TRUE(waitSeen(1));

  tick(timers, at(2027, 1, 11, 2, 0, 0));
  EXPECT_TRUE(timers.Deferred());
  tick(timers, at(2027, 1, 11, 2, 1, 0));
  EXPECT_TRUE(timers.Deferred());
  EXPECT_EQ(timers.ProcessingTime(), at(2027, 1, 11, 2, 0, 0)) << "the deferred minute is kept";
  EXPECT_EQ(steps_.seen().size(), 1u);

  // Also opens the way for the three runs that follow: they pass their logon without waiting.
  steps_.release();
  ASSERT_TRUE(waitUnclaimed());
  // Each later tick starts the next due minute, the run before it having ended.
  for (int minute = 0; minute <= 2; ++minute) {
    // Ticks at 02:03, 02:04 and 02:05 start the runs for 02:00, 02:01 and 02:02. With the earlier
    // run that makes 2, 3 and then 4 requests seen.
    tick(timers, at(2027, 1, 11, 2, 3 + minute, 0));
    ASSERT_TRUE(waitUnclaimed());
    ASSERT_EQ(steps_.seen().size(), 2u + minute);
    const RunRequest run = steps_.seen().back(); // seen() gives a copy
    EXPECT_EQ(run.processingTime, at(2027, 1, 11, 2, minute, 0)) << "minute " << minute;
    EXPECT_EQ(run.batch, 1);
    EXPECT_EQ(run.email, 1);
    EXPECT_EQ(run.report, 0);
  }
  // The tick at 02:05 only dealt with 02:02, so the timers are still behind the clock although no
  // due minute is left.
  EXPECT_TRUE(timers.Deferred());
  // 02:03 onwards is not due: one tick walks up to the current minute and ends the deferral.
  tick(timers, at(2027, 1, 11, 2, 6, 0));
  EXPECT_FALSE(timers.Deferred());
  EXPECT_EQ(timers.ProcessingTime(), at(2027, 1, 11, 2, 6, 0));
  EXPECT_EQ(steps_.seen().size(), 4u) << "no run after the window";
  // Checks only that some time was stored for the day, not which one.
  EXPECT_NE(GetPrivateProfileIntA(kSettingsSection, kServerDailyLastProcessedTimeKey, 0,
                                  share_->SettingsFile().c_str()),
            0u);
}

// The minute ticked is due and the slot is free, so only the store state can hold the run back.
// Unlike a minute met during a run, it is not deferred, and the timer goes on beating so that
// later minutes are still tested.
TEST_F(ServiceTimersTest, StoppedOrMissingStoreServiceDoesNothingAndDefersNothing) {
  scheduleWindow();
  ServiceTimers timers(*share_, *runs_, hooks());
  for (int state : {1, -1}) {
    storeState_ = state;
    tick(timers, at(2027, 1, 11, 2, 0, 0));
    EXPECT_FALSE(timers.Deferred()) << state;
    EXPECT_EQ(timers.BatchInterval(), 60000u) << "the timer is still re-armed";
  }
  EXPECT_TRUE(steps_.seen().empty());
  EXPECT_NE(traced().find("BatchTimerProc1: ExchangeServer is not running so doing nothing"),
            std::string::npos);
}

} // namespace

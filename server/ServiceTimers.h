// server/ServiceTimers.h - the service's one-minute beat: the poll timer and the batch timer
//
// Two thread timers of the controller thread. The poll timer writes the heartbeat
// (`ServerAnyLastProcessedTime`), follows the trace switch and re-reads its own period
// (`GeneralPollTime` minutes of [Schedule] in BxSched.qarv, at least 1). The batch timer
// re-arms itself to the next minute boundary and tests the minute against the
// compression schedule, the data schedule and the enabled policies; a due minute starts
// a run through the run slot. A due minute met while a run is starting or going is kept
// (deferred) and the minutes from it are tested one per tick until the current one is
// reached, so no due run is lost and at most one run starts per tick.
// Time: every reading comes from the process's clock (platform/base/clock.h), so a test
// steps a ManualClock and calls the procedures (or lets the message loop do it).
// Failures: a failed SetTimer is traced and the timer is left off; the procedures never
// throw out to the message loop.
// Threads: Start, Stop and the procedures run on the thread that owns the timers (the
// controller); the run slot's flags are the only state shared with other threads.
#pragma once

#include "server/RunSlot.h"
#include "server/ServerShare.h"

#include "platform/base/types.h"

#include <cstdint>
#include <functional>
#include <string>

inline constexpr const char *kPollScheduleSection = "Schedule";
inline constexpr const char *kGeneralPollTimeKey = "GeneralPollTime";
inline constexpr int kDefaultGeneralPollTime = 5;
inline constexpr const char *kPolicyListSection = "Policy";
inline constexpr const char *kPolicyCountKey = "PolicyMultiCountItem";
inline constexpr UINT kMinuteMs = 60000;

// What the timers consult beyond the share and the run slot.
struct ServiceTimerHooks {
  // The Exchange server the schedules and policies belong to.
  std::string exchangeServer;
  // 0 when the Exchange store service runs, 1 when it is stopped, -1 when missing.
  std::function<int()> exchangeStoreState;
  // Called by the poll when the trace switch may have changed.
  std::function<void()> checkTrace;
};

class ServiceTimers {
public:
  ServiceTimers(ServerShare &share, RunSlot &runs, ServiceTimerHooks hooks);
  ServiceTimers(const ServiceTimers &) = delete;
  ServiceTimers &operator=(const ServiceTimers &) = delete;
  // Kills the timers when still set (on the owning thread).
  ~ServiceTimers();

  // Sets the poll timer and the batch timer on the calling thread; false when either
  // could not be set (traced). One set of timers per process is active at a time.
  bool Start();
  void Stop();

  // The procedures, as the timers call them.
  void TimerProc();
  void CheckInterval();
  void BatchTimerProc1();

  UINT PollInterval() const { return pollInterval_; }
  UINT BatchInterval() const { return batchInterval_; }
  bool Deferred() const { return deferred_; }
  // The minute tested last (seconds since 1970 UTC, on a minute of local time).
  std::int64_t ProcessingTime() const { return processingTime_; }

private:
  int readPollMinutes() const;
  bool isDue(std::int64_t time, int *batch, int *report, int *policy) const;
  bool setBatchTimer(UINT interval);
  bool setPollTimer(UINT interval);

  ServerShare &share_;
  RunSlot &runs_;
  ServiceTimerHooks hooks_;
  UINT_PTR pollTimer_ = 0;
  UINT_PTR batchTimer_ = 0;
  UINT pollInterval_ = 0;
  UINT batchInterval_ = kMinuteMs;
  bool deferred_ = false;
  std::int64_t processingTime_ = 0;
};

// server/ServiceTimers.cpp - poll and batch timers, deferral and catch-up

#include "server/ServiceTimers.h"

#include "server/ServiceTimeText.h"

#include "policy/PolicyCriteria.h"
#include "policy/Schedule.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/message_queue.h"
#include "platform/win/profile.h"
#include "platform/win/thread.h"

#include <atomic>
#include <utility>

namespace {

// Two thread timers drive the scheduled work. The poll tick writes the heartbeat and follows
// changes to its own interval; the batch tick aligns itself to the minute, asks isDue about the
// schedules and policies, and hands due work to runs_. When a run is already going, deferred_ and
// processingTime_ keep the missed minute, and later ticks work forward from it. The timers have no
// window, so Start, Stop and the ticks belong to one thread that pumps messages. Start publishes
// the object in activeTimers, through which the callbacks find it, and Stop withdraws it.
constexpr const char *kTimerProcTrace = "TimerProc called";
constexpr const char *kCheckIntervalTrace =
    "CheckInterval called, changing timer interval to %d minutes";
constexpr const char *kBatchRearmTrace =
    "BatchTimerInterval done minute tick, set to %d, next time to run %s, thread ID = %x";
constexpr const char *kStoreStoppedTrace =
    "BatchTimerProc1: ExchangeServer is not running so doing nothing";
constexpr const char *kDeferredTimeTrace =
    "BatchTimerProc1: Using previously deferred processing time of %s";
constexpr const char *kCheckingPoliciesTrace =
    "Checking policies to see if any scheduled to run now";
constexpr const char *kDueTrace = "BatchTimerProc1: DoBatch = %d, DoReport = %d, DoDefrag = %d, "
                                  "DoPolicy = %d at processing time %s";
constexpr const char *kNothingDueTrace = "BatchTimerProc1: No Batch processing to do";
constexpr const char *kDeferTrace =
    "BatchTimerProc1:WARNING:Batch process deferred since previous process still running";
constexpr const char *kTimerFailedTrace = "ServiceTimers: SetTimer failed, error %u";
constexpr std::int64_t kMinuteSeconds = 60;
// Catch-up is bounded by the minutes between the deferred time and now; this caps a
// clock that jumped far ahead, so one tick never loops for long.
constexpr int kMaxCatchUpSteps = 60 * 24 * 7;

// The timers the thread timer procedures reach: there is no context in a TIMERPROC.
std::atomic<ServiceTimers *> activeTimers{nullptr};

// A tick still dispatched after Stop finds null here and does nothing.
void pollThunk(HWND, UINT, UINT_PTR, DWORD) {
  if (ServiceTimers *timers = activeTimers.load())
    timers->TimerProc();
}

void batchThunk(HWND, UINT, UINT_PTR, DWORD) {
  if (ServiceTimers *timers = activeTimers.load())
    timers->BatchTimerProc1();
}

std::string timeText(std::int64_t unixSeconds) {
  return FormatLongLocalTime(LocalTimeOfValue(unixSeconds));
}

} // namespace

ServiceTimers::ServiceTimers(ServerShare &share, RunSlot &runs, ServiceTimerHooks hooks)
    : share_(share), runs_(runs), hooks_(std::move(hooks)) {}

ServiceTimers::~ServiceTimers() { Stop(); }

int ServiceTimers::readPollMinutes() const {
  std::string schedule = share_.PathOf(kScheduleFileName);
  int minutes = static_cast<int>(GetPrivateProfileIntA(kPollScheduleSection, kGeneralPollTimeKey,
                                                       kDefaultGeneralPollTime, schedule.c_str()));
  // Zero or a negative setting becomes one minute, which keeps the timer from firing without pause
  // and the later cast to UINT from wrapping.
  return minutes < 1 ? 1 : minutes;
}

bool ServiceTimers::setPollTimer(UINT interval) {
  // Without a window the system chooses the timer's id, so the returned value must be kept:
  // KillTimer needs it.
  pollTimer_ = SetTimer(nullptr, pollTimer_, interval, &pollThunk);
  if (pollTimer_ == 0)
    Trace(1, kTimerFailedTrace, static_cast<unsigned>(GetLastError()));
  return pollTimer_ != 0;
}

bool ServiceTimers::setBatchTimer(UINT interval) {
  batchTimer_ = SetTimer(nullptr, batchTimer_, interval, &batchThunk);
  if (batchTimer_ == 0)
    Trace(1, kTimerFailedTrace, static_cast<unsigned>(GetLastError()));
  return batchTimer_ != 0;
}

bool ServiceTimers::Start() {
  // Published before the timers are set, so that the first tick already finds the object.
  activeTimers.store(this);
  pollInterval_ = static_cast<UINT>(readPollMinutes()) * kMinuteMs;
  bool poll = setPollTimer(pollInterval_);
  deferred_ = false;
  // The first batch tick comes a full minute after the start, at whatever second that is;
  // BatchTimerProc1 aligns the later ones.
  batchInterval_ = kMinuteMs;
  bool batch = setBatchTimer(batchInterval_);
  // Both timers are tried even if one fails, so after false the other may be running until Stop.
  return poll && batch;
}

void ServiceTimers::Stop() {
  if (pollTimer_ != 0)
    KillTimer(nullptr, pollTimer_);
  if (batchTimer_ != 0)
    KillTimer(nullptr, batchTimer_);
  pollTimer_ = batchTimer_ = 0;
  ServiceTimers *self = this;
  // Clears the pointer only if it still names this object, so stopping an older instance does not
  // cut off one started later.
  activeTimers.compare_exchange_strong(self, nullptr);
}

void ServiceTimers::TimerProc() {
  Trace(1, kTimerProcTrace);
  (void)share_.WriteHeartbeat(CurrentUnixSeconds());
  if (hooks_.checkTrace)
    hooks_.checkTrace();
  CheckInterval();
}

void ServiceTimers::CheckInterval() {
  int minutes = readPollMinutes();
  UINT interval = static_cast<UINT>(minutes) * kMinuteMs;
  // An unchanged interval leaves the timer alone; setting it again would restart its countdown.
  if (interval == pollInterval_)
    return;
  Trace(1, kCheckIntervalTrace, minutes);
  pollInterval_ = interval;
  if (pollTimer_ != 0)
    KillTimer(nullptr, pollTimer_);
  pollTimer_ = 0;
  setPollTimer(pollInterval_);
}

// Both schedules are asked even when the first is due, because the caller needs separate answers
// for the request. For policies one hit is enough.
bool ServiceTimers::isDue(std::int64_t time, int *batch, int *report, int *policy) const {
  CSchedule compression(kCompressionScheduleSection, kScheduleNever, TRUE);
  CSchedule data(kDataScheduleSection, kScheduleNever, FALSE);
  compression.Read(share_.PathOf(kCompressionFileName).c_str());
  data.Read(share_.PathOf(kScheduleFileName).c_str());
  *batch = compression.IsDue(time);
  *report = data.IsDue(time);
  *policy = 0;
  Trace(4, kCheckingPoliciesTrace);
  std::string list = share_.PathOf(kPolicyListFileName);
  int policies =
      static_cast<int>(GetPrivateProfileIntA(kPolicyListSection, kPolicyCountKey, 0, list.c_str()));
  for (int index = 0; index < policies; ++index) {
    CPolicyCriteria criteria(hooks_.exchangeServer);
    // The criteria are consulted only after a successful load, and a policy that is due but
    // disabled does not count.
    if (criteria.LoadCriteriaByIndex(index, FALSE) == kPolicyLoaded &&
        criteria.GetSchedule().IsDue(time) && criteria.GetEnabled()) {
      *policy = 1;
      break;
    }
  }
  return *batch || *report || *policy;
}

void ServiceTimers::BatchTimerProc1() {
  SYSTEMTIME local = CurrentLocalTime();
  std::int64_t now = CurrentUnixSeconds();
  // The wait runs to the next full minute: at second 37 it is 23000 ms, at second 0 it is 60000,
  // so it is never zero.
  batchInterval_ = (60u - (local.wSecond % 60u)) * 1000u;
  if (batchTimer_ != 0)
    KillTimer(nullptr, batchTimer_);
  batchTimer_ = 0;
  // Armed again before any of the returns below, so a tick that finds nothing to do still has a
  // successor.
  setBatchTimer(batchInterval_);
  Trace(1, kBatchRearmTrace, static_cast<int>(batchInterval_),
        timeText(now + batchInterval_ / 1000).c_str(), static_cast<unsigned>(GetCurrentThreadId()));

  // Without a hook the store counts as running. Leaving here keeps deferred_ and processingTime_,
  // so a deferred minute waits until the store is back.
  if (hooks_.exchangeStoreState && hooks_.exchangeStoreState() != 0) {
    Trace(1, kStoreStoppedTrace);
    return;
  }
  // Cuts the time to its minute, 12:34:37 to 12:34:00, the value the schedules are asked about.
  const std::int64_t minute = now - local.wSecond;
  if (deferred_)
    Trace(1, kDeferredTimeTrace, timeText(processingTime_).c_str());
  else
    processingTime_ = minute;

  int batch = 0, report = 0, policy = 0;
  // Without a deferral this tests one minute. With one it walks forward: deferred at 10:01 and now
  // 10:04, it tests 10:01, 10:02 and 10:03, then clears deferred_ on reaching 10:04 and tests that
  // too. It stops at the first due minute, so several missed ones start on separate ticks.
  for (int step = 0;; ++step) {
    if (isDue(processingTime_, &batch, &report, &policy)) {
      Trace(1, kDueTrace, batch, report, 0, policy, timeText(processingTime_).c_str());
      break;
    }
    if (!deferred_) {
      Trace(4, kNothingDueTrace);
      return;
    }
    processingTime_ += kMinuteSeconds;
    if (processingTime_ >= minute || step >= kMaxCatchUpSteps)
      deferred_ = false;
  }

  // Claimed covers a run thread that is still logging on, not only one in progress.
  if (runs_.Claimed()) {
    Trace(1, kDeferTrace);
    // processingTime_ stays at the due minute, so the next tick asks about the same one again.
    deferred_ = true;
    return;
  }
  (void)share_.WriteSettingsValue(kServerDailyLastProcessedTimeKey, std::to_string(now));
  RunRequest request;
  request.batch = batch;
  request.report = report;
  // Scheduled runs always ask for the compression mail; it has effect only together with batch.
  request.email = 1;
  request.defrag = 0;
  request.policy = policy;
  // The scheduled minute, not the present time, so a late run still reports the time it was due.
  request.processingTime = processingTime_;
  if (!runs_.RunServerBatchCompression(request)) {
    // Lost the race with a request through ICompServer: try this minute again next tick.
    Trace(1, kDeferTrace);
    deferred_ = true;
    return;
  }
  // Steps past the minute just started, which would otherwise be found due again on the next tick.
  // deferred_ stays set so that the minutes up to the present are still examined.
  if (deferred_)
    processingTime_ += kMinuteSeconds;
}

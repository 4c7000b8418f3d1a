// server/RunSlot.cpp - claiming the run slot, the run thread and the stop

#include "server/RunSlot.h"

#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"

#include "platform/win/thread.h"

#include <cstdio>
#include <system_error>

namespace {

// Keeps the service to one run at a time. A request claims the slot, then a low-priority thread
// takes the RunSteps object through preparation, logon, compression, data collection and finish,
// and gives the slot back. Other threads follow and steer the run through atomic flags alone; the
// mutex covers only the start and join of the thread.
constexpr const char* kRequestTrace =
    "RunServerBatchCompression: batch=%d report=%d email=%d defrag=%d policy=%d";
constexpr const char* kRefusedTrace =
    "RunServerBatchCompression: refused, a batch compression run is already starting or running";
constexpr const char* kStoppingTrace = "RunServerBatchCompression: refused, the service is stopping";
constexpr const char* kNoThreadTrace = "RunServerBatchCompression: the run thread could not be started";
constexpr const char* kStartedTrace = "Batch Compression Thread started: ID = %x";
constexpr const char* kPolicyTraceTrace = "Tracing of policy run now in control thread - see @Ctrl%x later";
constexpr const char* kCalledTrace = "ServerBatchCompressionController called, ID=0x%x";
constexpr const char* kRunTrace = "ServerBatchCompressionController: batch=%d report=%d email=%d "
                                  "defrag=%d policy=%d at apparent time %s";
constexpr const char* kExitingTrace = "ServerBatchCompressionController thread exiting, ID=0x%x";
constexpr const char* kStopCalledTrace = "Stop Compression called on service shutdown";
constexpr const char* kNotRunningTrace = "Service shutdown - Batch Compression not running";

} // namespace

RunSlot::RunSlot(RunSteps& steps) : steps_(steps) {}

RunSlot::~RunSlot() { StopRunOnShutdown(); }

// The flags are read one after the other, not as one snapshot. In progress with compressing clear
// gives 2, as during the data collection.
int RunSlot::RunningState() const {
  if (!runInProgress_.load())
    return 0;
  return compressing_.load() ? 1 : 2;
}

bool RunSlot::RunServerBatchCompression(const RunRequest& request) {
  Trace(1, kRequestTrace, request.batch, request.report, request.email, request.defrag,
        request.policy);
  bool expected = false;
  if (!claimed_.compare_exchange_strong(expected, true)) {
    Trace(1, kRefusedTrace);
    return false;
  }
  // StopRunOnShutdown sets stopping_ before it takes this mutex, so either the test below sees the
  // stop, or the stop finds the new thread and joins it.
  std::lock_guard lock(threadMutex_);
  if (stopping_.load()) {
    claimed_.store(false);
    Trace(1, kStoppingTrace);
    return false;
  }
  // The previous run released the slot as its last step; its thread is ending.
  if (thread_.joinable())
    thread_.join();
  try {
    // Assigning to a std::thread that is still joinable would terminate the process, hence the
    // join before this.
    thread_ = std::thread(&RunSlot::runThread, this, request);
  } catch (const std::system_error&) {
    claimed_.store(false);
    Trace(1, kNoThreadTrace);
    return false;
  }
  return true;
}

void RunSlot::runThread(RunRequest request) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  const DWORD id = GetCurrentThreadId();
  Trace(1, kStartedTrace, id);
  Trace(1, kPolicyTraceTrace, id);
  char name[32];
  std::snprintf(name, sizeof name, "Ctrl%x", id);
  TraceStartThread(name);
  steps_.Prepare();
  Trace(1, kCalledTrace, id);
  // A service stop that arrived during the logon ends the run here.
  if (steps_.LogOn(request) && !stopping_.load()) {
    runInProgress_.store(1);
    compressing_.store(0);
    abort_.store(0);
    Trace(1, kRunTrace, request.batch, request.report, request.email, request.defrag,
          request.policy, FormatLongLocalTime(LocalTimeOfValue(request.processingTime)).c_str());
    if (request.batch)
      steps_.Compress(request, *this);
    // Cleared here as well, so RunningState answers 2 during the data collection even if Compress
    // left the flag set.
    compressing_.store(0);
    if (request.report)
      steps_.CollectData(request, *this);
    steps_.Finish(request);
  }
  runInProgress_.store(0);
  compressing_.store(0);
  Trace(1, kExitingTrace, id);
  TraceEndThread();
  // Must stay last: from here a new request can pass the claim and join this thread.
  claimed_.store(false);
}

void RunSlot::StopRunOnShutdown() {
  stopping_.store(true);
  std::lock_guard lock(threadMutex_);
  if (!thread_.joinable()) {
    Trace(1, kNotRunningTrace);
    return;
  }
  // A joinable thread may belong to a run that has already ended; it still needs the join, but no
  // abort.
  if (claimed_.load()) {
    abort_.store(1);
    Trace(1, kStopCalledTrace);
  } else {
    Trace(1, kNotRunningTrace);
  }
  thread_.join();
}

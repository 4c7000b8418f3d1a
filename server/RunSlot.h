// server/RunSlot.h - the one batch run of the service: its request, its thread, its flags
//
// A run request (scheduled by the batch timer, or asked for through ICompServer) starts
// one run thread. Only one run exists at a time: the slot is claimed with a
// compare-and-swap before the thread logs on, so a second request arriving while a run
// is starting or going is refused (and traced) instead of starting another. The request
// is handed to the thread by value. The flags the other threads read (run in progress,
// compressing, abort) are atomics, each with one writer as the service defines them.
// A service stop refuses further runs, asks the run to stop and joins its thread, so
// nothing of the run outlives the stop (MAPI is torn down only after it).
// The run's steps that stand on the rest of the service (the add-ins checks, the logon,
// the compression, the data collection, the result mail) are a RunSteps object.
// Failures: RunServerBatchCompression answers false for a refused request or a thread
// the system would not start (traced); nothing throws.
// Locking: threadMutex_ guards the thread object (start, join); the flags need none.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// The request, copied into the run thread when it starts.
struct RunRequest {
  int batch = 0;
  int report = 0;
  int email = 0;
  int defrag = 0;
  int policy = 0;
  std::int64_t processingTime = 0; // local time value of the minute tested
};

class RunSlot;

// What a run does, step by step, on the run thread.
class RunSteps {
public:
  virtual ~RunSteps() = default;
  // Before the logon (the add-ins checks).
  virtual void Prepare() {}
  // Makes or tests the session; false ends the run before it is marked in progress.
  virtual bool LogOn(const RunRequest& request) = 0;
  // The batch compression (marks compressing while it walks the stores).
  virtual void Compress(const RunRequest& request, RunSlot& slot) = 0;
  // The data collection.
  virtual void CollectData(const RunRequest& request, RunSlot& slot) = 0;
  // After the work: result mail, removal of a profile the logon made.
  virtual void Finish(const RunRequest& request) = 0;
};

class RunSlot {
public:
  explicit RunSlot(RunSteps& steps);
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  // Stops and joins a run still going.
  ~RunSlot();

  // Claims the slot and starts the run thread with a copy of `request`; false when a run
  // is already starting or going, when the service is stopping, or when no thread could
  // be started. Does not block on the run.
  bool RunServerBatchCompression(const RunRequest& request);

  // 0 when no run is in progress; 1 while it compresses; 2 otherwise.
  int RunningState() const;
  bool RunInProgress() const { return runInProgress_.load() != 0; }
  bool Compressing() const { return compressing_.load() != 0; }
  bool AbortRequested() const { return abort_.load() != 0; }
  // The service is stopping: no run is started any more, the one going is to end.
  bool Stopping() const { return stopping_.load(); }
  const std::atomic<bool>& StoppingFlag() const { return stopping_; }
  // Claimed from the request to the end of the run thread.
  bool Claimed() const { return claimed_.load(); }

  // ICompServer's stop: the run's walk polls this flag.
  void RequestAbort() { abort_.store(1); }
  // Set by the compression step while it walks the stores.
  void SetCompressing(bool compressing) { compressing_.store(compressing ? 1 : 0); }

  // The service stop: refuses new runs, sets the abort flag when a run is going, and
  // waits for the run thread to end. Blocks until it has; takes threadMutex_.
  void StopRunOnShutdown();

private:
  void runThread(RunRequest request);

  RunSteps& steps_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> runInProgress_{0};
  std::atomic<int> compressing_{0};
  std::atomic<int> abort_{0};
  std::mutex threadMutex_; // guards thread_
  std::thread thread_;
};

// platform/hosts/smtp_host/smtp_host_link.h - the milter front's link to its sink worker
//
// Starts the worker process (this program again, with the "worker" command and the
// link on descriptor 3), sends it each message and waits for its answer. When the
// worker dies (a sink crashed it) every message waiting on it goes on unchanged and a
// new worker is started; restarts that follow each other quickly are spaced out, up
// to kMaxRestartDelayMs. The time-out covers the whole exchange, handing the message
// over included: a message whose answer does not come in time goes on unchanged. The
// worker it waited on is then retired: a new worker takes the messages that follow,
// the retired one finishes the messages it holds (a stuck call costs only itself) and
// is killed when the last of them is answered or timed out. A worker that does not
// take its message in time (it stopped reading) is killed at once. While no worker
// runs, messages go on unchanged at once: mail is never held up by the sinks.
// Each worker gets a private temp folder of its own (the platform's per-process temp
// folder), removed with everything in it when the worker has ended, however it ended.
// The front and the worker hold the folder open and locked; a front that was killed
// leaves its workers' folders behind, so start first removes the folders that no
// process holds: only folders (never links) named like a worker's and belonging to the
// front's or the workers' account.
// Thread-safe: process is called from the milter's session threads at once.
// Failures: start fails when the first worker cannot be started. Everything later is
//   logged ("smtp_host: <queue id>: ...") and answered with "unchanged".
// Security: the worker is started from an argument vector (no shell), inherits only the
//   link's descriptor and its folder's, and is killed when it overstays.
#pragma once

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace platform::hosts::smtp {

inline constexpr unsigned kMaxRestartDelayMs = 2000;
// How long stop lets the workers release their sinks before it kills them.
inline constexpr std::chrono::seconds kStopWait{15};
// How long a stop of the whole host takes at most: libmilter sees the stop signal at its
// next look at the socket (every few seconds), then the workers' time, then killing and
// reaping them. The service's stop time-out (TimeoutStopSec) is longer.
inline constexpr std::chrono::seconds kStopWaitHint = kStopWait + std::chrono::seconds(10);

class WorkerLink {
public:
  struct Settings {
    std::string program;                 // the host's own executable
    std::vector<std::string> workerArgs; // after "worker" and the link option
    unsigned timeoutMs = 120000;
    size_t maxFrame = 0; // the largest answer accepted
    std::string tempParent; // where the workers' temp folders go; empty: the machine's
    // The account a worker drops to, when the front itself still runs as root (tests):
    // its temp folder is then handed to that account. -1: the folder stays the front's.
    uid_t workerUid = static_cast<uid_t>(-1);
    gid_t workerGid = static_cast<gid_t>(-1);
  };

  explicit WorkerLink(Settings settings);
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink(); // stop()

  Result<void> start();
  // The new content when a sink changed the message; nothing when it did not, or when
  // anything failed. Blocks up to the time-out, or until stop. The request's id is
  // not used (the link numbers its messages).
  std::optional<std::vector<BYTE>> process(const SinkRequest& request);
  // Closes the links and waits (up to kStopWait) for the workers to release their sinks and
  // end; kills them after that. Callers waiting in process return at once. Idempotent.
  void stop();

  // Workers started so far (the first one included); for tests and the log.
  unsigned workersStarted() const;

private:
  struct Worker;
  struct Pending {
    std::shared_ptr<Worker> worker;
    bool done = false;
    std::optional<SinkResponse> response;
    // Its caller alone waits here, so an answer wakes one session, not all of them.
    std::condition_variable finished;
  };

  Result<void> spawn(); // mutex_ held
  void readLoop(std::shared_ptr<Worker> worker);
  void restartIfNone(std::unique_lock<std::mutex>& lock, bool quickDeath);
  void retire(const std::shared_ptr<Worker>& worker, bool now); // mutex_ held
  void release(const std::shared_ptr<Worker>& worker);          // mutex_ held
  void finish(Pending& pending);                                // mutex_ held

  const Settings settings_;
  mutable std::mutex mutex_; // guards every member below and the Worker fields it names
  std::condition_variable changed_;
  std::shared_ptr<Worker> current_; // takes new messages; null while none runs
  std::vector<std::shared_ptr<Worker>> workers_; // every worker whose reader still runs
  std::vector<std::thread> readers_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  bool stopping_ = false;
  unsigned started_ = 0;
  unsigned restartDelayMs_ = 0;
  unsigned readersRunning_ = 0;
  std::thread finishedReader_; // the last reader that ended, joined by the next one or stop
};

} // namespace platform::hosts::smtp

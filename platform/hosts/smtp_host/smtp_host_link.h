// platform/hosts/smtp_host/smtp_host_link.h - the milter front's link to its sink worker
//
// Starts the worker process (this program again, with the "worker" command and the
// link on descriptor 3), sends it each message and waits for its answer. When the
// worker dies (a sink crashed it) every message waiting on it goes on unchanged and a
// new worker is started; restarts that follow each other quickly are spaced out, up
// to kMaxRestartDelayMs. A message whose answer does not come within the time-out goes
// on unchanged, and the worker, stuck in a sink, is killed and replaced. While no
// worker runs, messages go on unchanged at once: mail is never held up by the sinks.
// Thread-safe: process is called from the milter's session threads at once.
// Failures: start fails when the first worker cannot be started. Everything later is
//   logged ("smtp_host: <queue id>: ...") and answered with "unchanged".
// Security: the worker is started from an argument vector (no shell), inherits only the
//   link's descriptor, and is killed when it overstays.
#pragma once

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/result.h"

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

class WorkerLink {
public:
  struct Settings {
    std::string program;                 // the host's own executable
    std::vector<std::string> workerArgs; // after "worker" and the link option
    unsigned timeoutMs = 120000;
    size_t maxFrame = 0; // the largest answer accepted
  };

  explicit WorkerLink(Settings settings);
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink(); // stop()

  Result<void> start();
  // The new content when a sink changed the message; nothing when it did not, or when
  // anything failed. Blocks up to the time-out.
  std::optional<std::vector<BYTE>> process(SinkRequest request);
  // Closes the link and waits (up to 15 s) for the worker to release its sinks and end;
  // kills it after that. Idempotent.
  void stop();

  // Workers started so far (the first one included); for tests and the log.
  unsigned workersStarted() const;

private:
  struct Pending {
    std::uint64_t generation = 0;
    bool done = false;
    std::optional<SinkResponse> response;
  };

  Result<void> spawn(); // mutex_ held
  void readLoop();
  void failPending(std::uint64_t generation); // mutex_ held

  const Settings settings_;
  mutable std::mutex mutex_; // guards the members from pid_ on; taken before writeMutex_
  std::condition_variable changed_;
  std::mutex writeMutex_; // guards writeFd_ and writeGeneration_: one frame at a time
  int writeFd_ = -1;
  std::uint64_t writeGeneration_ = 0;
  pid_t pid_ = -1;
  std::uint64_t generation_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  bool stopping_ = false;
  unsigned started_ = 0;
  std::thread reader_;
};

} // namespace platform::hosts::smtp

// platform/hosts/smtp_host/smtp_host_link.cpp - the milter front's link to its sink worker
//
// See the header. Locking: mutex_ guards the pending answers, the worker's pid and
// generation and the stop flag; writeMutex_ guards the descriptor writers use
// (writeFd_, writeGeneration_), so that a long write never holds up answers, and the
// reader closes a dead link only under writeMutex_, after the last write on it ended.
// Lock order: mutex_ before writeMutex_.
// Beneath: socketpair, posix_spawn, waitpid, kill.

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/base/entry_guard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::hosts::smtp {
namespace {

constexpr int kLinkDescriptor = 3;
constexpr auto kStopWait = std::chrono::seconds(15);
constexpr auto kQuickDeath = std::chrono::seconds(1);
constexpr unsigned kFirstRestartDelayMs = 50;

std::string describeStatus(int status) {
  if (WIFEXITED(status))
    return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Waits for the child, killing it when it does not end within `patience`.
int reap(pid_t pid, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR))
      return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

WorkerLink::WorkerLink(Settings settings) : settings_(std::move(settings)) {}

WorkerLink::~WorkerLink() { stop(); }

unsigned WorkerLink::workersStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

Result<void> WorkerLink::start() {
  std::lock_guard lock(mutex_);
  if (auto spawned = spawn(); !spawned)
    return spawned;
  reader_ = std::thread(&WorkerLink::readLoop, this);
  return {};
}

Result<void> WorkerLink::spawn() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(E_FAIL, std::string("smtp_host: socketpair: ") + std::strerror(errno));
  if (pair[1] == kLinkDescriptor) { // dup2 onto itself would keep close-on-exec
    int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kLinkDescriptor + 1);
    ::close(pair[1]);
    pair[1] = moved;
  }
  std::vector<std::string> args = {settings_.program, "worker",
                                   "--link-fd=" + std::to_string(kLinkDescriptor)};
  args.insert(args.end(), settings_.workerArgs.begin(), settings_.workerArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], kLinkDescriptor);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none); // the milter's threads block signals
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings_.program.c_str(), &actions, &attributes, argv.data(),
                         environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return fail(E_FAIL, "smtp_host: " + settings_.program + ": posix_spawn: " + std::strerror(rc));
  }
  pid_ = pid;
  ++generation_;
  ++started_;
  std::lock_guard write(writeMutex_);
  writeFd_ = pair[0];
  writeGeneration_ = generation_;
  return {};
}

void WorkerLink::failPending(std::uint64_t generation) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->generation == generation) {
      it->second->done = true;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerLink::readLoop() {
  unsigned delayMs = 0;
  for (;;) {
    int fd = -1;
    std::uint64_t generation = 0;
    auto startedAt = std::chrono::steady_clock::now();
    {
      std::lock_guard write(writeMutex_);
      fd = writeFd_;
      generation = writeGeneration_;
    }
    for (;;) {
      auto frame = readFrame(fd, settings_.maxFrame);
      if (!frame)
        break;
      auto response = decodeResponse(*frame);
      if (!response) {
        platform::diagnostic("smtp_host: worker link: " + response.detail());
        break;
      }
      std::lock_guard lock(mutex_);
      auto found = pending_.find(response->id);
      if (found == pending_.end())
        continue; // its caller gave up waiting
      found->second->response = std::move(response).value();
      found->second->done = true;
      pending_.erase(found);
      changed_.notify_all();
    }
    // The link ended: the worker went away, or we are stopping.
    pid_t pid = -1;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      failPending(generation);
      changed_.notify_all();
      pid = pid_;
      stopping = stopping_;
    }
    {
      std::lock_guard write(writeMutex_);
      ::close(fd);
      writeFd_ = -1;
    }
    int status = reap(pid, std::chrono::milliseconds(5000));
    {
      std::lock_guard lock(mutex_);
      pid_ = -1;
      changed_.notify_all();
    }
    if (!stopping)
      platform::diagnostic("smtp_host: worker " + std::to_string(pid) + " ended (" +
                           describeStatus(status) + "); its messages went on unchanged");
    bool quick = std::chrono::steady_clock::now() - startedAt < kQuickDeath;
    delayMs = quick ? std::min(kMaxRestartDelayMs, delayMs ? delayMs * 2 : kFirstRestartDelayMs)
                    : 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return stopping_; }))
        return;
      auto spawned = spawn();
      if (spawned)
        break;
      platform::diagnostic(spawned.detail());
      delayMs = kMaxRestartDelayMs;
    }
  }
}

std::optional<std::vector<BYTE>> WorkerLink::process(SinkRequest request) {
  auto waiting = std::make_shared<Pending>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || pid_ < 0)
      return std::nullopt; // no worker now: the message goes on as it came
    id = nextId_++;
    waiting->generation = generation_;
    pending_[id] = waiting;
  }
  request.id = id;
  std::vector<BYTE> frame = encodeRequest(request);
  bool sent = false;
  {
    std::lock_guard write(writeMutex_);
    if (writeFd_ >= 0 && writeGeneration_ == waiting->generation)
      sent = writeFrame(writeFd_, frame).ok();
  }
  std::unique_lock lock(mutex_);
  if (!sent) {
    pending_.erase(id);
    platform::diagnostic("smtp_host: " + request.queueId + ": not sent to the worker, passed on");
    return std::nullopt;
  }
  bool answered = changed_.wait_for(lock, std::chrono::milliseconds(settings_.timeoutMs),
                                    [&] { return waiting->done; });
  if (!answered) {
    pending_.erase(id);
    pid_t stuck = waiting->generation == generation_ ? pid_ : -1;
    lock.unlock();
    platform::diagnostic("smtp_host: " + request.queueId +
                         ": no answer in time, passed on; the worker is replaced");
    if (stuck > 0)
      ::kill(stuck, SIGKILL);
    return std::nullopt;
  }
  if (!waiting->response || waiting->response->outcome != SinkOutcome::Changed)
    return std::nullopt;
  return std::move(waiting->response->content);
}

void WorkerLink::stop() {
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !reader_.joinable())
      return;
    stopping_ = true;
    pid = pid_;
    changed_.notify_all();
    std::lock_guard write(writeMutex_);
    if (writeFd_ >= 0)
      ::shutdown(writeFd_, SHUT_WR); // the worker reads the end, releases its sinks, exits
  }
  if (pid > 0) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kStopWait, [&] { return pid_ < 0; }) && pid_ > 0)
      ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable())
    reader_.join();
}

} // namespace platform::hosts::smtp

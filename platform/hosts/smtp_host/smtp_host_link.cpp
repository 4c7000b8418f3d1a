// platform/hosts/smtp_host/smtp_host_link.cpp - the milter front's link to its sink worker
//
// See the header. Locking: mutex_ guards the pending answers, the list of workers, the
// current worker and the stop flag, and each worker's counters and flags. A caller
// waits for its answer on its own Pending's condition, under mutex_; stop wakes them
// all, changed_ serves the rest (restarts, the readers' end). A worker's
// writeTurn (taken without mutex_) lets one frame at a time onto its link, each
// writer waiting for it no longer than its own deadline. A worker's descriptor is
// closed only when the last holder of the worker lets go, so no write ever meets a
// reused descriptor; stop shuts it down instead. A worker's pid is signalled only
// before its reader reaps it (`exited`), so no signal ever meets a reused pid.
// Beneath: socketpair, setsockopt(SO_SNDBUF), posix_spawn, waitpid, kill, flock on the
//   workers' folders; the platform's temp folders.

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::hosts::smtp {
namespace {

constexpr int kLinkDescriptor = 3;
// The worker's temp folder, open and locked (flock): the lock is held while the front or
// the worker lives, so a later front tells a folder a killed front left behind.
constexpr int kFolderLockDescriptor = 4;
constexpr auto kQuickDeath = std::chrono::seconds(1);
constexpr auto kReapPatience = std::chrono::milliseconds(5000);
constexpr unsigned kFirstRestartDelayMs = 50;
constexpr char kWorkerTempPrefix[] = "smtp-worker.";
// Each side's send buffer on the link (the kernel doubles it): with the default of about
// 200 KB a 1 MB message crosses in a handful of turns, each a wake-up of the reader and
// a wait of the writer; with this one it crosses in one or two. Capped by the system's
// net.core.wmem_max, which is fine: a smaller buffer only costs turns.
constexpr int kLinkSendBuffer = 1 << 20;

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

// This process's environment with `name` set to `value`.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  std::string prefix = name + "=";
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
      out.emplace_back(*entry);
  out.push_back(prefix + value);
  return out;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// One writer at a time on a worker's descriptor, waited for until a deadline. Built on a
// condition variable rather than std::timed_mutex, whose timed lock the thread
// sanitizer of this tool chain does not see (it then reports every unlock).
class WriteTurn {
public:
  bool takeUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [&] { return !taken_; }))
      return false;
    taken_ = true;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

// The folder `path` opened (above kFolderLockDescriptor, close-on-exec) and locked.
int lockWorkerFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFolderLockDescriptor + 1);
  ::close(fd);
  if (moved >= 0 && ::flock(moved, LOCK_EX | LOCK_NB) != 0) {
    ::close(moved);
    return -1;
  }
  return moved;
}

// Removes the worker folders in `parent` whose workers no longer run: named with the
// workers' prefix, folders (never links) of the front's or the workers' account, whose
// lock nobody holds. A front that was killed leaves them when its workers end.
void removeDeadWorkerFolders(const std::string& parent, uid_t workerUid) {
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0)
    return;
  DIR* dir = ::fdopendir(parentFd);
  if (!dir) {
    ::close(parentFd);
    return;
  }
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kWorkerTempPrefix))
      continue;
    struct stat named {};
    if (::fstatat(parentFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(named.st_mode) || (named.st_uid != ::geteuid() && named.st_uid != workerUid))
      continue;
    int fd = ::openat(parentFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      dead.emplace_back(name);
    ::close(fd);
  }
  ::closedir(dir);
  for (const std::string& name : dead) {
    auto folder = platform::win::TempDirectory::adopt(parent + "/" + name);
    if (auto removed = folder.remove(); !removed)
      platform::diagnostic("smtp_host: a dead worker's folder: " + removed.detail());
  }
}

} // namespace

struct WorkerLink::Worker {
  pid_t pid = -1;
  int fd = -1;
  WriteTurn writeTurn; // one frame at a time on fd
  platform::win::TempDirectory temp;
  int folderLock = -1; // temp, open and locked
  std::chrono::steady_clock::time_point startedAt;
  std::thread reader;
  // Guarded by WorkerLink::mutex_.
  unsigned holding = 0;  // messages handed (or being handed) to it and not yet given up
  bool retired = false;  // takes no new messages; killed when it holds none
  bool killed = false;
  bool exited = false;   // its reader is reaping it: no more signals

  ~Worker() {
    if (fd >= 0)
      ::close(fd);
    if (folderLock >= 0)
      ::close(folderLock);
  }
  void kill() { // WorkerLink::mutex_ held
    if (exited || killed)
      return;
    killed = true;
    ::kill(pid, SIGKILL);
  }
};

WorkerLink::WorkerLink(Settings settings) : settings_(std::move(settings)) {}

WorkerLink::~WorkerLink() { stop(); }

unsigned WorkerLink::workersStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

Result<void> WorkerLink::start() {
  std::lock_guard lock(mutex_);
  std::string parent = settings_.tempParent;
  if (parent.empty()) {
    char folder[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof folder, folder);
    parent.assign(folder, length > 0 && length < sizeof folder ? length - 1 : 0);
  } else if (auto resolved = platform::win::resolvePath(parent)) {
    parent = *resolved;
  }
  if (!parent.empty())
    removeDeadWorkerFolders(parent, settings_.workerUid);
  return spawn();
}

Result<void> WorkerLink::spawn() {
  auto temp = platform::win::TempDirectory::create(settings_.tempParent, kWorkerTempPrefix);
  if (!temp)
    return fail(temp.code(), "smtp_host: the worker's temp folder: " + temp.detail());
  if (settings_.workerUid != static_cast<uid_t>(-1) &&
      ::chown(temp->path().c_str(), settings_.workerUid, settings_.workerGid) != 0)
    return fail(E_FAIL, "smtp_host: the worker's temp folder: chown: " +
                            std::string(std::strerror(errno)));
  int folderLock = lockWorkerFolder(temp->path());
  if (folderLock < 0)
    return fail(E_FAIL, "smtp_host: the worker's temp folder: lock: " +
                            std::string(std::strerror(errno)));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(folderLock);
    return fail(E_FAIL, std::string("smtp_host: socketpair: ") + std::strerror(errno));
  }
  for (int end : pair)
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kLinkSendBuffer, sizeof kLinkSendBuffer);
  if (pair[1] == kLinkDescriptor) { // dup2 onto itself would keep close-on-exec
    int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kLinkDescriptor + 1);
    ::close(pair[1]);
    pair[1] = moved;
  }
  std::vector<std::string> args = {settings_.program, "worker",
                                   "--link-fd=" + std::to_string(kLinkDescriptor)};
  args.insert(args.end(), settings_.workerArgs.begin(), settings_.workerArgs.end());
  std::vector<char*> argv = pointersTo(args);
  std::vector<std::string> environment = environmentWith(platform::win::kProcessTempVariable, temp->path());
  std::vector<char*> envp = pointersTo(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], kLinkDescriptor);
  posix_spawn_file_actions_adddup2(&actions, folderLock, kFolderLockDescriptor);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none); // the milter's threads block signals
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings_.program.c_str(), &actions, &attributes, argv.data(),
                         envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    ::close(folderLock);
    return fail(E_FAIL, "smtp_host: " + settings_.program + ": posix_spawn: " + std::strerror(rc));
  }
  auto worker = std::make_shared<Worker>();
  worker->pid = pid;
  worker->fd = pair[0];
  worker->temp = std::move(temp).value();
  worker->folderLock = folderLock;
  worker->startedAt = std::chrono::steady_clock::now();
  current_ = worker;
  workers_.push_back(worker);
  ++started_;
  ++readersRunning_;
  worker->reader = std::thread(&WorkerLink::readLoop, this, worker);
  return {};
}

void WorkerLink::retire(const std::shared_ptr<Worker>& worker, bool now) {
  if (!worker->retired) {
    worker->retired = true;
    if (current_ == worker) {
      current_.reset();
      if (!stopping_)
        if (auto spawned = spawn(); !spawned)
          platform::diagnostic(spawned.detail()); // the worker's reader tries again
    }
  }
  if (now || worker->holding == 0)
    worker->kill();
}

void WorkerLink::release(const std::shared_ptr<Worker>& worker) {
  --worker->holding;
  if (worker->retired && worker->holding == 0)
    worker->kill();
}

void WorkerLink::finish(Pending& pending) {
  pending.done = true;
  pending.finished.notify_all();
}

void WorkerLink::restartIfNone(std::unique_lock<std::mutex>& lock, bool quickDeath) {
  restartDelayMs_ =
      quickDeath
          ? std::min(kMaxRestartDelayMs, restartDelayMs_ ? restartDelayMs_ * 2 : kFirstRestartDelayMs)
          : 0;
  unsigned delayMs = restartDelayMs_;
  for (;;) {
    if (changed_.wait_for(lock, std::chrono::milliseconds(delayMs),
                          [&] { return stopping_ || current_ != nullptr; }))
      return;
    auto spawned = spawn();
    if (spawned)
      return;
    platform::diagnostic(spawned.detail());
    delayMs = kMaxRestartDelayMs;
  }
}

void WorkerLink::readLoop(std::shared_ptr<Worker> worker) {
  bool alive = false; // the link broke while the worker may still run
  for (;;) {
    auto frame = readFrame(worker->fd, settings_.maxFrame);
    if (!frame) {
      alive = frame.code() != HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE);
      break;
    }
    auto response = decodeResponse(std::move(frame).value());
    if (!response) {
      platform::diagnostic("smtp_host: worker link: " + response.detail());
      alive = true;
      break;
    }
    std::lock_guard lock(mutex_);
    auto found = pending_.find(response->id);
    if (found == pending_.end() || found->second->worker != worker)
      continue; // its caller gave up waiting
    found->second->response = std::move(response).value();
    finish(*found->second);
    pending_.erase(found);
  }
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    if (alive)
      worker->kill();
    worker->exited = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->worker == worker) {
        finish(*it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (current_ == worker)
      current_.reset();
    stopping = stopping_;
    changed_.notify_all();
  }
  int status = reap(worker->pid, kReapPatience);
  // What the worker left in its temp folder (copies of attachments) goes with it.
  if (auto removed = worker->temp.remove(); !removed)
    platform::diagnostic("smtp_host: worker " + std::to_string(worker->pid) + ": " +
                         removed.detail());
  if (!stopping)
    platform::diagnostic("smtp_host: worker " + std::to_string(worker->pid) + " ended (" +
                         describeStatus(status) + ")" +
                         (worker->retired ? "" : "; its messages went on unchanged"));
  std::unique_lock lock(mutex_);
  workers_.erase(std::remove(workers_.begin(), workers_.end(), worker), workers_.end());
  if (!stopping_ && !current_)
    restartIfNone(lock, std::chrono::steady_clock::now() - worker->startedAt < kQuickDeath);
  std::thread previous = std::exchange(finishedReader_, std::move(worker->reader));
  --readersRunning_;
  changed_.notify_all();
  lock.unlock();
  if (previous.joinable())
    previous.join();
}

std::optional<std::vector<BYTE>> WorkerLink::process(const SinkRequest& request) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeoutMs);
  auto waiting = std::make_shared<Pending>();
  std::shared_ptr<Worker> worker;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !current_)
      return std::nullopt; // no worker now: the message goes on as it came
    worker = current_;
    id = nextId_++;
    waiting->worker = worker;
    pending_[id] = waiting;
    ++worker->holding;
  }
  std::vector<BYTE> head = encodeRequestHead(request, id);
  Result<void> sent = fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), "smtp_host: the link is busy");
  if (worker->writeTurn.takeUntil(deadline)) {
    sent = writeFrame(worker->fd, head, request.content, deadline);
    worker->writeTurn.give();
  }
  std::unique_lock lock(mutex_);
  if (!sent) {
    pending_.erase(id);
    if (!stopping_ && !worker->exited) {
      platform::diagnostic("smtp_host: " + request.queueId +
                           ": the worker did not take it, passed on; the worker is replaced (" +
                           sent.detail() + ")");
      retire(worker, true); // a frame cut short leaves the link unusable
    }
    release(worker);
    return std::nullopt;
  }
  bool answered =
      waiting->finished.wait_until(lock, deadline, [&] { return waiting->done || stopping_; });
  pending_.erase(id);
  if (!answered) {
    platform::diagnostic("smtp_host: " + request.queueId +
                         ": no answer in time, passed on; the worker is replaced");
    retire(worker, false);
  }
  release(worker);
  if (!waiting->done || !waiting->response || waiting->response->outcome != SinkOutcome::Changed)
    return std::nullopt;
  return std::move(waiting->response->content);
}

void WorkerLink::stop() {
  std::unique_lock lock(mutex_);
  if (stopping_ && readersRunning_ == 0 && !finishedReader_.joinable())
    return;
  stopping_ = true;
  current_.reset();
  for (const auto& [id, pending] : pending_)
    pending->finished.notify_all(); // their callers return at once
  for (const std::shared_ptr<Worker>& worker : workers_) {
    if (worker->retired)
      worker->kill(); // it holds a stuck call and would not end by itself
    else if (!worker->exited)
      ::shutdown(worker->fd, SHUT_WR); // it reads the end, releases its sinks, exits
  }
  changed_.notify_all();
  if (!changed_.wait_for(lock, kStopWait, [&] { return readersRunning_ == 0; })) {
    for (const std::shared_ptr<Worker>& worker : workers_)
      worker->kill();
    changed_.wait(lock, [&] { return readersRunning_ == 0; }); // killed: reaped at once
  }
  std::thread last = std::move(finishedReader_);
  lock.unlock();
  if (last.joinable())
    last.join();
}

} // namespace platform::hosts::smtp

// platform/win/process.cpp - process start by argument vector, watcher threads, exit codes
//
// Each started child gets a detached watcher thread that blocks in waitpid for it
// alone and then signals the process object; the object outlives its handles while
// the watcher runs, so the child is always reaped.

#include "platform/win/process.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/sync.h"
#include "platform/win/waitable.h"
#include "platform/win/thread_starter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts child programs with posix_spawn and presents them through Win32-style process handles. A
// start builds the argument and environment vectors, spawns, records the new object in a table
// keyed by pid, and hands the object to a watcher thread before returning a handle to it. The
// watcher publishes the exit code and wakes waiters, so exit codes, waits and termination all meet
// in that one shared object. State read by waiters is changed under the wait lock, while the pid
// table has its own mutex. The table entry must exist before the watcher runs, because the watcher
// is what removes it.
extern char **environ;

namespace platform::win {
namespace {

// Declared ahead because the watcher code in ProcessObject calls it, while the table it edits can
// be defined only after that class.
void forgetChild(pid_t pid);

// The shared state behind each process handle. It is held by shared_ptr from the handles and from
// the watcher thread, and goes from running to exited exactly once. A forced exit code is
// remembered separately from the status the kernel reports, so the caller's code can win when the
// end is recorded.
class ProcessObject final : public WaitableObject {
public:
  explicit ProcessObject(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Runs on the watcher thread until the child has been reaped.
  void watch() {
    int status = 0;
    pid_t got;
    // Waits for the end without reaping, so the pid is not reused while OpenProcess
    // could still find it.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved. Only then is the
    // table entry erased, and only after that does waitpid release the pid. Reaping first would
    // let the kernel give the number to a new process while the table still mapped it to this
    // object. A signal that interrupts the wait just repeats it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forgetChild(pid_);
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Folds the wait status into one DWORD: a child that calls exit(3) gives 3, one killed by
    // SIGKILL (9) gives 128 + 9 = 137, and a failed waitpid gives ERROR_GEN_FAILURE.
    DWORD code = 0;
    if (got < 0)
      code = static_cast<DWORD>(ERROR_GEN_FAILURE);
    else if (WIFEXITED(status))
      code = static_cast<DWORD>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      code = 128u + static_cast<DWORD>(WTERMSIG(status));
    // The code and the flag change in one locked update, so a waiter woken by exited_ reads the
    // final code. After a terminate that found the child running, the requested code is stored
    // instead of the 137 that the SIGKILL would otherwise produce.
    updateState([&] {
      exitCode_ = terminated_ ? terminatedCode_ : code;
      exited_ = true;
    });
  }

  // Reads STILL_ACTIVE until the watcher has recorded the end, so callers wanting the real code
  // wait on the object first.
  DWORD exitCode() {
    std::lock_guard lock(waitLock());
    return exited_ ? exitCode_ : STILL_ACTIVE;
  }

  // killGroup: the signal goes to the child's whole process group (it leads one).
  void terminate(UINT code, bool killGroup = false) {
    bool running = false;
    // The code is recorded before the signal is sent, so the watcher finds it when the child dies.
    // The first call decides the code: after terminate(5) and then terminate(7) on a running
    // child, the result is 5, though the second call sends its signal too. Once exited_ is set,
    // neither code nor signal has any effect.
    updateState([&] {
      running = !exited_;
      if (running && !terminated_) {
        terminated_ = true;
        terminatedCode_ = code;
      }
    });
    // The pid cannot have been reused yet: the watcher has not reaped it.
    if (running)
      ::kill(killGroup ? -pid_ : pid_, SIGKILL);
  }

protected:
  // exited_ is never cleared, so after the end every wait succeeds at once, however many threads
  // wait or how often.
  bool isSignaledFor(DWORD) const override { return exited_; }

private:
  const pid_t pid_;
  // Guarded by the wait lock.
  bool exited_ = false;
  bool terminated_ = false;
  DWORD terminatedCode_ = 0;
  DWORD exitCode_ = STILL_ACTIVE;
};

// The children started here that have not been reaped yet, for OpenProcess. A pid
// leaves the map before its reaping completes, so it never names a reused pid.
// Never destroyed: watcher threads are detached and may still forget a child while the
// process runs its exit-time destructors.
struct ChildTable {
  std::mutex mutex;
  std::map<pid_t, std::weak_ptr<ProcessObject>> children; // guarded by mutex
};

ChildTable &childTable() {
  static ChildTable *table = new ChildTable;
  return *table;
}

void forgetChild(pid_t pid) {
  ChildTable &table = childTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.children.erase(pid);
}

// Picks Win32 codes for the errors a spawn commonly meets and leaves the rest to the general errno
// mapping. EAGAIN, a process limit reached, is reported like a lack of memory.
DWORD win32ErrorOfSpawn(int err) {
  switch (err) {
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case ENOTDIR: return ERROR_DIRECTORY;
  case EACCES:
  case EPERM: return ERROR_ACCESS_DENIED;
  case ENOEXEC: return ERROR_BAD_FORMAT;
  case ENOMEM:
  case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
  default: return win32ErrorFromErrno(err);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Splits in two phases, since the program name follows simpler quoting rules than the arguments.
// An empty or blank line gives an empty vector. A closing quote ends the program name even with no
// blank after it: "a b"c yields the program a b and the argument c.
std::vector<std::string> splitCommandLine(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size() && isBlank(line[i]))
    ++i;
  if (i >= line.size())
    return out;
  // The program name: quotes group, backslashes are plain.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"')
      program += line[i++];
    if (i < line.size())
      ++i;
  } else {
    while (i < line.size() && !isBlank(line[i]))
      program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && isBlank(line[i]))
      ++i;
    if (i >= line.size())
      break;
    std::string argument;
    bool quoted = false;
    // Blanks end an argument only outside quotes, and an unclosed quote runs to the end of the
    // line. Since the argument is pushed whatever its length, a bare "" yields an empty argument.
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // Backslashes are special only directly before a quote, where each pair becomes one. Two
        // and a quote give one backslash, and the quote is then handled as a delimiter on the next
        // pass; three and a quote give one backslash and a literal quote. Elsewhere, as in
        // C:\dir\file, they stay as written.
        if (i < line.size() && line[i] == '"') {
          argument.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"'; // "" inside quotes is one quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += line[i++];
    }
    out.push_back(argument);
  }
  return out;
}

// Returns the whole inherited environment with the overrides applied, which suits startProcess,
// where a non-empty environment replaces the inherited one rather than adding to it. Names are
// compared with case, up to the first '='. The overrides go last and are not checked for
// duplicates among themselves.
std::vector<std::string> environmentWith(const std::vector<std::string> &overrides) {
  std::vector<std::string> out;
  for (char **entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto &change : overrides)
      replaced = replaced || change.substr(0, change.find('=')) == name;
    if (!replaced)
      out.push_back(text);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// argv and envp only borrow pointers into the strings of `start`, so `start` must stay unchanged
// until the spawn returns.
Result<HANDLE> startProcess(const ProcessStart &start) {
  if (start.arguments.empty() || start.arguments[0].empty())
    return fail(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), "process: no program");
  std::vector<char *> argv;
  for (const auto &argument : start.arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // With replaceEnvironment set and no entries, envp holds just the terminating null and the child
  // gets an empty environment; with neither, it inherits ours.
  bool ownEnvironment = start.replaceEnvironment || !start.environment.empty();
  for (const auto &entry : start.environment)
    envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!start.currentDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, start.currentDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty mask, whatever ours is.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across exec, so clearing the mask alone would not be enough. The
  // attribute setters take effect only for the flags passed to setflags below.
  posix_spawnattr_setsigdefault(&attributes, &all);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.newProcessGroup) {
    // Group 0 means a new group whose id is the child's own pid, which is what lets terminate
    // signal the whole group through the negated pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    spawnFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, spawnFlags);

  pid_t pid = 0;
  const std::string &program = start.arguments[0];
  char **childEnvironment = ownEnvironment ? envp.data() : environ;
  // A name without a slash is searched for in PATH; one with a slash is used as a path. Both calls
  // return the error number instead of setting errno.
  int err = program.find('/') == std::string::npos
                ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(),
                               childEnvironment)
                : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                              childEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    diagnostic("process: " + program + ": posix_spawn failed: " + std::strerror(err));
    return fail(HRESULT_FROM_WIN32(win32ErrorOfSpawn(err)), "process: " + program);
  }
  if (start.idlePriority) {
    // posix_spawn takes no SCHED_IDLE, so it is set at once after the start: threads the
    // program makes inherit it.
    sched_param none{};
    // The watcher has not started yet, so nothing here has reaped the child and the pid still
    // belongs to it. A refusal is only reported: the child keeps running at its inherited
    // priority.
    if (::sched_setscheduler(pid, SCHED_IDLE, &none) != 0)
      diagnostic("process: " + program + ": SCHED_IDLE refused: " + std::strerror(errno));
  }
  auto object = std::make_shared<ProcessObject>(pid);
  {
    ChildTable &table = childTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.children[pid] = object;
  }
  // Started after the table entry is in place; a short-lived child could otherwise be forgotten
  // before it was added, leaving a stale pid behind. The lambda's copy of `object` keeps it alive
  // even if the caller closes the handle at once.
  startWithOwnIdentity([&] {
    std::thread([object] { object->watch(); }).detach();
    return 0;
  });
  return registerHandle(object);
}

// Runs a child to its end or to the time limit. The copy forces a process group of its own, so a
// time-out also kills descendants that stayed in that group. A time-out that ended in a reaped
// child is still a successful Result, marked by timedOut.
Result<ProcessOutcome> runProcess(const ProcessStart &start, DWORD timeoutMilliseconds) {
  ProcessStart grouped = start;
  grouped.newProcessGroup = true;
  auto started = startProcess(grouped);
  if (!started)
    return fail(started.code(), started.detail());
  HANDLE process = *started;
  auto object = lookupHandleAs<ProcessObject>(process);
  ProcessOutcome outcome;
  // Any wait result other than WAIT_OBJECT_0 takes the time-out path. If the child ends just
  // before terminate, timedOut is still set but the exit code is the child's own.
  if (WaitForSingleObject(process, timeoutMilliseconds) != WAIT_OBJECT_0) {
    outcome.timedOut = true;
    object->terminate(kExitCodeTimedOut, true);
    // SIGKILL cannot be caught; only a child stuck in the kernel outlasts this.
    constexpr DWORD kReapWait = 10000;
    // The second wait is needed because the exit code reads STILL_ACTIVE until the watcher has
    // recorded the end.
    if (WaitForSingleObject(process, kReapWait) != WAIT_OBJECT_0) {
      CloseHandle(process);
      diagnostic("process: " + start.arguments[0] + ": killed on time-out but not yet reaped");
      return fail(HRESULT_FROM_WIN32(WAIT_TIMEOUT), "process: " + start.arguments[0]);
    }
  }
  outcome.exitCode = object->exitCode();
  CloseHandle(process);
  return outcome;
}

// Returns 0 with the last error set on failure. Idle comes from the scheduling policy, the other
// classes from the nice value: 5 reads as below normal, -5 as above normal and 0 as normal.
DWORD priorityClassOf(DWORD processId) {
  pid_t pid = static_cast<pid_t>(processId);
  int policy = ::sched_getscheduler(pid);
  if (policy < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return 0;
  }
  // The reset-on-fork bit may be or-ed into the returned policy and would spoil the comparison.
  if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_IDLE)
    return IDLE_PRIORITY_CLASS;
  // -1 is also a legal nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return nice > 0 ? BELOW_NORMAL_PRIORITY_CLASS
                  : nice < 0 ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
}

int processIdOf(HANDLE process) {
  auto object = lookupHandleAs<ProcessObject>(process);
  return object ? object->pid() : 0;
}

} // namespace platform::win

using platform::win::ProcessObject;

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA, LPPROCESS_INFORMATION information) {
  constexpr DWORD kRaisingClasses = HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS |
                                    ABOVE_NORMAL_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS;
  // Flags that cannot be honoured are refused before anything starts. BELOW_NORMAL is in the mask
  // too, so idle is the one priority class acted on.
  if ((creationFlags & CREATE_SUSPENDED) || (creationFlags & kRaisingClasses)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::win::ProcessStart start;
  start.idlePriority = (creationFlags & IDLE_PRIORITY_CLASS) != 0;
  if (commandLine)
    start.arguments = platform::win::splitCommandLine(commandLine);
  // The application name takes the place of the first word of the command line, so it is both the
  // program run and the child's argv[0].
  if (applicationName) {
    if (start.arguments.empty())
      start.arguments.push_back(applicationName);
    else
      start.arguments[0] = applicationName;
  }
  if (environment) {
    start.replaceEnvironment = true;
    // The block is a run of NUL-terminated strings closed by an empty one: "A=1\0B=2\0\0" gives
    // two entries. An empty block gives the child an empty environment.
    for (const char *entry = static_cast<const char *>(environment); *entry;
         entry += std::strlen(entry) + 1)
      start.environment.push_back(entry);
  }
  if (currentDirectory)
    start.currentDirectory = currentDirectory;
  auto started = platform::win::startProcess(start);
  if (!started) {
    // HRESULT_CODE keeps the low 16 bits, undoing HRESULT_FROM_WIN32: 0x80070002 becomes 2.
    SetLastError(static_cast<DWORD>(HRESULT_CODE(started.code())));
    return FALSE;
  }
  HANDLE process = *started;
  if (information) {
    auto object = platform::win::lookupHandle(process);
    information->hProcess = process;
    // The thread handle is a second handle to the same process object, so waiting on it waits for
    // the process, and the caller closes both.
    information->hThread = platform::win::registerHandle(object);
    information->dwProcessId = static_cast<DWORD>(platform::win::processIdOf(process));
    information->dwThreadId = information->dwProcessId;
  } else {
    // Closing the handle does not affect the child, which the watcher still holds and reaps.
    CloseHandle(process);
  }
  return TRUE;
}

// A running child is a success that yields STILL_ACTIVE. When both arguments are bad, the handle
// error is the one reported.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto object = platform::win::lookupHandleAs<ProcessObject>(process);
  if (!object || !exitCode) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = object->exitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = platform::win::lookupHandleAs<ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Returning TRUE does not mean the child has ended; a caller that needs that waits on the
  // handle.
  object->terminate(exitCode);
  return TRUE;
}

// Finds only children started through this code and not yet forgotten by their watcher; any other
// pid fails with ERROR_INVALID_PARAMETER. The shared_ptr taken under the lock keeps the object
// valid if the child ends before the new handle is registered.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  std::shared_ptr<ProcessObject> object;
  {
    platform::win::ChildTable &table = platform::win::childTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.children.find(static_cast<pid_t>(processId));
    if (it != table.children.end())
      object = it->second.lock();
  }
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::win::registerHandle(object);
}

DWORD GetPriorityClass(HANDLE process) {
  // The current process is represented by the constant -1 rather than a registered object, so it
  // is compared before any look-up.
  if (process == GetCurrentProcess())
    return platform::win::priorityClassOf(static_cast<DWORD>(::getpid()));
  auto object = platform::win::lookupHandleAs<ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return platform::win::priorityClassOf(static_cast<DWORD>(object->pid()));
}

DWORD GetProcessId(HANDLE process) {
  auto object = platform::win::lookupHandleAs<ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(object->pid());
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

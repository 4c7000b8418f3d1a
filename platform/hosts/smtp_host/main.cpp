// platform/hosts/smtp_host/main.cpp - the SMTP host: Postfix's milter that runs transport sinks
//
// Stands in for the IIS SMTP service as far as its sinks see it: the MTA (Postfix or
// Sendmail) calls this milter for every message, and the milter runs the sinks bound to
// its SMTP virtual server on the message (smtp_host_milter.h, smtp_host_link.h,
// smtp_host_worker.h). See smtp_host_options.h for the command line.
// Exit status: 0 after a clean stop, 1 when it cannot start, 2 for a usage error.
// Security: "run" and "worker" started as root drop to --user first (and refuse to go
//   on without one), so the socket, the log, the sinks and every message are the
//   account's; the sinks run in a worker process of the same account. "run" refuses to
//   start when no sink loads rather than pass every message untouched. The log is
//   opened without following a link, and only regular files are written.

#include "platform/base/entry_guard.h"
#include "platform/hosts/smtp_host/smtp_host_account.h"
#include "platform/hosts/smtp_host/smtp_host_install.h"
#include "platform/hosts/smtp_host/smtp_host_milter.h"
#include "platform/hosts/smtp_host/smtp_host_options.h"
#include "platform/hosts/smtp_host/smtp_host_sinks.h"
#include "platform/hosts/smtp_host/smtp_host_worker.h"
#include "platform/com/activation.h"
#include "platform/win/machine_root.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform::hosts::smtp;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The log's descriptor, set once by main before any thread starts.
int& logDescriptor() {
  static int fd = STDERR_FILENO;
  return fd;
}

void writeLogLine(std::string_view line) noexcept {
  std::string text = "[" + std::to_string(::getpid()) + "] ";
  text.append(line);
  text += '\n';
  // One write per line, so that lines of the front and the worker never mix.
  ssize_t ignored = ::write(logDescriptor(), text.data(), text.size());
  (void)ignored;
}

int install(const HostOptions& options) {
  for (const std::string& module : options.modules)
    if (auto done = registerServerLibrary(module); !done) {
      platform::diagnostic(done.detail());
      return kExitFailed;
    }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto made = ensureVirtualServer(options.instance);
  CoUninitialize();
  if (!made) {
    platform::diagnostic(made.detail());
    return kExitFailed;
  }
  if (options.user.empty())
    return kExitOk;
  auto account = findServiceAccount(options.user);
  if (!account) {
    platform::diagnostic(account.detail());
    return kExitFailed;
  }
  if (auto prepared = prepareMachineRoot(platform::win::machineRoot(), *account); !prepared) {
    platform::diagnostic(prepared.detail());
    return kExitFailed;
  }
  return kExitOk;
}

// Loads the bound sinks once, as the worker will, and releases them: a host whose sinks
// cannot load would pass every message untouched, which nobody notices.
bool sinksLoad(const HostOptions& options) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SinkHost::Settings settings;
  settings.machineRoot = platform::win::machineRoot();
  settings.instance = options.instance;
  size_t count = 0;
  if (auto loaded = SinkHost::load(settings); loaded)
    count = (*loaded)->sinkCount();
  else
    platform::diagnostic(loaded.detail());
  CoUninitialize();
  if (count == 0)
    platform::diagnostic("smtp_host: no sink of virtual server " +
                         std::to_string(options.instance) + " loads; not started");
  return count > 0;
}

int worker(const HostOptions& options) {
  // The front decides when the worker ends (by closing the link), so that sinks are
  // always released; a signal sent to the whole group must not cut that short.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  WorkerSettings settings;
  settings.linkFd = options.linkFd;
  settings.sinks.machineRoot = platform::win::machineRoot();
  settings.sinks.instance = options.instance;
  settings.threads = options.threads;
  settings.maxFrame = options.maxMessage + (1u << 20); // content plus its envelope
  settings.maxMessage = options.maxMessage;
  return runWorker(settings);
}

int run(const HostOptions& options) {
  auto networks = platform::smtp::parseNetworks(options.internalNetworks);
  if (!networks) {
    platform::diagnostic(networks.detail());
    return kExitUsage;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Threads the sink libraries start must not take the stop signals, which libmilter
  // waits for in a thread of its own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGHUP, SIGINT, SIGTERM})
    sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (!sinksLoad(options))
    return kExitFailed;
  WorkerLink::Settings link;
  link.program = std::filesystem::read_symlink("/proc/self/exe").string();
  link.workerArgs = workerArguments(options);
  link.timeoutMs = options.timeoutSeconds * 1000;
  link.maxFrame = options.maxMessage + (1u << 20);
  WorkerLink workerLink(link);
  MilterSettings milter;
  milter.connection = options.socket;
  milter.maxMessage = options.maxMessage;
  milter.maxHeld = options.maxHeld;
  milter.internalNetworks = std::move(networks).value();
  return runMilter(milter, workerLink);
}

// Appends to the log, never through a link and only to a regular file.
int openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "smtp_host: %s: cannot open the log\n", path.c_str());
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "smtp_host: %s: the log is not a regular file\n", path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parseHostOptions(args);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.detail().c_str(), kHostUsage);
    return kExitUsage;
  }
  // Nothing is read or opened on behalf of mail before the drop; until the log is open,
  // lines go to standard error.
  platform::setDiagnosticSink(writeLogLine);
  if (options->command != HostCommand::Install)
    if (auto left = leaveRoot(options->user); !left) {
      platform::diagnostic(left.detail());
      return kExitFailed;
    }
  if (!options->logFile.empty()) {
    int fd = openLog(options->logFile);
    if (fd < 0)
      return kExitFailed;
    logDescriptor() = fd;
  }
  if (!options->machineRoot.empty()) {
    // Libraries loaded later read the machine root from the environment.
    ::setenv(platform::win::kMachineRootVariable, options->machineRoot.c_str(), 1);
    platform::win::setMachineRoot(options->machineRoot);
  }
  switch (options->command) {
  case HostCommand::Install: return install(*options);
  case HostCommand::Worker: return worker(*options);
  case HostCommand::Run: return run(*options);
  }
  return kExitUsage;
}

// platform/win/service_backend_systemd.cpp - the service side under systemd (Type=notify)
//
// Each status becomes one sd_notify message; SIGTERM, read from a signalfd, becomes the
// stop control once the service accepts one.
// Beneath: sd_notify (libsystemd), signalfd, eventfd, poll.

#include "platform/win/service_backend.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace platform::win::service {
namespace {

// The notify message for a status: what systemd needs to know, and a line for people.
std::string notifyMessage(const SERVICE_STATUS& status) {
  std::string extend;
  // The hint is in milliseconds and systemd wants microseconds: 30000 becomes 30000000. It is
  // widened to 64 bits first, as a hint of 5000000 would give 5000000000, more than a DWORD holds.
  if (status.dwWaitHint > 0)
    extend = "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.dwWaitHint} * 1000);
  std::string checkpoint = " (checkpoint " + std::to_string(status.dwCheckPoint) + ")";
  switch (status.dwCurrentState) {
  case SERVICE_START_PENDING: return "STATUS=Starting" + checkpoint + extend;
  // READY=1 goes out only with SERVICE_RUNNING, so under Type=notify systemd keeps the unit in its
  // starting phase while the service is pending.
  case SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
  case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping" + checkpoint + extend;
  case SERVICE_PAUSE_PENDING: return "STATUS=Pausing" + extend;
  case SERVICE_CONTINUE_PENDING: return "STATUS=Continuing" + extend;
  case SERVICE_PAUSED: return "STATUS=Paused";
  default:
    break;
  }
  // Tested first because dwWin32ExitCode is then only a marker and the real code is in
  // dwServiceSpecificExitCode.
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
    return "STATUS=Stopped, service-specific exit code " +
           std::to_string(status.dwServiceSpecificExitCode);
  if (status.dwWin32ExitCode != NO_ERROR)
    return "STATUS=Stopped, exit code " + std::to_string(status.dwWin32ExitCode);
  return "STATUS=Stopped";
}

// A stop delivered in a pending state, or before the service accepts stops, is one it has not
// agreed to handle; serve() holds the request until this is true.
bool acceptsStopNow(const SERVICE_STATUS& status) {
  return (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_PAUSED) &&
         (status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
}

class SystemdBackend final : public ServiceBackend {
public:
  // The start arguments are left as the caller passed them, and the dispatch table's name serves
  // as the service name.
  DWORD connect(const std::string& tableName, std::string* serviceName,
                std::vector<std::string>*) override {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Blocked here, so also on ServiceMain's thread and every thread started after.
    if (::pthread_sigmask(SIG_BLOCK, &terminate, nullptr) != 0)
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // A signalfd only receives signals that are blocked, so this depends on the mask set above;
    // otherwise SIGTERM would take its default action and end the process.
    signals_.reset(::signalfd(-1, &terminate, SFD_CLOEXEC | SFD_NONBLOCK));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (signals_.get() < 0 || wake_.get() < 0)
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    *serviceName = tableName;
    return NO_ERROR;
  }

  void reportStatus(const SERVICE_STATUS& status) override {
    std::string message = notifyMessage(status);
    // sd_notify gives 0 when no notify socket is set, which is not an error here; a failure is a
    // negative errno value. The first argument keeps NOTIFY_SOCKET in the environment for later
    // messages.
    int sent = sd_notify(0, message.c_str());
    if (sent < 0)
      diagnostic("service: sd_notify failed: " + std::string(std::strerror(-sent)));
  }

  void serve(ControlTarget& target) override {
    // Remembers a SIGTERM that came too early. If it arrives during SERVICE_START_PENDING, the
    // loop goes back to waiting, and a wake() after the change to SERVICE_RUNNING lets the next
    // pass deliver the stop.
    bool stopAsked = false;
    while (!target.finished()) {
      if (stopAsked && acceptsStopNow(target.status())) {
        SERVICE_STATUS after{};
        target.deliver(SERVICE_CONTROL_STOP, &after);
        stopAsked = false;
        // Looks at finished() again before waiting, because the handler may have reported
        // SERVICE_STOPPED during the delivery.
        continue;
      }
      pollfd entries[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        diagnostic("service: poll failed: " + std::string(std::strerror(errno)));
        return;
      }
      if (entries[0].revents & POLLIN) {
        signalfd_siginfo info{};
        // The descriptor does not block, so this reads until nothing is queued. Several signals
        // read together count as one stop request.
        while (::read(signals_.get(), &info, sizeof info) == sizeof info)
          stopAsked = true;
      }
      if (entries[1].revents & POLLIN) {
        std::uint64_t count = 0;
        ssize_t drained = ::read(wake_.get(), &count, sizeof count);
        (void)drained;
      }
    }
  }

  void wake() override {
    std::uint64_t one = 1;
    ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;
  }

private:
  UniqueFd signals_;
  UniqueFd wake_;
};

} // namespace

std::unique_ptr<ServiceBackend> makeSystemdBackend() { return std::make_unique<SystemdBackend>(); }

} // namespace platform::win::service

// platform/win/service_backend_own.cpp - the service side of our own service manager
//
// The starter hands the process a socket on descriptor 3 with the start arguments
// (each ended by a NUL, then end of stream); the dispatcher answers "R" once its
// control socket listens and its status record names this process. Controls then come
// one per connection on <service folder>/control.
// Beneath: AF_UNIX SOCK_SEQPACKET, SO_PEERCRED, eventfd, poll.

#include "platform/win/service_backend.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/win/service_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::win::service {
namespace {

// Receives the start arguments from the starter, then serves control requests for one service
// until it has stopped. connect() reads the arguments to end of stream, opens the control socket,
// records this process and only then answers the starter, since controls may come straight after
// that answer. serve() waits on the control socket and on an eventfd that wake() raises from other
// threads, and hands each accepted connection to answerOne(). name_ picks both the socket path and
// the status record, so it is set before either is used.
constexpr size_t kArgumentLimit = 1 << 20;
constexpr int kStartReadMs = 10000;
constexpr int kRequestReadMs = 2000;

class OwnManagerBackend final : public ServiceBackend {
public:
  DWORD connect(const std::string&, std::string* serviceName,
                std::vector<std::string>* arguments) override {
    name_ = std::getenv(kServiceNameVariable);
    UniqueFd start(std::atoi(std::getenv(kStartFdVariable)));
    // Not passed on to what the service starts.
    ::unsetenv(kStartFdVariable);
    ::unsetenv(kServiceNameVariable);
    std::string message;
    if (!readAll(start.get(), &message))
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // Empty arguments survive: "a\0\0b\0" gives "a", "" and "b". Text after the last NUL is taken
    // as an argument too.
    for (size_t at = 0; at < message.size();) {
      size_t end = message.find('\0', at);
      if (end == std::string::npos)
        end = message.size();
      arguments->push_back(message.substr(at, end - at));
      at = end + 1;
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0 || !listen())
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // The starter's record gives the wait hint until ServiceMain reports its own.
    StatusRecord record;
    if (!readStatusRecord(name_, &record))
      record = StatusRecord{};
    record.status.dwCurrentState = SERVICE_START_PENDING;
    // The pid together with its start time names this process, so a later process that gets the
    // same pid is not taken for the service.
    record.pid = static_cast<DWORD>(::getpid());
    record.processStart = processStartTime(::getpid());
    if (writeStatusRecord(name_, record) != NO_ERROR)
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    char ready = 'R';
    if (::send(start.get(), &ready, 1, MSG_NOSIGNAL) != 1)
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    *serviceName = name_;
    return NO_ERROR;
  }

  // The record is the manager's view; the dispatcher has written it already.
  void reportStatus(const SERVICE_STATUS&) override {}

  void serve(ControlTarget& target) override {
    // The wait has no timeout, so a change to finished() is seen only when a control arrives or
    // wake() is called.
    while (!target.finished()) {
      pollfd entries[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        diagnostic("service: " + name_ + ": poll failed: " + std::strerror(errno));
        break;
      }
      if (entries[1].revents) {
        // Reading sets the eventfd's counter back to zero. Left unread, it would make every later
        // poll return at once.
        std::uint64_t count = 0;
        ssize_t drained = ::read(wake_.get(), &count, sizeof count);
        (void)drained;
      }
      if (entries[0].revents & POLLIN)
        answerOne(target);
    }
    ::unlink(socketPath().c_str());
    listen_.reset();
  }

  void wake() override {
    std::uint64_t one = 1;
    ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;
  }

private:
  std::string socketPath() const { return serviceFolder(name_) + "/" + kControlSocket; }

  static bool readAll(int fd, std::string* out) {
    char buffer[4096];
    for (;;) {
      // The timeout applies to each wait, not to the whole read; end of stream is the one
      // successful end.
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, kStartReadMs);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return false;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return false;
      if (got == 0)
        return true;
      out->append(buffer, static_cast<size_t>(got));
      if (out->size() > kArgumentLimit)
        return false;
    }
  }

  bool listen() {
    std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality fails too, because sun_path also needs room for the terminating NUL.
    if (path.size() >= sizeof address.sun_path)
      return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (listen_.get() < 0)
      return false;
    ::unlink(path.c_str());
    // Made 0600 from the start: no moment in which others could connect.
    mode_t previous = ::umask(0177);
    // The umask belongs to the whole process, so it is put back as soon as bind has created the
    // socket file.
    int bound = ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(listen_.get(), 8) != 0) {
      diagnostic("service: " + path + ": cannot listen: " + std::strerror(errno));
      return false;
    }
    return true;
  }

  void answerOne(ControlTarget& target) {
    UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0)
      return;
    // Requests are answered one at a time on the serving thread, so a silent peer may hold up the
    // others for two seconds at most while its request is awaited.
    timeval tv{kRequestReadMs / 1000, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::uint32_t control = 0;
    if (::recv(peer.get(), &control, sizeof control, 0) != sizeof control)
      return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Filled before the peer is checked, so a refused peer still gets the current status along
    // with ERROR_ACCESS_DENIED.
    SERVICE_STATUS after = target.status();
    DWORD result = ERROR_ACCESS_DENIED;
    // Root and the account the service itself runs under may control it. The uid comes from the
    // kernel, not from the request.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        (credentials.uid == 0 || credentials.uid == ::geteuid()))
      result = target.deliver(control, &after);
    // Eight 32-bit words, 32 bytes in one packet: the result, then the seven SERVICE_STATUS fields
    // in their declared order. The reader depends on this order.
    std::uint32_t answer[8] = {result,
                               after.dwServiceType,
                               after.dwCurrentState,
                               after.dwControlsAccepted,
                               after.dwWin32ExitCode,
                               after.dwServiceSpecificExitCode,
                               after.dwCheckPoint,
                               after.dwWaitHint};
    ssize_t sent = ::send(peer.get(), answer, sizeof answer, MSG_NOSIGNAL);
    (void)sent;
  }

  std::string name_;
  UniqueFd listen_;
  UniqueFd wake_;
};

} // namespace

std::unique_ptr<ServiceBackend> makeOwnManagerBackend() {
  return std::make_unique<OwnManagerBackend>();
}

} // namespace platform::win::service

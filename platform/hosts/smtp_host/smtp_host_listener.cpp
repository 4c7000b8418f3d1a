// platform/hosts/smtp_host/smtp_host_listener.cpp - the milter's listening socket: replies sent at once
//
// See the header.
// Beneath: getrlimit, fcntl, getsockopt, setsockopt.

#include "platform/hosts/smtp_host/smtp_host_listener.h"

#include <algorithm>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace platform::hosts::smtp {
namespace {

constexpr rlim_t kMaxProbed = 65536;

bool intOption(int fd, int level, int name, int* value) {
  socklen_t size = sizeof *value;
  return ::getsockopt(fd, level, name, value, &size) == 0 && size == sizeof *value;
}

bool isTcpListener(int fd) {
  int listening = 0, domain = 0, type = 0;
  return intOption(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening) && listening != 0 &&
         intOption(fd, SOL_SOCKET, SO_DOMAIN, &domain) &&
         (domain == AF_INET || domain == AF_INET6) &&
         intOption(fd, SOL_SOCKET, SO_TYPE, &type) && type == SOCK_STREAM;
}

} // namespace

std::set<int> openDescriptors() {
  // Probed rather than listed from /proc/self/fd, which a process that left root
  // cannot read. Descriptors are handed out lowest first, so the cap is far above any
  // this process holds.
  rlimit limit{};
  rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  highest = std::min<rlim_t>(highest, kMaxProbed);
  std::set<int> open;
  for (int fd = 0; static_cast<rlim_t>(fd) < highest; ++fd)
    if (::fcntl(fd, F_GETFD) != -1)
      open.insert(fd);
  return open;
}

int sendListenersAtOnce(const std::set<int>& before) {
  int set = 0;
  for (int fd : openDescriptors()) {
    if (before.count(fd) || !isTcpListener(fd))
      continue;
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
      ++set;
  }
  return set;
}

} // namespace platform::hosts::smtp

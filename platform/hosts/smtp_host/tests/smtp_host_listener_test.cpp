// platform/hosts/smtp_host/tests/smtp_host_listener_test.cpp - the milter listener sends at once
//
// Only a TCP listener opened after the snapshot gets TCP_NODELAY, and the sessions it
// accepts carry it; one open before, and a Unix-socket listener, stay as they were.

#include "platform/hosts/smtp_host/smtp_host_listener.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace platform::hosts::smtp;

// A descriptor closed when the test is done with it.
struct ListenerTestFd {
  int fd = -1;
  explicit ListenerTestFd(int d) : fd(d) {}
  ~ListenerTestFd() {
    if (fd >= 0)
      ::close(fd);
  }
  ListenerTestFd(const ListenerTestFd&) = delete;
  ListenerTestFd& operator=(const ListenerTestFd&) = delete;
};

int tcpListener(sockaddr_in* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &size) != 0)
    ADD_FAILURE() << "no loopback listener";
  return fd;
}

int noDelay(int fd) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value;
}

TEST(SmtpHostListener, OnlyNewTcpListenersSendAtOnceAndTheirSessionsInherit) {
  sockaddr_in oldAddress{}, newAddress{};
  ListenerTestFd old(tcpListener(&oldAddress));
  std::set<int> before = openDescriptors();
  EXPECT_TRUE(before.count(old.fd));
  EXPECT_TRUE(before.count(0) || before.count(1) || before.count(2));

  ListenerTestFd fresh(tcpListener(&newAddress));
  ListenerTestFd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un path{};
  path.sun_family = AF_UNIX;
  std::snprintf(path.sun_path + 1, sizeof path.sun_path - 1, "smtp-host-listener-%d",
                static_cast<int>(::getpid())); // abstract: nothing left on disk
  ASSERT_EQ(::bind(unixListener.fd, reinterpret_cast<sockaddr*>(&path), sizeof path), 0);
  ASSERT_EQ(::listen(unixListener.fd, 4), 0);
  ListenerTestFd notListening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  EXPECT_EQ(sendListenersAtOnce(before), 1);
  EXPECT_EQ(noDelay(fresh.fd), 1);
  EXPECT_EQ(noDelay(old.fd), 0);
  EXPECT_EQ(noDelay(notListening.fd), 0);

  ListenerTestFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&newAddress), sizeof newAddress), 0);
  ListenerTestFd session(::accept4(fresh.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(session.fd, 0);
  EXPECT_EQ(noDelay(session.fd), 1);

  // A second pass over the same snapshot finds the same one listener and nothing else.
  EXPECT_EQ(sendListenersAtOnce(before), 1);
}

} // namespace

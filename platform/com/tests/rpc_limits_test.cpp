// platform/com/tests/rpc_limits_test.cpp - connection slots per peer, and a flood from one
// peer against a real server

#include "platform/com/rpc_limits_impl.h"

#include "platform/com/activation.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/com/tests/servers/test_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using platform::com::ComPtr;
using platform::com::detail::PeerLimits;
using platform::com::detail::SlotLimits;

// Steps over two peers with small limits: each line is one call and what it must answer.
TEST(PeerLimits, EachPeerHasItsShareOfHandshakesAndConnections) {
  PeerLimits limits(SlotLimits{3, 2, 3, 2});
  enum class Op { Begin, Admit, EndHandshake, EndConnection };
  struct Step {
    Op op;
    const char *peer;
    bool want;
  };
  const Step steps[] = {
      {Op::Begin, "a", true},
      {Op::Begin, "a", true},
      {Op::Begin, "a", false}, // a's handshakes are all taken
      {Op::Begin, "b", true},  // b still has its own
      {Op::Begin, "c", false}, // the server's three are taken
      {Op::Admit, "a", true},
      {Op::Begin, "c", true}, // an admitted handshake gave its slot back
      {Op::Admit, "a", true},
      {Op::Begin, "a", true},
      {Op::Admit, "a", false}, // a's connections are all taken
      {Op::EndHandshake, "a", true},
      {Op::Admit, "b", true},
      {Op::Begin, "b", true},
      {Op::Admit, "b", false}, // the server's three connections are taken
      {Op::EndConnection, "a", true},
      {Op::Admit, "b", true},  // b's second
      {Op::Admit, "c", false}, // none left in all
      {Op::EndConnection, "b", true},
      {Op::Admit, "c", true},
  };
  int line = 0;
  for (const auto &step : steps) {
    ++line;
    bool got = true;
    switch (step.op) {
    case Op::Begin: got = limits.beginHandshake(step.peer); break;
    case Op::Admit: got = limits.admit(step.peer); break;
    case Op::EndHandshake: limits.end(step.peer, false); break;
    case Op::EndConnection: limits.end(step.peer, true); break;
    }
    EXPECT_EQ(got, step.want) << "step " << line << " (peer " << step.peer << ")";
  }
}

class ConnectionFlood : public comtest::ProxiedMachines {};

// One peer (this process's user) holds every connection and handshake it may, some
// silent, some authenticated and idle; another user is still served, idle connections
// are closed after the idle time-out, and a connection in use is kept by its pings.
TEST_F(ConnectionFlood, OnePeerCannotStarveAnother) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the second peer as another user";
  constexpr int kIdleMs = 3000;
  ASSERT_EQ(comtest::runProgram({COM_TEST_LOCAL_SERVER, "/RegServer", "--allow-user", "nobody",
                                 "--idle-timeout", std::to_string(kIdleMs)}),
            0u);
  ComPtr<ITestServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                             server.putVoid()),
            S_OK);
  LONG pid = 0;
  ASSERT_EQ(server->get_ProcessId(&pid), S_OK);
  auto publication = platform::com::detail::readPublication(alpha, CLSID_ComTestLocal);
  ASSERT_TRUE(publication.ok());

  // Authenticated connections that then say nothing, more than one peer may keep.
  const SlotLimits limits;
  std::vector<std::unique_ptr<platform::com::detail::FrameSocket>> idle;
  int busy = 0;
  // Until they are counted, the accepted ones ping: a slow machine must not let the idle
  // time-out free slots while the flood is still being opened.
  auto lastPing = std::chrono::steady_clock::now();
  auto keepAlive = [&] {
    if (std::chrono::steady_clock::now() - lastPing < std::chrono::milliseconds(kIdleMs / 4))
      return;
    for (auto &socket : idle)
      EXPECT_EQ(socket->writeFrame(platform::com::detail::FrameType::Ping, 0, {}), S_OK);
    lastPing = std::chrono::steady_clock::now();
  };
  for (int i = 0; i < limits.connectionsPerPeer + 8; ++i) {
    keepAlive();
    auto fd = platform::com::detail::connectUnix(publication->unixPath, 1000);
    ASSERT_TRUE(fd.ok());
    auto socket = std::make_unique<platform::com::detail::FrameSocket>(*fd, false, false);
    platform::com::detail::ClientHello hello;
    hello.principal = "x\\y";
    HRESULT hr = platform::com::detail::clientHandshake(*socket, hello, 2000);
    if (hr == HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY))
      ++busy;
    else if (SUCCEEDED(hr))
      idle.push_back(std::move(socket));
    else
      ADD_FAILURE() << "handshake " << i << ": " << std::hex << hr;
  }
  EXPECT_EQ(static_cast<int>(idle.size()), limits.connectionsPerPeer - 1)
      << "the proxy's own connection is one of this peer's";
  EXPECT_EQ(busy, 9);

  // Silent connections: far more than the server's handshake slots in all.
  std::vector<int> silent;
  for (int i = 0; i < 4 * limits.handshakes; ++i) {
    auto fd = platform::com::detail::connectUnix(publication->unixPath, 1000);
    ASSERT_TRUE(fd.ok());
    silent.push_back(*fd);
  }

  EXPECT_EQ(comtest::printedResult(comtest::runAsNobody({COM_TEST_CLIENT, "call"})), S_OK)
      << "another peer is served";
  LONG sum = 0;
  EXPECT_EQ(server->AddNumbers(1, 2, &sum), S_OK) << "connections in use go on";

  // The idle ones end once the idle time-out has passed; the proxy's, pinging, stays.
  auto closedByServer = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(comtest::waitUntil(
      [&] {
        for (auto &socket : idle)
          if (!closedByServer(socket->fd()))
            return false;
        return true;
      },
      kIdleMs * 4))
      << "idle authenticated connections were closed";
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  EXPECT_EQ(server->AddNumbers(2, 2, &sum), S_OK) << "a pinging connection outlives the time-out";
  EXPECT_EQ(sum, 4);
  for (int fd : silent)
    ::close(fd);
  server = nullptr;
  EXPECT_TRUE(comtest::waitUntil([&] { return comtest::processGone(pid); }));
}

// Silent TCP connections from five loopback addresses: together one peer, holding its
// share of the TCP listener's handshakes and nothing of the Unix socket's, where root
// and another user are still served at once.
TEST_F(ConnectionFlood, LoopbackAddressesAreOnePeerAndTcpNeverStarvesTheUnixSocket) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the second local user";
  namespace rpc = platform::com::detail;
  std::filesystem::remove(rpc::deploymentKeyPath(alpha));
  ASSERT_EQ(platform::com::createDeploymentKey(alpha), S_OK); // the server listens on TCP too
  struct KeyRemover {
    std::string path;
    ~KeyRemover() { std::filesystem::remove(path); }
  } keyRemover{rpc::deploymentKeyPath(alpha)};
  ASSERT_EQ(comtest::runProgram({COM_TEST_LOCAL_SERVER, "/RegServer", "--allow-user", "nobody"}),
            0u);
  ComPtr<ITestServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                             server.putVoid()),
            S_OK);
  LONG pid = 0;
  ASSERT_EQ(server->get_ProcessId(&pid), S_OK);
  auto publication = rpc::readPublication(alpha, CLSID_ComTestLocal);
  ASSERT_TRUE(publication.ok());
  ASSERT_GT(publication->tcpPort, 0);

  const SlotLimits limits;
  constexpr int kAddresses = 5;
  std::vector<int> silent;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < limits.handshakesPerPeer; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F000002u + static_cast<unsigned>(a)); // 127.0.0.2...
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(publication->tcpPort));
      ASSERT_EQ(::inet_pton(AF_INET, publication->tcpHost.c_str(), &to.sin_addr), 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    }
  }
  // Those over the peer's share are closed at once; the kept ones get the challenge.
  auto closedByServer = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  };
  auto closedCount = [&] {
    int closed = 0;
    for (int fd : silent)
      closed += closedByServer(fd) ? 1 : 0;
    return closed;
  };
  const int wantClosed = kAddresses * limits.handshakesPerPeer - limits.handshakesPerPeer;
  EXPECT_TRUE(comtest::waitUntil([&] { return closedCount() >= wantClosed; }, 3000));
  EXPECT_EQ(closedCount(), wantClosed) << "the five addresses hold one peer's handshakes";

  for (int i = 0; i < limits.handshakesPerPeer; ++i) {
    auto fd = rpc::connectUnix(publication->unixPath, 1000);
    ASSERT_TRUE(fd.ok());
    rpc::FrameSocket socket(*fd, false, false);
    rpc::ClientHello hello;
    hello.principal = "x\\y";
    EXPECT_EQ(rpc::clientHandshake(socket, hello, 2000), S_OK) << "root's handshake " << i;
  }
  EXPECT_EQ(comtest::printedResult(comtest::runAsNobody({COM_TEST_CLIENT, "call"})), S_OK)
      << "another local user is served";
  for (int fd : silent)
    ::close(fd);
  server = nullptr;
  EXPECT_TRUE(comtest::waitUntil([&] { return comtest::processGone(pid); }));
}

} // namespace

// platform/com/tests/rpc_channel_test.cpp - handshakes, keys, MACs over a socket pair

#include "platform/com/rpc_channel_impl.h"

#include "platform/base/win_error.h"
#include "platform/com/rpc.h"
#include "platform/com/tests/com_machines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::com::CallerIdentity;
using platform::com::detail::FrameSocket;
using platform::com::detail::FrameType;
using platform::com::detail::Key;

struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
};

Key keyOf(std::uint8_t seed) { return Key(32, seed); }

struct HandshakeOutcome {
  HRESULT client = E_FAIL;
  HRESULT server = E_FAIL;
  CallerIdentity caller;
};

// Runs both halves over TCP-style framing (MACs and key) on a socket pair.
HandshakeOutcome shake(FrameSocket &client, FrameSocket &server, const Key *clientKey,
                       const Key *serverKey, const std::string &principal) {
  HandshakeOutcome outcome;
  std::thread serving([&] {
    outcome.server =
        platform::com::detail::serverHandshake(server, serverKey, &outcome.caller, 2000);
  });
  outcome.client = platform::com::detail::clientHandshake(client, clientKey, principal, -1, 2000);
  serving.join();
  return outcome;
}

TEST(RpcChannel, KeyedHandshakeAdmitsOnlyKeyHolders) {
  Key good = keyOf(7);
  Key bad = keyOf(8);
  {
    Pair pair;
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    auto outcome = shake(client, server, &good, &good, "ALPHA\\alice");
    EXPECT_EQ(outcome.client, S_OK);
    EXPECT_EQ(outcome.server, S_OK);
    EXPECT_EQ(outcome.caller.principal, "ALPHA\\alice");
    EXPECT_EQ(outcome.caller.machine, "ALPHA");
    EXPECT_TRUE(outcome.caller.remote);
  }
  {
    Pair pair;
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    auto outcome = shake(client, server, &bad, &good, "ALPHA\\mallory");
    EXPECT_EQ(outcome.server, E_ACCESSDENIED) << "a client without the key is refused";
    EXPECT_EQ(outcome.client, E_ACCESSDENIED);
  }
  {
    Pair pair;
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    auto outcome = shake(client, server, &good, &good, "no-backslash");
    EXPECT_EQ(outcome.server, E_ACCESSDENIED) << "a principal must be MACHINE\\user";
  }
}

TEST(RpcChannel, FramesCannotBeForgedOrReplayed) {
  Key key = keyOf(3);
  std::vector<std::uint8_t> payload{1, 2, 3};
  {
    // Replay: a frame the server accepted once is refused the second time.
    Pair pair;
    int rawClient = ::dup(pair.client);
    int rawServer = ::dup(pair.server);
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    ASSERT_EQ(shake(client, server, &key, &key, "A\\b").server, S_OK);
    ASSERT_EQ(client.writeFrame(FrameType::Query, 5, payload), S_OK);
    std::vector<std::uint8_t> wire(4 + 1 + 4 + payload.size() + 32);
    ASSERT_EQ(::recv(rawServer, wire.data(), wire.size(), MSG_WAITALL),
              static_cast<ssize_t>(wire.size()));
    for (int copy = 0; copy < 2; ++copy)
      ASSERT_EQ(::send(rawClient, wire.data(), wire.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(wire.size()));
    platform::com::detail::Frame frame;
    ASSERT_EQ(server.readFrame(&frame, 1000, 1000, 4096), S_OK);
    EXPECT_TRUE(
        std::equal(frame.payload.begin(), frame.payload.end(), payload.begin(), payload.end()));
    EXPECT_EQ(frame.callId, 5u);
    EXPECT_EQ(server.readFrame(&frame, 1000, 1000, 4096), RPC_E_INVALID_DATA) << "replayed";
    ::close(rawClient);
    ::close(rawServer);
  }
  {
    // Forgery: a frame without the session's MAC is refused.
    Pair pair;
    int rawClient = ::dup(pair.client);
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    ASSERT_EQ(shake(client, server, &key, &key, "A\\b").server, S_OK);
    std::uint8_t forged[9 + 3 + 32] = {sizeof forged - 4, 0, 0, 0, 16, 5, 0, 0, 0, 1, 2, 3};
    ASSERT_EQ(::send(rawClient, forged, sizeof forged, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof forged));
    platform::com::detail::Frame frame;
    EXPECT_EQ(server.readFrame(&frame, 1000, 1000, 4096), RPC_E_INVALID_DATA);
    ::close(rawClient);
  }
}

TEST(RpcChannel, LocalHandshakeUsesPeerCredentials) {
  Pair pair;
  FrameSocket client(pair.client, false, false), server(pair.server, false, true);
  auto outcome = shake(client, server, nullptr, nullptr, "ANY\\claim");
  ASSERT_EQ(outcome.server, S_OK);
  EXPECT_EQ(outcome.caller.uid, static_cast<long>(::geteuid()))
      << "the kernel's word, not the claimed principal";
  EXPECT_EQ(outcome.caller.pid, static_cast<long>(::getpid()));
  EXPECT_EQ(outcome.caller.user, platform::com::detail::userNameOf(::geteuid()));
  EXPECT_FALSE(outcome.caller.remote);
}

TEST(RpcChannel, OversizedAndTruncatedHandshakesFail) {
  Pair pair;
  FrameSocket server(pair.server, false, true);
  std::thread client([fd = pair.client] {
    char challenge[64];
    ::recv(fd, challenge, sizeof challenge, 0);
    std::uint8_t huge[9] = {0, 0, 1, 0, 2, 0, 0, 0, 0}; // 64 KiB hello: more than allowed
    ::send(fd, huge, sizeof huge, MSG_NOSIGNAL);
  });
  CallerIdentity caller;
  EXPECT_EQ(platform::com::detail::serverHandshake(server, nullptr, &caller, 1000),
            RPC_E_INVALID_DATA);
  client.join();
  ::close(pair.client);
}

class DeploymentKey : public comtest::ComMachines {};

TEST_F(DeploymentKey, OnlyAPrivateKeyFileIsUsed) {
  std::string path = platform::com::detail::deploymentKeyPath(alpha);
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::com::detail::readDeploymentKey(alpha).ok()) << "no key, no TCP";
  ASSERT_EQ(platform::com::createDeploymentKey(alpha), S_OK);
  EXPECT_EQ(platform::com::createDeploymentKey(alpha), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
      << "an existing key is never replaced";
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto key = platform::com::detail::readDeploymentKey(alpha);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);

  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(platform::com::detail::readDeploymentKey(alpha).code(), E_ACCESSDENIED)
      << "a key others can read is no secret";
  ::chmod(path.c_str(), 0600);
  std::string link = alpha + "/com/linked.key";
  std::filesystem::rename(path, link);
  std::filesystem::create_symlink(link, path);
  EXPECT_FALSE(platform::com::detail::readDeploymentKey(alpha).ok()) << "links are not followed";
  std::filesystem::remove(path);
  std::ofstream(path) << "not hex at all\n";
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(platform::com::detail::readDeploymentKey(alpha).ok());
  std::filesystem::remove(path);
  std::filesystem::remove(link);
}

} // namespace

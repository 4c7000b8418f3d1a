// platform/com/tests/rpc_channel_test.cpp - handshakes, keys, MACs over a socket pair

#include "platform/com/rpc_channel_impl.h"

#include "platform/base/win_error.h"
#include "platform/com/rpc.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/win/tests/process_test_support.h"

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

// Runs the client and server halves of the RPC channel against each other over local socket pairs,
// and checks who is admitted, which protection a connection gets and how bad frames are refused. A
// test wraps the ends of a Pair in FrameSockets and hands them to shake, which runs the server
// half on a second thread; frames are exchanged only after the handshake. Tests in
// RpcChannelAsServer are disabled by name and started as child processes by one RpcChannel test,
// which may change their account. The last tests cover the deployment key file: its mode, its
// format and the accounts it lets a caller claim.
struct Pair {
  // Both ends stay -1 if socketpair fails. There is no destructor, so closing them is left to
  // whoever takes them.
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    // A stream socket keeps no message boundaries, as with TCP, so the length in each frame is
    // what separates frames.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
};

// Makes a 32-byte key of one repeated byte. Seeds must not be 0, since an all-zero key is refused
// as unusable.
Key keyOf(std::uint8_t seed) { return Key(32, seed); }

// A remote principal the default access rule admits: this process's own account.
std::string selfPrincipal() { return "A\\" + platform::com::detail::userNameOf(::geteuid()); }

// Both results start as E_FAIL, so a half that did not report cannot pass for a success.
struct HandshakeOutcome {
  HRESULT client = E_FAIL;
  HRESULT server = E_FAIL;
  CallerIdentity caller;
  platform::com::detail::ClientSession session;
};

// Runs both halves on a socket pair (TCP-style framing when the sockets say so).
HandshakeOutcome shake(FrameSocket &client, FrameSocket &server, const Key *clientKey,
                       const Key *serverKey, const std::string &principal,
                       DWORD clientLevel = RPC_C_AUTHN_LEVEL_CONNECT,
                       DWORD serverLevel = RPC_C_AUTHN_LEVEL_CONNECT,
                       const std::vector<std::string> *keyClaims = nullptr) {
  HandshakeOutcome outcome;
  // Without a list the key may claim the account the client names.
  std::vector<std::string> claims{principal.substr(principal.find('\\') + 1)};
  // A null list and an empty one differ: null lets the key claim the named account, while a
  // pointer to an empty list means the key claims nobody.
  if (keyClaims)
    claims = *keyClaims;
  // Each half waits for messages of the other, so they need two threads. The threads write
  // different members of outcome, and nothing reads them before the join, so no lock is needed.
  std::thread serving([&] {
    platform::com::detail::ServerOffer offer;
    offer.key = serverKey;
    // The offer holds pointers to the key and the claims; both must live until the thread is
    // joined.
    offer.claims = &claims;
    offer.authnLevel = serverLevel;
    // A recognisable number that the privacy test expects to find in the client's session.
    offer.idleTimeoutMs = 1234;
    outcome.server = platform::com::detail::serverHandshake(server, offer, &outcome.caller, 2000);
    // Without the shutdown the client could sit waiting for a reply until its time-out and report
    // that instead of the refusal.
    if (FAILED(outcome.server))
      server.shutdown(); // as the server's connection ends
  });
  platform::com::detail::ClientHello hello;
  hello.key = clientKey;
  hello.principal = principal;
  hello.authnLevel = clientLevel;
  outcome.client = platform::com::detail::clientHandshake(client, hello, 2000, &outcome.session);
  if (FAILED(outcome.client))
    client.shutdown();
  // The thread writes into outcome, so it must have ended before outcome is returned.
  serving.join();
  return outcome;
}

// Over TCP no caller is root, so the handshakes that must be admitted run as the
// server's account: these tests run again as a child, as nobody when this process is
// root.
TEST(RpcChannel, TcpHandshakesRunAsAnUnprivilegedServer) {
  platform::win::testing::ChildOptions options;
  options.makeRegistryFolder = false;
  // One assignment sets both user and group, so the child does not keep root's group.
  if (::geteuid() == 0)
    options.runAsUser = options.runAsGroup = comtest::kNobody;
  // GoogleTest skips names with the DISABLED_ prefix in a normal run, so this list is what gets
  // those tests run. A new RpcChannelAsServer test must be added here, spelled without the prefix.
  for (const char *name :
       {"AKeyedCallerIsOnlyAnAccountItsKeyMayClaim", "FramesCannotBeForgedOrReplayed",
        "PrivacySealsEveryFrameAndBothSidesKnowTheLevelGiven",
        "FramesSentInPiecesArriveWholeUnderEveryProtection", "EveryCryptoFailureFailsTheHandshake"})
    EXPECT_EQ(platform::win::testing::runChildTest(std::string("RpcChannelAsServer.DISABLED_") +
                                                       name,
                                                   options),
              0)
        << name;
}

// A key holder is admitted only as an account its key file names, never as root, and
// only where the access rule admits that account.
TEST(RpcChannelAsServer, DISABLED_AKeyedCallerIsOnlyAnAccountItsKeyMayClaim) {
  const std::string self = platform::com::detail::userNameOf(::geteuid());
  ASSERT_NE(::geteuid(), 0u) << "runs as the server's account";
  // Must differ from the account running the test, or the case outside the access rule would be
  // admitted. When the child runs as nobody, a made-up name is used instead.
  const std::string stranger = self == "nobody" ? "no-such-account-here" : "nobody";
  struct Case {
    std::string what;
    std::string principal;
    std::vector<std::string> claims;
    // One result for both halves: the client must learn of the refusal as such, not as a lost
    // connection.
    HRESULT want;
  };
  // A claim without a machine holds for callers from any machine. One with a machine holds for
  // that machine alone, and its name is compared without regard to case: "alpha" satisfies
  // "ALPHA".
  const Case cases[] = {
      {"a name the key claims", "ALPHA\\" + self, {"alice", self}, S_OK},
      {"a name claimed on that machine", "alpha\\" + self, {"ALPHA\\" + self}, S_OK},
      {"from another machine", "BETA\\" + self, {"ALPHA\\" + self}, E_ACCESSDENIED},
      {"a name the key does not claim", "ALPHA\\" + self, {"alice"}, E_ACCESSDENIED},
      {"a key claiming no one", "ALPHA\\" + self, {}, E_ACCESSDENIED},
      {"root, even where claimed", "ALPHA\\root", {"root", self}, E_ACCESSDENIED},
      {"claimed, but outside the rule", "ALPHA\\" + stranger, {stranger}, E_ACCESSDENIED},
  };
  Key key = keyOf(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    // The flags after the descriptor say whether to speak the TCP protocol and whether this is the
    // server's end, so a local pair can run the keyed handshake without a network.
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    auto outcome = shake(client, server, &key, &key, c.principal, RPC_C_AUTHN_LEVEL_CONNECT,
                         RPC_C_AUTHN_LEVEL_CONNECT, &c.claims);
    EXPECT_EQ(outcome.server, c.want);
    EXPECT_EQ(outcome.client, c.want);
    if (SUCCEEDED(outcome.server)) {
      EXPECT_TRUE(outcome.caller.remote);
      // The principal is kept as the client spelled it, so the second case yields "alpha" and not
      // the "ALPHA" of the claim.
      EXPECT_EQ(outcome.caller.principal, c.principal);
    }
  }
  EXPECT_FALSE(platform::com::detail::keyClaims({}, "ALPHA\\" + self));
}

// Expects refusals alone, so unlike the admitting TCP tests it can run in this process even as
// root.
TEST(RpcChannel, KeyedHandshakeAdmitsOnlyKeyHolders) {
  Key good = keyOf(7);
  Key bad = keyOf(8);
  {
    Pair pair;
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    // shake lets the key claim the named account by default, so the refusal does not come from a
    // missing claim.
    auto outcome = shake(client, server, &bad, &good, "ALPHA\\mallory");
    EXPECT_EQ(outcome.server, E_ACCESSDENIED) << "a client without the key is refused";
    EXPECT_EQ(outcome.client, E_ACCESSDENIED);
  }
  {
    Pair pair;
    FrameSocket client(pair.client, true, false), server(pair.server, true, true);
    // With no backslash, find gives npos and adding 1 wraps to 0, so the default claim is the
    // whole string. The name is therefore claimed, and the refusal is for its form.
    auto outcome = shake(client, server, &good, &good, "no-backslash");
    EXPECT_EQ(outcome.server, E_ACCESSDENIED) << "a principal must be MACHINE\\user";
  }
}

// MAC'd (TCP) and sealed (private) frames alike: a replayed or forged frame is refused.
TEST(RpcChannelAsServer, DISABLED_FramesCannotBeForgedOrReplayed) {
  struct Case {
    const char *name;
    bool tcp;
    DWORD level;
    // Bytes after the payload: a 32-byte MAC under integrity, a 16-byte cipher tag under privacy.
    size_t trailer;
  };
  const Case cases[] = {
      {"tcp integrity", true, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, 32},
      {"local privacy", false, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, 16},
      {"tcp privacy", true, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, 16},
  };
  Key key = keyOf(3);
  std::vector<std::uint8_t> payload{1, 2, 3};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A local connection is identified by the kernel's peer credentials and has no deployment key.
    const Key *used = c.tcp ? &key : nullptr;
    {
      // Replay: a frame the server accepted once is refused the second time.
      Pair pair;
      // The duplicates refer to the same sockets, so the test can take and inject raw bytes
      // beneath the FrameSockets while these keep their session state.
      int rawClient = ::dup(pair.client);
      int rawServer = ::dup(pair.server);
      FrameSocket client(pair.client, c.tcp, false), server(pair.server, c.tcp, true);
      ASSERT_EQ(shake(client, server, used, used, selfPrincipal(), c.level).server, S_OK);
      ASSERT_EQ(client.writeFrame(FrameType::Query, 5, payload), S_OK);
      // Length 4, type 1, call id 4, payload 3 and the trailer: 44 bytes with a MAC, 28 with a
      // tag.
      std::vector<std::uint8_t> wire(4 + 1 + 4 + payload.size() + c.trailer);
      // Takes the frame off the server's end before the server reads it. MSG_WAITALL is needed
      // because a stream may hand the bytes over in parts.
      ASSERT_EQ(::recv(rawServer, wire.data(), wire.size(), MSG_WAITALL),
                static_cast<ssize_t>(wire.size()));
      for (int copy = 0; copy < 2; ++copy)
        ASSERT_EQ(::send(rawClient, wire.data(), wire.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(wire.size()));
      platform::com::detail::Frame frame;
      // The first copy is the client's own frame unchanged, so it must pass. This shows that the
      // later refusal is due to the repetition.
      ASSERT_EQ(server.readFrame(&frame, 1000, 1000, 4096), S_OK);
      EXPECT_TRUE(
          std::equal(frame.payload.begin(), frame.payload.end(), payload.begin(), payload.end()));
      EXPECT_EQ(frame.callId, 5u);
      // The bytes are identical to those just accepted, so the check must depend on the frame's
      // place in the stream and not on its content alone.
      EXPECT_EQ(server.readFrame(&frame, 1000, 1000, 4096), RPC_E_INVALID_DATA) << "replayed";
      ::close(rawClient);
      ::close(rawServer);
    }
    {
      // Forgery: a frame without the session's MAC or tag is refused.
      Pair pair;
      int rawClient = ::dup(pair.client);
      FrameSocket client(pair.client, c.tcp, false), server(pair.server, c.tcp, true);
      ASSERT_EQ(shake(client, server, used, used, selfPrincipal(), c.level).server, S_OK);
      // Nine header bytes, three of payload and a trailer left at zero, which stands where the MAC
      // or tag belongs.
      std::vector<std::uint8_t> forged(9 + 3 + c.trailer);
      // The length field does not count its own 4 bytes: 44 - 4 = 40 with a MAC, 28 - 4 = 24 with
      // a tag. Both fit in the low byte, which comes first.
      std::uint8_t header[12] = {
          static_cast<std::uint8_t>(forged.size() - 4), 0, 0, 0, 16, 5, 0, 0, 0, 1, 2, 3};
      std::copy(std::begin(header), std::end(header), forged.begin());
      ASSERT_EQ(::send(rawClient, forged.data(), forged.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(forged.size()));
      platform::com::detail::Frame frame;
      // The length agrees with the bytes sent, so the server has a complete frame and does not
      // fail by waiting for more.
      EXPECT_EQ(server.readFrame(&frame, 1000, 1000, 4096), RPC_E_INVALID_DATA);
      ::close(rawClient);
    }
  }
}

std::span<const std::uint8_t> bytesOf(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The connection gets the higher of both levels; privacy leaves no plaintext on the
// wire either way, integrity does.
TEST(RpcChannelAsServer, DISABLED_PrivacySealsEveryFrameAndBothSidesKnowTheLevelGiven) {
  struct Case {
    const char *name;
    bool tcp;
    DWORD client;
    DWORD server;
    DWORD given;
  };
  const DWORD integrity = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
  const DWORD privacy = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
  // Integrity is the floor: asking for none, the default, connect or packet level still gives it.
  // Privacy results as soon as either side asks.
  const Case cases[] = {
      {"local, none asked", false, RPC_C_AUTHN_LEVEL_NONE, RPC_C_AUTHN_LEVEL_DEFAULT, integrity},
      {"local, client asks privacy", false, privacy, RPC_C_AUTHN_LEVEL_CONNECT, privacy},
      {"local, server asks privacy", false, RPC_C_AUTHN_LEVEL_CONNECT, privacy, privacy},
      {"tcp, integrity", true, integrity, RPC_C_AUTHN_LEVEL_PKT, integrity},
      {"tcp, client asks privacy", true, privacy, integrity, privacy},
      {"tcp, server asks privacy", true, integrity, privacy, privacy},
  };
  Key key = keyOf(9);
  // The two markers differ, so a hit in the captured bytes tells which direction was readable.
  const std::string request = "request-marker-7f3a";
  const std::string answer = "answer-marker-19c2";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Two pairs with the relay between them: the client writes to outer, the relay carries the
    // bytes across to inner, and the server reads there. Answers take the same way back.
    Pair outer, inner;
    FrameSocket client(outer.client, c.tcp, false), server(inner.server, c.tcp, true);
    comtest::Relay relay(outer.server, inner.client);
    const Key *used = c.tcp ? &key : nullptr;
    auto outcome = shake(client, server, used, used, selfPrincipal(), c.client, c.server);
    ASSERT_EQ(outcome.client, S_OK);
    ASSERT_EQ(outcome.server, S_OK);
    // Each side must report the agreed level, not the one it asked for itself.
    EXPECT_EQ(outcome.session.authnLevel, c.given);
    EXPECT_EQ(outcome.caller.authnLevel, c.given);
    EXPECT_EQ(outcome.session.idleTimeoutMs, 1234u)
        << "the server's idle time-out reaches the client";
    EXPECT_EQ(client.isPrivate(), c.given == privacy);

    ASSERT_EQ(client.writeFrame(FrameType::Invoke, 1, bytesOf(request)), S_OK);
    platform::com::detail::Frame frame;
    ASSERT_EQ(server.readFrame(&frame, 2000, 2000, 4096), S_OK);
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), request);
    // The answer is checked as well as the request, since sealing one direction says nothing about
    // the other.
    ASSERT_EQ(server.writeFrame(FrameType::Result, 1, bytesOf(answer)), S_OK);
    ASSERT_EQ(client.readFrame(&frame, 2000, 2000, 4096), S_OK);
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), answer);

    std::string wire = relay.captured();
    bool plain = c.given != privacy;
    // Under integrity the marker must be found. That also proves the capture sees the traffic,
    // without which its absence under privacy would mean nothing.
    EXPECT_EQ(wire.find(request) != std::string::npos, plain) << "request on the wire";
    EXPECT_EQ(wire.find(answer) != std::string::npos, plain) << "answer on the wire";
  }
}

// Each transport at each level a connection can be given.
struct Protection {
  const char *name;
  bool tcp;
  DWORD level;
};
// Shared by the test of frames in pieces and the crypto failure test, so an entry added here is
// run through both.
const Protection kProtections[] = {
    {"local integrity", false, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY},
    {"tcp integrity", true, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY},
    {"local privacy", false, RPC_C_AUTHN_LEVEL_PKT_PRIVACY},
    {"tcp privacy", true, RPC_C_AUTHN_LEVEL_PKT_PRIVACY},
};

// A payload in pieces (small, larger than the socket's buffer, small) arrives whole
// and in order under every protection; the reader's buffer serves the next frame.
TEST(RpcChannelAsServer, DISABLED_FramesSentInPiecesArriveWholeUnderEveryProtection) {
  Key key = keyOf(4);
  // The middle piece is larger than the socket buffer, so a write cannot finish until the other
  // side reads.
  std::vector<std::uint8_t> head{1, 2, 3}, middle(600000), tail{9, 8};
  // The pattern repeats every 256 bytes, so a lost or shifted stretch shows unless its length is a
  // multiple of 256.
  for (size_t i = 0; i < middle.size(); ++i)
    middle[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> whole = head;
  whole.insert(whole.end(), middle.begin(), middle.end());
  whole.insert(whole.end(), tail.begin(), tail.end());
  const std::span<const std::uint8_t> pieces[] = {head, middle, tail};
  for (const auto &c : kProtections) {
    SCOPED_TRACE(c.name);
    Pair pair;
    FrameSocket client(pair.client, c.tcp, false), server(pair.server, c.tcp, true);
    const Key *used = c.tcp ? &key : nullptr;
    ASSERT_EQ(shake(client, server, used, used, selfPrincipal(), c.level).server, S_OK);
    HRESULT sent = E_FAIL;
    // Writing has to happen on its own thread: on this one it would block on a full buffer with
    // nobody reading.
    std::thread sending([&] {
      sent = client.writeSegments(FrameType::Invoke, 7, pieces);
      if (SUCCEEDED(sent))
        sent = client.writeSegments(FrameType::Invoke, 8, pieces);
    });
    platform::com::detail::Frame frame;
    // The limit of 1 << 20, or 1048576 bytes, leaves room for the 600005 bytes of the joined
    // payload.
    HRESULT first = server.readFrame(&frame, 5000, 5000, 1u << 20);
    // EXPECT and not ASSERT until the join: an early return would destroy a running std::thread,
    // which ends the whole process.
    EXPECT_EQ(first, S_OK);
    EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), whole.begin(), whole.end()));
    // Noted before the second read so the addresses can be compared; the first frame's contents
    // are overwritten by then.
    const std::uint8_t *buffer = frame.payload.data();
    EXPECT_EQ(server.readFrame(&frame, 5000, 5000, 1u << 20), S_OK);
    sending.join();
    // The sending thread writes this variable, so it may be read only after the join.
    ASSERT_EQ(sent, S_OK);
    EXPECT_EQ(frame.callId, 8u);
    EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), whole.begin(), whole.end()));
    EXPECT_EQ(frame.payload.data(), buffer) << "the second frame reuses the first one's buffer";
  }
}

// Whichever crypto call fails (nonce, key exchange, derivation, MAC, cipher set-up),
// the client never gets a working connection, and the server never one the client lacks.
TEST(RpcChannelAsServer, DISABLED_EveryCryptoFailureFailsTheHandshake) {
  Key key = keyOf(5);
  for (const auto &c : kProtections) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    bool cleanRun = false;
    // Fails the first crypto call, then the second, and so on until a handshake runs through
    // without reaching the chosen call. With six calls, rounds 1 to 6 fail and round 7 is the
    // clean one. The limit of 64 ends the loop if that never happens, and cleanRun then fails the
    // test.
    for (int nth = 1; nth <= 64 && !cleanRun; ++nth) {
      Pair pair;
      FrameSocket client(pair.client, c.tcp, false), server(pair.server, c.tcp, true);
      const Key *used = c.tcp ? &key : nullptr;
      // Must be set before the handshake, since calls are counted from here on, those of both
      // halves together.
      platform::com::detail::failCryptoCall(nth);
      auto outcome = shake(client, server, used, used, selfPrincipal(), c.level);
      // Passing 0 switches the fault off again and returns what was left of the count; 0 left
      // means that the chosen call was reached and failed.
      bool fired = platform::com::detail::failCryptoCall(0) == 0;
      if (!fired) {
        cleanRun = true;
        EXPECT_EQ(outcome.client, S_OK) << "no fault left: the handshake works";
        EXPECT_EQ(outcome.server, S_OK);
        continue;
      }
      ++failed;
      // The server's result is not checked here: it may have finished its part before the client's
      // last crypto call fails.
      EXPECT_TRUE(FAILED(outcome.client)) << "crypto call " << nth << " failed";
      EXPECT_NE(outcome.client, S_OK);
    }
    EXPECT_TRUE(cleanRun);
    // A lower bound, so that a handshake that stops early or a fault hook that is not reached
    // cannot pass. Local integrity needs fewer crypto calls, hence 2 instead of 4.
    EXPECT_GE(failed, c.tcp || c.level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY ? 4 : 2)
        << "the handshake's crypto calls were all reached";
  }
}

TEST(RpcChannel, NoMacOrCipherIsKeyedWithZeros) {
  using platform::com::detail::FrameCipher;
  Key zero(32, 0);
  EXPECT_FALSE(platform::com::detail::hmac(zero, {}).ok()) << "all-zero MAC key";
  EXPECT_FALSE(platform::com::detail::hmac(Key{}, {}).ok()) << "empty MAC key";
  // The counterpart to the refusals: the same call with a usable key works, so the empty message
  // is not what fails.
  EXPECT_TRUE(platform::com::detail::hmac(keyOf(1), {}).ok());
  std::uint8_t salt[4] = {1, 2, 3, 4};
  EXPECT_FALSE(platform::com::detail::deriveKey(zero, salt, "x", 44).ok()) << "zero secret";

  struct Case {
    const char *name;
    std::uint8_t key;
    std::uint8_t iv;
    bool usable;
  };
  const Case cases[] = {
      {"zero key", 0, 7, false}, {"zero nonce base", 7, 0, false}, {"both set", 7, 9, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cipher material is 32 bytes of key followed by 12 of nonce base. The resize appends the
    // latter, so either part can be zero on its own.
    std::vector<std::uint8_t> material(32, c.key);
    material.resize(44, c.iv);
    FrameCipher sealer, opener;
    EXPECT_EQ(SUCCEEDED(sealer.init(material)), c.usable);
    if (!c.usable) {
      std::uint8_t out[4], tag[16];
      // Ignoring the failed init must not lead to output, so seal itself has to report an error.
      EXPECT_TRUE(FAILED(sealer.seal(0, {}, std::span<const std::uint8_t>(salt), out, tag)))
          << "an unkeyed cipher seals nothing";
      continue;
    }
    // The opener gets the same material, as the two ends of a connection would.
    ASSERT_EQ(opener.init(material), S_OK);
    std::vector<std::uint8_t> data(salt, salt + 4);
    std::uint8_t tag[16];
    // The first argument is the frame's number, which goes into the nonce. Input and output are
    // the same buffer, so the plaintext is overwritten.
    ASSERT_EQ(sealer.seal(3, {}, data, data.data(), tag), S_OK);
    EXPECT_NE(data, std::vector<std::uint8_t>(salt, salt + 4)) << "sealed in place";
    // open decrypts in place, so each attempt meant to fail gets its own copy and data stays
    // intact for the last one.
    std::vector<std::uint8_t> tampered = data;
    tampered[0] ^= 1;
    EXPECT_EQ(opener.open(3, {}, tampered, tag), RPC_E_INVALID_DATA);
    std::vector<std::uint8_t> copy = data;
    // The bytes and the tag are genuine and just the number differs, 4 instead of 3.
    EXPECT_EQ(opener.open(4, {}, copy, tag), RPC_E_INVALID_DATA) << "another frame's nonce";
    // Also shows that the two failed attempts left the opener usable.
    ASSERT_EQ(opener.open(3, {}, data, tag), S_OK);
    EXPECT_EQ(data, std::vector<std::uint8_t>(salt, salt + 4));
  }
}

TEST(RpcChannel, LocalHandshakeUsesPeerCredentials) {
  Pair pair;
  FrameSocket client(pair.client, false, false), server(pair.server, false, true);
  // The claimed principal names no real account on purpose; the checks below must find this
  // process's own identity instead.
  auto outcome = shake(client, server, nullptr, nullptr, "ANY\\claim");
  ASSERT_EQ(outcome.server, S_OK);
  EXPECT_EQ(outcome.caller.uid, static_cast<long>(::geteuid()))
      << "the kernel's word, not the claimed principal";
  // Both ends were created in this process, so the peer's process id is our own.
  EXPECT_EQ(outcome.caller.pid, static_cast<long>(::getpid()));
  EXPECT_EQ(outcome.caller.user, platform::com::detail::userNameOf(::geteuid()));
  EXPECT_FALSE(outcome.caller.remote);
}

TEST(RpcChannel, OversizedAndTruncatedHandshakesFail) {
  Pair pair;
  FrameSocket server(pair.server, false, true);
  // Plays the client by hand on the bare descriptor, because a FrameSocket would not send such a
  // header.
  std::thread client([fd = pair.client] {
    char challenge[64];
    ::recv(fd, challenge, sizeof challenge, 0);
    // The length is low byte first: 0, 0, 1, 0 is 65536. Just the 9 header bytes are sent, so the
    // server has to refuse by the announced length without waiting for the content.
    std::uint8_t huge[9] = {0, 0, 1, 0, 2, 0, 0, 0, 0}; // 64 KiB hello: more than allowed
    ::send(fd, huge, sizeof huge, MSG_NOSIGNAL);
  });
  CallerIdentity caller;
  EXPECT_EQ(platform::com::detail::serverHandshake(server, {}, &caller, 1000), RPC_E_INVALID_DATA);
  // Joined before the close, so the thread cannot use a descriptor that is already closed or given
  // to another file.
  client.join();
  ::close(pair.client);
}

class DeploymentKey : public comtest::ComMachines {};

TEST_F(DeploymentKey, OnlyAPrivateKeyFileIsUsed) {
  std::string path = platform::com::detail::deploymentKeyPath(alpha);
  // Starts without a key, whether or not the fixture made one; createDeploymentKey would refuse an
  // existing file.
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
  // The file holds the key as hex text; what comes back is the 32 decoded bytes.
  EXPECT_EQ(key->size(), 32u);

  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(platform::com::detail::readDeploymentKey(alpha).code(), E_ACCESSDENIED)
      << "a key others can read is no secret";
  ::chmod(path.c_str(), 0600);
  std::string link = alpha + "/com/linked.key";
  // The link leads to the very key that was accepted above, with its mode back at 0600, so the
  // link is the one reason left to refuse it.
  std::filesystem::rename(path, link);
  std::filesystem::create_symlink(link, path);
  EXPECT_FALSE(platform::com::detail::readDeploymentKey(alpha).ok()) << "links are not followed";
  // Removes the link and not its target, so an ordinary file can be written at this path.
  std::filesystem::remove(path);
  // The mode is made private below, so this file can fail on its content alone.
  std::ofstream(path) << "not hex at all\n";
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(platform::com::detail::readDeploymentKey(alpha).ok());
  std::filesystem::remove(path);
  std::filesystem::remove(link);
}

// The accounts a key may claim follow it, one a line; a file with anything else in it
// is no key at all.
TEST_F(DeploymentKey, TheKeyFileNamesTheAccountsItsHoldersMayClaim) {
  namespace rpc = platform::com::detail;
  std::string path = rpc::deploymentKeyPath(alpha);
  std::filesystem::remove(path);
  // A blank would make the name unreadable when the file is parsed, so it is turned down before
  // anything is created.
  EXPECT_EQ(platform::com::createDeploymentKey(alpha, {"two words"}), E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing written for a bad name";
  ASSERT_EQ(platform::com::createDeploymentKey(alpha, {"alice", "BETA\\bob"}), S_OK);
  auto file = rpc::readDeploymentKeyFile(alpha);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->key.size(), 32u);
  EXPECT_EQ(file->claims, (std::vector<std::string>{"alice", "BETA\\bob"}));
  struct Claim {
    const char *principal;
    bool claimed;
  };
  // A bare "alice" matches from any machine, but with exact case. In "BETA\\bob" the machine
  // matches without case, so "beta" passes and "ALPHA" does not. A principal without a machine
  // part matches nothing, not even its own name.
  const Claim claims[] = {
      {"ANY\\alice", true}, {"beta\\bob", true}, {"ALPHA\\bob", false}, {"ANY\\Alice", false},
      {"ANY\\carol", false}, {"alice", false},
  };
  for (const Claim &c : claims)
    EXPECT_EQ(rpc::keyClaims(file->claims, c.principal), c.claimed) << c.principal;

  // 64 hex digits make the 32 bytes a key must have; the short one below has 62 digits and so 31
  // bytes.
  std::string key = std::string(64, 'a');
  struct Text {
    const char *what;
    std::string text;
    bool sound;
  };
  // Comments, blank lines and a carriage return before the newline are accepted. One malformed
  // account line spoils the whole file, even though the key above it is good.
  const Text texts[] = {
      {"comments and blank lines", "# deployment key\n\n" + key + "\r\n# callers\nalice\n", true},
      {"a key alone", key + "\n", true},
      {"a short key", std::string(62, 'a') + "\nalice\n", false},
      {"a name with a blank", key + "\nalice smith\n", false},
      {"two machines", key + "\nA\\B\\c\n", false},
      {"no account after the machine", key + "\nALPHA\\\n", false},
  };
  for (const Text &t : texts) {
    // Each text goes into a new file made private again, so mode and leftovers of the previous
    // round play no part in the result.
    std::filesystem::remove(path);
    std::ofstream(path) << t.text;
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(rpc::readDeploymentKeyFile(alpha).ok(), t.sound) << t.what;
  }
  std::filesystem::remove(path);
}

} // namespace

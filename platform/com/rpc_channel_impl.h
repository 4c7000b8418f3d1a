// platform/com/rpc_channel_impl.h - sockets, frames, keys and the two handshakes
//
// A FrameSocket carries frames over one connected socket. After a TCP handshake both
// sides hold a session key and every frame carries an HMAC-SHA256 over its direction,
// its sequence number and its bytes, so a frame cannot be forged, replayed or moved.
// On a private connection (either transport) every frame's payload is sealed with
// AES-256-GCM instead, under a key per direction and a nonce made from its sequence
// number, with the frame's header as associated data.
// Handshake (both transports): the server sends a challenge (version, nonce, TCP
// flag, its level, an ephemeral public key); the client answers with its nonce,
// principal and level, its own public key when the connection is to be private, and
// on TCP a MAC made with the deployment key over all of it; the server checks it (or,
// locally, the kernel's peer credentials), applies the access rule and answers with
// an HRESULT, the level given, its idle time-out and, on TCP, its own MAC, which the
// client checks in turn. A private connection's keys come from the X25519 exchange
// (and on TCP the deployment key) through HKDF. Any failure of the crypto library
// fails the handshake.
// Included only from platform/com.
#pragma once

#include "platform/base/result.h"
#include "platform/com/rpc_crypto_impl.h"
#include "platform/com/rpc_wire_impl.h"
#include "platform/com/security.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::com::detail {

// Leaves new bytes uninitialised: a frame's buffer is filled by the socket at once.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
  template <typename U> struct rebind { using other = UninitialisedAllocator<U>; };
  UninitialisedAllocator() = default;
  template <typename U> UninitialisedAllocator(const UninitialisedAllocator<U> &) {}
  template <typename U> void construct(U *place) { ::new (static_cast<void *>(place)) U; }
  template <typename U, typename... Args> void construct(U *place, Args &&...args) {
    ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
  }
};
using FrameBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct Frame {
  FrameType type{};
  std::uint32_t callId = 0;
  FrameBytes payload;
};

class FrameSocket {
public:
  // Takes ownership of the descriptor. `serverSide` decides the MAC direction byte.
  FrameSocket(int fd, bool tcp, bool serverSide);
  FrameSocket(const FrameSocket &) = delete;
  FrameSocket &operator=(const FrameSocket &) = delete;
  ~FrameSocket();

  int fd() const { return fd_; }
  bool isTcp() const { return tcp_; }

  // Reads one frame: waits up to idleMs for its first byte (-1: no limit), then up to
  // frameMs for the rest. A frame over `limit`, a bad MAC or a short read fails
  // (RPC_E_INVALID_DATA, RPC_E_DISCONNECTED, RPC_E_TIMEOUT). The payload goes into
  // frame->payload, reusing what it holds. Not thread-safe: one reader at a time.
  HRESULT readFrame(Frame *frame, int idleMs, int frameMs, std::uint32_t limit);
  // Writes one frame, its payload gathered from `segments` in one send (sealed through
  // a buffer the socket keeps); thread-safe.
  HRESULT writeSegments(FrameType type, std::uint32_t callId,
                        std::span<const std::span<const std::uint8_t>> segments);
  HRESULT writeFrame(FrameType type, std::uint32_t callId, std::span<const std::uint8_t> payload) {
    return writeSegments(type, callId, std::span<const std::span<const std::uint8_t>>(&payload, 1));
  }
  // A writer's payload, its kept runs sent from where they lie.
  HRESULT writePayload(FrameType type, std::uint32_t callId, const Writer &payload) {
    auto segments = payload.segments();
    return writeSegments(type, callId, segments);
  }
  // True when the peer has closed its end and nothing is left to read (never blocks).
  bool peerClosed() const;
  // True when bytes of a next frame came in with the last one (reader only): no
  // watcher of the descriptor sees them.
  bool hasBuffered() const { return inEnd_ > inStart_; }
  // From now on frames in both directions carry MACs under this key.
  void startSession(const Key &sessionKey);
  // Readies sealing: `send` and `receive` each hold a key and a nonce base (see
  // FrameCipher); from beginPrivateSession on, frames both ways are sealed.
  HRESULT preparePrivateSession(std::span<const std::uint8_t> send,
                                std::span<const std::uint8_t> receive);
  void beginPrivateSession();
  bool isPrivate() const { return private_; }
  // Wakes a blocked reader and makes later reads and writes fail.
  void shutdown();

private:
  using Clock = std::chrono::steady_clock;
  // Receives at least one byte into `out` by the deadline (none: waits on).
  HRESULT receiveSome(std::uint8_t *out, size_t room, const Clock::time_point *deadline,
                      size_t *got);
  // Receives what has come, after what the inbox holds.
  HRESULT fillInbox(const Clock::time_point *deadline);

  const int fd_;
  const bool tcp_;
  const bool serverSide_;
  std::mutex writeMutex_; // guards writes and sendSequence_
  Key sessionKey_;        // set once before calls begin, then read only
  bool private_ = false;  // likewise
  FrameCipher sendCipher_;    // guarded by writeMutex_
  FrameBytes sealed_;         // guarded by writeMutex_; kept between frames
  FrameCipher receiveCipher_; // reader only
  std::uint64_t sendSequence_ = 0;
  std::uint64_t receiveSequence_ = 0; // reader only
  // Received and not yet read (reader only): inbox_[inStart_, inEnd_).
  FrameBytes inbox_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
};

// Connects with a time-out; the descriptor is close-on-exec.
Result<int> connectUnix(const std::string &path, int timeoutMs);
Result<int> connectTcp(const std::string &host, int port, int timeoutMs);

// Listening sockets (close-on-exec). The Unix socket file is connectable by its owner
// alone, or by every local user when `openToAll` (the handshake then decides who may
// call). A local connect the socket's mode refuses fails with E_ACCESSDENIED.
Result<int> listenUnix(const std::string &path, bool openToAll);
Result<int> listenTcp(const std::string &address, int *port);

// The deployment key of a machine root: <root>/com/rpc.key, its first line 64 hex
// digits, then one account a line that a holder of the key may claim to be ("user", or
// "MACHINE\user" for that machine alone); '#' lines and blank lines are skipped.
// Refused unless it is a regular file of the current user (or root) that nobody else
// may read. A client calls with the key; a server admits a key holder only as one of
// the accounts the file names (and never as root, see security.cpp).
struct DeploymentKey {
  Key key;
  std::vector<std::string> claims;
};
std::string deploymentKeyPath(const std::string &machineRoot);
// The key and accounts a key file's text holds; E_ACCESSDENIED unless it is a key line
// then accounts alone.
Result<DeploymentKey> parseDeploymentKey(std::string_view text);
Result<DeploymentKey> readDeploymentKeyFile(const std::string &machineRoot);
Result<Key> readDeploymentKey(const std::string &machineRoot);
// True when `claims` (a key file's accounts) lets a key holder call as `principal`.
bool keyClaims(const std::vector<std::string> &claims, const std::string &principal);

// The kernel's word on the peer of a Unix socket.
struct PeerCredentials {
  long pid = 0;
  long uid = -1;
  long gid = -1;
};
bool peerCredentials(int fd, PeerCredentials *credentials);
std::string userNameOf(long uid);

struct ClientHello {
  const Key *key = nullptr;    // the deployment key (TCP)
  std::string principal;       // what the client calls itself
  long expectedServerUid = -1; // a local server must run as this user (-1: any)
  DWORD authnLevel = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY; // the level the client asks for
};
struct ClientSession {
  DWORD authnLevel = 0;    // the level the connection was given
  DWORD idleTimeoutMs = 0; // the server closes connections silent for longer (0: never)
};
// The client half; returns the server's verdict (S_OK, E_ACCESSDENIED, ...).
HRESULT clientHandshake(FrameSocket &socket, const ClientHello &hello, int timeoutMs,
                        ClientSession *session = nullptr);

struct ServerOffer {
  const Key *key = nullptr;                           // the deployment key (TCP)
  const std::vector<std::string> *claims = nullptr;   // the accounts it may claim (TCP)
  DWORD authnLevel = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY; // the least level the server gives
  DWORD idleTimeoutMs = 0;
  // Called for a caller the access rule admitted; a failure refuses it with that code.
  std::function<HRESULT(const CallerIdentity &)> admit;
};
// The server half; fills the caller's identity (with the level given) on success.
HRESULT serverHandshake(FrameSocket &socket, const ServerOffer &offer, CallerIdentity *caller,
                        int timeoutMs);

// This process's principal ("MACHINE\user").
std::string ownPrincipal();

} // namespace platform::com::detail

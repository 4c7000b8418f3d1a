// platform/com/rpc_channel_impl.h - sockets, frames, keys and the two handshakes
//
// A FrameSocket carries frames over one connected socket. After a TCP handshake both
// sides hold a session key and every frame carries an HMAC-SHA256 over its direction,
// its sequence number and its bytes, so a frame cannot be forged, replayed or moved.
// Handshake (both transports): the server sends a challenge (version, nonce, TCP
// flag); the client answers with its nonce and principal, and on TCP a MAC made with
// the deployment key; the server checks it (or, locally, the kernel's peer
// credentials), applies the access rule and answers with an HRESULT and, on TCP, its
// own MAC, which the client checks in turn.
// Included only from platform/com.
#pragma once

#include "platform/base/result.h"
#include "platform/com/rpc_wire_impl.h"
#include "platform/com/security.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::com::detail {

using Mac = std::array<std::uint8_t, kMacBytes>;
using Key = std::vector<std::uint8_t>;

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
  // (RPC_E_INVALID_DATA, RPC_E_DISCONNECTED, RPC_E_TIMEOUT). Not thread-safe: one reader.
  HRESULT readFrame(Frame *frame, int idleMs, int frameMs, std::uint32_t limit);
  // Writes one frame; thread-safe.
  HRESULT writeFrame(FrameType type, std::uint32_t callId, std::span<const std::uint8_t> payload);
  // From now on frames in both directions carry MACs under this key.
  void startSession(const Key &sessionKey);
  // Wakes a blocked reader and makes later reads and writes fail.
  void shutdown();

private:
  const int fd_;
  const bool tcp_;
  const bool serverSide_;
  std::mutex writeMutex_; // guards writes and sendSequence_
  Key sessionKey_;        // set once before calls begin, then read only
  std::uint64_t sendSequence_ = 0;
  std::uint64_t receiveSequence_ = 0; // reader only
};

// Connects with a time-out; the descriptor is close-on-exec.
Result<int> connectUnix(const std::string &path, int timeoutMs);
Result<int> connectTcp(const std::string &host, int port, int timeoutMs);

// Listening sockets (close-on-exec). The Unix socket file is made connectable by every
// local user (the handshake decides who may call).
Result<int> listenUnix(const std::string &path);
Result<int> listenTcp(const std::string &address, int *port);

// The deployment key of a machine root: <root>/com/rpc.key, 64 hex digits. Refused
// unless it is a regular file of the current user (or root) that nobody else may read.
std::string deploymentKeyPath(const std::string &machineRoot);
Result<Key> readDeploymentKey(const std::string &machineRoot);

Mac hmac(const Key &key, std::initializer_list<std::span<const std::uint8_t>> parts);
bool equalMacs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The kernel's word on the peer of a Unix socket.
struct PeerCredentials {
  long pid = 0;
  long uid = -1;
};
bool peerCredentials(int fd, PeerCredentials *credentials);
std::string userNameOf(long uid);

// The client half; returns the server's verdict (S_OK, E_ACCESSDENIED, ...).
// expectedServerUid: a local server must run as this user (-1: any).
HRESULT clientHandshake(FrameSocket &socket, const Key *key, const std::string &principal,
                        long expectedServerUid, int timeoutMs);
// The server half; fills the caller's identity on success.
HRESULT serverHandshake(FrameSocket &socket, const Key *key, CallerIdentity *caller, int timeoutMs);

// This process's principal ("MACHINE\user").
std::string ownPrincipal();

} // namespace platform::com::detail

// platform/com/rpc_limits_impl.h - connection slots per peer and in all
//
// A server counts its connections by peer (a local user id, or a remote address):
// connections still in their handshake take handshake slots, authenticated ones take
// connection slots, each with a cap per peer and one for the whole pool, so that one
// peer, silent or idle, can never hold what the others need. Each listener has a pool
// of its own: what comes over TCP never takes a slot of the Unix socket's, whose pool
// has caps per local user only (every user's share is always there). Every TCP
// address of this host (127.0.0.0/8, ::1 and the addresses of its interfaces) is one
// peer: a local user cannot multiply its share by connecting from several.
// Included only from platform/com.
#pragma once

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

namespace platform::com::detail {

struct SlotLimits {
  int handshakes = 64;
  int handshakesPerPeer = 16;
  int connections = 256;
  int connectionsPerPeer = 64;
};

// The Unix socket's pool: per-user caps alone.
inline constexpr SlotLimits kUnixSlotLimits{1 << 30, 16, 1 << 30, 64};

// The peer a TCP connection counts as: "ip local" for an address of this host, else
// "ip <address>"; empty when the address cannot be read.
std::string tcpPeerOf(const sockaddr *address);

class PeerLimits {
public:
  explicit PeerLimits(SlotLimits limits) : limits_(limits) {}
  PeerLimits(const PeerLimits &) = delete;
  PeerLimits &operator=(const PeerLimits &) = delete;

  // A handshake slot for `peer`; false when the peer or the server has none free.
  bool beginHandshake(const std::string &peer);
  // Turns the peer's handshake slot into a connection slot; false (keeping the
  // handshake slot) when no connection slot is free.
  bool admit(const std::string &peer);
  // Gives back a handshake slot (admitted false) or a connection slot.
  void end(const std::string &peer, bool admitted);

private:
  struct Counts {
    int handshakes = 0;
    int connections = 0;
  };
  const SlotLimits limits_;
  std::mutex mutex_; // guards everything below
  std::map<std::string, Counts> peers_;
  int handshakes_ = 0;
  int connections_ = 0;
};

// One connection's slot: a handshake slot until admitted, given back when it ends.
class PeerSlot {
public:
  PeerSlot(PeerLimits *limits, std::string peer) : limits_(limits), peer_(std::move(peer)) {}
  PeerSlot(const PeerSlot &) = delete;
  PeerSlot &operator=(const PeerSlot &) = delete;
  ~PeerSlot() { limits_->end(peer_, admitted_); }
  bool admit() { return admitted_ = limits_->admit(peer_); }

private:
  PeerLimits *limits_;
  std::string peer_;
  bool admitted_ = false;
};

} // namespace platform::com::detail

// platform/com/rpc_limits.cpp - connection slots per peer and in all

#include "platform/com/rpc_limits_impl.h"

#include <cassert>

namespace platform::com::detail {

bool PeerLimits::beginHandshake(const std::string &peer) {
  std::lock_guard lock(mutex_);
  if (handshakes_ >= limits_.handshakes)
    return false;
  Counts &counts = peers_[peer];
  if (counts.handshakes >= limits_.handshakesPerPeer)
    return false;
  ++counts.handshakes;
  ++handshakes_;
  return true;
}

bool PeerLimits::admit(const std::string &peer) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(peer);
  assert(found != peers_.end() && found->second.handshakes > 0 && "admitted after a handshake");
  Counts &counts = found->second;
  if (connections_ >= limits_.connections || counts.connections >= limits_.connectionsPerPeer)
    return false;
  --counts.handshakes;
  --handshakes_;
  ++counts.connections;
  ++connections_;
  return true;
}

void PeerLimits::end(const std::string &peer, bool admitted) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(peer);
  assert(found != peers_.end() && "a slot is given back once");
  Counts &counts = found->second;
  if (admitted) {
    --counts.connections;
    --connections_;
  } else {
    --counts.handshakes;
    --handshakes_;
  }
  if (counts.handshakes == 0 && counts.connections == 0)
    peers_.erase(found);
}

} // namespace platform::com::detail

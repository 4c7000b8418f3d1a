// platform/com/rpc_limits.cpp - connection slots per peer and in all

#include "platform/com/rpc_limits_impl.h"

#include <arpa/inet.h>
#include <cassert>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform::com::detail {
namespace {

// The IPv4 address a v4 or v4-mapped v6 address holds.
bool ipv4Of(const sockaddr *address, in_addr *out) {
  if (address->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    return true;
  }
  // The cast only forms a reference; its bytes are read once the family check on the next line has
  // passed.
  const auto &v6 = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
  if (address->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address is ::ffff:a.b.c.d, so bytes 12 to 15 are the IPv4 part. They are already in
    // network order, like sin_addr, and need no swap.
    std::memcpy(&out->s_addr, v6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

bool sameAddress(const sockaddr *a, const sockaddr *b) {
  in_addr a4{}, b4{};
  if (ipv4Of(a, &a4) && ipv4Of(b, &b4))
    return a4.s_addr == b4.s_addr;
  return a->sa_family == AF_INET6 && b->sa_family == AF_INET6 &&
         std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool isThisHost(const sockaddr *address) {
  in_addr v4{};
  if (ipv4Of(address, &v4) && (ntohl(v4.s_addr) >> 24) == 127)
    return true;
  if (address->sa_family == AF_INET6 &&
      IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr))
    return true;
  ifaddrs *interfaces = nullptr;
  // Without the interface list the peer is counted under its own address instead of "ip local".
  if (::getifaddrs(&interfaces) != 0)
    return false;
  bool found = false;
  // An interface entry may have no address, hence the null test before the comparison.
  for (ifaddrs *entry = interfaces; entry && !found; entry = entry->ifa_next)
    found = entry->ifa_addr && sameAddress(entry->ifa_addr, address);
  ::freeifaddrs(interfaces);
  return found;
}

} // namespace

std::string tcpPeerOf(const sockaddr *address) {
  if (isThisHost(address))
    return "ip local";
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // A mapped address prints in dotted form, so a peer gets the same key through an IPv4 or an IPv6
  // socket.
  bool printed = ipv4Of(address, &v4)
                     ? ::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr
                     : address->sa_family == AF_INET6 &&
                           ::inet_ntop(AF_INET6,
                                       &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr,
                                       text, sizeof text) != nullptr;
  return printed ? std::string("ip ") + text : std::string();
}

bool PeerLimits::beginHandshake(const std::string &peer) {
  std::lock_guard lock(mutex_);
  // Tested before peers_[peer] inserts, so a full pool adds no entry for the refused peer.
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
  // Nothing has changed yet on refusal: the caller still holds its handshake slot and gives it
  // back through end with admitted false.
  if (connections_ >= limits_.connections || counts.connections >= limits_.connectionsPerPeer)
    return false;
  // All four counts move under one lock, so the totals stay equal to the sums over the peers.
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
  // Dropping idle peers keeps the map no larger than the number of slots held.
  if (counts.handshakes == 0 && counts.connections == 0)
    peers_.erase(found);
}

} // namespace platform::com::detail

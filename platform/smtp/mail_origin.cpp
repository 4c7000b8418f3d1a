// platform/smtp/mail_origin.cpp - whether a message comes from a trusted origin
//
// See the header.
// Beneath: inet_pton.

#include "platform/smtp/mail_origin.h"

#include "platform/base/hresult.h"

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace platform::smtp {
namespace {

// Reads an address; IPv4-mapped IPv6 addresses read as IPv4.
bool readAddress(const std::string& text, Network* out) {
  in_addr v4{};
  // IPv4 is tried first. Unused address bytes are cleared, and the bytes stay in network order, so
  // the first byte holds the leading prefix bits.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out->v6 = false;
    out->address.fill(0);
    std::memcpy(out->address.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(&v6, kMapped, sizeof kMapped) == 0) {
    out->v6 = false;
    out->address.fill(0);
    std::memcpy(out->address.data(), reinterpret_cast<unsigned char*>(&v6) + 12, 4);
    return true;
  }
  out->v6 = true;
  std::memcpy(out->address.data(), &v6, 16);
  return true;
}

// Compares whole bytes, then the remaining high bits: a /20 takes two full bytes and masks the
// third with 0xF0. Prefix 0 compares nothing and matches every host of the same family.
bool contains(const Network& network, const Network& host) {
  if (network.v6 != host.v6)
    return false;
  int bits = network.prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((network.address[i] & mask) != (host.address[i] & mask))
      return false;
  }
  return true;
}

} // namespace

Result<std::vector<Network>> parseNetworks(std::string_view text) {
  std::vector<Network> networks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(", \t", pos);
    std::string entry(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Neighbouring separators, as in "a, b", leave empty entries, which are skipped; empty text
    // gives an empty list.
    if (entry.empty())
      continue;
    size_t slash = entry.find('/');
    Network network;
    if (!readAddress(entry.substr(0, slash), &network))
      return fail(E_INVALIDARG, "smtp: '" + entry + "' is no network");
    int widest = network.v6 ? 128 : 32;
    // Without a slash the full width applies, so the entry matches a single host.
    network.prefix = widest;
    if (slash != std::string::npos) {
      std::string bits = entry.substr(slash + 1);
      char* rest = nullptr;
      long value = std::strtol(bits.c_str(), &rest, 10);
      if (bits.empty() || *rest || value < 0 || value > widest)
        return fail(E_INVALIDARG, "smtp: '" + entry + "' has no usable prefix");
      network.prefix = static_cast<int>(value);
    }
    networks.push_back(network);
  }
  return networks;
}

bool isInNetworks(std::string_view address, const std::vector<Network>& networks) {
  Network host;
  if (!readAddress(std::string(address), &host))
    return false;
  for (const Network& network : networks)
    if (contains(network, host))
      return true;
  return false;
}

// A non-empty user name decides alone; the address is then not even parsed.
bool isTrustedOrigin(std::string_view authenticatedUser, std::string_view clientAddress,
                     const std::vector<Network>& internalNetworks) {
  return !authenticatedUser.empty() || isInNetworks(clientAddress, internalNetworks);
}

} // namespace platform::smtp

// platform/smtp/mail_origin.h - whether a message comes from a trusted origin
//
// A host trusts a submission that authenticated, or that came from one of its internal
// networks. Networks are written "address/prefix" (IPv4 or IPv6; a bare address is one
// host), separated by commas or blanks.
// Failures: parseNetworks gives E_INVALIDARG naming the first entry it cannot read.
#pragma once

#include "platform/base/result.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace platform::smtp {

struct Network {
  bool v6 = false;
  std::array<unsigned char, 16> address{}; // IPv4 in the first four bytes
  int prefix = 0;
};

Result<std::vector<Network>> parseNetworks(std::string_view text);

// True when `address` (IPv4, IPv6, or IPv4-mapped IPv6 text) lies in one of the networks;
// false for text that is no address.
bool isInNetworks(std::string_view address, const std::vector<Network>& networks);

// An authenticated user, or a client inside the networks.
bool isTrustedOrigin(std::string_view authenticatedUser, std::string_view clientAddress,
                     const std::vector<Network>& internalNetworks);

} // namespace platform::smtp

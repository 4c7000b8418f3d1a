// clientext/ServerDiscovery.h - the user's Exchange server, and the cached identity
//
// DetermineServerDetails finds the organisation, site and server of the user's home
// Exchange server: it asks the MAPI session who the user is, reads the home message
// transfer agent's directory name (0x8007001E) from the address book, takes the three
// names out of it (GetDetailsFromDN) and, on a directory that is Active Directory,
// corrects organisation and site from the server's configuration entry
// (CheckE2KOrgSite). `DetermineUserMode` chooses: 0 discover every time, 1 use the
// cached record while younger than `CachedUserModeTimeout` seconds, 2 no Exchange
// identity ("NoExchangeIdentity" for all three).
// The cached record is a FastIndexBlob kept as lower-case hex in `CachedUserMode`: a
// chain of parts, each appended as marker 0xD28E85F3, the length of what came before,
// what came before, the part. A record whose lengths point past its end, whose strings
// lack their terminator or whose time is not 8 bytes does not split and counts as absent.
// Failures: every failure is traced at level 1 and leaves empty or partial names;
//   nothing is shown to the user. LDAP calls block for at most the 5-second server
//   limit plus the client's grace.
// Security: the server name that goes into the LDAP filter is escaped (RFC 4515); the
//   cached record and the directory's answers are outside input and are bounds-checked.
#pragma once

#include "common/SString.h"

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kNoExchangeIdentity[] = "NoExchangeIdentity";
inline constexpr std::uint32_t kFastIndexMarker = 0xD28E85F3u;
inline constexpr int kDefaultCachedUserModeTimeout = 2592000; // 30 days

class FastIndexBlob {
public:
  FastIndexBlob() = default;
  explicit FastIndexBlob(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
  // A string with its terminating zero; an 8-byte little-endian integer.
  static FastIndexBlob FromString(std::string_view text);
  static FastIndexBlob FromInt64(std::int64_t value);
  // Two hex digits per byte; nothing for text of odd length or with other characters.
  static std::optional<FastIndexBlob> FromHex(std::string_view hex);

  // This blob becomes: marker, length of the old bytes, the old bytes, `part`.
  void Append(const FastIndexBlob &part);
  // Takes off the last appended part into `part`; false, and nothing changed, when the
  // bytes are not a chain (fewer than 8, no marker, a length past the end).
  bool Split(FastIndexBlob &part);

  // The string of a FromString blob: false unless the last byte is its only zero.
  bool AsString(std::string &text) const;
  bool AsInt64(std::int64_t &value) const;
  std::string ToHex() const;
  const std::vector<BYTE> &Bytes() const { return bytes_; }

private:
  std::vector<BYTE> bytes_;
};

struct ServerDetails {
  std::string organisation;
  std::string site;
  std::string server;
};

// The record of `details` cached at `cachedAt` (seconds since 1970), and back.
FastIndexBlob MakeCachedIdentity(const ServerDetails &details, std::int64_t cachedAt);
bool ReadCachedIdentity(FastIndexBlob record, ServerDetails &details, std::int64_t &cachedAt);

// Parses "/o=ORG/ou=SITE/cn=Configuration/cn=Servers/cn=SERVER/..."; what was found
// before a failure stays in `details`.
bool GetDetailsFromDN(std::string_view dn, ServerDetails &details);

// Confirms or corrects organisation and site in the directory. True when confirmed,
// corrected or the directory is not Active Directory; false when it could not be asked.
bool CheckE2KOrgSite(ServerDetails &details);

// The user's server details by the user mode; empty names when nothing was found.
void DetermineServerDetails(IMAPISession *session, IAddrBook *addressBook, ServerDetails &details);

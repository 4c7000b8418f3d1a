// platform/directory/ldap_settings.h - where this machine's directory servers are
//
// The machine's directory settings file, <machine root>/directory.ini, tells the LDAP
// client where the host names the system uses are reached, which server a connection
// without a server name reaches (Windows finds a domain controller), the directory's
// value range for ranged retrieval, the time limits, and the current user's simple-bind
// credentials:
//
//   [Servers]                 ; host, or host:port, = an LDAP URI
//   EXCH1=ldap://127.0.0.1:38901/
//   EXCH1:3268=ldap://127.0.0.1:38902/
//   [Directory]
//   DefaultServer=EXCH1       ; a host as above; missing: serverless connections fail
//   MaxValueRange=1500        ; values of one attribute in one answer (at least 1)
//   ConnectTimeout=10         ; seconds to reach a server
//   OperationTimeout=120      ; seconds a bind or search waits when no limit is given
//   [Credentials]             ; only used when the file is the user's own and 0600
//   BindDN=cn=reader,dc=example,dc=org
//   Password=...
//
// Names and keys match without regard to case; ";" starts a comment line. A host not
// listed is reached as ldap://<host>:<port>/.
// Beneath: the file is opened without following a link and checked on the open
//   descriptor (regular file, owned by this process's user).
// Failures: a missing file gives the defaults; an unreadable or oversized file (over
//   1 MiB) gives the defaults with a diagnostic; a [Credentials] section in a file that
//   others may read or that another user owns is ignored with a diagnostic.
// Security: the password is never traced, and is wiped from memory by LdapCredentials'
//   destructor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::directory {

inline constexpr const char *kDirectorySettingsFile = "directory.ini";
inline constexpr const char *kServersSection = "Servers";
inline constexpr const char *kDirectorySection = "Directory";
inline constexpr const char *kCredentialsSection = "Credentials";
inline constexpr const char *kDefaultServerKey = "DefaultServer";
inline constexpr const char *kMaxValueRangeKey = "MaxValueRange";
inline constexpr int kMaxValueRangeDefault = 1500;
inline constexpr const char *kConnectTimeoutKey = "ConnectTimeout";
inline constexpr int kConnectTimeoutDefault = 10;
inline constexpr const char *kOperationTimeoutKey = "OperationTimeout";
inline constexpr int kOperationTimeoutDefault = 120;
inline constexpr const char *kBindDnKey = "BindDN";
inline constexpr const char *kPasswordKey = "Password";

// A simple-bind identity; the password is wiped when the object goes.
class LdapCredentials {
public:
  LdapCredentials() = default;
  LdapCredentials(std::string dn, std::string password)
      : dn_(std::move(dn)), password_(std::move(password)) {}
  LdapCredentials(const LdapCredentials &) = delete;
  LdapCredentials &operator=(const LdapCredentials &) = delete;
  LdapCredentials(LdapCredentials &&other) noexcept;
  LdapCredentials &operator=(LdapCredentials &&other) noexcept;
  ~LdapCredentials();

  const std::string &dn() const { return dn_; }
  const std::string &password() const { return password_; }
  bool empty() const { return dn_.empty(); }

private:
  void wipe() noexcept;
  std::string dn_;
  std::string password_;
};

struct LdapServerEntry {
  std::string name; // "host" or "host:port" as written
  std::string uri;
};

struct LdapSettings {
  std::vector<LdapServerEntry> servers;
  std::string defaultServer;
  int maxValueRange = kMaxValueRangeDefault;
  std::chrono::milliseconds connectTimeout{kConnectTimeoutDefault * 1000};
  std::chrono::milliseconds operationTimeout{kOperationTimeoutDefault * 1000};
  LdapCredentials credentials;

  // The URI for `host` on `port`: the entry "host:port", else "host", else
  // ldap://host:port/.
  std::string uriFor(std::string_view host, unsigned port) const;
};

// The settings of the current machine, read now (the file is read at every connect,
// so a changed file applies to the next connection).
LdapSettings loadLdapSettings();
// The same, from the file at `path`.
LdapSettings loadLdapSettingsFrom(const std::string &path);

// Whether `uri` reaches this machine without leaving it: ldapi://, or a loopback host
// (127.0.0.0/8, ::1, localhost) over ldap://.
bool isLocalUri(std::string_view uri);

} // namespace platform::directory

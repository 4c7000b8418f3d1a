// platform/hosts/webmail_host/webmail_host_login.h - a user's password checked against the directory
//
// The user gives an alias and a password. The host finds the one user entry with that
// uid in the naming contexts of the machine's default directory server (searched with
// the machine's own directory credentials), then binds as that entry with the
// password: the directory alone decides. The entry's display name, address, legacy
// Exchange DN and home server come back for the session.
// Failures: Refused for an alias that is not a plain name, an empty or over-long
//   password, no entry or more than one, and a bind the directory refuses; Unavailable
//   when the directory cannot be reached or searched. Nothing tells which of the
//   refusals it was.
// Security: the alias is escaped into the filter (RFC 4515) and restricted to letters,
//   digits, ".", "-" and "_"; an empty password is refused before any bind (a simple
//   bind without one would be anonymous); the password is never traced or kept.
#pragma once

#include <string>

namespace webmail_host {

struct DirectoryUser {
  std::string dn;
  std::string alias;
  std::string displayName;
  std::string mail;
  std::string legacyDn;
  std::string homeServer; // the server of the user's mailbox store
};

// The server named by a home-server legacy DN (its last "cn=") or by a home store's DN
// (the RDN before "cn=Servers"); empty when neither names one.
std::string serverOfHome(const std::string& homeServerLegacyDn, const std::string& homeStoreDn);

enum class LoginOutcome { Accepted, Refused, Unavailable };

class DirectoryLogin {
public:
  // True for an alias the login takes at all.
  static bool isPlainAlias(const std::string& alias);

  LoginOutcome authenticate(const std::string& alias, const std::string& password,
                            DirectoryUser* user) const;
};

} // namespace webmail_host

// platform/directory/ldap_backend.h - the connection a directory client runs over
//
// The Windows-shaped calls of ldap_client.h keep their rules on top of this interface:
// a backend connects to one endpoint (an LDAP URI), binds, searches and gives whole
// answers as plain values. The default backend is OpenLDAP's libldap; tests install
// a fake or the fault wrapper of ldap_fault.h.
// Failures: every call gives a Windows-numbered LDAP_* code (ldap_client.h); the
//   libldap backend maps its library's codes in one table (ldap_backend_openldap.h).
// Locking: a connection is used by one thread at a time; setLdapBackend is meant for
//   start-up and tests and may run while no connection is being opened.
#pragma once

#include "platform/base/types.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform::directory {

struct LdapAttribute {
  std::string name;
  std::vector<std::string> values; // bytes, possibly binary
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;
};

struct LdapSearchRequest {
  std::string base;
  int scope = 0; // LDAP_SCOPE_*
  std::string filter;
  // Attribute descriptions to ask the server for; empty with allAttributes false asks
  // for none ("1.1").
  std::vector<std::string> attributes;
  bool allAttributes = true;
  bool attributesOnly = false;
  int deref = 0;                     // LDAP_DEREF_*
  int timeLimitSeconds = 0;          // sent to the server; 0 none
  int sizeLimit = 0;                 // sent to the server; 0 none
  std::chrono::milliseconds wait{0}; // how long the client waits for the whole answer
};

struct LdapSearchAnswer {
  ULONG code = 0; // LDAP_* of the server's result, or a client code
  std::string matchedDn;
  std::string message;
  std::vector<LdapEntry> entries;
};

// One attribute change of a modify request.
struct LdapModification {
  int operation = 0; // LDAP_MOD_ADD, LDAP_MOD_DELETE or LDAP_MOD_REPLACE
  std::string attribute;
  std::vector<std::string> values; // bytes, possibly binary
};

class LdapConnection {
public:
  virtual ~LdapConnection() = default;
  // Upgrades the connection with StartTLS (certificate checked).
  virtual ULONG startTls() = 0;
  virtual ULONG bindSimple(const std::string &dn, const std::string &password) = 0;
  // SASL EXTERNAL: the identity the transport proves (peer credentials over ldapi).
  virtual ULONG bindExternal() = 0;
  // Fills `answer` with what the server sent, also when the code is an error.
  virtual ULONG search(const LdapSearchRequest &request, LdapSearchAnswer &answer) = 0;
  // Applies the changes to the entry `dn` in one request; the server's code. A
  // connection that cannot change entries answers LDAP_NOT_SUPPORTED.
  virtual ULONG modify(const std::string & /*dn*/,
                       const std::vector<LdapModification> & /*changes*/) {
    return 0x5c; // LDAP_NOT_SUPPORTED
  }
  // Whether the transport is already private (ldapi, ldaps, or after StartTLS).
  virtual bool isPrivate() const = 0;
};

// Where a connection goes and how long it may take.
struct LdapEndpoint {
  std::string uri; // ldap://host:port, ldaps://host:port or ldapi://<escaped path>
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds operationTimeout{120000};
};

class LdapBackend {
public:
  virtual ~LdapBackend() = default;
  // A connected connection, or nullptr with `code` set (LDAP_SERVER_DOWN when nothing
  // answered).
  virtual std::unique_ptr<LdapConnection> connect(const LdapEndpoint &endpoint, ULONG &code) = 0;
};

// The backend in use: the one given to setLdapBackend, else libldap's.
LdapBackend &ldapBackend();
// Replaces the backend for the rest of the process (nullptr: libldap's again).
void setLdapBackend(LdapBackend *backend);
// OpenLDAP's libldap backend.
LdapBackend &openLdapBackend();

} // namespace platform::directory

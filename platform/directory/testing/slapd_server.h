// platform/directory/testing/slapd_server.h - a private OpenLDAP server for tests
//
// Starts slapd from a plain slapd.conf in a private run folder, listening on a free
// 127.0.0.1 port and on an ldapi socket in that folder, with the directory schema of
// platform/directory/schema (and, when asked, its root-entry naming contexts). Each
// suffix gets its own database and its top entry; a reader account
// (cn=reader,<first suffix>) and the test process's own peer identity over ldapi may
// read everything, the process's identity may also write; anonymous users see only the
// root entry and the schema. Entries are loaded before the start with slapadd (fast, for
// bulk fixtures) or afterwards with ldapadd/ldapmodify over ldapi.
// Every wait is bounded: start-up 15 s, tools 120 s, stop 5 s and then SIGKILL.
// Beneath: slapd, slapadd, ldapadd, ldapmodify (packages slapd and ldap-utils), started
//   with posix_spawn from argument vectors.
// Failures: Result failures carry the tool's exit status and the tail of its log.
// Security: the run folder is 0700; the root and reader passwords are made per run.
#pragma once

#include "platform/base/result.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::directory::testing {

struct SlapdOptions {
  // Suffixes of the databases, e.g. "DC=example,DC=org" or "o=Org". The top entry of
  // each is made from its first RDN (dc: domain, o: organization, ou:
  // organizationalUnit, cn: container).
  std::vector<std::string> suffixes{"DC=example,DC=org"};
  // Publish defaultNamingContext, configurationNamingContext, schemaNamingContext and
  // rootDomainNamingContext of the newer tree (schema/rootdse.ldif) in the root entry.
  bool namingContexts = true;
  // In place of that file: these root-entry attributes ("name: value" lines), for a
  // directory that publishes other naming contexts, or only some of them.
  std::string rootDseAttributes;
  // Entries loaded with slapadd before the server starts (below the suffixes).
  std::string initialLdif;
};

class SlapdServer {
public:
  static Result<std::unique_ptr<SlapdServer>> start(const SlapdOptions &options);
  ~SlapdServer();
  SlapdServer(const SlapdServer &) = delete;
  SlapdServer &operator=(const SlapdServer &) = delete;

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and removes the run folder.
  void stop();

  int port() const { return port_; }
  std::string ldapUri() const;  // ldap://127.0.0.1:<port>/
  std::string ldapiUri() const; // ldapi://<escaped socket path>
  const std::string &readerDn() const { return readerDn_; }
  const std::string &readerPassword() const { return readerPassword_; }
  const std::string &runFolder() const { return folder_; }

  // Adds the entries of `ldif` (ldapadd over ldapi as this process).
  Result<void> add(const std::string &ldif);
  // Applies the change records of `ldif` (ldapmodify over ldapi as this process).
  Result<void> modify(const std::string &ldif);

private:
  SlapdServer() = default;
  Result<void> runTool(const std::vector<std::string> &argv, const std::string &what);

  std::string folder_;
  std::string confPath_;
  std::string socketPath_;
  std::string readerDn_;
  std::string readerPassword_;
  int port_ = 0;
  int pid_ = -1;
  int toolRuns_ = 0;
};

// What the machine's directory settings file (directory.ini) of a test says.
struct DirectorySettingsLayout {
  struct Server {
    std::string name; // host or host:port
    std::string uri;
  };
  std::vector<Server> servers;
  std::string defaultServer;
  int maxValueRange = 0; // 0: not written
  std::string bindDn;    // empty: no [Credentials]
  std::string password;
  unsigned mode = 0600; // file mode
};

// Writes <current machine root>/directory.ini with `fixture` and the given mode.
Result<void> writeDirectorySettings(const DirectorySettingsLayout &fixture);

} // namespace platform::directory::testing

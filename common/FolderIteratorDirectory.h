// common/FolderIteratorDirectory.h - the directory half of the folder iterator
//
// What `FolderIterator` asks of the directory, apart from the message stores: the walk
// of every mailbox of a server or site by LDAP (`ProcessAllMailboxes`: the private
// stores in scope, each store's back-links to its mailboxes, read in ranged chunks when
// long, turned into legacy DNs, configuration and system mailboxes dropped, sorted,
// each handed on), the server list of the public-folder scope (`GetFolderListServers`),
// and the small operations they use (`GetLegacyDN`, `CheckE2KOrgSite`, the remembered
// directory server). It copes with both directory forms: the Active Directory names of
// the newer tree (`exchange2000`) and the X.500 names of the older site form.
//
// `FolderIterator` derives from this class: its `ShouldIteratorAbort` is the abort test
// polled here, and its `ProcessOneMailbox` (logon store, store DN, mailbox DN, user
// object DN) receives each mailbox through `ProcessDirectoryMailbox`.
//
// Failures: every failure is one trace line with the texts the walk has always written
// (level 1 unless stated); a mailbox or a store whose mailboxes cannot be read is
// counted in `mailboxFailures` and the walk goes on with the next.
// Security: server, site and organisation names are escaped into DNs (RFC 4514) and
// filters (RFC 4515), so a name holding "*", "(", ")" or "," matches nothing else.
#pragma once

#include "common/SString.h"

#include "platform/directory/ldap_client.h"

#include <utility>
#include <vector>

// Names of the settings file and its keys that the directory half reads and writes.
inline constexpr const char *kAddInsShare = "Add-ins";
inline constexpr const char *kSettingsFileName = "BxSettings.qarv";
inline constexpr const char *kMailboxListFileName = "BxMail.qarv";
inline constexpr const char *kServerSection = "Server";
inline constexpr const char *kPlatinumKey = "Platinum";
inline constexpr int kPlatinumDefault = 0;
inline constexpr const char *kServerIterationDnKey = "Server Iteration Dn";
inline constexpr const char *kAdminGroupIterationDnKey = "AdminGroup Iteration Dn";
inline constexpr const char *kSchemaNamingContextKey = "schemaNamingContext";
inline constexpr const char *kLdapServerKey = "LDAPServer";
// Settings texts are read up to these many characters.
inline constexpr int kIterationDnLength = 1024;
inline constexpr int kLdapServerLength = 255;
inline constexpr int kDefaultLdapPort = 389;

class FolderIteratorDirectory {
public:
  // The short form: processing scope 3, mailbox scope 4 (no mailbox walk), file mode,
  // no server.
  FolderIteratorDirectory();
  // The full form's directory arguments. A mailbox scope of 4 takes the processing
  // scope, with 2 read as 1.
  FolderIteratorDirectory(int processingScope, const SString &serverName, const SString &siteDN,
                          int mailboxScope, bool directoryDiscovery, const SString &settingsFolder,
                          const SString &ldapServer, int discoveryLdapPort);
  virtual ~FolderIteratorDirectory() = default;

  // Initialise's settings-file step: with a server and outside discovery mode, the
  // paths of the settings file and the mailbox list file on the server's share and
  // `exchange2000` from the key `Platinum` of section `Server`.
  void LoadDirectorySettings();

  // The walk of every mailbox of the server (mailbox scope 0) or site (1). Opens and
  // closes its own directory connection; false when it cannot connect, bind, find the
  // naming contexts or search (one trace line), true otherwise, also when aborted.
  bool ProcessAllMailboxes();

  // The directory names of the servers holding mailbox stores in the processing scope
  // (0 server, 1 or 2 site), for the public-folder list. False (traced) when the scope,
  // the connection, the bind, the search or a store's name fails; `servers` then holds
  // what was found before.
  bool GetFolderListServers(std::vector<SString> &servers);

  // legacyExchangeDN of the entry `dn`; empty when it has none or cannot be read.
  SString GetLegacyDN(LDAP *connection, const SString &dn);

  // Replaces the X.500 organisation and site names by the Active Directory names of the
  // organisation and administrative group that hold `server`. Always true once the
  // search succeeded; names stay as they came when the server is not found.
  bool CheckE2KOrgSite(LDAP *connection, const SString &configurationNamingContext,
                       const SString &schemaNamingContext, const SString &server,
                       SString &organisation, SString &site);

  // Key `LDAPServer` of section `Server` of the settings file (up to 255 characters).
  SString LoadLDAPServer();
  void SaveLDAPServer(const SString &name);

  virtual bool ShouldIteratorAbort() { return false; }

protected:
  // One mailbox of the directory walk: the store DN for the logon, the mailbox's legacy
  // DN, the DN of its user object. The result is not used. FolderIterator's
  // ProcessOneMailbox does the logon and advances `mailboxIndex`.
  virtual bool ProcessDirectoryMailbox(const SString &storeDN, const SString &mailboxDN,
                                       const SString &userObjectDN) = 0;

  // `exchange2000` from the key `Platinum` of section `Server` of `settingsFile`.
  void ReadPlatinum();

  // Members of FolderIterator used by the directory operations (names as there).
  SString settingsFile;
  SString mailboxListFile;
  int exchange2000 = 0;
  int ldapPort = kDefaultLdapPort;
  int mailboxFailures = 0;
  SString serverName;
  SString siteDN;
  int processingScope = 3;
  int mailboxScope = 4;
  bool directoryDiscovery = false;
  SString settingsFolder;
  SString ldapServer;
  int discoveryLdapPort = kDefaultLdapPort;
  int mailboxIndex = 0;
  int mailboxTotal = 0;
  int storeIndex = 0;
  int storeTotal = 0;

private:
  struct StoreMailbox {
    SString legacyDN;
    SString userObjectDN;
  };

  LDAP *OpenMailboxConnection();
  bool ReadStoreMailboxes(LDAP *connection, LDAPMessage *store, const SString &storeName,
                          const char *backLink, const std::vector<SString> &unwanted,
                          std::vector<StoreMailbox> &mailboxes);
  void AddStoreMailboxes(LDAP *connection, char **values, const std::vector<SString> &unwanted,
                         std::vector<StoreMailbox> &mailboxes);
  SString ReadSettingString(const char *key, int length);
};

// server/MailboxIterator.h - the service's walk of the organisation's mailboxes by directory
//
// `MailboxIterator` asks the directory (LDAP) for the private mailbox stores of the
// whole organisation (scope 0), one administrative group or site (1) or one Exchange
// server (2), reads each store's back-links to its mailboxes (in ranged chunks when
// the store has more than one answer holds), drops configuration and system
// mailboxes, opens each remaining mailbox as an address-book entry and hands it to
// `FoundMailbox` at once: no logon, no sorting, no progress counters.
// In settings mode it reads the directory form, the iteration DNs and the schema
// naming context from section [Server] of the service's BxSettings.qarv and remembers
// there (`LDAPServer`) a serverless directory host that answered; in discovery mode
// (no settings file) it learns all of it from the directory's root entry.
// Connection order: `LDAPServer` of the settings, the Exchange server, a serverless
// connection. The forest's global catalogue is not asked for: this platform has no
// forest whose catalogue servers could be named, so the walk starts with the
// directory servers it is told of.
// Failures: `IterateMailboxes` answers 0 (ran to its end, or `FoundMailbox` stopped
//   it), 1 (no connection, bind, root entry, site DN or store name; any other failed
//   store search), 2 (store search refused: insufficient access), 3 (operations
//   error), each after one trace line; a mailbox that cannot be opened is traced and
//   passed over; a store without its range attribute is skipped, a chunk that cannot be
//   read ends its store.
// Security: server, site and organisation names are escaped (RFC 4514) into DNs and the
//   schema naming context (RFC 4515) into the filter, so a name holding "*", "(", ")" or
//   "," matches nothing else.
// Threads: the walk runs on the caller's thread and takes no locks.
#pragma once

#include "common/SString.h"

#include "platform/directory/ldap_client.h"
#include "platform/mapi/mapi_interfaces.h"

#include <vector>

class MailboxIterator {
public:
  enum IterationScope { kOrganisationScope = 0, kAdminGroupScope = 1, kServerScope = 2 };

  // Results of IterateMailboxes.
  static constexpr int kWalkCompleted = 0;
  static constexpr int kWalkFailed = 1;
  static constexpr int kWalkAccessDenied = 2;
  static constexpr int kWalkOperationsError = 3;

  // `addressBook` is borrowed, not referenced or released. Without `discoveryMode` the
  // settings file is \\<server>\Add-ins\PlimServer\BxSettings.qarv and the directory
  // form its [Server] `Platinum`.
  MailboxIterator(IAddrBook *addressBook, const SString &siteDN, const SString &serverName,
                  int iterationScope, bool discoveryMode);
  virtual ~MailboxIterator() = default;
  MailboxIterator(const MailboxIterator &) = delete;
  MailboxIterator &operator=(const MailboxIterator &) = delete;

  // The walk; see the file comment for the results. Opens and closes its own directory
  // connection; blocks on the directory up to its timeouts.
  int IterateMailboxes();

  // One mailbox: its store's name (the store's legacy DN, or the slash form of the
  // store's server entry in the older form), the server's name (older form only), the
  // mailbox's legacy DN and its address-book entry, valid only during the call (a
  // subclass that keeps it takes its own reference). False ends the walk.
  virtual bool FoundMailbox(const SString &storeName, const SString &serverName,
                            const SString &legacyDN, LPUNKNOWN mailUser) = 0;

  // legacyExchangeDN of the entry `dn`; empty when it has none or cannot be read.
  SString GetLegacyDN(LDAP *connection, const SString &dn);
  // Replaces organisation and site by the names of the organisation and administrative
  // group of the first Exchange server the directory returns. Connects by itself:
  // `directoryServer`, else a serverless connection whose host is written back into it.
  bool CheckE2KOrgSite(SString &organisation, SString &site, SString &directoryServer);

protected:
  int exchange2000 = 0;
  SString settingsFile;
  int ldapPort = LDAP_PORT;
  int iterationScope = kOrganisationScope;
  SString iterationDN;
  SString serverName;
  SString siteDN;
  IAddrBook *addressBook = nullptr;

private:
  LDAP *connect();
  SString readServerSetting(const char *key, int length);
  // The values of one chunk (or of the whole list); false when FoundMailbox ended the walk.
  bool handOver(LDAP *ld, char **values, const SString &storeName, const SString &storeServer,
                const std::vector<SString> &unwanted);
  bool walkStore(LDAP *ld, LDAPMessage *store, const char *backLink, const SString &storeName,
                 const SString &storeServer);
};

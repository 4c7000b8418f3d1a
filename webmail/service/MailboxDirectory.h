// webmail/service/MailboxDirectory.h - finding a user's mailbox in the directory, logging on
//
// LdapConnection is one LDAP session of the service, opened on the domain controller
// (the settings file's `Server`/`LDAPServer`, else the parameter, else serverless) or
// on the global catalog. For a page's request the alias the URL names is looked up by
// its SMTP proxy address: the mailbox's home store and legacy DN, then the store's own
// legacy DN; the mailbox is opened through the service's store with administrative
// privilege (Qarv_HrMailboxLogon).
// Failures: GetStoreAndMailboxDN answers 0 found, 1 no entry, 2 any other failure
//   (refused alias, more than one entry, directory errors); OpenMailboxFromAlias gives
//   no store; Qarv_HrMailboxLogon E_INVALIDARG, E_FAIL or 0x800B0001. Each is traced.
// Security: the alias comes from a page's URL. An empty alias, or one holding "*" or
//   NUL, is refused before any search; the alias is escaped (RFC 4515) into the filter;
//   an alias that matches more than one entry opens nothing.
#pragma once

#include "platform/com/unknown.h"
#include "platform/directory/ldap_client.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>


class LdapConnection {
public:
  // `settingsFile`: a front-end settings file whose `Server`/`LDAPServer` names the host.
  explicit LdapConnection(std::string settingsFile = {}) : settingsFile_(std::move(settingsFile)) {}
  ~LdapConnection() { Close(); }
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // 1 when open and bound, else 0 (the last error kept).
  int Open(bool useGlobalCatalog);
  void Close();
  static std::string GetErrorText(ULONG code);

  LDAP* handle() const { return handle_; }
  ULONG lastError() const { return lastError_; }

private:
  LDAP* handle_ = nullptr;
  ULONG lastError_ = LDAP_SUCCESS;
  std::string server_;
  std::string settingsFile_;
};

enum StoreLookup { kLookupFound = 0, kLookupNoEntry = 1, kLookupFailed = 2 };

// True when the alias may be looked up: not empty, no "*" and no NUL.
bool IsSearchableAlias(const std::string& alias);


// The home store's DN and the mailbox's legacy DN of `alias` (an SMTP local part, or a
// whole address when it holds "@"), from the domain or the global catalog.
int GetStoreAndMailboxDN(const std::string& alias, std::string& storeDn, std::string& mailboxDn,
                         bool useGlobalCatalog);

// The user's mailbox store, opened through the service's store; null when not found.
platform::com::ComPtr<IMsgStore> OpenMailboxFromAlias(const std::string& alias);

HRESULT Qarv_HrMailboxLogon(IMAPISession* session, IMsgStore* serviceStore,
                            const std::string& storeDn, const std::string& mailboxDn,
                            IMsgStore** store);

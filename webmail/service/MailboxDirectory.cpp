// webmail/service/MailboxDirectory.cpp - the directory connection, the mailbox look-up, logon

#include "webmail/service/MailboxDirectory.h"

#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExchangeProfile.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/win/profile.h"

#include <cstdint>
#include <vector>

namespace {

// Turns the alias from a page into an open mailbox store, using LDAP look-ups and then a MAPI
// logon. OpenMailboxFromAlias drives the path: GetStoreAndMailboxDN searches the domain and,
// failing that, the global catalog; storeLegacyDn reads the store's own entry; Qarv_HrMailboxLogon
// opens the store from the two legacy DNs. Each search works on its own LdapConnection, which must
// be opened before its handle is used and which unbinds when it goes out of scope. The naming
// contexts, the session and the service store come from the service module. Callers see failures
// as look-up codes, empty strings or a null store.
constexpr ULONG kCurrentCredentials = 0x1086; // NTLM with the service's own identity
constexpr DWORD kServerNameChars = 256;
constexpr const char* kServerSection = "Server";
constexpr const char* kLdapServerKey = "LDAPServer";
constexpr const char* kHomeMdbAttribute = "HomeMDB";
constexpr const char* kLegacyDnAttribute = "legacyExchangeDN";

constexpr const char* kOpenGcFailed = "LdapConnection::Open unable to open GC %s";
constexpr const char* kNoServerName = "LdapConnection::Open unable to retrieve LDAP server name";
constexpr const char* kServerlessFailed = "LdapConnection::Open serverless failed %s";
constexpr const char* kServerFailed = "LdapConnection::Open for '%s' failed %s, trying serverless";
constexpr const char* kBindFailed = "LdapConnection::Open ldap_bind_s failed %s";
constexpr const char* kHostOptionFailed =
    "LdapConnection::Open ldap_get_option for host name failed %s";

constexpr const char* kSearchGc = "CMsg::GetStoreAndMailboxDN: Searching global catalog";
constexpr const char* kSearchDomain = "CMsg::GetStoreAndMailboxDN: Searching domain";
constexpr const char* kOpenFailed = "CMsg::GetStoreAndMailboxDN serverless ldap_open failed, err=0x%x";
constexpr const char* kAtInAlias =
    "CMsg::GetStoreAndMailboxDN: Found '@' in alias, using alternative search '%s'";
constexpr const char* kSearchReturned = "CMsg::GetStoreAndMailboxDN ldap_search_s returned %d";
constexpr const char* kNullDn = "CMsg::GetStoreAndMailboxDN search for 'smtp:%s@*' returned NULL "
                                "dn. Trying again with 'smtp:%s";
constexpr const char* kGotObject = "CMsg::GetStoreAndMailboxDN got object with dn '%s;";
constexpr const char* kHomeMdbCount = "CMsg::GetStoreAndMailboxDN got %d values for HomeMDB";
constexpr const char* kSetStoreDn = "CMsg::GetStoreAndMailboxDN set StoreDN '%s'";
constexpr const char* kNoHomeMdb =
    "CMsg::GetStoreAndMailboxDN ldap_get_values for HomeMDB returned no results";
constexpr const char* kLegacyCount = "CMsg::GetStoreAndMailboxDN got %d values for legacyExchangeDN";
constexpr const char* kSetMailboxDn = "CMsg::GetStoreAndMailboxDN set MailboxDN '%s'";
constexpr const char* kNoLegacyDn =
    "CMsg::GetStoreAndMailboxDN ldap_get_values for legacyExchangeDN returned no results";
constexpr const char* kAliasRefused = "CMsg::GetStoreAndMailboxDN refused alias '%s'";
constexpr const char* kManyEntries =
    "CMsg::GetStoreAndMailboxDN found %d entries for alias '%s', refusing";

constexpr const char* kNoDns =
    "OpenMailboxFromAlias for alias '%s' failed to get store dn (%s) or mailbox dn (%s)";
constexpr const char* kStoreLookupFailed =
    "OpenMailboxFromAlias failed to read store legacyExchangeDN err %d for store %s";
constexpr const char* kUsingDns = "OpenMailboxFromAlias using store_legacy_dn '%s' mailbox_dn '%s'";
constexpr const char* kLogonFailed = "OpenMailboxFromAlias:HrMailboxLogon failed 0x%x";
constexpr const char* kInboxFailed = "Mailbox FAILED - HrMAPIFindInbox returned 0x%x";
constexpr const char* kInboxOpenFailed = "Mailbox FAILED - OpenEntry returned 0x%x";
constexpr const char* kValidated = "Mailbox VALIDATED";

constexpr const char* kInvalidArgs = "Qarv_HrMailboxLogon: got invalid args, returned 0x%08x";
constexpr const char* kQiFailed = "Qarv_HrMailboxLogon:QueryInterface returned 0x%08x";
constexpr const char* kEntryIdFailed = "Qarv_HrMailboxLogon:CreateStoreEntryID returned 0x%08x";
constexpr const char* kOpenStoreFailed = "Qarv_HrMailboxLogon:OpenMsgStore returned 0x%08x";
constexpr const char* kOpenStoreWarning = "Qarv_HrMailboxLogon:OpenMsgStore returned warning 0x%08x";
constexpr const char* kLogonSucceeded =
    "Qarv_HrMailboxLogon succeeded with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'";
constexpr const char* kLogonCalled =
    "Qarv_HrMailboxLogon called with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'";

// The trace formats print objects with %x, which takes an unsigned int, so the pointer is narrowed
// to fit. On a 64-bit build only the low 32 bits appear: good for matching trace lines, not for
// finding the object.
unsigned traceId(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(object));
}

// An empty path means that no settings file is in use; the function then returns before the
// profile call, and Open goes on to the service parameter.
std::string readSetting(const std::string& file, const char* key, DWORD chars) {
  if (file.empty())
    return {};
  // The buffer has one byte more than the API is told of and is zero filled, so the text is
  // terminated. With chars = 256 the call stores at most 255 characters, and a longer value
  // arrives cut.
  std::vector<char> buffer(chars + 1, '\0');
  GetPrivateProfileStringA(kServerSection, key, "", buffer.data(), chars, file.c_str());
  return buffer.data();
}

// The first value of `attribute`, and how many there were.
std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* attribute, int* count) {
  // The holder owns the value array, so the result is returned as a std::string copy that outlives
  // it.
  platform::directory::LdapValuesHolder values(ldap_get_values(ld, entry, attribute));
  *count = 0;
  // A null array means the attribute is absent or could not be read; callers see both as a count
  // of 0.
  if (!values)
    return {};
  // The array ends with a null pointer. With two values the loop stops at count 2 and the first of
  // them is returned.
  while (values.get()[*count])
    ++*count;
  return *count > 0 ? values.get()[0] : std::string();
}

} // namespace

// --- LdapConnection -------------------------------------------------------------------

std::string LdapConnection::GetErrorText(ULONG code) {
  // The text belongs to the LDAP library and is not freed here. A code it has no text for is
  // printed in hex, so 0x1234 would read "Unknown error 0x1234".
  const char* text = ldap_err2string(code);
  if (text && *text)
    return text;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "Unknown error 0x%x", static_cast<unsigned>(code));
  return buffer;
}

// Clearing the handle after the unbind lets Open, a failed bind and the destructor each call this
// without unbinding twice. Search results must be finished with first, since reading them needs
// the handle.
void LdapConnection::Close() {
  if (handle_)
    ldap_unbind(handle_);
  handle_ = nullptr;
}

// Connects, then binds, and leaves handle_ null on each path that returns 0. The global catalog
// path neither reads nor stores a server name; the domain path does both.
int LdapConnection::Open(bool useGlobalCatalog) {
  Close();
  if (useGlobalCatalog) {
    // A null host leaves the choice of server to the Windows LDAP library. The global catalog
    // listens on its own port, 3268, instead of 389.
    handle_ = ldap_open(nullptr, LDAP_GC_PORT);
    if (!handle_) {
      lastError_ = LdapGetLastError();
      Trace(1, kOpenGcFailed, GetErrorText(lastError_).c_str());
      return 0;
    }
  } else {
    server_ = readSetting(settingsFile_, kLdapServerKey, kServerNameChars);
    if (server_.empty())
      server_ = CPnOWAServiceModule::GetProfileString(kParametersSection, kLdapServerValue, "");
    // Having no name is traced but is no failure: the call below then passes a null host.
    if (server_.empty())
      Trace(1, "%s", kNoServerName);
    handle_ = ldap_open(server_.empty() ? nullptr : server_.c_str(), LDAP_PORT);
    // Without a name the first try was already the serverless one, so repeating it would gain
    // nothing.
    if (!handle_ && server_.empty()) {
      lastError_ = LdapGetLastError();
      Trace(1, kServerlessFailed, GetErrorText(lastError_).c_str());
      return 0;
    }
    // The named server could not be opened, so one serverless try follows. server_ keeps the
    // configured name, which lets the comparison at the end notice that another host answered.
    if (!handle_) {
      lastError_ = LdapGetLastError();
      Trace(1, kServerFailed, server_.c_str(), GetErrorText(lastError_).c_str());
      handle_ = ldap_open(nullptr, LDAP_PORT);
      if (!handle_) {
        lastError_ = LdapGetLastError();
        Trace(1, kServerlessFailed, GetErrorText(lastError_).c_str());
        return 0;
      }
    }
  }
  // ldap_bind_s returns its error directly, unlike ldap_open, which returns null and needs
  // LdapGetLastError.
  ULONG bound = ldap_bind_s(handle_, nullptr, nullptr, kCurrentCredentials);
  if (bound != LDAP_SUCCESS) {
    lastError_ = bound;
    Trace(1, kBindFailed, GetErrorText(bound).c_str());
    // Closing here keeps the rule that a failed Open leaves no handle behind.
    Close();
    return 0;
  }
  // The host reached for the global catalog is not remembered: the stored name is the one opened
  // on the domain port.
  if (useGlobalCatalog)
    return 1;
  char* host = nullptr;
  ULONG got = ldap_get_option(handle_, LDAP_OPT_HOST_NAME, &host);
  // The connection is already bound, so an unknown host name only prevents remembering it; the
  // result stays 1.
  if (got != LDAP_SUCCESS || !host) {
    Trace(1, kHostOptionFailed, GetErrorText(got).c_str());
    return 1;
  }
  std::string reached = host;
  // Saves the host that answered, so that the next Open tries it first. If "dc1" was configured
  // and the serverless try reached "dc2", then "dc2" is written to the settings file, when there
  // is one, and to the service parameter. The comparison is case-sensitive, so a different
  // spelling is written too.
  if (reached != server_) {
    if (!settingsFile_.empty())
      WritePrivateProfileStringA(kServerSection, kLdapServerKey, reached.c_str(),
                                 settingsFile_.c_str());
    Module().WriteProfileString(kParametersSection, kLdapServerValue, reached);
  }
  return 1;
}

// --- The look-up of a page's alias ----------------------------------------------------

bool IsSearchableAlias(const std::string& alias) {
  // A "*" would act as a wildcard in the filter, and a NUL would end the text early wherever it is
  // passed as a C string. std::string carries its length, so find sees a NUL in the middle.
  return !alias.empty() && alias.find('*') == std::string::npos &&
         alias.find('\0') == std::string::npos;
}

// The code alone does not tell that both strings are filled. A missing HomeMDB still gives
// kLookupFound with an empty storeDn, and a missing legacyExchangeDN gives kLookupFailed after
// storeDn was set. Returns before the entry is read leave both strings untouched.
int GetStoreAndMailboxDN(const std::string& alias, std::string& storeDn, std::string& mailboxDn,
                         bool useGlobalCatalog) {
  using platform::directory::escapeFilterValue;
  if (!IsSearchableAlias(alias)) {
    // The alias is escaped for the trace as well, because a raw NUL would cut the %s output short.
    Trace(1, kAliasRefused, escapeFilterValue(alias).c_str());
    return kLookupFailed;
  }
  // The naming contexts the start-up found, as the service keeps them: the settings file
  // on a front end's share is for the front ends to read, not for this lookup to trust.
  const OwaDirectoryResults& found = Module().directory;
  std::string schema = found.schemaNamingContext;
  // The base stays empty for the global catalog, which makes the search cover all it holds; a
  // domain search starts at the default naming context.
  std::string base;
  if (useGlobalCatalog) {
    Trace(3, "%s", kSearchGc);
  } else {
    Trace(3, "%s", kSearchDomain);
    base = found.defaultNamingContext;
  }
  LdapConnection connection;
  if (!connection.Open(useGlobalCatalog)) {
    Trace(1, kOpenFailed, static_cast<unsigned>(connection.lastError()));
    return kLookupFailed;
  }
  // objectCategory holds a DN, so the schema naming context completes it: for "CN=Schema,DC=x" the
  // term is (objectCategory=CN=Person,CN=Schema,DC=x). This keeps out groups, which can have SMTP
  // addresses too.
  const std::string category = "(objectCategory=CN=Person," + escapeFilterValue(schema) + ")";
  const std::string exact = "(&" + category + "(proxyAddresses=smtp:" + escapeFilterValue(alias) + "))";
  std::string filter = "(&" + category + "(proxyAddresses=smtp:" + escapeFilterValue(alias) + "@*))";
  if (alias.find('@') != std::string::npos) {
    filter = exact;
    Trace(3, kAtInAlias, filter.c_str());
  }
  // The API takes attribute names as non-const char pointers, hence the writable arrays; the null
  // entry ends the list.
  char homeMdb[] = "HomeMDB";
  char legacyDn[] = "legacyExchangeDN";
  char* attributes[] = {homeMdb, legacyDn, nullptr};
  LDAPMessage* raw = nullptr;
  ULONG searched = ldap_search_s(connection.handle(), base.c_str(), LDAP_SCOPE_SUBTREE,
                                 filter.c_str(), attributes, 0, &raw);
  // The holder takes the message before the result code is looked at, because a failed search can
  // also leave a message to free.
  platform::directory::LdapMessageHolder answer(raw);
  Trace(3, kSearchReturned, static_cast<int>(searched));
  if (searched == LDAP_SUCCESS && answer) {
    LDAPMessage* first = ldap_first_entry(connection.handle(), answer.get());
    char* dn = first ? ldap_get_dn(connection.handle(), first) : nullptr;
    // An entry that comes without a DN starts a second search with the exact filter, that is,
    // without the "@*" ending. Its result code and answer replace the first ones for all the
    // checks below.
    if (first && !dn) {
      Trace(3, kNullDn, alias.c_str(), alias.c_str());
      raw = nullptr;
      searched = ldap_search_s(connection.handle(), base.c_str(), LDAP_SCOPE_SUBTREE,
                               exact.c_str(), attributes, 0, &raw);
      // This frees the first answer. `first` points into it and must not be used from here on.
      answer.reset(raw);
    }
    if (dn)
      ldap_memfree(dn);
  }
  if (searched != LDAP_SUCCESS || !answer)
    return kLookupFailed;
  ULONG entries = ldap_count_entries(connection.handle(), answer.get());
  if (entries == 0)
    return kLookupNoEntry;
  if (entries > 1) {
    Trace(1, kManyEntries, static_cast<int>(entries), alias.c_str());
    return kLookupFailed;
  }
  // There is exactly one entry at this point, so the first entry is the only candidate.
  LDAPMessage* entry = ldap_first_entry(connection.handle(), answer.get());
  if (char* dn = ldap_get_dn(connection.handle(), entry)) {
    Trace(3, kGotObject, dn);
    ldap_memfree(dn);
  }
  int count = 0;
  storeDn = firstValue(connection.handle(), entry, kHomeMdbAttribute, &count);
  if (count == 0) {
    Trace(1, "%s", kNoHomeMdb);
  } else {
    Trace(4, kHomeMdbCount, count);
    Trace(3, kSetStoreDn, storeDn.c_str());
  }
  mailboxDn = firstValue(connection.handle(), entry, kLegacyDnAttribute, &count);
  if (count == 0) {
    Trace(1, "%s", kNoLegacyDn);
    return kLookupFailed;
  }
  Trace(4, kLegacyCount, count);
  Trace(3, kSetMailboxDn, mailboxDn.c_str());
  return kLookupFound;
}

namespace {

// The store object's own legacyExchangeDN, read from its directory entry.
std::string storeLegacyDn(const std::string& storeDn) {
  // The home store's entry is read over a new domain connection, even when the mailbox itself was
  // found in the global catalog.
  LdapConnection connection;
  if (!connection.Open(false))
    return {};
  char legacyDn[] = "legacyExchangeDN";
  char* attributes[] = {legacyDn, nullptr};
  LDAPMessage* raw = nullptr;
  // Base scope reads just the object named by storeDn, and (objectClass=*) holds for any object.
  ULONG searched = ldap_search_s(connection.handle(), storeDn.c_str(), LDAP_SCOPE_BASE,
                                 "(objectClass=*)", attributes, 0, &raw);
  platform::directory::LdapMessageHolder answer(raw);
  LDAPMessage* entry = answer ? ldap_first_entry(connection.handle(), answer.get()) : nullptr;
  // A search can succeed and still give no entry; that case is traced with err 0.
  if (searched != LDAP_SUCCESS || !entry) {
    Trace(1, kStoreLookupFailed, static_cast<int>(searched), storeDn.c_str());
    return {};
  }
  int count = 0;
  // An absent attribute gives an empty string, which the caller treats like a failed look-up.
  return firstValue(connection.handle(), entry, kLegacyDnAttribute, &count);
}

// A check for the trace only: OpenMailboxFromAlias returns the store whatever happens here.
// Opening with MAPI_MODIFY tests write access to the inbox, not just its presence.
void validateInbox(IMsgStore* store) {
  ULONG size = 0;
  platform::mapi::MapiBuffer<ENTRYID> inbox;
  HRESULT hr = HrMAPIFindInbox(store, &size, inbox.put());
  if (FAILED(hr)) {
    Trace(1, kInboxFailed, static_cast<unsigned>(hr));
    return;
  }
  ULONG type = 0;
  platform::com::ComPtr<IUnknown> folder;
  hr = store->OpenEntry(size, inbox.get(), nullptr, MAPI_MODIFY, &type, folder.put());
  if (FAILED(hr)) {
    Trace(1, kInboxOpenFailed, static_cast<unsigned>(hr));
    return;
  }
  Trace(3, "%s", kValidated);
}

} // namespace

platform::com::ComPtr<IMsgStore> OpenMailboxFromAlias(const std::string& alias) {
  std::string storeDn, mailboxDn;
  // Both other codes, no entry and failed, lead to the global catalog.
  if (GetStoreAndMailboxDN(alias, storeDn, mailboxDn, false) != kLookupFound)
    GetStoreAndMailboxDN(alias, storeDn, mailboxDn, true);
  // The strings decide, not the code, since kLookupFound can come with an empty store DN.
  if (storeDn.empty() || mailboxDn.empty()) {
    Trace(1, kNoDns, alias.c_str(), storeDn.c_str(), mailboxDn.c_str());
    return nullptr;
  }
  std::string storeLegacy = storeLegacyDn(storeDn);
  if (storeLegacy.empty())
    return nullptr;
  Trace(3, kUsingDns, storeLegacy.c_str(), mailboxDn.c_str());
  platform::com::ComPtr<IMsgStore> store;
  HRESULT hr = Qarv_HrMailboxLogon(Module().Session().get(), Module().ServiceStore().get(),
                                   storeLegacy, mailboxDn, store.put());
  if (FAILED(hr)) {
    Trace(1, kLogonFailed, static_cast<unsigned>(hr));
    return nullptr;
  }
  validateInbox(store.get());
  return store;
}

// OpenMailboxThroughStore does the logon; this function passes its arguments on, an empty store DN
// as null, and turns the failed step into a trace line. The caller gets hr, while the trace shows
// failure.result.
HRESULT Qarv_HrMailboxLogon(IMAPISession* session, IMsgStore* serviceStore,
                            const std::string& storeDn, const std::string& mailboxDn,
                            IMsgStore** out) {
  MailboxLogonFailure failure;
  HRESULT hr = OpenMailboxThroughStore(session, serviceStore,
                                       storeDn.empty() ? nullptr : storeDn.c_str(),
                                       mailboxDn.c_str(), out, &failure);
  if (SUCCEEDED(hr)) {
    Trace(4, kLogonSucceeded, traceId(session), traceId(serviceStore), storeDn.c_str(),
          mailboxDn.c_str());
    return hr;
  }
  const unsigned result = static_cast<unsigned>(failure.result);
  switch (failure.step) {
  case MailboxLogonStep::Arguments:
    Trace(1, kInvalidArgs, static_cast<unsigned>(E_INVALIDARG));
    break;
  case MailboxLogonStep::QueryInterface:
    Trace(1, kQiFailed, result);
    break;
  case MailboxLogonStep::CreateStoreEntryID:
    Trace(1, kEntryIdFailed, result);
    break;
  case MailboxLogonStep::OpenMsgStore:
    Trace(1, kOpenStoreFailed, result);
    break;
  case MailboxLogonStep::OpenMsgStoreWarning:
    Trace(1, kOpenStoreWarning, result);
    break;
  }
  Trace(1, kLogonCalled, traceId(session), traceId(serviceStore), storeDn.c_str(),
        mailboxDn.c_str());
  return hr;
}

// common/FolderIteratorDirectory.cpp - mailbox enumeration by directory, server list, small
// operations
//
// Divisions: construction and settings; ProcessAllMailboxes and its store reading;
// GetFolderListServers; GetLegacyDN and CheckE2KOrgSite.

#include "common/FolderIteratorDirectory.h"

#include "common/DirectoryNames.h"
#include "common/DirectoryQuery.h"
#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"
#include "platform/win/profile.h"

#include <algorithm>
#include <vector>

using platform::directory::escapeDnValue;
using platform::directory::escapeFilterValue;
using platform::directory::LdapConnectionHolder;
using platform::directory::LdapMessageHolder;

namespace {

// Left open on purpose: the escaped schema naming context and a closing bracket are appended where
// the filter is built, so a schema context of "CN=Schema,DC=x" ends the filter as
// "...-MDB,CN=Schema,DC=x)".
constexpr const char *kPrivateStoreCategory = "(objectCategory=CN=ms-Exch-Private-MDB,";
constexpr const char *kPrivateStoreOlderFilter = "(rdn=Microsoft Private MDB)";
// The older form cuts this component off a store's DN to get its parent; ProcessAllMailboxes puts
// it back to form the store DN.
constexpr const char *kPrivateStoreSuffix = "/cn=Microsoft Private MDB";

// Case-blind because directory names differ in case between entries. An empty prefix matches every
// text, so callers must pass a real one.
bool startsWithNoCase(const SString &text, const SString &prefix) {
  return text.size() >= prefix.size() &&
         _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

} // namespace

// ---- construction and settings ---------------------------------------------------

FolderIteratorDirectory::FolderIteratorDirectory() = default;

FolderIteratorDirectory::FolderIteratorDirectory(int processingScope, const SString &serverName,
                                                 const SString &siteDN, int mailboxScope,
                                                 bool directoryDiscovery,
                                                 const SString &settingsFolder,
                                                 const SString &ldapServer, int discoveryLdapPort)
    : serverName(serverName), siteDN(siteDN), processingScope(processingScope),
      mailboxScope(mailboxScope), directoryDiscovery(directoryDiscovery),
      settingsFolder(settingsFolder), ldapServer(ldapServer), discoveryLdapPort(discoveryLdapPort) {
  // "this->" is needed: the bare name is the parameter here. Mailbox scope 4 with processing scope
  // 2 becomes 1; with processing scope 3 it becomes 3, which ProcessAllMailboxes refuses.
  if (this->mailboxScope == 4)
    this->mailboxScope = processingScope == 2 ? 1 : processingScope;
}

// Has to run before anything that reads or writes a setting, since those calls use the
// settingsFile path built here. With no server, or in discovery mode, the paths and exchange2000
// stay untouched; in discovery mode ProcessAllMailboxes sets exchange2000 from the directory
// instead.
void FolderIteratorDirectory::LoadDirectorySettings() {
  if (serverName.empty() || directoryDiscovery)
    return;
  mailboxListFile.Format("\\\\%s\\%s\\%s\\%s", serverName.c_str(), kAddInsShare,
                         settingsFolder.c_str(), kMailboxListFileName);
  settingsFile.Format("\\\\%s\\%s\\%s\\%s", serverName.c_str(), kAddInsShare,
                      settingsFolder.c_str(), kSettingsFileName);
  // Needs settingsFile, so it comes after the path is formatted.
  ReadPlatinum();
}

// A missing file or key yields kPlatinumDefault, so an unreachable share looks the same as a file
// without the entry.
void FolderIteratorDirectory::ReadPlatinum() {
  exchange2000 = static_cast<int>(
      GetPrivateProfileIntA(kServerSection, kPlatinumKey, kPlatinumDefault, settingsFile.c_str()));
}

// Returns at most `length` characters; the profile call cuts a longer value short. A missing file,
// section or key gives an empty string, which callers cannot tell from an empty value.
SString FolderIteratorDirectory::ReadSettingString(const char *key, int length) {
  // One byte more than `length`, for the terminating NUL.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  GetPrivateProfileStringA(kServerSection, key, "", buffer.data(),
                           static_cast<DWORD>(buffer.size()), settingsFile.c_str());
  return SString(buffer.data());
}

SString FolderIteratorDirectory::LoadLDAPServer() {
  return ReadSettingString(kLdapServerKey, kLdapServerLength);
}

// Writes the same key that LoadLDAPServer reads, so a host found once is the first one tried next
// time.
void FolderIteratorDirectory::SaveLDAPServer(const SString &name) {
  WritePrivateProfileStringA(kServerSection, kLdapServerKey, name.c_str(), settingsFile.c_str());
}

// ---- ProcessAllMailboxes ---------------------------------------------------------

LDAP *FolderIteratorDirectory::OpenMailboxConnection() {
  // Discovery mode uses the named server and its own port, and neither reads nor writes the
  // settings file.
  if (directoryDiscovery) {
    LDAP *ld = ldap_open(ldapServer.c_str(), static_cast<ULONG>(discoveryLdapPort));
    if (ld)
      return ld;
    Trace(1,
          "ProcessAllMailboxes:ldap_open for named server '%s' failed, trying nameless connection",
          ldapServer.c_str());
    // A null host lets the LDAP library find a default server. The standard port is used because
    // the configured one belongs to the named server.
    ld = ldap_open(nullptr, LDAP_PORT);
    if (!ld)
      Trace(1,
            "FolderIterator::ProcessAllMailboxes:ldap_open for explicit server '%s' port '%d' and "
            "nameless failed %d",
            ldapServer.c_str(), discoveryLdapPort, static_cast<int>(LdapGetLastError()));
    return ld;
  }
  LDAP *ld = nullptr;
  // Order of attempts in file mode: the saved host, then the Exchange server itself, both on
  // ldapPort, and last a nameless connection on the standard port.
  SString saved = LoadLDAPServer();
  if (!saved.empty())
    ld = ldap_open(saved.c_str(), static_cast<ULONG>(ldapPort));
  if (!ld)
    ld = ldap_open(serverName.c_str(), static_cast<ULONG>(ldapPort));
  // A named server answered, so the saved host is left as it is; only a host found by the nameless
  // attempt is stored.
  if (ld)
    return ld;
  ld = ldap_open(nullptr, LDAP_PORT);
  if (!ld) {
    Trace(1, "FolderIterator::ProcessAllMailboxes:ldap_open failed %d",
          static_cast<int>(LdapGetLastError()));
    return nullptr;
  }
  if (SString host = DirectoryHostName(ld); !host.empty())
    SaveLDAPServer(host);
  return ld;
}

// Works in four steps: connect and bind, settle the search base and filter, find the private
// stores, then for each store collect, sort and hand on its mailboxes. False means a step before
// the store loop failed or an older store's DN had no comma. An aborted walk answers true, and so
// does one where single stores or mailboxes failed; those only raise mailboxFailures.
bool FolderIteratorDirectory::ProcessAllMailboxes() {
  LdapConnectionHolder ld(OpenMailboxConnection());
  if (!ld)
    return false;
  // With no name and no credentials, the NTLM bind uses the account the process runs under.
  ULONG rc = ldap_bind_s(ld.get(), nullptr, nullptr, LDAP_AUTH_NTLM);
  if (rc != LDAP_SUCCESS) {
    Trace(1, "FolderIterator::ProcessAllMailboxes:ldap_bind_s failed 0x0%x", rc);
    return false;
  }

  // Discovery mode fills these from the directory. File mode needs only schemaNC, which it reads
  // from the settings file further down.
  SString configurationNC;
  SString schemaNC;
  SString organisation;
  SString site;
  if (directoryDiscovery) {
    DirectoryAttributeList names(
        {"defaultNamingContext", "configurationNamingContext", "schemaNamingContext"});
    LDAPMessage *raw = nullptr;
    // A base search on the empty DN reads the server's root entry, which publishes the naming
    // contexts.
    rc = ldap_search_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", names.get(), 0, &raw);
    // Wrapped before the result code is tested, since a failed search can still hand back a
    // message that has to be freed.
    LdapMessageHolder root(raw);
    if (!IsDirectorySearchSuccess(rc)) {
      Trace(1,
            "FolderIterator::ProcessAllMailboxes failed to find LDAP base properties. Error code "
            "0x%x '%s'",
            rc, ldap_err2string(rc));
      return false;
    }
    LDAPMessage *entry = ldap_first_entry(ld.get(), root.get());
    if (!entry) {
      Trace(1, "FolderIterator::ProcessAllMailboxes failed to get LDAP result for base properties "
               "for the Exchange server.");
      return false;
    }
    SString defaultNC = FirstDirectoryValue(ld.get(), entry, "defaultNamingContext");
    configurationNC = FirstDirectoryValue(ld.get(), entry, "configurationNamingContext");
    schemaNC = FirstDirectoryValue(ld.get(), entry, "schemaNamingContext");
    if (!defaultNC.empty())
      Trace(1, "FolderIterator::ProcessAllMailboxes:defaultNamingContext=\"%s\"",
            defaultNC.c_str());
    if (!configurationNC.empty())
      Trace(1, "FolderIterator::ProcessAllMailboxes:configurationNamingContext=\"%s\"",
            configurationNC.c_str());
    if (!schemaNC.empty())
      Trace(1, "FolderIterator::ProcessAllMailboxes:schemaNamingContext=\"%s\"", schemaNC.c_str());
    // The schema naming context decides; the configuration one is tested first only
    // because the walk always has.
    exchange2000 = configurationNC.empty() ? 0 : 1;
    exchange2000 = schemaNC.empty() ? 0 : 1;
    // Both names are parts of the search base in either form, so the walk cannot go on without
    // them.
    if (!SiteDnToOrgSite(siteDN, organisation, site))
      return false;
    // The answer is not needed: when the lookup fails or finds no server, organisation and site
    // keep the values taken from siteDN.
    if (exchange2000)
      CheckE2KOrgSite(ld.get(), configurationNC, schemaNC, serverName, organisation, site);
  }

  // Only scopes 0 (one server) and 1 (the whole site) have a search base below. Scope 3, taken
  // over from the processing scope in the constructor, ends here.
  if (mailboxScope != 0 && mailboxScope != 1) {
    Trace(1,
          "FolderIterator::ProcessAllMailboxes attempt to process mailboxes when mailbox scope is "
          "%d - aborting",
          mailboxScope);
    return false;
  }

  SString iteration;
  if (directoryDiscovery) {
    // Escaped because each name becomes one component of a DN; a bare comma in a name would split
    // it in two.
    std::string server = escapeDnValue(serverName);
    std::string group = escapeDnValue(site);
    std::string org = escapeDnValue(organisation);
    // For server EX1, site First and organisation Org, scope 0 gives
    // "CN=EX1,CN=Servers,CN=First,CN=Administrative Groups,CN=Org,..." in the newer form and
    // "cn=EX1,cn=Servers,cn=Configuration,ou=First,o=Org" in the older. Scope 1 drops the server
    // part, so the subtree search covers all servers of the site.
    if (exchange2000)
      iteration =
          (mailboxScope == 0 ? "CN=" + server + ",CN=Servers,CN=" : std::string("CN=Servers,CN=")) +
          group + ",CN=Administrative Groups,CN=" + org + ",CN=Microsoft Exchange,CN=Services," +
          configurationNC;
    else
      iteration =
          (mailboxScope == 0 ? "cn=" + server + ",cn=Servers,cn=Configuration," : std::string()) +
          "ou=" + group + ",o=" + org;
  } else {
    // File mode takes the finished search base from the settings file, and exchange2000 keeps the
    // value ReadPlatinum gave it.
    iteration = ReadSettingString(
        mailboxScope == 0 ? kServerIterationDnKey : kAdminGroupIterationDnKey, kIterationDnLength);
    schemaNC = ReadSettingString(kSchemaNamingContextKey, kIterationDnLength);
  }

  const char *backLink = StoreBackLinkAttribute(exchange2000);
  SString filter = exchange2000 ? SString(kPrivateStoreCategory + escapeFilterValue(schemaNC) + ")")
                                : SString(kPrivateStoreOlderFilter);
  Trace(1, "FolderIterator:Platinum = %d, Filter = '%s', iter='%s'", exchange2000, filter.c_str(),
        iteration.c_str());

  // The back-links come with the store entry itself and lead to its mailboxes. Of the two names,
  // the newer form uses legacyExchangeDN and the older distinguishedName.
  DirectoryAttributeList storeAttributes({backLink, "distinguishedName", "legacyExchangeDN"});
  LDAPMessage *raw = nullptr;
  rc = ldap_search_s(ld.get(), iteration.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                     storeAttributes.get(), 0, &raw);
  LdapMessageHolder stores(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "FolderIterator::ProcessAllMailboxes:ldap_search_s failed 0x0%x", rc);
    return false;
  }
  // -1 means not counted yet. It stays -1 when the search finds no store or the walk is aborted
  // before the first one.
  storeTotal = -1;

  for (LDAPMessage *store = ldap_first_entry(ld.get(), stores.get());
       store && !ShouldIteratorAbort(); store = ldap_next_entry(ld.get(), store)) {
    if (storeTotal == -1) {
      storeTotal = static_cast<int>(ldap_count_entries(ld.get(), stores.get()));
      storeIndex = 0;
    }
    SString storeName;
    if (exchange2000) {
      storeName = FirstDirectoryValue(ld.get(), store, "legacyExchangeDN");
      if (storeName.empty()) {
        Trace(1, "FolderIterator::ProcessAllMailboxes failed to find legacyExchangeDN");
        ++mailboxFailures; // its mailboxes cannot be walked
        // A skipped store still moves the index on, so it keeps matching the store's position
        // within storeTotal.
        ++storeIndex;
        continue;
      }
    } else {
      SString dn = FirstDirectoryValue(ld.get(), store, "distinguishedName");
      if (dn.empty()) {
        Trace(1, "FolderIterator::ProcessAllMailboxes failed to find distinguishedName");
        ++mailboxFailures;
        ++storeIndex;
        continue;
      }
      // Drops the store's own component and keeps its parent: "cn=Microsoft Private
      // MDB,cn=EX1,cn=Servers,..." leaves "cn=EX1,cn=Servers,...", which is then turned into slash
      // form.
      size_t comma = dn.find(',');
      if (comma == std::string::npos) {
        Trace(1, "FolderIterator::ProcessAllMailboxes server parse failed 0");
        // Unlike a missing DN, which passes over one store, this ends the whole walk.
        return false;
      }
      storeName = ConvertDnToSlashForm(dn.substr(comma + 1));
    }

    // Legacy DNs beginning with one of these are system objects and not user mailboxes.
    // AddStoreMailboxes drops them without counting a failure.
    std::vector<SString> unwanted{siteDN + "/cn=Configuration/"};
    if (exchange2000) {
      unwanted.push_back(siteDN + "/cn=Recipients/cn=SystemMailbox");
      unwanted.push_back(siteDN + "/cn=Microsoft Exchange System Objects/cn=SystemMailbox");
    }
    std::vector<StoreMailbox> mailboxes;
    // Mailboxes collected before the failure stay in the list and are still processed; the unread
    // rest counts as one failure, however many it holds.
    if (!ReadStoreMailboxes(ld.get(), store, storeName, backLink, unwanted, mailboxes))
      ++mailboxFailures; // the rest of this store's mailboxes could not be read
    // Ascending byte order of legacy DNs; equal ones keep the order they were read in.
    std::stable_sort(mailboxes.begin(), mailboxes.end(),
                     [](const StoreMailbox &a, const StoreMailbox &b) {
                       // The casts select std::string's own comparison, so the order does not
                       // depend on how SString compares.
                       return static_cast<const std::string &>(a.legacyDN) <
                              static_cast<const std::string &>(b.legacyDN);
                     });

    // The newer legacyExchangeDN already names the store; the older name is only its parent, so
    // ".../cn=EX1" becomes ".../cn=EX1/cn=Microsoft Private MDB".
    SString storeDN = exchange2000 ? storeName : storeName + kPrivateStoreSuffix;
    mailboxIndex = 0;
    mailboxTotal = static_cast<int>(mailboxes.size());
    for (const auto &mailbox : mailboxes) {
      // Leaves only the inner loop; the store loop's own condition polls again and ends the walk.
      if (ShouldIteratorAbort())
        break;
      // The answer is not used, so one mailbox's result does not keep the next from being
      // processed.
      ProcessDirectoryMailbox(storeDN, mailbox.legacyDN, mailbox.userObjectDN);
    }
    ++storeIndex;
  }

  // The result is freed before the connection it came from is closed. release() takes each handle
  // out of its holder, which therefore does not free it a second time.
  ULONG freed = ldap_msgfree(stores.release());
  Trace(4, "FolderIterator:lpdap_msgfree returned %x", freed);
  ULONG unbound = ldap_unbind_s(ld.release());
  Trace(4, "FolderIterator:ldap_unbbind_s returned %x", unbound);
  return true;
}

// Turns one null-terminated array of back-links into list entries; a null array adds nothing. The
// newer form makes one directory search per back-link, the older only converts the string, so
// large stores cost far more in the newer form.
void FolderIteratorDirectory::AddStoreMailboxes(LDAP *connection, char **values,
                                                const std::vector<SString> &unwanted,
                                                std::vector<StoreMailbox> &mailboxes) {
  for (char **value = values; value && *value; ++value) {
    if (ShouldIteratorAbort())
      return;
    SString userObject(*value);
    SString legacyDN =
        exchange2000 ? GetLegacyDN(connection, userObject) : ConvertDnToSlashForm(userObject);
    if (legacyDN.empty()) {
      // A back-link whose user object is gone or unreadable: nothing to log on to.
      Trace(1,
            "FolderIterator::ProcessAllMailboxes found no legacyExchangeDN for '%s' - skipping it",
            userObject.c_str());
      // Counted as a failure because a mailbox is lost, whereas a rejected system object below is
      // not.
      ++mailboxFailures;
      continue;
    }
    bool rejected = std::any_of(unwanted.begin(), unwanted.end(), [&](const SString &prefix) {
      return startsWithNoCase(legacyDN, prefix);
    });
    if (rejected) {
      Trace(1,
            "FolderIterator::ProcessAllMailboxes rejecting '%s' since it's not a standard mailbox",
            legacyDN.c_str());
      continue;
    }
    // Both names are kept: the legacy DN sorts the list and identifies the mailbox, and the user
    // object's DN goes to ProcessDirectoryMailbox beside it.
    mailboxes.push_back(StoreMailbox{legacyDN, userObject});
  }
}

// Appends to `mailboxes` as the back-links arrive, chunk by chunk, so the list can hold entries
// even when the answer is false.
bool FolderIteratorDirectory::ReadStoreMailboxes(LDAP *connection, LDAPMessage *store,
                                                 const SString &storeName, const char *backLink,
                                                 const std::vector<SString> &unwanted,
                                                 std::vector<StoreMailbox> &mailboxes) {
  BackLinkReadEnd end = ReadStoreBackLinks(
      connection, store, backLink, storeName, "ProcessAllMailboxes",
      [&](char **values) {
        AddStoreMailboxes(connection, values, unwanted, mailboxes);
        // Asks for the next chunk every time; stopping is left to the abort test passed as the
        // last argument.
        return true;
      },
      [this] { return ShouldIteratorAbort(); });
  // A store without back-links has no mailboxes to miss; an unread chunk has.
  return end != BackLinkReadEnd::ChunkUnreadable;
}

// ---- GetFolderListServers --------------------------------------------------------

bool FolderIteratorDirectory::GetFolderListServers(std::vector<SString> &servers) {
  // Stays null for a scope without a search base, such as 3. Scope 2 shares the site's base with
  // scope 1, as replicas are looked for on all servers of the site.
  const char *key = nullptr;
  if (processingScope == 0)
    key = kServerIterationDnKey;
  else if (processingScope == 1 || processingScope == 2)
    key = kAdminGroupIterationDnKey;
  if (!key) {
    Trace(1, "GetFolderList::Called with bad scope %d - aborting", processingScope);
    return false;
  }
  SString iteration = ReadSettingString(key, kIterationDnLength);

  // Only one named server is tried here: the saved host if there is one, otherwise the Exchange
  // server. The nameless connection follows directly.
  SString server = LoadLDAPServer();
  if (server.empty())
    server = serverName;
  LdapConnectionHolder ld(ldap_open(server.c_str(), static_cast<ULONG>(ldapPort)));
  if (!ld) {
    ld.reset(ldap_open(nullptr, LDAP_PORT));
    if (SString host = DirectoryHostName(ld.get()); !host.empty())
      SaveLDAPServer(host);
  }
  if (!ld) {
    Trace(1, "GetFolderList:ldap_open failed %d, server '%s', port %d",
          static_cast<int>(LdapGetLastError()), server.c_str(), ldapPort);
    return false;
  }
  ULONG rc = ldap_bind_s(ld.get(), nullptr, nullptr, LDAP_AUTH_NTLM);
  if (rc != LDAP_SUCCESS) {
    Trace(1, "GetFolderList:ldap_bind_s failed 0x0%x", rc);
    return false;
  }

  // Servers are found through their private stores, with the same filter as the mailbox walk, so a
  // server without a private store does not get into the list.
  SString filter = exchange2000 ? SString(kPrivateStoreCategory +
                                          escapeFilterValue(ReadSettingString(
                                              kSchemaNamingContextKey, kIterationDnLength)) +
                                          ")")
                                : SString(kPrivateStoreOlderFilter);
  Trace(1, "GetFolderList:Platinum=%d, Iter='%s', Filter='%s'", exchange2000, iteration.c_str(),
        filter.c_str());
  DirectoryAttributeList names({"distinguishedName", "legacyExchangeDN"});
  LDAPMessage *raw = nullptr;
  rc = ldap_search_s(ld.get(), iteration.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.get(),
                     0, &raw);
  LdapMessageHolder stores(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "GetFolderList:ldap_search_s failed 0x0%x", rc);
    return false;
  }
  for (LDAPMessage *store = ldap_first_entry(ld.get(), stores.get()); store;
       store = ldap_next_entry(ld.get(), store)) {
    SString serverDn;
    if (exchange2000) {
      SString legacy = FirstDirectoryValue(ld.get(), store, "legacyExchangeDN");
      // Cuts the last component, the store, to leave its server:
      // "/o=Org/ou=First/cn=Configuration/cn=Servers/cn=EX1/cn=Microsoft Private MDB" becomes the
      // path ending in "/cn=EX1".
      size_t slash = legacy.rfind('/');
      if (legacy.empty() || slash == std::string::npos) {
        Trace(1, "GetFolderList failed to find legacyExchangeDN");
        continue;
      }
      serverDn = legacy.substr(0, slash);
    } else {
      SString dn = FirstDirectoryValue(ld.get(), store, "distinguishedName");
      if (dn.empty()) {
        Trace(1, "GetFolderList failed to find distinguishedName");
        continue;
      }
      // A comma-separated DN names the store first, so here the first component is cut and not the
      // last.
      size_t comma = dn.find(',');
      if (comma == std::string::npos) {
        Trace(1, "GetFolderList server parse failed 0");
        return false;
      }
      serverDn = ConvertDnToSlashForm(dn.substr(comma + 1));
    }
    // A server with several stores turns up once per store. Names are compared without regard to
    // case, also against entries the caller already had in `servers`.
    bool known = std::any_of(servers.begin(), servers.end(),
                             [&](const SString &s) { return platform::iequals(s, serverDn); });
    if (!known)
      servers.push_back(serverDn);
  }
  // True with an empty list too: it says the search ran, not that servers were found.
  return true;
}

// ---- GetLegacyDN and CheckE2KOrgSite ---------------------------------------------

SString FolderIteratorDirectory::GetLegacyDN(LDAP *connection, const SString &dn) {
  // A base search on the object's own DN reads just that entry. An empty result stands for a
  // failed search, a missing entry or a missing attribute alike, and AddStoreMailboxes counts each
  // as a lost mailbox.
  DirectoryAttributeList names({"legacyExchangeDN"});
  LDAPMessage *raw = nullptr;
  ULONG rc = ldap_search_s(connection, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", names.get(),
                           0, &raw);
  LdapMessageHolder result(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "FolderIterator::GetLegacyDN ldap_search failed %d", static_cast<int>(rc));
    return SString();
  }
  LDAPMessage *entry = ldap_first_entry(connection, result.get());
  return entry ? FirstDirectoryValue(connection, entry, "legacyExchangeDN") : SString();
}

// `organisation` and `site` are both input and output: they arrive with the names taken from the
// site DN and are replaced by those in the server's directory entry. A failed search returns
// before touching them.
bool FolderIteratorDirectory::CheckE2KOrgSite(LDAP *connection,
                                              const SString &configurationNamingContext,
                                              const SString &schemaNamingContext,
                                              const SString &server, SString &organisation,
                                              SString &site) {
  Trace(1, "FolderIterator::CheckE2KOrgSite for server '%s' - Ex55 says org '%s' site '%s'",
        server.c_str(), organisation.c_str(), site.c_str());
  // The server name is a filter value here, not part of a DN, so it needs filter escaping: an
  // unescaped "*" would match other servers.
  SString filter = "(&(objectCategory=CN=ms-Exch-Exchange-Server," +
                   escapeFilterValue(schemaNamingContext) + ")(cn=" + escapeFilterValue(server) +
                   "))";
  DirectoryAttributeList names({"distinguishedName"});
  LDAPMessage *raw = nullptr;
  ULONG rc = ldap_search_s(connection, configurationNamingContext.c_str(), LDAP_SCOPE_SUBTREE,
                           filter.c_str(), names.get(), 0, &raw);
  LdapMessageHolder result(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "FolderIterator:CheckE2KOrgSite failed to search for Org container %d",
          static_cast<int>(rc));
    return false;
  }
  // Only the first match is used. With no match both names stay as they came in, and the answer is
  // still true.
  if (LDAPMessage *entry = ldap_first_entry(connection, result.get())) {
    TakeOrgSiteFromServerDn(FirstDirectoryValue(connection, entry, "distinguishedName"),
                            organisation, site);
  }
  Trace(1, "FolderIterator::CheckE2KOrgSite setting org '%s', site '%s'", organisation.c_str(),
        site.c_str());
  return true;
}

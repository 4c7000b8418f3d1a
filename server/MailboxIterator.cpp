// server/MailboxIterator.cpp - connection, root entry, store search, back-links and chunks

#include "server/MailboxIterator.h"

#include "server/ServerDirectorySettings.h"
#include "server/ServerShare.h"

#include "common/DirectoryNames.h"
#include "common/DirectoryQuery.h"
#include "common/ExecutionTrace.h"
#include "common/FolderIteratorDirectory.h"

#include "platform/base/string_util.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/win/profile.h"

#include <algorithm>
#include <string>

using platform::directory::escapeDnValue;
using platform::directory::escapeFilterValue;
using platform::directory::LdapConnectionHolder;
using platform::directory::LdapMessageHolder;
using platform::directory::unescapeDnValue;

namespace {

// Finds mailboxes by searching the directory for private stores and following the back-links held
// on each store. IterateMailboxes connects and binds, settles the directory form and the DN to
// search under, and gives each store to walkStore, whose chunks of values reach handOver and from
// there FoundMailbox. An empty settingsFile marks discovery mode throughout. exchange2000 must be
// settled before the search, because the filter, the back-link attribute and a built DN depend on
// it. A false from FoundMailbox travels back through handOver and walkStore and ends the loop over
// stores.
constexpr const char *kAnyObjectFilter = "(objectClass=*)";
constexpr int kLdapServerChars = 256;

// The length test comes first, so a text shorter than the prefix is refused without comparing; an
// empty prefix matches any text.
bool startsWithNoCase(const SString &text, const SString &prefix) {
  return text.size() >= prefix.size() &&
         _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The index of the first unescaped `c` of `text` at or after `from` ("\," is part of a
// value, not a separator); npos when there is none.
size_t findUnescaped(const std::string &text, char c, size_t from) {
  // A backslash skips the character after it as well. In "a\,b,c" the backslash at 1 steps over
  // the comma at 2, and a search for ',' from 0 answers 4.
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == c)
      return i;
  }
  return std::string::npos;
}

} // namespace

MailboxIterator::MailboxIterator(IAddrBook *addressBook, const SString &siteDN,
                                 const SString &serverName, int iterationScope, bool discoveryMode)
    : iterationScope(iterationScope), serverName(serverName), siteDN(siteDN),
      addressBook(addressBook) {
  // settingsFile stays empty here, which is what connect and IterateMailboxes later test;
  // exchange2000 stays 0 until the root entry has been read.
  if (discoveryMode)
    return;
  settingsFile.Format("\\\\%s\\%s\\%s\\%s", serverName.c_str(), kAddInsShare, kServerFolderName,
                      kSettingsFileName);
  exchange2000 = static_cast<int>(
      GetPrivateProfileIntA(kServerSection, kPlatinumKey, kPlatinumDefault, settingsFile.c_str()));
}

// A missing key or file gives an empty string through the "" default, so callers cannot tell it
// from an empty value. A value longer than `length` is cut to `length` characters, the extra byte
// of the buffer being for the terminating null.
SString MailboxIterator::readServerSetting(const char *key, int length) {
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  GetPrivateProfileStringA(kServerSection, key, "", buffer.data(),
                           static_cast<DWORD>(buffer.size()), settingsFile.c_str());
  return SString(buffer.data());
}

// Tries the candidates in turn and returns the first handle obtained, not yet bound. The caller
// owns it; null means that the serverless attempt failed too.
LDAP *MailboxIterator::connect() {
  LDAP *ld = nullptr;
  if (!settingsFile.empty()) {
    SString saved = readServerSetting(kLdapServerKey, kLdapServerChars);
    if (!saved.empty())
      ld = ldap_open(saved.c_str(), static_cast<ULONG>(ldapPort));
  }
  if (!ld)
    ld = ldap_open(serverName.c_str(), static_cast<ULONG>(ldapPort));
  if (ld)
    return ld;
  // The serverless attempt uses the standard port, not ldapPort, which belongs to the configured
  // servers.
  ld = ldap_open(nullptr, LDAP_PORT);
  if (!ld) {
    Trace(1, "IterateMailboxes:ldap_open failed for '%s' and serverless %d", serverName.c_str(),
          static_cast<int>(LdapGetLastError()));
    return nullptr;
  }
  // Only the serverless answer is remembered: it is the one nobody configured.
  SString host = DirectoryHostName(ld);
  // Saved under the same key that is read first above, so the next walk in settings mode starts
  // with this host. Discovery mode has no file to write to.
  if (!settingsFile.empty() && !host.empty())
    WritePrivateProfileStringA(kServerSection, kLdapServerKey, host.c_str(), settingsFile.c_str());
  return ld;
}

int MailboxIterator::IterateMailboxes() {
  // The connection is declared before every answer, so answers go first.
  LdapConnectionHolder connection(connect());
  LDAP *ld = connection.get();
  if (!ld)
    return kWalkFailed;
  // With null credentials, NTLM binds under the identity of the calling thread, so that account's
  // directory rights decide what the searches return.
  ULONG rc = ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM);
  if (rc != LDAP_SUCCESS) {
    Trace(1, "IterateMailboxes:ldap_bind_s failed 0x0%x", rc);
    return kWalkFailed;
  }

  const bool discovery = settingsFile.empty();
  SString configurationNC;
  SString schemaNC;
  SString organisation;
  SString site;
  if (discovery) {
    // A base search on the empty DN reads the root entry, which names the naming contexts that the
    // later DNs and filters are built from.
    DirectoryAttributeList names({"configurationNamingContext", "schemaNamingContext"});
    LDAPMessage *raw = nullptr;
    rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, kAnyObjectFilter, names.get(), 0, &raw);
    // The holder takes the message before the result code is tested, so the early returns free it
    // as well.
    LdapMessageHolder root(raw);
    if (!IsDirectorySearchSuccess(rc)) {
      Trace(1, "MailboxIterator failed to find LDAP base properties. Error code 0x%x '%s'", rc,
            ldap_err2string(rc));
      return kWalkFailed;
    }
    LDAPMessage *entry = ldap_first_entry(ld, root.get());
    if (!entry) {
      Trace(1, "MailboxIterator failed to get LDAP result for base properties for the Exchange "
               "server.");
      return kWalkFailed;
    }
    configurationNC = FirstDirectoryValue(ld, entry, "configurationNamingContext");
    schemaNC = FirstDirectoryValue(ld, entry, "schemaNamingContext");
    if (!configurationNC.empty())
      Trace(1, "MailboxIterator:configurationNamingContext=\"%s\"", configurationNC.c_str());
    if (!schemaNC.empty())
      Trace(1, "MailboxIterator:schemaNamingContext=\"%s\"", schemaNC.c_str());
    // The schema naming context decides; the configuration one is tested first only
    // because the walk always has.
    exchange2000 = configurationNC.empty() ? 0 : 1;
    exchange2000 = schemaNC.empty() ? 0 : 1;
    // Organisation and site come from siteDN first; the older form uses them as they are, while
    // the newer form may replace them just below.
    if (!SiteDnToOrgSite(siteDN, organisation, site))
      return kWalkFailed;
    if (exchange2000) {
      SString directoryServer;
      // Opens a connection of its own, serverless because directoryServer is empty. If it fails,
      // the names parsed from siteDN stay in use, as it changes them only after finding a server
      // entry.
      CheckE2KOrgSite(organisation, site, directoryServer);
    }
  }

  if (!discovery) {
    // A scope outside the three known ones gives a null key: iterationDN is then left as it was
    // and only the schema naming context is read.
    const char *key = iterationScope == kOrganisationScope ? kOrganisationIterationDnKey
                      : iterationScope == kAdminGroupScope ? kAdminGroupIterationDnKey
                      : iterationScope == kServerScope     ? kServerIterationDnKey
                                                           : nullptr;
    if (key)
      iterationDN = readServerSetting(key, kIterationDnLength);
    schemaNC = readServerSetting(kSchemaNamingContextKey, kIterationDnLength);
  } else if (iterationScope >= kOrganisationScope && iterationScope <= kServerScope) {
    // The names are escaped into the DN, where the older walk quoted them.
    const std::string server = escapeDnValue(serverName);
    const std::string group = escapeDnValue(site);
    const std::string org = escapeDnValue(organisation);
    if (exchange2000) {
      // Built from the right, each narrower scope putting its part in front. Organisation "Acme",
      // group "First" and server "MAIL1" at server scope give
      // "CN=MAIL1,CN=Servers,CN=First,CN=Administrative Groups,CN=Acme,CN=Microsoft
      // Exchange,CN=Services," and then configurationNC, which is already a DN and so is not
      // escaped.
      std::string dn = "CN=Administrative Groups,CN=" + org + ",CN=Microsoft Exchange,CN=Services," +
                       configurationNC;
      if (iterationScope >= kAdminGroupScope)
        dn = "CN=Servers,CN=" + group + "," + dn;
      if (iterationScope == kServerScope)
        dn = "CN=" + server + "," + dn;
      iterationDN = dn;
    } else {
      // The same names at server scope give
      // "cn=MAIL1,cn=Servers,cn=Configuration,ou=First,o=Acme"; at group scope the DN is
      // "ou=First,o=Acme".
      std::string dn = "o=" + org;
      if (iterationScope >= kAdminGroupScope)
        dn = "ou=" + group + "," + dn;
      if (iterationScope == kServerScope)
        dn = "cn=" + server + ",cn=Servers,cn=Configuration," + dn;
      iterationDN = dn;
    }
  }

  const char *backLink = StoreBackLinkAttribute(exchange2000);
  // The newer form selects stores by the schema DN of their class, so schemaNC must be filled by
  // now in either mode; the older form selects them by their fixed relative name.
  SString filter = exchange2000
                       ? SString("(objectCategory=CN=ms-Exch-Private-MDB," +
                                 escapeFilterValue(schemaNC) + ")")
                       : SString("(rdn=Microsoft Private MDB)");
  Trace(1, "MailboxIterator Platinum = %d, Filter = '%s', iter='%s'", exchange2000, filter.c_str(),
        iterationDN.c_str());

  DirectoryAttributeList storeNames({backLink, "distinguishedName", "legacyExchangeDN"});
  LDAPMessage *raw = nullptr;
  rc = ldap_search_s(ld, iterationDN.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), storeNames.get(),
                     0, &raw);
  LdapMessageHolder stores(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "IterateMailboxes:ldap_search_s failed 0x0%x, '%s'", rc, ldap_err2string(rc));
    // Only the store search tells access denied and operations error apart; failures before this
    // point all answer kWalkFailed.
    if (rc == LDAP_INSUFFICIENT_RIGHTS)
      return kWalkAccessDenied;
    return rc == LDAP_OPERATIONS_ERROR ? kWalkOperationsError : kWalkFailed;
  }

  // The entries belong to `stores`, so a store pointer is valid only until that holder is reset.
  for (LDAPMessage *store = ldap_first_entry(ld, stores.get()); store;
       store = ldap_next_entry(ld, store)) {
    SString legacy = FirstDirectoryValue(ld, store, "legacyExchangeDN");
    if (!legacy.empty())
      Trace(1, "MailboxIterator::IterateMailboxes LegacyExchangeDN = '%s'", legacy.c_str());
    SString storeName;
    SString storeServer;
    if (exchange2000) {
      // The newer form leaves storeServer empty, and FoundMailbox receives it that way.
      storeName = legacy;
    } else {
      // cn=Microsoft Private MDB,cn=<server>,cn=Servers,cn=Configuration,ou=<site>,o=<org>
      SString dn = FirstDirectoryValue(ld, store, "distinguishedName");
      // Cuts off the store's own part and takes the server from the next one. For "cn=Microsoft
      // Private MDB,cn=MAIL1,cn=Servers,..." the rest is "cn=MAIL1,cn=Servers,...", with equals at
      // 2 and next at 8, so five characters from 3 give "MAIL1". A DN that does not fit this shape
      // ends the whole walk as failed, although mailboxes of earlier stores have already been
      // handed over.
      size_t comma = findUnescaped(dn, ',', 0);
      if (comma == std::string::npos) {
        Trace(1, "IterateMailboxes server parse failed 0");
        return kWalkFailed;
      }
      std::string rest = dn.substr(comma + 1);
      size_t equals = rest.find('=');
      if (equals == std::string::npos) {
        Trace(1, "IterateMailboxes server parse failed 1");
        return kWalkFailed;
      }
      size_t next = findUnescaped(rest, ',', equals + 1);
      if (next == std::string::npos) {
        Trace(1, "IterateMailboxes server parse failed 2");
        return kWalkFailed;
      }
      // The value is unescaped only after the cut, since the separators could not be told from
      // commas in the name otherwise.
      storeServer = unescapeDnValue(rest.substr(equals + 1, next - equals - 1));
      storeName = ConvertDnToSlashForm(SString(rest));
    }
    // A stop asked for by the subclass is no failure: the loop ends and the walk still answers
    // kWalkCompleted.
    if (!walkStore(ld, store, backLink, storeName, storeServer))
      break;
  }

  // The messages are released before the connection they came from.
  stores.reset();
  connection.reset();
  Trace(1, "MailboxIterator done");
  return kWalkCompleted;
}

bool MailboxIterator::walkStore(LDAP *ld, LDAPMessage *store, const char *backLink,
                                const SString &storeName, const SString &storeServer) {
  // Prefixes are compared without regard to case. With siteDN "/o=Acme/ou=First" the first one
  // drops "/o=Acme/ou=First/cn=Configuration/..."; its closing slash keeps a longer name such as
  // "cn=Configuration2" from matching.
  std::vector<SString> unwanted{siteDN + "/cn=Configuration/"};
  if (exchange2000) {
    // No closing slash here, so names that continue after "SystemMailbox" are matched as well.
    unwanted.push_back(siteDN + "/cn=Recipients/cn=SystemMailbox");
    unwanted.push_back(siteDN + "/cn=Microsoft Exchange System Objects/cn=SystemMailbox");
  }

  BackLinkReadEnd end = ReadStoreBackLinks(
      ld, store, backLink, storeName, "IterateMailboxes", [&](char **values) {
        // The answer of handOver tells the reader whether to go on with further chunks of this
        // store.
        return handOver(ld, values, storeName, storeServer, unwanted);
      });
  // A store that cannot be read to its end ends only itself.
  return end != BackLinkReadEnd::Stopped;
}

// Turns each back-link value into a legacy DN, filters it, opens it and reports it. Trouble with
// one mailbox skips only that one; false is returned solely when FoundMailbox asks to stop.
bool MailboxIterator::handOver(LDAP *ld, char **values, const SString &storeName,
                               const SString &storeServer, const std::vector<SString> &unwanted) {
  // The array ends with a null pointer; a null array counts as empty and gives true.
  for (char **value = values; value && *value; ++value) {
    SString userObject(*value);
    // In the newer form this costs one directory search for each mailbox, as the back-link holds a
    // directory DN and not the legacy one; the older form only rewrites the text.
    SString legacyDN = exchange2000 ? GetLegacyDN(ld, userObject) : ConvertDnToSlashForm(userObject);
    bool rejected = std::any_of(unwanted.begin(), unwanted.end(), [&](const SString &prefix) {
      return startsWithNoCase(legacyDN, prefix);
    });
    if (rejected) {
      Trace(4, "IterateMailboxes rejecting '%s' on server '%s' since it's not a standard mailbox",
            legacyDN.c_str(), storeName.c_str());
      continue;
    }
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    // The address book opens entries by entry ID, so one is made from the legacy DN first. The
    // holder frees it at the end of each pass.
    HRESULT hr = HrCreateDirEntryIdEx(addressBook, legacyDN.data(), &cb, id.put());
    if (FAILED(hr)) {
      Trace(1, "IterateMailboxes:HrCreateDirEntryIdEx failed %x '%s'; '%s'",
            static_cast<unsigned>(hr), legacyDN.c_str(), exchange2000 ? "" : userObject.c_str());
      continue;
    }
    platform::com::ComPtr<IUnknown> entry;
    ULONG type = 0;
    hr = addressBook->OpenEntry(cb, id.get(), nullptr, 0, &type, entry.put());
    if (FAILED(hr)) {
      Trace(1, "IterateMailboxes:OpenEntry failed %x", static_cast<unsigned>(hr));
      continue;
    }
    Trace(4, "IterateMailboxes found mailbox '%s'", legacyDN.c_str());
    // `entry` is released when this pass ends, so the pointer lent here does not outlive the call.
    if (!FoundMailbox(storeName, storeServer, legacyDN, entry.get())) {
      Trace(1, "IterateMailboxes:FoundMailbox returned FALSE");
      return false;
    }
  }
  return true;
}

// Reads the one attribute with a base search on the entry itself. An empty answer stands for a
// failed search, a missing entry and a missing attribute alike; only the trace tells them apart.
SString MailboxIterator::GetLegacyDN(LDAP *connection, const SString &dn) {
  Trace(4, "MailboxIterator::GetLegacyDN called for '%s'", dn.c_str());
  DirectoryAttributeList names({"legacyExchangeDN"});
  LDAPMessage *raw = nullptr;
  ULONG rc = ldap_search_s(connection, dn.c_str(), LDAP_SCOPE_BASE, kAnyObjectFilter, names.get(),
                           0, &raw);
  LdapMessageHolder result(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "MailboxIterator::GetLegacyDN ldap_search_s for '%s' failed 0x%x", dn.c_str(), rc);
    return SString();
  }
  LDAPMessage *entry = ldap_first_entry(connection, result.get());
  if (!entry)
    Trace(1, "MailboxIterator::GetLegacyDN ldap_first_entry returned NULL");
  SString legacy = entry ? FirstDirectoryValue(connection, entry, "legacyExchangeDN") : SString();
  if (legacy.empty())
    Trace(1, "MailboxIterator::GetLegacyDN ldap_get_values returned NULL");
  return legacy;
}

// True means that the server search ran, not that the names changed: with no server entry found
// both keep the values they came with.
bool MailboxIterator::CheckE2KOrgSite(SString &organisation, SString &site,
                                      SString &directoryServer) {
  Trace(1, "MailboxIterator::CheckE2KOrgSite given org '%s'", organisation.c_str());
  LdapConnectionHolder connection;
  if (!directoryServer.empty()) {
    connection.reset(ldap_open(directoryServer.c_str(), static_cast<ULONG>(ldapPort)));
    Trace(3, "CheckE2KOrgSite:ldap_open using '%s' %s", directoryServer.c_str(),
          connection ? "succeeded" : "FAILED");
    // A named directory server that does not answer is followed by the Exchange server, then by
    // the serverless attempt below; an empty name goes straight to the last.
    if (!connection) {
      connection.reset(ldap_open(serverName.c_str(), static_cast<ULONG>(ldapPort)));
      Trace(3, "CheckE2KOrgSite:ldap_open exchange using '%s' %s", serverName.c_str(),
            connection ? "succeeded" : "FAILED");
    }
  }
  if (!connection) {
    connection.reset(ldap_open(nullptr, LDAP_PORT));
    if (!connection) {
      Trace(1, "CheckE2KOrgSite:ldap_open failed %d", static_cast<int>(LdapGetLastError()));
      return false;
    }
    // Written back only for a serverless connection; when the Exchange server answered instead,
    // the caller's name stays.
    directoryServer = DirectoryHostName(connection.get());
  }
  LDAP *ld = connection.get();
  ULONG rc = ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM);
  if (rc != LDAP_SUCCESS) {
    Trace(1, "CheckE2KOrgSite:ldap_bind_s failed 0x0%x", rc);
    return false;
  }

  // The naming contexts are read again over this connection and kept in locals, so the call relies
  // on nothing the walk has read.
  DirectoryAttributeList rootNames({"configurationNamingContext", "schemaNamingContext"});
  LDAPMessage *raw = nullptr;
  rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, kAnyObjectFilter, rootNames.get(), 0, &raw);
  LdapMessageHolder root(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "CheckE2KOrgSite search for configurationNamingContext failed %d",
          static_cast<int>(rc));
    return false;
  }
  LDAPMessage *rootEntry = ldap_first_entry(ld, root.get());
  if (!rootEntry) {
    Trace(1, "CheckE2KOrgSite failed to get LDAP result for base properties for the Exchange "
             "server.");
    return false;
  }
  SString configurationNC = FirstDirectoryValue(ld, rootEntry, "configurationNamingContext");
  SString schemaNC = FirstDirectoryValue(ld, rootEntry, "schemaNamingContext");
  Trace(1, "CheckE2KOrgSite:configurationNamingContext=\"%s\"", configurationNC.c_str());
  Trace(1, "CheckE2KOrgSite:schemaNamingContext=\"%s\"", schemaNC.c_str());

  SString filter("(objectCategory=CN=ms-Exch-Exchange-Server," + escapeFilterValue(schemaNC) + ")");
  DirectoryAttributeList names({"distinguishedName"});
  // `root` already owns the earlier message. Without this reset, a search that left `raw`
  // untouched would have `servers` free the same message again.
  raw = nullptr;
  rc = ldap_search_s(ld, configurationNC.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.get(), 0,
                     &raw);
  LdapMessageHolder servers(raw);
  if (!IsDirectorySearchSuccess(rc)) {
    Trace(1, "CheckE2KOrgSite failed to search for Org container %d", static_cast<int>(rc));
    return false;
  }
  // Only the first entry is used; further servers in the answer do not matter.
  if (LDAPMessage *entry = ldap_first_entry(ld, servers.get())) {
    TakeOrgSiteFromServerDn(FirstDirectoryValue(ld, entry, "distinguishedName"), organisation,
                            site);
  }
  Trace(1, "MailboxIterator::CheckE2KOrgSite setting org '%s', site '%s'", organisation.c_str(),
        site.c_str());
  return true;
}

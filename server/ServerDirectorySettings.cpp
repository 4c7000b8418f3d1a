// server/ServerDirectorySettings.cpp - the directory determination and the [Server] section

#include "server/ServerDirectorySettings.h"

#include "server/GlobalSession.h"
#include "server/ServiceFormat.h"
#include "server/ServiceParameters.h"

#include "common/DirectoryNames.h"
#include "common/DirectoryQuery.h"
#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"
#include "platform/win/profile.h"

#include <utility>
#include <vector>

using platform::directory::escapeFilterValue;
using platform::directory::LdapConnectionHolder;
using platform::directory::LdapMessageHolder;

namespace {

// Works out from the registry and the LDAP directory where the mail server, its site and the
// service mailbox stand, and writes the answers to the server section of the settings file.
// InitialiseDetermineGroupName reads the directory's root entry, decides between a newer and an
// older kind of directory, finds the server and cuts its names into parts, leaving the results in
// facts_. InitialiseSettingsFile runs it when facts_ is not yet complete, stores the facts, then
// opens a second connection to look up the mailbox. Failures that end either step are reported
// through the share and answered with 0.
constexpr const char* kGotServerTrace = "InitialiseDetermineGroupName got g_ldap_server_name '%s'";
constexpr const char* kDeterminePortTrace =
    "InitialiseDetermineGroupName not found ldap_port in ini file reading from registry";
constexpr const char* kSettingsPortTrace =
    "InitialiseSettingsFile not found ldap_port in ini file reading form registry";
// openConnection passes this and the next text host first and port second, so both must keep a %s
// followed by a %d. The open failure text takes the port first.
constexpr const char* kDetermineOpenRetryTrace =
    "InitialiseDetermineGroupName ldap_open failed for server '%s', port %d - trying NULL";
constexpr const char* kSettingsOpenRetryTrace =
    "InitialiseSettingsFile ldap open on %s port %d failed, trying serverless open";
constexpr const char* kOpenFailedText =
    "Service failed to open LDAP port %d on server '%s'. Check that the LDAP service is running "
    "and the port number declared in Plim Compression Admin is correct.";
constexpr const char* kHostNameTrace = "LDAP connection gives the host name as '%s'";
constexpr const char* kBindFailedText = "Service failed to bind to LDAP. Error code 0x%x '%s'";
constexpr const char* kRootFailedText =
    "Service failed to find LDAP base properties. Error code 0x%x '%s'";
constexpr const char* kRootMissingText =
    "Service failed to get LDAP result for base properties for the Exchange server.";
constexpr const char* kRootInconsistentText =
    "Service found the LDAP base properties inconsistent: schemaNamingContext or "
    "rootDomainNamingContext is offered without configurationNamingContext.";
constexpr const char* kSearchingServerTrace =
    "InitialiseDetermineGroupName searching for exchange server, trying platinum=%d, search "
    "start='%s',filter='%s'";
constexpr const char* kServerSearchFailedText =
    "Service failed to use LDAP to search for the Exchange server. Error code %d";
constexpr const char* kServerMissingText =
    "Service failed to get LDAP result for the search for the Exchange server.";
constexpr const char* kServerNoDnText =
    "Service failed to get the LDAP DN for the search for the Exchange server.";
constexpr const char* kServerNoLegacyText =
    "Service failed to get LDAP legacyExchangeDN for the search for the Exchange server. Ensure "
    "that the Plim Compression Server Admin User is mail enabled";
constexpr const char* kParseFailedText = "Service failed to parse Exchange data. DN='%s'";
constexpr const char* kFirstParseFailedText =
    "Service failed first parse of LDAP DN for the Exchange server. DN='%s'";
constexpr const char* kSecondParseFailedText =
    "Service failed second parse of LDAP DN for the Exchange server. DN='%s'";
constexpr const char* kManualModeTrace =
    "InitialiseDetermineGroupName using Manual Mode, not setting mailbox/group";
constexpr const char* kNoMailboxNameText =
    "Service failed since no mailbox name specified in registry";
constexpr const char* kCheckOrgTrace =
    "CheckE2KOrgSite for server '%s' - Ex55 says org '%s' site '%s'";
constexpr const char* kCheckOrgFailedTrace = "CheckE2KOrgSite failed to search for Org container %d";
constexpr const char* kCheckOrgSettingTrace = "CheckE2KOrgSite setting org '%s', site '%s'";
constexpr const char* kSettingsStartTrace =
    "InitialiseSettingsFile establishing Exchange server configuration";
constexpr const char* kServerWriteFailedText =
    "Service failed to write to server ini file '%s', error %d";
constexpr const char* kServerTypeTrace = "InitialiseSettingsFile decided Exchange server type is %s";
constexpr const char* kMailboxSearchTrace = "Startup searching for mailbox, context='%s', filter='%s'";
constexpr const char* kMailboxSearchFailedText =
    "Service failed to use LDAP to search for the primary mailbox. Error code %d";
constexpr const char* kMailboxNoResultText =
    "LDAP search for the primary mailbox failed to get any results";
constexpr const char* kMailboxNoLegacyText =
    "Service failed to get LDAP legacyExchangeDN for the search for the primary mailbox.";
constexpr const char* kMailboxNotFoundText =
    "Service failed to find the primary mailbox '%s' using LDAP. Check the mailbox's "
    "configuration, and if necessary uninstall and reinstall Plim Compression Server";
constexpr const char* kNoFirstEntryTrace = "Above error due to ldap_first_entry found entry == NULL";
constexpr const char* kNoDnTrace = "Above error due to ldap_get_dn found dn == NULL";
constexpr const char* kSettingsDoneTrace = "InitialiseSettingsFile done";
constexpr const char* kAnyObjectFilter = "(objectClass=*)";
// The characters the older directory's site names may hold that a mailbox alias may not.
constexpr const char* kSiteCharactersDropped = "\",._ ";

// The library allocates the name, so it is copied and then released with ldap_memfree. A null
// answer becomes an empty string, which callers treat as no name.
std::string entryDn(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  if (!dn)
    return {};
  std::string text = dn;
  ldap_memfree(dn);
  return text;
}

// The position just after the n-th (1-based) unescaped comma of `dn` at or after
// `from`; npos when there are fewer. A "\," belongs to its value, not to the name's
// structure, so a server or group name holding a comma cannot shift the parts.
size_t afterComma(const std::string& dn, size_t from, int n) {
  for (size_t i = from; i < dn.size(); ++i) {
    // Skips the backslash and the character after it. In "CN=A\,B,CN=C" the comma at index 5 is
    // passed over, and the first one counted is at index 7, so n = 1 gives 8.
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',' && --n == 0)
      return i + 1;
  }
  return std::string::npos;
}

} // namespace

ServerDirectorySettings::ServerDirectorySettings(ServerShare& share, std::string exchangeServer)
    : share_(share), exchangeServer_(std::move(exchangeServer)) {}

// Returns 0 so that the int methods can report and leave in one statement.
int ServerDirectorySettings::failed(const std::string& text) {
  share_.ReportCriticalFailure(true, text, kCriticalFailureOwnText);
  return 0;
}

// The settings file comes first, and a missing key and a stored 0 both count as not found. The
// registry value, or the default, is then written back to the file, so a later call finds it there
// and does not go to the registry again.
int ServerDirectorySettings::directoryPort(const char* missingTrace) {
  const std::string& file = share_.SettingsFile();
  int port = static_cast<int>(GetPrivateProfileIntA(kSettingsSection, kLdapPortKey, 0, file.c_str()));
  if (port != 0)
    return port;
  Trace(1, "%s", missingTrace);
  port = ReadServiceParameterInt(kParametersSubKey, kLdapPortParameter, kDefaultLdapPort);
  WritePrivateProfileStringA(kSettingsSection, kLdapPortKey, std::to_string(port).c_str(),
                             file.c_str());
  return port;
}

// The configured LDAP server is preferred, and the mail server's own name serves when none is set.
// If that host cannot be opened, a null host lets the LDAP library choose a default server. When
// both attempts fail the holder comes back empty with the failure already reported, so callers
// only need to return.
LdapConnectionHolder ServerDirectorySettings::openConnection(int port, const char* retryTrace) {
  const std::string& host = facts_.ldapServer.empty() ? exchangeServer_ : facts_.ldapServer;
  LDAP* ld = ldap_open(host.c_str(), static_cast<ULONG>(port));
  if (ld)
    return LdapConnectionHolder(ld);
  Trace(1, retryTrace, host.c_str(), port);
  ld = ldap_open(nullptr, static_cast<ULONG>(port));
  if (!ld)
    failed(FormatServiceText(kOpenFailedText, port, host.c_str()));
  return LdapConnectionHolder(ld);
}

bool ServerDirectorySettings::bindConnection(LDAP* connection) {
  char* host = nullptr;
  // Read only for the trace. It shows which host was reached, which matters after an open without
  // a server name; host stays null if the option gives nothing.
  ldap_get_option(connection, LDAP_OPT_HOST_NAME, &host);
  Trace(1, kHostNameTrace, host ? host : "");
  // With no name and no credentials given, negotiate authentication binds as the account the
  // calling thread runs under.
  ULONG rc = ldap_bind_s(connection, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
  if (rc == LDAP_SUCCESS)
    return true;
  failed(FormatServiceText(kBindFailedText, static_cast<unsigned>(rc),
                                       ldap_err2string(rc)));
  return false;
}

// organisation and site are both input and output. A failed search returns 0 and leaves them as
// they came; a search that finds no entry also leaves them but returns 1.
int ServerDirectorySettings::CheckE2KOrgSite(LDAP* connection,
                                             const std::string& configurationContext,
                                             const std::string& schemaContext,
                                             const std::string& server, std::string& organisation,
                                             std::string& site) {
  Trace(1, kCheckOrgTrace, server.c_str(), organisation.c_str(), site.c_str());
  // The category is compared with the full name of a schema class, so the schema context is part
  // of the value. Both inserted values are escaped, since a parenthesis or asterisk in a name
  // would otherwise change the filter's meaning.
  std::string filter = "(&(objectCategory=CN=ms-Exch-Exchange-Server," +
                       escapeFilterValue(schemaContext) + ")(cn=" + escapeFilterValue(server) +
                       "))";
  DirectoryAttributeList names({"distinguishedName"});
  LDAPMessage* raw = nullptr;
  ULONG rc = ldap_search_s(connection, configurationContext.c_str(), LDAP_SCOPE_SUBTREE,
                           filter.c_str(), names.get(), 0, &raw);
  // Takes ownership before the code is tested, because a search that returns an error can still
  // hand back a message that has to be freed.
  LdapMessageHolder result(raw);
  if (rc != LDAP_SUCCESS && rc != LDAP_PARTIAL_RESULTS) {
    Trace(1, kCheckOrgFailedTrace, static_cast<int>(rc));
    return 0;
  }
  if (LDAPMessage* entry = ldap_first_entry(connection, result.get())) {
    // The parsing function works on SString, so the current values go in as copies and are copied
    // back afterwards.
    SString org(organisation);
    SString group(site);
    TakeOrgSiteFromServerDn(FirstDirectoryValue(connection, entry, "distinguishedName"), org,
                            group);
    organisation = org;
    site = group;
  }
  Trace(1, kCheckOrgSettingTrace, organisation.c_str(), site.c_str());
  return 1;
}

// Fills facts_ step by step and sets completed only at the very end. After a failure some facts
// may already hold values, but InitialiseSettingsFile will run the whole determination again
// rather than use them.
int ServerDirectorySettings::InitialiseDetermineGroupName() {
  const int automaticMode =
      ReadServiceParameterInt(kParametersSubKey, kAutomaticModeParameter, kDefaultAutomaticMode);
  facts_.ldapServer = ReadServiceParameterString(kParametersSubKey, kLdapServerParameter, "");
  Trace(1, kGotServerTrace, facts_.ldapServer.c_str());
  const int port = directoryPort(kDeterminePortTrace);

  // Declared before the answers, so they are freed before the connection goes.
  LdapConnectionHolder connection = openConnection(port, kDetermineOpenRetryTrace);
  LDAP* ld = connection.get();
  if (!ld || !bindConnection(ld))
    return 0;

  DirectoryAttributeList rootNames({kDefaultNamingContextKey, kConfigurationNamingContextKey,
                            kSchemaNamingContextKey, kRootDomainNamingContextKey});
  LDAPMessage* raw = nullptr;
  // An empty base with base scope reads the directory's root entry, which names the naming
  // contexts that the later searches start from.
  ULONG rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, kAnyObjectFilter, rootNames.get(), 0, &raw);
  LdapMessageHolder root(raw);
  if (!IsDirectorySearchSuccess(rc))
    return failed(FormatServiceText(kRootFailedText, static_cast<unsigned>(rc),
                                        ldap_err2string(rc)));
  LDAPMessage* rootEntry = ldap_first_entry(ld, root.get());
  if (!rootEntry)
    return failed(kRootMissingText);
  facts_.directoryKind = 0;
  // Each pair ties an attribute name to the fact it fills, so all four are overwritten on every
  // call and nothing from an earlier attempt remains.
  for (auto [name, fact] :
       {std::pair{kDefaultNamingContextKey, &facts_.defaultNamingContext},
        std::pair{kConfigurationNamingContextKey, &facts_.configurationNamingContext},
        std::pair{kSchemaNamingContextKey, &facts_.schemaNamingContext},
        std::pair{kRootDomainNamingContextKey, &facts_.rootDomainNamingContext}}) {
    *fact = FirstDirectoryValue(ld, rootEntry, name);
    if (!fact->empty())
      Trace(1, "Initialise:%s=\"%s\"", name, fact->c_str());
  }
  root.reset();
  // The configuration context alone marks the newer kind. Without it, a schema or root domain
  // context is a contradiction and ends the step; with all three absent the kind stays 0, the
  // older directory.
  if (!facts_.configurationNamingContext.empty())
    facts_.directoryKind = 1;
  else if (!facts_.schemaNamingContext.empty() || !facts_.rootDomainNamingContext.empty())
    return failed(kRootInconsistentText);
  const bool newer = facts_.directoryKind == 1;

  std::string base;
  std::string filter;
  DirectoryAttributeList legacyName({"legacyExchangeDN"});
  // The newer directory is searched for the server object under the configuration context, the
  // older one for a computer entry under the default context.
  if (newer) {
    base = facts_.configurationNamingContext;
    filter = "(&(objectCategory=CN=ms-Exch-Exchange-Server," +
             escapeFilterValue(facts_.schemaNamingContext) + ")(cn=" +
             escapeFilterValue(exchangeServer_) + "))";
  } else {
    base = facts_.defaultNamingContext;
    filter = "(&(objectClass=Computer)(rdn=" + escapeFilterValue(exchangeServer_) + "))";
  }
  Trace(1, kSearchingServerTrace, facts_.directoryKind, base.c_str(), filter.c_str());
  // raw still points at the root answer, which has been released. Clearing it keeps the next
  // holder from freeing that message a second time should the search set no result.
  raw = nullptr;
  // A null attribute list asks for all attributes. The older branch uses only the entry's name,
  // which comes with any entry.
  rc = ldap_search_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                     newer ? legacyName.get() : nullptr, 0, &raw);
  LdapMessageHolder found(raw);
  if (!IsDirectorySearchSuccess(rc))
    return failed(FormatServiceText(kServerSearchFailedText, static_cast<int>(rc)));
  LDAPMessage* serverEntry = ldap_first_entry(ld, found.get());
  if (!serverEntry)
    return failed(kServerMissingText);
  facts_.serverDn = entryDn(ld, serverEntry);
  if (facts_.serverDn.empty())
    return failed(kServerNoDnText);
  std::string legacyDn;
  if (newer) {
    // The newer directory stores the slash form as an attribute of its own; for the older one it
    // is derived from the entry's name.
    legacyDn = FirstDirectoryValue(ld, serverEntry, "legacyExchangeDN");
    if (legacyDn.empty())
      return failed(kServerNoLegacyText);
  } else {
    legacyDn = ConvertDnToSlashForm(facts_.serverDn);
  }
  found.reset();

  const std::string& serverDn = facts_.serverDn;
  // Take a name of five parts, "CN=A,CN=B,CN=C,CN=D,CN=E". Newer: the group part starts after two
  // commas, "CN=C,CN=D,CN=E", and two more give "CN=E". Older: it starts after one comma,
  // "CN=B,CN=C,CN=D,CN=E", and three more give "CN=E" too. Fewer commas than that end the step.
  size_t groupStart = afterComma(serverDn, 0, newer ? 2 : 1);
  size_t organisationStart =
      groupStart == std::string::npos ? groupStart : afterComma(serverDn, groupStart, newer ? 2 : 3);
  if (organisationStart == std::string::npos)
    return failed(FormatServiceText(kParseFailedText, serverDn.c_str()));
  facts_.adminGroupDn = serverDn.substr(groupStart);
  facts_.organisationDn = serverDn.substr(organisationStart);

  // Starting at index 3 passes the "=" of a leading "/o=". For "/o=Org/ou=Site/cn=X" the next "="
  // is at 9 and the slash after it at 14, so the site is "Site" and the site name in full is
  // "/o=Org/ou=Site".
  size_t equals = legacyDn.size() > 3 ? legacyDn.find('=', 3) : std::string::npos;
  if (equals == std::string::npos)
    return failed(FormatServiceText(kFirstParseFailedText, legacyDn.c_str()));
  size_t slash = legacyDn.find('/', equals);
  if (slash == std::string::npos)
    return failed(FormatServiceText(kSecondParseFailedText, legacyDn.c_str()));
  facts_.site = legacyDn.substr(equals + 1, slash - equals - 1);
  facts_.siteDn = legacyDn.substr(0, slash);

  if (newer) {
    std::string organisation;
    // Only the site is wanted here, and it is changed in place; the organisation is dropped. The
    // result is not tested, so when the search fails the site cut from the legacy name stays in
    // use.
    CheckE2KOrgSite(ld, facts_.configurationNamingContext, facts_.schemaNamingContext,
                    exchangeServer_, organisation, facts_.site);
  } else {
    // A site "New York_1" becomes "NewYork1". siteDn was cut out earlier and keeps the characters
    // dropped here.
    std::string site;
    for (char c : facts_.site)
      if (!std::char_traits<char>::find(kSiteCharactersDropped,
                                        std::char_traits<char>::length(kSiteCharactersDropped), c))
        site += c;
    facts_.site = site;
  }

  // Manual mode needs a mailbox name in the registry and fails without one. Otherwise the name is
  // the fixed prefix followed by the site, so the site must have its final form before this point.
  if (automaticMode == 0) {
    Trace(1, kManualModeTrace);
    facts_.mailboxName = ReadServiceParameterString(kParametersSubKey, kMailboxNameParameter, "");
    if (facts_.mailboxName.empty())
      return failed(kNoMailboxNameText);
  } else {
    facts_.mailboxName = kServiceMailboxPrefix + facts_.site;
  }
  // Read in both modes, and allowed to be empty.
  facts_.groupName = ReadServiceParameterString(kParametersSubKey, kGroupNameParameter, "");
  facts_.completed = 1;
  return 1;
}

// False when the file could not be written. GetLastError then still holds the reason, provided it
// is read before another system call.
bool ServerDirectorySettings::writeServerValue(const char* key, const std::string& value) {
  return WritePrivateProfileStringA(kServerSection, key, value.c_str(),
                                    share_.SettingsFile().c_str()) != FALSE;
}

void ServerDirectorySettings::writeSettingsDefaults() {
  const std::string& file = share_.SettingsFile();
  // Only the returned length matters: any count above 0 means a scope is present, so a value cut
  // short by the small buffer does no harm.
  char existing[8] = "";
  // A scope the administrator has chosen is never replaced.
  if (GetPrivateProfileStringA(kSettingsSection, kProcessingScopeKey, "", existing,
                               sizeof existing, file.c_str()) > 0)
    return;
  const bool site = platform::iequals(
      ReadServiceParameterString(kParametersSubKey, kSiteServerParameter, ""), kSiteScopeValue);
  // Both keys get the same value, "1" when the registry names the site scope and "0" otherwise, so
  // they agree when first written.
  const char* value = site ? "1" : "0";
  WritePrivateProfileStringA(kSettingsSection, kProcessingScopeKey, value, file.c_str());
  WritePrivateProfileStringA(kSettingsSection, kAllMboxesMeansSiteKey, value, file.c_str());
}

int ServerDirectorySettings::InitialiseSettingsFile() {
  Trace(1, kSettingsStartTrace);
  // The first write doubles as a test of the settings file: if it fails, the step ends before any
  // directory work. The results of the later writes are not looked at.
  if (!writeServerValue(kServerKey, exchangeServer_))
    return failed(FormatServiceText(kServerWriteFailedText, share_.SettingsFile().c_str(),
                                             static_cast<int>(GetLastError())));
  const int port = directoryPort(kSettingsPortTrace);
  // Facts from an earlier successful determination are reused, which saves a second round of
  // searches.
  if (!facts_.completed && !InitialiseDetermineGroupName())
    return 0;

  const bool newer = facts_.directoryKind == 1;
  // Written only when configured, so an empty registry value does not blank a server name already
  // in the file.
  if (!facts_.ldapServer.empty())
    writeServerValue(kLdapServerKey, facts_.ldapServer);
  writeServerValue(kPlatinumKey, newer ? "1" : "0");
  writeServerValue(kMailboxNameKey, facts_.mailboxName);
  writeServerValue(kSiteDnKey, facts_.siteDn);
  writeServerValue(kDefaultNamingContextKey, facts_.defaultNamingContext);
  if (newer) {
    writeServerValue(kConfigurationNamingContextKey, facts_.configurationNamingContext);
    writeServerValue(kSchemaNamingContextKey, facts_.schemaNamingContext);
    writeServerValue(kRootDomainNamingContextKey, facts_.rootDomainNamingContext);
  }
  writeServerValue(kServerIterationDnKey, facts_.serverDn);
  writeServerValue(kAdminGroupIterationDnKey, facts_.adminGroupDn);
  writeServerValue(kOrganisationIterationDnKey, facts_.organisationDn);
  // A null value makes the profile call delete the key, which clears these two from settings files
  // that still hold them.
  for (const char* removed : {kRemovedHomeMdbKey, kRemovedDomainKey})
    WritePrivateProfileStringA(kServerSection, removed, nullptr, share_.SettingsFile().c_str());
  writeServerValue(kServerGroupNameKey, facts_.groupName);
  Trace(1, kServerTypeTrace, newer ? "2000" : "55");

  // The determination closed its own connection when it returned, so the mailbox search needs a
  // new one.
  LdapConnectionHolder connection = openConnection(port, kSettingsOpenRetryTrace);
  LDAP* ld = connection.get();
  if (!ld || !bindConnection(ld))
    return 0;
  std::string filter;
  DirectoryAttributeList newerNames({"legacyExchangeDN", "info", "cn"});
  DirectoryAttributeList olderNames({"Admin-Description", "rdn"});
  // The newer directory is asked for a person by common name, the older one for an organizational
  // person by uid. The mailbox name is escaped in both, as it can come straight from the registry.
  if (newer)
    filter = "(&(objectCategory=CN=Person," + escapeFilterValue(facts_.schemaNamingContext) +
             ")(cn=" + escapeFilterValue(facts_.mailboxName) + "))";
  else
    filter = "(&(objectClass=organizationalPerson)(uid=" + escapeFilterValue(facts_.mailboxName) +
             "))";
  Trace(1, kMailboxSearchTrace, facts_.defaultNamingContext.c_str(), filter.c_str());
  LDAPMessage* raw = nullptr;
  ULONG rc = ldap_search_s(ld, facts_.defaultNamingContext.c_str(), LDAP_SCOPE_SUBTREE,
                           filter.c_str(), newer ? newerNames.get() : olderNames.get(), 0, &raw);
  LdapMessageHolder found(raw);
  if (rc != LDAP_SUCCESS && rc != LDAP_PARTIAL_RESULTS)
    return failed(FormatServiceText(kMailboxSearchFailedText, static_cast<int>(rc)));
  if (!found)
    return failed(kMailboxNoResultText);
  LDAPMessage* entry = ldap_first_entry(ld, found.get());
  std::string mailboxDn;
  if (newer) {
    // No entry and an entry without the attribute both leave mailboxDn empty and end in the same
    // failure text.
    if (entry)
      mailboxDn = FirstDirectoryValue(ld, entry, "legacyExchangeDN");
    if (mailboxDn.empty())
      return failed(kMailboxNoLegacyText);
  } else {
    std::string dn = entry ? entryDn(ld, entry) : std::string();
    if (dn.empty()) {
      failed(FormatServiceText(kMailboxNotFoundText, facts_.mailboxName.c_str()));
      // Follows the report because its text refers to the error above it, and tells apart the two
      // causes that share that report: no entry found, or an entry whose name could not be read.
      Trace(1, "%s", entry ? kNoDnTrace : kNoFirstEntryTrace);
      return 0;
    }
    mailboxDn = ConvertDnToSlashForm(dn);
  }
  // The entry is not used past this point, and the answer is freed while its connection is still
  // open.
  found.reset();
  // Reached only once the mailbox is found. A failure before this leaves the server facts above
  // already written, but the mailbox name in the file unchanged and the scope defaults unset.
  writeServerValue(kMailboxDnKey, mailboxDn);
  writeSettingsDefaults();
  connection.reset();
  Trace(1, kSettingsDoneTrace);
  return 1;
}

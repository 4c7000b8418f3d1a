// webmail/service/ServiceDiscovery.cpp - the Exchange server, site and mailbox by LDAP

#include "webmail/service/ServiceDiscovery.h"

#include "webmail/service/MailboxDirectory.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/DirectoryNames.h"
#include "common/ExecutionTrace.h"

#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"

#include <cstdio>
#include <vector>

namespace {

// In automatic mode the site name is appended to this: a site reduced to "Paris" gives the mailbox
// name "PnOwaAdminParis".
constexpr const char* kAutomaticMailboxPrefix = "PnOwaAdmin";
// The texts with a % sign are used as printf formats, so their placeholders must keep matching the
// arguments at the place of use. The ones that go through formatted() may hold just one %s.
constexpr const char* kOpenFailed = "Service failed to open ldap %s";
constexpr const char* kBaseSearchFailed =
    "Service failed to find LDAP base properties. Error code 0x%x '%s'";
constexpr const char* kNoBaseEntry =
    "Service failed to get LDAP result for base properties for the Exchange server.";
constexpr const char* kContextsDisagree =
    "Service found LDAP naming contexts that do not belong together: schema and root domain "
    "contexts without a configuration context";
constexpr const char* kInitialiseTrace = "Initialise:%s=\"%s\"";
constexpr const char* kSearchingTrace =
    "InitialiseDetermineGroupName searching for exchange server, trying platinum=%d, search "
    "start='%s',filter='%s'";
constexpr const char* kServerSearchFailed =
    "Service failed to use LDAP to search for the Exchange server. Error code %d";
constexpr const char* kNoServerEntry =
    "Service failed to get LDAP result for the search for the Exchange server.";
constexpr const char* kNoServerDn =
    "Service failed to get the LDAP DN for the search for the Exchange server.";
constexpr const char* kNoServerLegacyDn =
    "Service failed to get LDAP legacyExchangeDN for the search for the Exchange server.";
constexpr const char* kDnParseFailed = "Service failed to parse Exchange data. DN='%s'";
// The DN put into this text and the next is the server's legacy (slash) DN, not the LDAP one that
// kDnParseFailed shows.
constexpr const char* kFirstParseFailed =
    "Service failed first parse of LDAP DN for the Exchange server. DN='%s'";
constexpr const char* kSecondParseFailed =
    "Service failed second parse of LDAP DN for the Exchange server. DN='%s'";
constexpr const char* kManualModeTrace =
    "InitialiseDetermineGroupName using Manual Mode, not setting mailbox/group";
constexpr const char* kNoMailboxName =
    "Service failed since no mailbox name specified in registry";

constexpr const char* kOrgSiteTrace = "CheckE2KOrgSite for server '%s' - Ex55 says org '%s' site '%s'";
constexpr const char* kOrgSearchFailed = "CheckE2KOrgSite failed to search for Org container %d";
constexpr const char* kOrgSiteSetTrace = "CheckE2KOrgSite setting org '%s', site '%s'";

constexpr const char* kMailboxOpenFailed = "Service failed to open ldap";
constexpr const char* kMailboxSearchTrace = "Startup searching for mailbox, context='%s', filter='%s'";
// Unlike kServerSearchFailed, this one receives the error's text from GetErrorText, hence %s and
// not %d.
constexpr const char* kMailboxSearchFailed =
    "Service failed to use LDAP to search for the primary mailbox. Error code %s";
constexpr const char* kNoMailboxResult = "LDAP search for the primary mailbox failed to get any results";
constexpr const char* kNoMailboxLegacyDn =
    "Service failed to get LDAP legacyExchangeDN for the search for the primary mailbox.";
constexpr const char* kMailboxNotFound =
    "Service failed to find the primary mailbox '%s' using LDAP. Check the mailbox's "
    "configuration, and if necessary uninstall and reinstall PnOwa";
constexpr const char* kNoFirstEntry = "Above error due to ldap_first_entry found entry == NULL";
constexpr const char* kNoFirstDn = "Above error due to ldap_get_dn found dn == NULL";

// The order is shared with the targets array in readRootEntry: name i is stored in target i, so
// both must be changed together.
const char* const kNamingContexts[] = {"defaultNamingContext", "configurationNamingContext",
                                       "schemaNamingContext", "rootDomainNamingContext"};
constexpr int kOrgSearchPartialResults = 9; // the older servers' answer for a partial search

// The format needs exactly one %s. A result longer than 1199 characters is cut, not refused.
std::string formatted(const char* format, const std::string& text) {
  char buffer[1200];
  std::snprintf(buffer, sizeof buffer, format, text.c_str());
  return buffer;
}

// Reports the text as a critical failure without an event id of its own and yields 0, so that
// callers can write "return fail(...)". In readRootEntry, which returns bool, the 0 becomes false.
int fail(const std::string& text) {
  Module().ReportCriticalFailure(text, kNoOwnEventId);
  return 0;
}

// Null-terminated attribute names for ldap_search_s, owned here.
class OwaAttributeList {
public:
  // Two passes are needed: growing names_ may move the strings, and short strings keep their
  // characters inside themselves, so pointers taken during the first loop could dangle. The
  // closing nullptr is the end mark that the LDAP call looks for.
  OwaAttributeList(std::initializer_list<const char*> names) {
    for (const char* name : names)
      names_.emplace_back(name);
    for (std::string& name : names_)
      pointers_.push_back(name.data());
    pointers_.push_back(nullptr);
  }
  // The array and the strings belong to this object, so it has to outlive the search that uses the
  // pointer.
  char** get() { return pointers_.data(); }

private:
  std::vector<std::string> names_;
  std::vector<char*> pointers_;
};

// Reads just the first value of an attribute. An absent attribute and an empty first value both
// come back as an empty string, so callers test with empty().
std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  platform::directory::LdapValuesHolder values(ldap_get_values(ld, entry, attribute));
  return values && values.get()[0] ? std::string(values.get()[0]) : std::string();
}

// The library allocates the DN, so it is copied and then released with ldap_memfree. An empty
// result stands for "no DN".
std::string entryDn(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  if (!dn)
    return {};
  std::string text = dn;
  ldap_memfree(dn);
  return text;
}

// Index of the comma after `from`, or npos.
size_t nextComma(const std::string& text, size_t from) {
  // A miss is passed on, so calls can be chained and checked once at the end. Without the test,
  // npos + 1 would wrap to 0 and the search would start again at the first comma.
  return from == std::string::npos ? std::string::npos : text.find(',', from + 1);
}

// The administrative group's name in place of the X.500 site name (newer tree only).
void CheckE2KOrgSite(LdapConnection& connection, OwaDirectoryResults& found,
                     const std::string& server, const std::string& organisation) {
  using platform::directory::escapeFilterValue;
  // On entry siteName holds the site taken from the legacy DN. The returns below leave that value
  // in place, so a failed lookup here is traced at most and does not stop the start-up.
  Trace(3, kOrgSiteTrace, server.c_str(), organisation.c_str(), found.siteName.c_str());
  const std::string filter = "(&(objectCategory=CN=ms-Exch-Exchange-Server," +
                             escapeFilterValue(found.schemaNamingContext) + ")(cn=" +
                             escapeFilterValue(server) + "))";
  OwaAttributeList attributes({"distinguishedName"});
  LDAPMessage* raw = nullptr;
  ULONG rc = ldap_search_s(connection.handle(), found.configurationNamingContext.c_str(),
                           LDAP_SCOPE_SUBTREE, filter.c_str(), attributes.get(), 0, &raw);
  // The message is handed to its holder before the result code is examined, because a search that
  // reports an error can still deliver a message that has to be freed.
  platform::directory::LdapMessageHolder answer(raw);
  // A partial search still counts, since the one entry needed may be among what was returned. The
  // other searches here accept LDAP_SUCCESS alone.
  if (rc != LDAP_SUCCESS && static_cast<int>(rc) != kOrgSearchPartialResults) {
    Trace(1, kOrgSearchFailed, static_cast<int>(rc));
    return;
  }
  LDAPMessage* entry = answer ? ldap_first_entry(connection.handle(), answer.get()) : nullptr;
  if (!entry)
    return;
  // A directory that does not publish distinguishedName as an attribute still names
  // the entry by its DN.
  std::string dn = firstValue(connection.handle(), entry, "distinguishedName");
  if (dn.empty())
    dn = entryDn(connection.handle(), entry);
  if (dn.empty())
    return;
  // Example: in "CN=EX1,CN=Servers,CN=North,CN=Administrative Groups,CN=Acme,CN=Microsoft
  // Exchange,..." the site is "North" and the organisation "Acme". The name is unescaped because
  // it is used as plain text afterwards, in the mailbox name. siteDn is not touched and keeps the
  // legacy form.
  SString site, org;
  if (FindDnTextBetween(dn, "CN=Servers,CN=", ",CN=Administrative Groups", site))
    found.siteName = platform::directory::unescapeDnValue(site);
  // The organisation serves the trace only; whether it was found has no effect on the result.
  FindDnTextBetween(dn, "CN=Administrative Groups,CN=", ",CN=Microsoft Exchange", org);
  Trace(3, kOrgSiteSetTrace, platform::directory::unescapeDnValue(org).c_str(),
        found.siteName.c_str());
}

// Fills the four naming contexts and decides which kind of tree the later searches deal with. It
// must run first: the search bases and filters are built from these values. False means the
// failure has already been reported.
bool readRootEntry(LdapConnection& connection, OwaDirectoryResults& found) {
  OwaAttributeList attributes({kNamingContexts[0], kNamingContexts[1], kNamingContexts[2],
                               kNamingContexts[3]});
  LDAPMessage* raw = nullptr;
  // An empty base with base scope addresses the directory's root entry, which publishes the naming
  // contexts.
  ULONG searched = ldap_search_s(connection.handle(), "", LDAP_SCOPE_BASE, "(objectClass=*)",
                                 attributes.get(), 0, &raw);
  platform::directory::LdapMessageHolder answer(raw);
  if (searched != LDAP_SUCCESS) {
    char text[512];
    std::snprintf(text, sizeof text, kBaseSearchFailed, static_cast<unsigned>(searched),
                  ldap_err2string(searched));
    return fail(text);
  }
  LDAPMessage* entry = answer ? ldap_first_entry(connection.handle(), answer.get()) : nullptr;
  if (!entry)
    return fail(kNoBaseEntry);
  std::string* targets[] = {&found.defaultNamingContext, &found.configurationNamingContext,
                            &found.schemaNamingContext, &found.rootDomainNamingContext};
  for (int i = 0; i < 4; ++i) {
    *targets[i] = firstValue(connection.handle(), entry, kNamingContexts[i]);
    if (!targets[i]->empty())
      Trace(3, kInitialiseTrace, kNamingContexts[i], targets[i]->c_str());
  }
  // A configuration context marks the newer tree. An older tree may publish a default context
  // alone; a schema or root domain context without a configuration context is refused, as neither
  // form of search would fit.
  found.platinum = !found.configurationNamingContext.empty();
  if (!found.platinum &&
      (!found.schemaNamingContext.empty() || !found.rootDomainNamingContext.empty()))
    return fail(kContextsDisagree);
  return true;
}

} // namespace

// The server's and the mailbox's DN in an older tree both go through here, so that the two have
// the same slash form.
std::string LdapDnToLegacyDn(const std::string& dn) { return ConvertDnToSlashForm(dn); }

// Takes the second component of a slash DN as the site. For "/o=Acme/ou=Paris/cn=EX1" the name is
// "Paris" and the DN "/o=Acme/ou=Paris". Something must follow the site: without a further slash
// the result is false. The outputs are written only on success.
bool SiteOfLegacyDn(const std::string& legacyDn, std::string* siteName, std::string* siteDn) {
  if (legacyDn.size() <= 3)
    return false;
  // Index 3 lies just behind the "=" of a leading "/o=", so this finds the equals sign of the
  // second component.
  size_t equals = legacyDn.find('=', 3);
  if (equals == std::string::npos)
    return false;
  size_t slash = legacyDn.find('/', equals);
  if (slash == std::string::npos)
    return false;
  *siteName = legacyDn.substr(equals + 1, slash - equals - 1);
  *siteDn = legacyDn.substr(0, slash);
  return true;
}

// Cuts leading components off by counting commas. Newer tree:
// "CN=EX1,CN=Servers,CN=North,CN=Administrative Groups,CN=Acme,..." gives "CN=North,..." and, two
// commas on, "CN=Acme,...". Older tree: "cn=EX1,cn=Servers,cn=Configuration,ou=Paris,o=Acme" gives
// "cn=Servers,..." and, three commas on, "o=Acme". When false is returned, adminGroupDn may
// already have been written.
bool SplitServerDn(const std::string& serverDn, bool platinum, std::string* adminGroupDn,
                   std::string* organisationDn) {
  size_t comma = serverDn.find(',');
  if (platinum)
    comma = nextComma(serverDn, comma);
  if (comma == std::string::npos)
    return false;
  *adminGroupDn = serverDn.substr(comma + 1);
  const int further = platinum ? 2 : 3;
  for (int i = 0; i < further; ++i)
    comma = nextComma(serverDn, comma);
  if (comma == std::string::npos)
    return false;
  *organisationDn = serverDn.substr(comma + 1);
  return true;
}

// Finds the server's entry, derives site and organisation from its DNs and settles the mailbox and
// group names. Returns 1, or 0 once the failure is reported. Results gather in a local copy, so a
// failure at any step leaves module.directory as it was.
int InitialiseDetermineGroupName() {
  using platform::directory::escapeFilterValue;
  CPnOWAServiceModule& module = Module();
  OwaDirectoryResults found;
  const int automatic =
      CPnOWAServiceModule::GetProfileInt(kParametersSection, kAutomaticModeValue, 1);
  LdapConnection connection(module.settingsFilePath);
  if (!connection.Open(false))
    return fail(formatted(kOpenFailed, LdapConnection::GetErrorText(connection.lastError())));
  if (!readRootEntry(connection, found))
    return 0;

  const std::string& server = module.exchangeServer;
  std::string base, filter;
  // Declared outside the branch because attributes points into it until the search is done.
  OwaAttributeList platinumAttributes({"legacyExchangeDN"});
  char** attributes = nullptr; // the older form: every attribute
  if (found.platinum) {
    base = found.configurationNamingContext;
    // The names are escaped because a parenthesis or asterisk in them would otherwise change the
    // meaning of the filter.
    filter = "(&(objectCategory=CN=ms-Exch-Exchange-Server," +
             escapeFilterValue(found.schemaNamingContext) + ")(cn=" + escapeFilterValue(server) +
             "))";
    attributes = platinumAttributes.get();
  } else {
    base = found.defaultNamingContext;
    filter = "(&(objectClass=Computer)(rdn=" + escapeFilterValue(server) + "))";
  }
  Trace(3, kSearchingTrace, found.platinum ? 1 : 0, base.c_str(), filter.c_str());
  LDAPMessage* raw = nullptr;
  ULONG searched = ldap_search_s(connection.handle(), base.c_str(), LDAP_SCOPE_SUBTREE,
                                 filter.c_str(), attributes, 0, &raw);
  platform::directory::LdapMessageHolder answer(raw);
  if (searched != LDAP_SUCCESS) {
    char text[256];
    std::snprintf(text, sizeof text, kServerSearchFailed, static_cast<int>(searched));
    return fail(text);
  }
  LDAPMessage* entry = answer ? ldap_first_entry(connection.handle(), answer.get()) : nullptr;
  if (!entry)
    return fail(kNoServerEntry);
  found.serverDn = entryDn(connection.handle(), entry);
  if (found.serverDn.empty())
    return fail(kNoServerDn);
  if (found.platinum) {
    found.serverLegacyDn = firstValue(connection.handle(), entry, "legacyExchangeDN");
    if (found.serverLegacyDn.empty())
      return fail(kNoServerLegacyDn);
  } else {
    // The older entry's legacy DN is worked out from its LDAP DN instead of being read from an
    // attribute.
    found.serverLegacyDn = LdapDnToLegacyDn(found.serverDn);
  }
  if (!SplitServerDn(found.serverDn, found.platinum, &found.adminGroupDn, &found.organisationDn))
    return fail(formatted(kDnParseFailed, found.serverDn));

  // SiteOfLegacyDn makes the same test. Doing it here first separates the two messages: after
  // this, the second one can only mean that no slash follows the site.
  if (found.serverLegacyDn.size() <= 3 || found.serverLegacyDn.find('=', 3) == std::string::npos)
    return fail(formatted(kFirstParseFailed, found.serverLegacyDn));
  if (!SiteOfLegacyDn(found.serverLegacyDn, &found.siteName, &found.siteDn))
    return fail(formatted(kSecondParseFailed, found.serverLegacyDn));
  if (found.platinum) {
    std::string organisation;
    // From "/o=Acme/ou=Paris" this takes "Acme": the slash search starts at 1 to step over the
    // leading one. The value is only traced by CheckE2KOrgSite.
    size_t equals = found.siteDn.find('=');
    size_t slash = found.siteDn.find('/', 1);
    if (equals != std::string::npos && slash != std::string::npos && slash > equals)
      organisation = found.siteDn.substr(equals + 1, slash - equals - 1);
    CheckE2KOrgSite(connection, found, server, organisation);
  } else {
    // Quotes, commas, dots, underscores and spaces are dropped before the name becomes part of the
    // mailbox name: "St. Paul_2" turns into "StPaul2". siteDn keeps the original spelling.
    std::string cleaned;
    for (char c : found.siteName)
      if (c != '"' && c != ',' && c != '.' && c != '_' && c != ' ')
        cleaned += c;
    found.siteName = cleaned;
  }

  // Only the value 1, which is also the default, builds the name from the site. With other values
  // the registry must supply it, and a missing or overlong entry ends in the failure below.
  if (automatic == 1) {
    found.mailboxName = kAutomaticMailboxPrefix + found.siteName;
  } else {
    Trace(3, "%s", kManualModeTrace);
    found.mailboxName = CPnOWAServiceModule::GetProfileString(kParametersSection,
                                                              kMailboxNameValue, "");
    if (found.mailboxName.empty())
      return fail(kNoMailboxName);
  }
  // Read in both modes; an absent group name stays empty and is no failure.
  found.groupName = CPnOWAServiceModule::GetProfileString(kParametersSection, kGroupNameValue, "");
  found.discoveryDone = true;
  // Replaces the whole structure, so a mailboxDn stored there earlier is emptied.
  module.directory = found;
  return 1;
}

// Looks up the legacy DN of the mailbox named in module.directory, so InitialiseDetermineGroupName
// must have succeeded before. Returns 1 with dn set, or 0 with dn unchanged; storing the DN in the
// module is left to the caller.
int FindPrimaryMailboxDn(std::string& dn) {
  using platform::directory::escapeFilterValue;
  CPnOWAServiceModule& module = Module();
  const OwaDirectoryResults& found = module.directory;
  LdapConnection connection(module.settingsFilePath);
  if (!connection.Open(false))
    return fail(kMailboxOpenFailed);
  std::string filter;
  OwaAttributeList platinumAttributes({"legacyExchangeDN", "info", "cn"});
  OwaAttributeList olderAttributes({"Admin-Description", "rdn"});
  char** attributes = nullptr;
  if (found.platinum) {
    filter = "(&(objectCategory=CN=Person," + escapeFilterValue(found.schemaNamingContext) +
             ")(cn=" + escapeFilterValue(found.mailboxName) + "))";
    attributes = platinumAttributes.get();
  } else {
    filter = "(&(objectClass=organizationalPerson)(uid=" + escapeFilterValue(found.mailboxName) +
             "))";
    attributes = olderAttributes.get();
  }
  Trace(3, kMailboxSearchTrace, found.defaultNamingContext.c_str(), filter.c_str());
  LDAPMessage* raw = nullptr;
  ULONG searched = ldap_search_s(connection.handle(), found.defaultNamingContext.c_str(),
                                 LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0, &raw);
  platform::directory::LdapMessageHolder answer(raw);
  if (searched != LDAP_SUCCESS)
    return fail(formatted(kMailboxSearchFailed, LdapConnection::GetErrorText(searched)));
  // Only a missing answer or a count of 0 is caught here; a null first entry is handled in both
  // branches below. With several matches the first entry is taken.
  if (!answer || ldap_count_entries(connection.handle(), answer.get()) == 0)
    return fail(kNoMailboxResult);
  LDAPMessage* entry = ldap_first_entry(connection.handle(), answer.get());
  if (found.platinum) {
    std::string legacy = entry ? firstValue(connection.handle(), entry, "legacyExchangeDN") : "";
    if (legacy.empty())
      return fail(kNoMailboxLegacyDn);
    dn = legacy;
    return 1;
  }
  std::string entryName = entry ? entryDn(connection.handle(), entry) : std::string();
  if (entryName.empty()) {
    // The report has to come before the trace, whose text refers to the "above error" and tells a
    // missing entry from a missing DN.
    fail(formatted(kMailboxNotFound, found.mailboxName));
    Trace(1, "%s", entry ? kNoFirstDn : kNoFirstEntry);
    return 0;
  }
  dn = LdapDnToLegacyDn(entryName);
  return 1;
}

// clientext/ServerDiscovery.cpp - server discovery over MAPI and LDAP, the cached record

#include "clientext/ServerDiscovery.h"

#include "clientext/ClientSettings.h"

#include "common/ExchangeEntryId.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/Setting.h"
#include "platform/base/clock.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/com/unknown.h"
#include "platform/directory/ldap_client.h"
#include "platform/directory/ldap_escape.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"

#include <cstring>
#include <memory>

namespace {

// Finds the organisation, site and server of the user's Exchange server and can keep them as a hex
// record in the profile. DetermineServerDetails chooses by mode between a fixed identity, a cached
// record that is young enough, and discover. discover goes from the session identity to the
// address book entry, parses the directory name found there and lets CheckE2KOrgSite replace
// organisation and site from LDAP. The remembered LDAP server is shared state: discover clears it
// when the Exchange server changes, and connectDirectory reads and sets it afterwards.
// FastIndexBlob packs the record and takes it apart last part first.
constexpr char kKeyCachedUserMode[] = "CachedUserMode";
constexpr char kKeyCachedUserModeTimeout[] = "CachedUserModeTimeout";
// Names the Exchange server seen by the last discovery, so that discover can tell when the
// remembered LDAP server belongs to another one.
constexpr char kKeyExServerForLDAPServerFound[] = "ExServerForLDAPServerFound";
constexpr char kKeySkipLdap[] = "SkipLdap";
constexpr int kModeCached = 1;
constexpr int kModeNoIdentity = 2;
constexpr int kDefaultLdapPort = 389;
constexpr int kSearchTimeLimitSeconds = 5;
// Four bytes of marker and four bytes of length.
constexpr size_t kHeaderBytes = 8;

// Each begin and end pair brackets one name in a server's distinguished name: the first pair the
// site, the second the organisation.
constexpr char kServersMarker[] = "CN=Servers,CN=";
constexpr char kAdminGroupsEnd[] = ",CN=Administrative Groups";
constexpr char kAdminGroupsMarker[] = "CN=Administrative Groups,CN=";
constexpr char kExchangeEnd[] = ",CN=Microsoft Exchange";

constexpr const char *kTraceMode = "DetermineServerDetails:DetermineUser mode is %d";
constexpr const char *kTraceCachedMode =
    "DetermineServerDetails:DetermineUser mode is 'cached mode'";
constexpr const char *kTraceCacheRead = "DetermineServerDetails cache read [%s] [%s] [%s] %d";
constexpr const char *kTraceUsingCache =
    "DetermineServerDetails:Using cached server='%s' in org='%s', site='%s'";
constexpr const char *kTraceCacheOld = "DetermineServerDetails:Cached values too old, re-getting";
constexpr const char *kTraceCacheWrite = "DetermineServerDetails cache write [%s] [%s] [%s] %d";
constexpr const char *kTraceStarting = "DetermineServerDetails:Starting";
constexpr const char *kTraceIdentityFailed = "DetermineServerDetails:QueryIdentity failed %x";
constexpr const char *kTraceOpenEntryFailed =
    "DetermineServerDetails:OpenEntry for mailuser failed %x";
constexpr const char *kTraceGetFailed = "DetermineServerDetails:Get for mailuser failed %x";
constexpr const char *kTraceParseFailedOn =
    "DetermineServerDetails:GetDetailsFromDN failed on DN '%s'";
constexpr const char *kTraceDetermined =
    "DetermineServerDetails:Determined server='%s' in org='%s', site='%s'";
constexpr const char *kTraceNewServer =
    "Found new Ex server so clearing out remembered LDAP server of '%s'";
constexpr const char *kTraceCheckingAd = "Checking if details determined above are different in AD";
constexpr const char *kTraceParseFailed = "GetDetailsFromDN parse failed %d";
constexpr const char *kTraceChecking =
    "CmdExtension::CheckE2KOrg checking org/site in AD for server '%s'";
constexpr const char *kTraceAltPort = "CheckE2KOrgSite:Using alternative port %d";
constexpr const char *kTraceConfiguredServer =
    "CheckE2KOrgSite using configured LDAP server of '%s'";
constexpr const char *kTraceOpenFailed = "CheckE2KOrgSite:ldap_open failed %d";
constexpr const char *kTraceTimeLimitFailed =
    "CheckE2KOrgSite:ldap_set_option for time limit failed %d";
constexpr const char *kTraceBindFailed = "CheckE2KOrgSite:ldap_bind_s failed 0x0%x";
constexpr const char *kTraceNoSchemaSearch = "CheckE2KOrgSite:search for schemaNamingContext "
                                             "failed %d, assuming Ex55 so aborting Ex2K check";
constexpr const char *kTraceNoSchemaEntry =
    "CheckE2KOrgSite:no root entry for schemaNamingContext, assuming Ex55 so aborting Ex2K check";
constexpr const char *kTraceNoSchemaValue =
    "CheckE2KOrgSite:no schemaNamingContext value, assuming Ex55 so aborting Ex2K check";
constexpr const char *kTraceSkipLdap =
    "However, skipping LDAP test due to reg entry, so assuming Ex55 org/site are correct";
constexpr const char *kTraceRootFailed = "CheckE2KOrgSite:search for naming contexts failed %d";
constexpr const char *kTraceRootNoEntry = "CheckE2KOrgSite:no root entry for naming contexts";
constexpr const char *kTraceServerSearchFailed =
    "CheckE2KOrgSite failed to search for server, err=%d";
constexpr const char *kTraceChanging =
    "CmdExtension::CheckE2KOrg changing details to org '%s', site '%s'";
// The first placeholder takes the schema naming context, the second the server name, both escaped
// beforehand.
constexpr char kServerFilter[] = "(&(objectCategory=CN=ms-Exch-Exchange-Server,%s)(cn=%s))";

// Stores the low byte first whatever the machine's byte order: 0xD28E85F3 becomes F3 85 8E D2,
// which readLittleEndian turns back into the same value.
void putLittleEndian(std::vector<BYTE> &bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
}

std::uint32_t readLittleEndian(const BYTE *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(
      platform::timeTFromFileTimeValue(platform::currentClock().wallTime()));
}

// Where `needle` first occurs in `text` from `from` on, without regard to ASCII case
// (attribute types in a DN are case-insensitive: directories write "CN=" or "cn=").
size_t findNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
  // The needle's size is added on the left, not subtracted on the right, because an unsigned
  // subtraction would wrap for a needle longer than the text. As written the loop simply does not
  // run.
  for (size_t i = from; i + needle.size() <= text.size(); ++i)
    if (platform::iequals(text.substr(i, needle.size()), needle))
      return i;
  return std::string_view::npos;
}

// The text between `from` (after it) and `to`, searched in that order; nothing when
// either is missing.
std::optional<std::string> between(std::string_view text, std::string_view from,
                                   std::string_view to) {
  size_t start = findNoCase(text, from);
  if (start == std::string_view::npos)
    return std::nullopt;
  start += from.size();
  // Searching from behind the first marker ignores earlier occurrences of `to`, so `end` is never
  // before `start`.
  size_t end = findNoCase(text, to, start);
  if (end == std::string_view::npos)
    return std::nullopt;
  return std::string(text.substr(start, end - start));
}

struct LdapCloser {
  void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using LdapHolder = std::unique_ptr<LDAP, LdapCloser>;

// Entries returned by ldap_first_entry point into the message, so this holder must outlive their
// use.
struct MessageFreer {
  void operator()(LDAPMessage *message) const { ldap_msgfree(message); }
};
using MessageHolder = std::unique_ptr<LDAPMessage, MessageFreer>;

// With char * as the element type the holder keeps a char **, the array ldap_get_values returns;
// ldap_value_free releases the array and its strings together.
struct ValuesFreer {
  void operator()(char **values) const { ldap_value_free(values); }
};
using ValuesHolder = std::unique_ptr<char *, ValuesFreer>;

// A partial answer counts as success, so entries that did arrive are still used.
bool searchSucceeded(ULONG rc) { return rc == LDAP_SUCCESS || rc == LDAP_PARTIAL_RESULTS; }

// The first value of `attribute` on the first entry of the root entry's answer.
std::optional<std::string> firstValue(LDAP *ld, LDAPMessage *answer, const char *attribute) {
  LDAPMessage *entry = ldap_first_entry(ld, answer);
  if (!entry)
    return std::nullopt;
  ValuesHolder values(ldap_get_values(ld, entry, attribute));
  // An absent attribute gives a null array, and an array that begins with its null terminator
  // holds no value.
  if (!values || !values.get()[0])
    return std::nullopt;
  // The copy is needed because the array is freed when `values` goes out of scope.
  return std::string(values.get()[0]);
}

// An empty name counts as a failed open, so connectDirectory moves on to its next candidate.
// Passing null to ldap_open would instead ask for a default server.
LDAP *openFirst(const std::string &host, int port) {
  return host.empty() ? nullptr : ldap_open(host.c_str(), static_cast<ULONG>(port));
}

// The connection by the order of choice: the configured or remembered directory
// server, the Exchange server, the default directory server (remembered when it answers).
LdapHolder connectDirectory(const std::string &exchangeServer, int port) {
  std::string configured = GetLDAPServer();
  if (!configured.empty())
    Trace(1, kTraceConfiguredServer, configured.c_str());
  // The remembered server is consulted when none is configured. If a configured server cannot be
  // opened, the Exchange server comes next, not the remembered one.
  std::string chosen = configured.empty() ? GetLDAPServerFound() : configured;
  if (LDAP *ld = openFirst(chosen, port))
    return LdapHolder(ld);
  if (LDAP *ld = openFirst(exchangeServer, port))
    return LdapHolder(ld);
  // A null host lets the LDAP library look for a default server. Its name is stored below so that
  // a later call without a configured server tries it first.
  LDAP *ld = ldap_open(nullptr, kDefaultLdapPort);
  if (!ld)
    return nullptr;
  char *host = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) == LDAP_SUCCESS && host)
    SetLDAPServerFound(host);
  return LdapHolder(ld);
}

} // namespace

FastIndexBlob FastIndexBlob::FromString(std::string_view text) {
  std::vector<BYTE> bytes(text.begin(), text.end());
  // The zero belongs to the blob: "ab" becomes 61 62 00, and an empty string becomes one zero
  // byte, which differs from an empty blob.
  bytes.push_back(0);
  return FastIndexBlob(std::move(bytes));
}

FastIndexBlob FastIndexBlob::FromInt64(std::int64_t value) {
  std::vector<BYTE> bytes;
  // Shifting an unsigned copy handles negative values by their bit pattern. The value 1 becomes 01
  // followed by seven zero bytes.
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<BYTE>(bits >> (8 * i)));
  return FastIndexBlob(std::move(bytes));
}

std::optional<FastIndexBlob> FastIndexBlob::FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0)
    return std::nullopt;
  // The entry-id parse refuses the whole text at a character that is no hex digit.
  ExchangeEntryId parsed{std::string(hex)};
  // A refused text shows up as a size other than half the number of digits.
  if (parsed.GetSize() != hex.size() / 2)
    return std::nullopt;
  const BYTE *bytes = parsed.GetBytes();
  return FastIndexBlob(std::vector<BYTE>(bytes, bytes + parsed.GetSize()));
}

// Wraps the old bytes instead of extending them; the length of `part` is not stored, since it is
// whatever follows them. Appending "ab" to an empty blob gives marker, length 0 and 61 62 00, 11
// bytes in all. Appending "c" then gives marker, length 11, those 11 bytes and 63 00, 21 bytes in
// all.
void FastIndexBlob::Append(const FastIndexBlob &part) {
  std::vector<BYTE> chained;
  chained.reserve(kHeaderBytes + bytes_.size() + part.bytes_.size());
  putLittleEndian(chained, kFastIndexMarker);
  putLittleEndian(chained, static_cast<std::uint32_t>(bytes_.size()));
  chained.insert(chained.end(), bytes_.begin(), bytes_.end());
  chained.insert(chained.end(), part.bytes_.begin(), part.bytes_.end());
  bytes_ = std::move(chained);
}

bool FastIndexBlob::Split(FastIndexBlob &part) {
  if (bytes_.size() < kHeaderBytes || readLittleEndian(bytes_.data()) != kFastIndexMarker)
    return false;
  std::uint64_t length = readLittleEndian(bytes_.data() + 4);
  // The subtraction cannot wrap, because the test above has established that the header is
  // present.
  if (length > bytes_.size() - kHeaderBytes)
    return false; // the length points past the end
  auto restEnd = bytes_.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + length);
  // The part is copied out before bytes_ is replaced, as restEnd points into the old bytes. For a
  // 21-byte blob with length 11, restEnd is at offset 19: `part` gets the last 2 bytes and this
  // blob shrinks to the 11 bytes behind the header.
  part.bytes_.assign(restEnd, bytes_.end());
  bytes_ = std::vector<BYTE>(bytes_.begin() + kHeaderBytes, restEnd);
  return true;
}

bool FastIndexBlob::AsString(std::string &text) const {
  if (bytes_.empty() || bytes_.back() != 0)
    return false;
  // The last byte is left out of the search, so a zero found here is an inner one. A blob of a
  // single zero passes and yields the empty string.
  if (std::memchr(bytes_.data(), 0, bytes_.size() - 1))
    return false;
  text.assign(bytes_.begin(), bytes_.end() - 1);
  return true;
}

bool FastIndexBlob::AsInt64(std::int64_t &value) const {
  if (bytes_.size() != 8)
    return false;
  std::uint64_t bits = 0;
  // Runs from the highest byte down, so that each shift makes room for the next lower one and
  // FromInt64 is undone.
  for (int i = 7; i >= 0; --i)
    bits = bits << 8 | bytes_[static_cast<size_t>(i)];
  value = static_cast<std::int64_t>(bits);
  return true;
}

std::string FastIndexBlob::ToHex() const {
  return ExchangeEntryId(static_cast<ULONG>(bytes_.size()), bytes_.data()).ToHexString();
}

// The order of the parts is the format that ReadCachedIdentity expects. For "Org", "Site" and
// "EX1" the record grows to 12, 25, 37 and finally 53 bytes, which is 106 hex digits in the
// profile.
FastIndexBlob MakeCachedIdentity(const ServerDetails &details, std::int64_t cachedAt) {
  FastIndexBlob record;
  record.Append(FastIndexBlob::FromString(details.organisation));
  record.Append(FastIndexBlob::FromString(details.site));
  record.Append(FastIndexBlob::FromString(details.server));
  record.Append(FastIndexBlob::FromInt64(cachedAt));
  return record;
}

// Takes the record by value because splitting consumes it.
bool ReadCachedIdentity(FastIndexBlob record, ServerDetails &details, std::int64_t &cachedAt) {
  FastIndexBlob time, server, site, organisation;
  ServerDetails read;
  std::int64_t at = 0;
  // Parts come off in the reverse of the order in which MakeCachedIdentity appended them. The
  // emptiness test after the fourth split rejects a record with anything left over.
  if (!record.Split(time) || !record.Split(server) || !record.Split(site) ||
      !record.Split(organisation) || !record.Bytes().empty() || !time.AsInt64(at) ||
      !server.AsString(read.server) || !site.AsString(read.site) ||
      !organisation.AsString(read.organisation))
    return false;
  // The results are assigned after all checks, so a bad record leaves the caller's variables
  // untouched.
  details = read;
  cachedAt = at;
  return true;
}

// Works by the position of '=' and '/' and does not look at the attribute names.
// "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=EX1/cn=Microsoft MTA" gives "Org", "Site" and
// "EX1". The step number in the trace tells which separator was missing.
bool GetDetailsFromDN(std::string_view dn, ServerDetails &details) {
  auto fail = [](int step) {
    Trace(1, kTraceParseFailed, step);
    return false;
  };
  size_t equals = dn.find('=');
  if (equals == std::string_view::npos)
    return fail(1);
  size_t slash = dn.find('/', equals);
  if (slash == std::string_view::npos)
    return fail(2);
  details.organisation = std::string(dn.substr(equals + 1, slash - equals - 1));
  equals = dn.find('=', slash);
  if (equals == std::string_view::npos)
    return fail(3);
  slash = dn.find('/', equals);
  if (slash == std::string_view::npos)
    return fail(4);
  details.site = std::string(dn.substr(equals + 1, slash - equals - 1));
  size_t at = slash;
  // Passes over the '=' of the third and fourth components and stops at that of the fifth, the
  // server.
  for (int step = 5; step <= 7; ++step) {
    at = dn.find('=', at + 1);
    if (at == std::string_view::npos)
      return fail(step);
  }
  size_t end = dn.find('/', at);
  // Without a further '/' the server name runs to the end of the text.
  details.server =
      std::string(dn.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
  return true;
}

// Changes `details` just before its successful end, so an early return of either kind leaves the
// names from the address book as they were.
bool CheckE2KOrgSite(ServerDetails &details) {
  Trace(1, kTraceChecking, details.server.c_str());
  int port = GetLDAPPort();
  if (port != kDefaultLdapPort)
    Trace(1, kTraceAltPort, port);
  // Declared ahead of the message holders, the connection is destroyed after them, so answers are
  // freed before the unbind.
  LdapHolder ld = connectDirectory(details.server, port);
  if (!ld) {
    Trace(1, kTraceOpenFailed, static_cast<int>(LdapGetLastError()));
    return false;
  }
  int limit = kSearchTimeLimitSeconds;
  // A failure here is traced and the check goes on without the limit.
  if (ULONG rc = ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &limit); rc != LDAP_SUCCESS)
    Trace(1, kTraceTimeLimitFailed, static_cast<int>(rc));
  // Null name and credentials make the bind use the identity of the logged-on user.
  if (ULONG rc = ldap_bind_s(ld.get(), nullptr, nullptr, LDAP_AUTH_NTLM); rc != LDAP_SUCCESS) {
    Trace(1, kTraceBindFailed, static_cast<unsigned>(rc));
    return false;
  }
  {
    // The LDAP call takes non-const strings, hence the writable arrays; the list must end with
    // null. An empty base with base scope reads the server's root entry.
    char schemaName[] = "schemaNamingContext";
    char *attributes[] = {schemaName, nullptr};
    LDAPMessage *raw = nullptr;
    ULONG rc = ldap_search_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, &raw);
    // Takes ownership before the return code is looked at, so a message delivered along with an
    // error is freed too.
    MessageHolder answer(raw);
    // This and the next two tests take a directory that shows no schema naming context as not
    // being Active Directory, so the names already found stand and the result is true.
    if (!searchSucceeded(rc)) {
      Trace(1, kTraceNoSchemaSearch, static_cast<int>(rc));
      return true;
    }
    if (!ldap_first_entry(ld.get(), answer.get())) {
      Trace(1, kTraceNoSchemaEntry);
      return true;
    }
    if (!firstValue(ld.get(), answer.get(), schemaName)) {
      Trace(1, kTraceNoSchemaValue);
      return true;
    }
  }
  // Read after the schema test, so this setting saves the remaining searches but not the
  // connection, the bind or the first search.
  if (ProfileGetInt(kUserSettingsSection, kKeySkipLdap, 0) != 0) {
    Trace(1, kTraceSkipLdap);
    return true;
  }
  char configurationName[] = "configurationNamingContext";
  char schemaName[] = "schemaNamingContext";
  char *rootAttributes[] = {configurationName, schemaName, nullptr};
  LDAPMessage *rawRoot = nullptr;
  ULONG rc =
      ldap_search_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", rootAttributes, 0, &rawRoot);
  MessageHolder root(rawRoot);
  if (!searchSucceeded(rc)) {
    Trace(1, kTraceRootFailed, static_cast<int>(rc));
    return false;
  }
  if (!ldap_first_entry(ld.get(), root.get())) {
    Trace(1, kTraceRootNoEntry);
    return false;
  }
  std::string configuration = firstValue(ld.get(), root.get(), configurationName).value_or("");
  std::string schema = firstValue(ld.get(), root.get(), schemaName).value_or("");
  SString filter;
  // Escaping keeps characters such as parentheses in a name from changing the filter's structure.
  filter.Format(kServerFilter, platform::directory::escapeFilterValue(schema).c_str(),
                platform::directory::escapeFilterValue(details.server).c_str());
  char dnName[] = "distinguishedName";
  char *serverAttributes[] = {dnName, nullptr};
  LDAPMessage *rawServers = nullptr;
  rc = ldap_search_s(ld.get(), configuration.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                     serverAttributes, 0, &rawServers);
  MessageHolder servers(rawServers);
  if (!searchSucceeded(rc)) {
    Trace(1, kTraceServerSearchFailed, static_cast<int>(rc));
    return false;
  }
  // Without a matching entry both names stay as they are.
  // "CN=EX1,CN=Servers,CN=Site,CN=Administrative Groups,CN=Org,CN=Microsoft Exchange,..." gives
  // site "Site" and organisation "Org"; each is replaced on its own, when both of its markers are
  // found.
  if (auto dn = firstValue(ld.get(), servers.get(), dnName)) {
    if (auto site = between(*dn, kServersMarker, kAdminGroupsEnd))
      details.site = platform::directory::unescapeDnValue(*site);
    if (auto organisation = between(*dn, kAdminGroupsMarker, kExchangeEnd))
      details.organisation = platform::directory::unescapeDnValue(*organisation);
  }
  Trace(1, kTraceChanging, details.organisation.c_str(), details.site.c_str());
  return true;
}

namespace {

void discover(IMAPISession *session, IAddrBook *addressBook, ServerDetails &details) {
  // Cleared first, so that a return before the parse leaves all three names empty.
  details = {};
  Trace(1, kTraceStarting);
  ULONG size = 0;
  platform::mapi::MapiBuffer<ENTRYID> identity;
  // A null session is turned into an error code and takes the same exit as a failed call.
  if (HRESULT hr =
          session ? session->QueryIdentity(&size, identity.put()) : MAPI_E_INVALID_PARAMETER;
      FAILED(hr)) {
    Trace(1, kTraceIdentityFailed, static_cast<unsigned>(hr));
    return;
  }
  ULONG type = 0;
  platform::com::ComPtr<IMAPIProp> user;
  if (HRESULT hr = addressBook ? addressBook->OpenEntry(size, identity.get(), nullptr, 0, &type,
                                                        reinterpret_cast<LPUNKNOWN *>(user.put()))
                               : MAPI_E_INVALID_PARAMETER;
      FAILED(hr)) {
    Trace(1, kTraceOpenEntryFailed, static_cast<unsigned>(hr));
    return;
  }
  // Lives outside the block below because the text is still needed after the property objects are
  // gone.
  SString homeMta;
  {
    ExchangePropertyArray props(true);
    ExchangeStringProperty value(props, PR_EMS_AB_HOME_MTA, homeMta);
    if (!props.Get(user.get())) {
      // The code traced is fixed, not one reported by Get.
      Trace(1, kTraceGetFailed, static_cast<unsigned>(MAPI_E_NOT_FOUND));
      return;
    }
  }
  // Released here so that the address book entry is not held during the LDAP calls, which may
  // block.
  user.reset();
  if (!GetDetailsFromDN(homeMta, details)) {
    Trace(1, kTraceParseFailedOn, homeMta.c_str());
    return;
  }
  Trace(1, kTraceDetermined, details.server.c_str(), details.organisation.c_str(),
        details.site.c_str());
  {
    StringSetting remembered(kUserSettingsSection, kKeyExServerForLDAPServerFound, "");
    // Must come before CheckE2KOrgSite: connectDirectory would otherwise try the LDAP server
    // remembered for the previous Exchange server first.
    if (remembered.Get() != details.server) {
      Trace(1, kTraceNewServer, GetLDAPServerFound().c_str());
      SetLDAPServerFound("");
      remembered.Set(details.server);
    }
  }
  Trace(1, kTraceCheckingAd);
  // The result is not needed, because after a failed check the names parsed above remain valid
  // output.
  CheckE2KOrgSite(details);
}

} // namespace

void DetermineServerDetails(IMAPISession *session, IAddrBook *addressBook, ServerDetails &details) {
  int mode = GetDetermineUserMode();
  if (mode == kModeNoIdentity) {
    Trace(1, kTraceMode, mode);
    details = {kNoExchangeIdentity, kNoExchangeIdentity, kNoExchangeIdentity};
    return;
  }
  // Any value other than the two named modes, not just 0, discovers afresh and leaves the cached
  // record alone.
  if (mode != kModeCached) {
    discover(session, addressBook, details);
    return;
  }
  Trace(1, kTraceCachedMode);
  // Taken before any lookup; the same value tests the old record and stamps the new one, so a
  // record's age counts from the start of its discovery.
  std::int64_t now = nowSeconds();
  std::string cached = ProfileGetString(kUserSettingsSection, kKeyCachedUserMode, "");
  if (!cached.empty()) {
    ServerDetails fromCache;
    std::int64_t cachedAt = 0;
    auto record = FastIndexBlob::FromHex(cached);
    // A record that cannot be decoded falls through to a new discovery, just like one that is too
    // old.
    if (record && ReadCachedIdentity(*record, fromCache, cachedAt)) {
      Trace(5, kTraceCacheRead, fromCache.organisation.c_str(), fromCache.site.c_str(),
            fromCache.server.c_str(), static_cast<int>(cachedAt));
      int timeout = ProfileGetInt(kUserSettingsSection, kKeyCachedUserModeTimeout,
                                  kDefaultCachedUserModeTimeout);
      // The sum is 64 bits wide. With the default timeout, a record stamped 1000000 is used up to
      // 3591999 and discovered again from 3592000 on.
      if (cachedAt + timeout > now) {
        Trace(1, kTraceUsingCache, fromCache.server.c_str(), fromCache.organisation.c_str(),
              fromCache.site.c_str());
        details = fromCache;
        return;
      }
      Trace(1, kTraceCacheOld);
    }
  }
  discover(session, addressBook, details);
  Trace(5, kTraceCacheWrite, details.organisation.c_str(), details.site.c_str(),
        details.server.c_str(), static_cast<int>(now));
  StringSetting record(kUserSettingsSection, kKeyCachedUserMode, "");
  record.Set(MakeCachedIdentity(details, now).ToHex());
}

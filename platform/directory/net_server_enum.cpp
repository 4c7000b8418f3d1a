// platform/directory/net_server_enum.cpp - the server list from the directory

#include "platform/directory/net_server_enum.h"

#include "platform/base/codepage.h"
#include "platform/base/entry_guard.h"
#include "platform/base/local_memory.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/directory/ldap_client.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers NetServerEnum with the computers an LDAP directory holds. The call checks its arguments,
// has directoryComputers() collect the names, then sorts them, drops repeats, converts them to
// UTF-16 and packs as many as prefmaxlen holds into one block for the caller. directoryComputers()
// first reads the naming contexts from the root entry, as these are the bases its searches need.
// Connection and Results release the LDAP handle and messages on early returns too.
constexpr char kComputerFilter[] = "(|(objectClass=computer)(objectClass=msExchExchangeServer))";
constexpr char kNamingContexts[] = "namingContexts";
constexpr char kCommonName[] = "cn";

// One connection, unbound when it goes.
struct Connection {
  LDAP *ld = nullptr;
  ~Connection() {
    if (ld)
      ldap_unbind(ld);
  }
};

// Declared after the Connection wherever it is used, so the message is freed before ldap_unbind()
// runs.
struct Results {
  LDAPMessage *message = nullptr;
  ~Results() {
    if (message)
      ldap_msgfree(message);
  }
};

std::vector<std::string> valuesOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
  std::vector<std::string> values;
  char **found = ldap_get_values(ld, entry, attribute);
  // The array ends with a null pointer; an entry without the attribute gives no array and so an
  // empty list.
  for (ULONG i = 0; found && found[i]; ++i)
    values.emplace_back(found[i]);
  if (found)
    ldap_value_free(found);
  return values;
}

// The names of the directory's computers; false when the directory cannot be searched.
bool directoryComputers(std::vector<std::string> &names) {
  Connection connection;
  connection.ld = ldap_init(nullptr, LDAP_PORT);
  if (!connection.ld)
    return false;
  ULONG version = LDAP_VERSION3;
  // Set before the bind, because the bind request carries the protocol version.
  ldap_set_option(connection.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (ldap_bind_s(connection.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE) != LDAP_SUCCESS)
    return false;
  char *rootAttributes[] = {const_cast<char *>(kNamingContexts), nullptr};
  Results root;
  // An empty base with base scope reads the root DSE, where a server publishes its naming
  // contexts.
  if (ldap_search_s(connection.ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", rootAttributes, 0,
                    &root.message) != LDAP_SUCCESS)
    return false;
  LDAPMessage *rootEntry = ldap_first_entry(connection.ld, root.message);
  std::vector<std::string> contexts =
      rootEntry ? valuesOf(connection.ld, rootEntry, kNamingContexts) : std::vector<std::string>{};
  char *attributes[] = {const_cast<char *>(kCommonName), nullptr};
  for (const std::string &base : contexts) {
    Results found;
    ULONG result = ldap_search_s(connection.ld, base.c_str(), LDAP_SCOPE_SUBTREE, kComputerFilter,
                                 attributes, 0, &found.message);
    // A context with no entry behind it is passed over; another failure gives up the whole list,
    // so the caller is not handed a partial one as if it were complete.
    if (result == LDAP_NO_SUCH_OBJECT)
      continue;
    if (result != LDAP_SUCCESS)
      return false;
    for (LDAPMessage *entry = ldap_first_entry(connection.ld, found.message); entry;
         entry = ldap_next_entry(connection.ld, entry))
      for (std::string &name : valuesOf(connection.ld, entry, kCommonName))
        names.push_back(std::move(name));
  }
  return true;
}

bool isThisMachine(LPCWSTR servername) {
  if (!servername || !*servername)
    return true;
  std::string name = platform::utf16ToUtf8(reinterpret_cast<const char16_t *>(servername));
  // Leading separators go, so the plain name and the one with two backslashes compare alike.
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.erase(name.begin());
  return platform::iequals(name, platform::win::computerName());
}

} // namespace

NET_API_STATUS NetServerEnum(LPCWSTR servername, DWORD level, LPBYTE *bufptr, DWORD prefmaxlen,
                             LPDWORD entriesread, LPDWORD totalentries, DWORD servertype,
                             LPCWSTR domain, LPDWORD resume_handle) {
  if (!bufptr || !entriesread || !totalentries)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  // The handle is reset, not read: a further call starts at the first name again, so the rest of a
  // long list needs a larger prefmaxlen.
  if (resume_handle)
    *resume_handle = 0;
  if (level != 100)
    return ERROR_INVALID_LEVEL;
  if (!isThisMachine(servername) || (domain && *domain))
    return ERROR_BAD_NETPATH;
  std::vector<std::string> names;
  if (!directoryComputers(names)) {
    platform::diagnostic("directory: NetServerEnum: the default directory server cannot be "
                         "searched for its computers");
    return ERROR_NO_BROWSER_SERVERS_FOUND;
  }
  // Only this bit counts: SV_TYPE_ALL contains 0x1000 and keeps the names, SV_TYPE_WORKSTATION
  // alone is 0x1 and ends in NERR_Success with no entries.
  if (!(servertype & SV_TYPE_NT))
    names.clear();
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return _stricmp(a.c_str(), b.c_str()) < 0;
  });
  // unique() drops neighbours only, so it relies on the sort having put names that differ just in
  // case side by side.
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string &a, const std::string &b) {
                            return platform::iequals(a, b);
                          }),
              names.end());
  std::vector<std::u16string> wide;
  for (const std::string &name : names)
    wide.push_back(platform::utf8ToUtf16(name));
  // As many entries as the caller's size allows, each with its name.
  std::size_t fitting = 0, size = 0;
  // With a 16-byte entry, "MAIL1" takes 16 + 6 * 2 = 28 bytes. Two such names need 56, so a
  // prefmaxlen of 50 gives one. The loop stops at the first name that does not fit, which keeps
  // the result a prefix of the sorted list.
  for (const std::u16string &name : wide) {
    std::size_t more = sizeof(SERVER_INFO_100) + (name.size() + 1) * sizeof(char16_t);
    if (prefmaxlen != MAX_PREFERRED_LENGTH && size + more > prefmaxlen)
      break;
    size += more;
    ++fitting;
  }
  *totalentries = static_cast<DWORD>(wide.size());
  // Here *bufptr stays null, while *totalentries already tells how many names there are.
  if (fitting == 0) {
    return wide.empty() ? static_cast<NET_API_STATUS>(NERR_Success)
                        : static_cast<NET_API_STATUS>(ERROR_MORE_DATA);
  }
  auto *block = static_cast<BYTE *>(LocalAlloc(LPTR, size));
  if (!block)
    return ERROR_NOT_ENOUGH_MEMORY;
  auto *entries = reinterpret_cast<SERVER_INFO_100 *>(block);
  // The names start right behind the last entry of the same block, so the sv100_name pointers hold
  // until that block is freed.
  auto *text = reinterpret_cast<char16_t *>(block + fitting * sizeof(SERVER_INFO_100));
  for (std::size_t i = 0; i < fitting; ++i) {
    entries[i].sv100_platform_id = PLATFORM_ID_NT;
    entries[i].sv100_name = reinterpret_cast<LMSTR>(text);
    std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
    text += wide[i].size() + 1;
  }
  *bufptr = block;
  *entriesread = static_cast<DWORD>(fitting);
  return fitting < wide.size() ? static_cast<NET_API_STATUS>(ERROR_MORE_DATA)
                               : static_cast<NET_API_STATUS>(NERR_Success);
}

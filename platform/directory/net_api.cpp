// platform/directory/net_api.cpp - users, groups and the workstation over the directory

#include "platform/directory/net_api.h"

#include "platform/base/codepage.h"
#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/directory/ldap_client.h"
#include "platform/directory/ldap_escape.h"
#include "platform/win/string_resource.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Answers the NetApi32 calls for group membership, user listing and workstation facts, taking
// users and groups from the machine's LDAP directory and the rest from the system. The group and
// user calls check their arguments first, then open a connection of their own, find entries by
// name, and turn LDAP codes into NetApi32 statuses. Lists are gathered as rows of UTF-8 strings,
// sorted, and packed into one allocation that the caller frees whole. Nothing is cached between
// calls, so a resume value is just a position in a list read again. A small loader at the end
// hands out the same functions by name.
constexpr char kNamingContexts[] = "namingContexts";
constexpr char kUid[] = "uid";
constexpr char kCommonName[] = "cn";
constexpr char kDisplayName[] = "displayName";
constexpr char kDescription[] = "description";
constexpr char kMember[] = "member";
constexpr char kObjectClass[] = "objectClass";
constexpr char kUserClass[] = "user";
constexpr DWORD kVersionMajor = 5;
constexpr DWORD kVersionMinor = 0;

// One connection, unbound when it goes.
struct Connection {
  LDAP *ld = nullptr;
  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    if (ld)
      ldap_unbind(ld);
  }
};

// Owns a search result. A search can hand back a message even when it returns an error, so tying
// the free to scope covers the early returns too. Entries read from the message point into it and
// must not be used after it goes.
struct Results {
  LDAPMessage *message = nullptr;
  Results() = default;
  Results(const Results &) = delete;
  Results &operator=(const Results &) = delete;
  ~Results() {
    if (message)
      ldap_msgfree(message);
  }
};

// Gives UTF-8, the form the directory code works in. A null pointer becomes an empty string, which
// lets an absent server name pass through namesThisMachine.
std::string narrow(LPCWSTR text) {
  return text ? platform::utf16ToUtf8(reinterpret_cast<const char16_t *>(text)) : std::string();
}

// Copies the values out before freeing the library's array, so the result outlives both the array
// and the message. An attribute that is absent gives a null array and hence an empty vector, the
// same as one without values.
std::vector<std::string> valuesOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
  std::vector<std::string> values;
  char **found = ldap_get_values(ld, entry, attribute);
  for (ULONG i = 0; found && found[i]; ++i)
    values.emplace_back(found[i]);
  if (found)
    ldap_value_free(found);
  return values;
}

// An absent attribute and an empty first value both come back as an empty string; callers treat
// the two alike.
std::string firstValueOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
  std::vector<std::string> values = valuesOf(ld, entry, attribute);
  return values.empty() ? std::string() : values.front();
}

// Leading slashes of either kind are dropped, so "\\HOST" is compared as "HOST", without regard to
// case. An empty name, or one made of slashes alone, means the local machine.
bool namesThisMachine(const std::string &server) {
  std::string name = server;
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.erase(name.begin());
  return name.empty() || platform::iequals(name, platform::win::computerName());
}

bool namesThisMachine(LPCWSTR server) { return namesThisMachine(narrow(server)); }

// What a failed directory call means to a NetApi32 caller.
NET_API_STATUS statusOf(ULONG code, const char *call, const std::string &object) {
  // Missing rights are an ordinary answer and are returned without a diagnostic; the other codes
  // are written out, because the status alone no longer tells which LDAP error it was.
  switch (code) {
  case LDAP_INSUFFICIENT_RIGHTS: return ERROR_ACCESS_DENIED;
  // Refused binds share a status with an unreachable server: open() both connects and binds, and
  // in either case the caller has no usable directory.
  case LDAP_SERVER_DOWN:
  case LDAP_CONNECT_ERROR:
  case LDAP_TIMEOUT:
  case LDAP_UNAVAILABLE:
  case LDAP_INVALID_CREDENTIALS:
  case LDAP_INAPPROPRIATE_AUTH:
  case LDAP_STRONG_AUTH_REQUIRED:
  case LDAP_AUTH_METHOD_NOT_SUPPORTED:
    platform::diagnostic(std::string("directory: ") + call + ": " + object +
                         ": the default directory server cannot be reached or bound to: " +
                         ldap_err2string(code));
    return RPC_S_SERVER_UNAVAILABLE;
  default:
    platform::diagnostic(std::string("directory: ") + call + ": " + object + ": " +
                         ldap_err2string(code));
    return NERR_InternalError;
  }
}

// A connection to the machine's directory, bound as the caller, and its naming contexts.
class Directory {
public:
  ULONG open() {
    connection_.ld = ldap_init(nullptr, LDAP_PORT);
    // The last-error value may be zero even though no handle came back; LDAP_SERVER_DOWN then
    // stands in, so that a failure is never returned as LDAP_SUCCESS.
    if (!connection_.ld)
      return LdapGetLastError() ? LdapGetLastError() : static_cast<ULONG>(LDAP_SERVER_DOWN);
    // The version has to be set before the bind, since the bind request carries it.
    ULONG version = LDAP_VERSION3;
    ldap_set_option(connection_.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With no name and no credentials given, a negotiated bind uses the identity the calling
    // thread runs under, so the directory's own access rules decide what the caller sees.
    if (ULONG code = ldap_bind_s(connection_.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
        code != LDAP_SUCCESS)
      return code;
    char *attributes[] = {const_cast<char *>(kNamingContexts), nullptr};
    Results root;
    // A base search on the empty DN reads the root entry, where a server publishes its naming
    // contexts. If it shows none, contexts_ stays empty and later searches succeed without finding
    // anything.
    if (ULONG code = ldap_search_s(connection_.ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                                   attributes, 0, &root.message);
        code != LDAP_SUCCESS)
      return code;
    if (LDAPMessage *entry = ldap_first_entry(connection_.ld, root.message))
      contexts_ = valuesOf(connection_.ld, entry, kNamingContexts);
    return LDAP_SUCCESS;
  }

  LDAP *ld() const { return connection_.ld; }

  // Runs `each` for every entry the filter finds below the naming contexts.
  template <typename Each>
  ULONG search(const std::string &filter, std::vector<const char *> attributes, Each &&each) {
    // The LDAP call reads the attribute list up to a null pointer. The vector is taken by value,
    // so the terminator is added to a copy.
    attributes.push_back(nullptr);
    for (const std::string &base : contexts_) {
      // Declared inside the loop, so each context's result is freed before the next search. An
      // entry passed to `each` is therefore valid only during that call, and anything kept from it
      // must be copied.
      Results found;
      ULONG code = ldap_search_s(ld(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                 const_cast<char **>(attributes.data()), 0, &found.message);
      // A context whose base object is not found is passed over, so it does not hide matches in
      // the others. Any other error ends the search, though entries from earlier contexts have
      // already gone to `each`.
      if (code == LDAP_NO_SUCH_OBJECT)
        continue;
      if (code != LDAP_SUCCESS)
        return code;
      for (LDAPMessage *entry = ldap_first_entry(ld(), found.message); entry;
           entry = ldap_next_entry(ld(), entry))
        each(entry);
    }
    return LDAP_SUCCESS;
  }

  // The DN of the one entry of `objectClass` whose `attribute` is `name`; nullopt with
  // `code` LDAP_SUCCESS when there is none.
  std::optional<std::string> find(const char *objectClass, const char *attribute,
                                  const std::string &name, ULONG &code) {
    std::optional<std::string> dn;
    // For group "Staff" the filter is (&(objectClass=group)(cn=Staff)). The name is escaped
    // because characters such as * and parentheses have a meaning in filter syntax and would
    // otherwise change what is matched.
    std::string filter = std::string("(&(") + kObjectClass + "=" + objectClass + ")(" +
                         attribute + "=" + platform::directory::escapeFilterValue(name) + "))";
    code = search(filter, {kCommonName}, [&](LDAPMessage *entry) {
      // The first match wins. The callback cannot stop the search, so further matches are visited
      // and ignored.
      if (dn)
        return;
      char *found = ldap_get_dn(ld(), entry);
      if (found) {
        dn = found;
        ldap_memfree(found);
      }
    });
    return dn;
  }

private:
  Connection connection_;
  std::vector<std::string> contexts_;
};

// One NetApiBufferFree block: fixed-size records followed by their UTF-16 strings.
template <typename Record> class BlockBuilder {
public:
  explicit BlockBuilder(std::vector<std::vector<std::string>> records)
      : records_(std::move(records)) {}

  // The bytes record `i` takes with its strings.
  size_t sizeOf(size_t i) const {
    // Counts UTF-16 units plus a terminator. With 8-byte pointers, a record of one pointer and the
    // name "bob" takes 8 + 4 * 2 = 16 bytes. build() relies on this sum matching exactly what it
    // writes.
    size_t size = sizeof(Record);
    for (const std::string &text : records_[i])
      size += (platform::utf8ToUtf16(text).size() + 1) * sizeof(char16_t);
    return size;
  }

  // Records [first, first + count) with their strings in the order of Record's LMSTR
  // members; `fill` gets each record and its string pointers.
  template <typename Fill> LPBYTE build(size_t first, size_t count, Fill &&fill) const {
    size_t size = 0;
    for (size_t i = first; i < first + count; ++i)
      size += sizeOf(i);
    // LPTR zeroes the memory, so record members that `fill` leaves alone read as zero or null.
    // Asking for at least one byte keeps a null result meaning only that the allocation failed.
    auto *block = static_cast<BYTE *>(LocalAlloc(LPTR, std::max<size_t>(size, 1)));
    if (!block)
      return nullptr;
    auto *records = reinterpret_cast<Record *>(block);
    // Text starts right behind the record array: two 8-byte records put the first string at offset
    // 16. `text` then moves past each string and its terminator.
    auto *text = reinterpret_cast<char16_t *>(block + count * sizeof(Record));
    for (size_t i = 0; i < count; ++i) {
      std::vector<LMSTR> strings;
      for (const std::string &value : records_[first + i]) {
        std::u16string wide = platform::utf8ToUtf16(value);
        std::memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
        strings.push_back(reinterpret_cast<LMSTR>(text));
        text += wide.size() + 1;
      }
      fill(records[i], strings);
    }
    return block;
  }

  size_t count() const { return records_.size(); }

private:
  std::vector<std::vector<std::string>> records_;
};

// The page of `builder`'s records from *resume that `prefmaxlen` holds, as the
// enumeration calls give it.
template <typename Record, typename Fill>
NET_API_STATUS enumerationPage(const BlockBuilder<Record> &builder, DWORD prefmaxlen,
                               DWORD_PTR *resume, LPBYTE *bufptr, LPDWORD entriesread,
                               LPDWORD totalentries, Fill &&fill) {
  // A resume position beyond the end is clamped to the record count. That gives an empty page and
  // success, and keeps the subtraction for *totalentries from wrapping.
  size_t first = resume ? std::min<size_t>(*resume, builder.count()) : 0;
  size_t count = 0, size = 0;
  for (size_t i = first; i < builder.count(); ++i) {
    // Take three records of 16 bytes and a preferred length of 40. Two make 32 and a third would
    // make 48, so the page has two entries, *resume becomes 2 and the status is ERROR_MORE_DATA.
    // The next call starts at 2, counts one entry in total, and sets *resume back to 0.
    size_t more = builder.sizeOf(i);
    // Windows gives at least one entry however small the preferred length.
    if (prefmaxlen != MAX_PREFERRED_LENGTH && count > 0 && size + more > prefmaxlen)
      break;
    size += more;
    ++count;
  }
  *totalentries = static_cast<DWORD>(builder.count() - first);
  *entriesread = static_cast<DWORD>(count);
  // An empty page allocates nothing, so *bufptr keeps the null its caller stored there.
  if (count > 0) {
    *bufptr = builder.build(first, count, fill);
    if (!*bufptr) {
      *entriesread = 0;
      // Returned before *resume is touched, so the caller can ask for the same page again.
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  bool more = first + count < builder.count();
  if (resume)
    *resume = more ? first + count : 0;
  return more ? static_cast<NET_API_STATUS>(ERROR_MORE_DATA)
              : static_cast<NET_API_STATUS>(NERR_Success);
}

// Resume positions are indexes into this order, so the list must be sorted the same way on every
// call for a page to continue where the last one ended. Every record needs at least one string,
// its name, because front() is read unchecked.
void sortByName(std::vector<std::vector<std::string>> &records) {
  std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
    return _stricmp(a.front().c_str(), b.front().c_str()) < 0;
  });
}

// objectClass carries several values on one entry, so all of them are tried, ignoring case.
bool isUser(LDAP *ld, LDAPMessage *entry) {
  for (const std::string &value : valuesOf(ld, entry, kObjectClass))
    if (platform::iequals(value, kUserClass))
      return true;
  return false;
}

// The group's DN (and with `members` its member users' names, sorted).
NET_API_STATUS groupOf(Directory &directory, const std::string &group, const char *call,
                       std::string &dn, std::vector<std::vector<std::string>> *members) {
  ULONG code = LDAP_SUCCESS;
  std::optional<std::string> found = directory.find("group", kCommonName, group, code);
  if (code != LDAP_SUCCESS)
    return statusOf(code, call, group);
  if (!found)
    return NERR_GroupNotFound;
  dn = *found;
  // Membership changes pass null for `members`: they need only the DN and are spared a read of
  // every member.
  if (!members)
    return NERR_Success;
  Results entry;
  char *attributes[] = {const_cast<char *>(kMember), nullptr};
  code = ldap_search_s(directory.ld(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes,
                       0, &entry.message);
  if (code != LDAP_SUCCESS)
    return statusOf(code, call, group);
  LDAPMessage *groupEntry = ldap_first_entry(directory.ld(), entry.message);
  // The member values are DNs, not account names, so each one is read in turn below to get its
  // uid.
  std::vector<std::string> memberDns =
      groupEntry ? valuesOf(directory.ld(), groupEntry, kMember) : std::vector<std::string>{};
  char *userAttributes[] = {const_cast<char *>(kUid), const_cast<char *>(kObjectClass), nullptr};
  for (const std::string &memberDn : memberDns) {
    Results member;
    ULONG read = ldap_search_s(directory.ld(), memberDn.c_str(), LDAP_SCOPE_BASE,
                               "(objectClass=*)", userAttributes, 0, &member.message);
    // A member the caller may not read, or that is gone, is not listed.
    if (read == LDAP_NO_SUCH_OBJECT || read == LDAP_INSUFFICIENT_RIGHTS)
      continue;
    // Any other error fails the whole call instead of returning a list that is short without
    // saying so.
    if (read != LDAP_SUCCESS)
      return statusOf(read, call, memberDn);
    LDAPMessage *user = ldap_first_entry(directory.ld(), member.message);
    // A member that is not of the user class, such as a nested group, is left out and not
    // expanded. A user without a uid is dropped as well, having no name to list.
    if (!user || !isUser(directory.ld(), user))
      continue;
    std::string name = firstValueOf(directory.ld(), user, kUid);
    if (!name.empty())
      members->push_back({name});
  }
  sortByName(*members);
  return NERR_Success;
}

NET_API_STATUS openDirectory(Directory &directory, const char *call, const std::string &object) {
  ULONG code = directory.open();
  return code == LDAP_SUCCESS ? static_cast<NET_API_STATUS>(NERR_Success)
                              : statusOf(code, call, object);
}

// NetGroupAddUser and NetGroupDelUser: one change of the group's member values.
NET_API_STATUS changeMembership(LPCWSTR servername, LPCWSTR groupName, LPCWSTR userName,
                                bool add) {
  const char *call = add ? "NetGroupAddUser" : "NetGroupDelUser";
  if (!groupName || !*groupName || !userName || !*userName)
    return ERROR_INVALID_PARAMETER;
  // Both checks come before the connection is opened, so bad arguments cost no directory traffic.
  // The group is looked up before the user; if neither exists, the caller gets NERR_GroupNotFound.
  if (!namesThisMachine(servername))
    return ERROR_BAD_NETPATH;
  const std::string group = narrow(groupName), user = narrow(userName);
  Directory directory;
  if (NET_API_STATUS status = openDirectory(directory, call, group); status != NERR_Success)
    return status;
  std::string groupDn;
  if (NET_API_STATUS status = groupOf(directory, group, call, groupDn, nullptr);
      status != NERR_Success)
    return status;
  ULONG code = LDAP_SUCCESS;
  std::optional<std::string> userDn = directory.find(kUserClass, kUid, user, code);
  if (code != LDAP_SUCCESS)
    return statusOf(code, call, user);
  if (!userDn)
    return NERR_UserNotFound;
  // The modification takes pointers to writable strings, so it points straight into userDn, which
  // must stay alive and unchanged until ldap_modify_s returns.
  char *values[] = {userDn->data(), nullptr};
  LDAPModA change{static_cast<ULONG>(add ? LDAP_MOD_ADD : LDAP_MOD_DELETE),
                  const_cast<char *>(kMember),
                  {values}};
  LDAPModA *changes[] = {&change, nullptr};
  // Membership is not read beforehand. The server applies the single change and reports a value
  // already there or not there, which the switch turns into the matching NetApi32 status; this
  // leaves no gap between a check and the write.
  code = ldap_modify_s(directory.ld(), groupDn.c_str(), changes);
  switch (code) {
  case LDAP_SUCCESS: return NERR_Success;
  case LDAP_ATTRIBUTE_OR_VALUE_EXISTS: return NERR_UserInGroup;
  case LDAP_NO_SUCH_ATTRIBUTE: return NERR_UserNotInGroup;
  default: return statusOf(code, call, groupDn);
  }
}

// `fill` is a plain function pointer, so only lambdas without captures fit. Record is named
// explicitly at the call, which is what lets the lambda convert. The strings must follow the order
// that `fill` indexes.
template <typename Record> NET_API_STATUS singleRecord(const std::vector<std::string> &strings,
                                                       LPBYTE *bufptr, void (*fill)(Record &, const std::vector<LMSTR> &)) {
  BlockBuilder<Record> builder({strings});
  *bufptr = builder.build(0, 1, fill);
  return *bufptr ? static_cast<NET_API_STATUS>(NERR_Success)
                 : static_cast<NET_API_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
}

// If the system cannot give the name, the result is empty, and NetWkstaUserGetInfo then reports an
// empty user name with a success status.
std::string callingAccount() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

// The library's module: the address of this token. It is never unloaded.
const char kNetApiModule = 0;

struct Export {
  const char *name;
  FARPROC address;
};

// Only the address survives the cast. Whoever gets it must cast back to the function's true type
// before calling.
template <typename F> FARPROC exported(F *function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// Returns a pointer into a static table, valid for the life of the program, or null for an unknown
// name. `name` must be a real string, which GetProcAddress checks first.
const Export *exportNamed(const char *name) {
  static const Export exports[] = {
      {"NetApiBufferFree", exported(&NetApiBufferFree)},
      {"NetGetAnyDCName", exported(&NetGetAnyDCName)},
      {"NetGetDCName", exported(&NetGetDCName)},
      {"NetGroupAddUser", exported(&NetGroupAddUser)},
      {"NetGroupDelUser", exported(&NetGroupDelUser)},
      {"NetGroupGetUsers", exported(&NetGroupGetUsers)},
      {"NetServerEnum", exported(&NetServerEnum)},
      {"NetShareAdd", exported(&NetShareAdd)},
      {"NetShareGetInfo", exported(&NetShareGetInfo)},
      {"NetShareSetInfo", exported(&NetShareSetInfo)},
      {"NetUserEnum", exported(&NetUserEnum)},
      {"NetWkstaGetInfo", exported(&NetWkstaGetInfo)},
      {"NetWkstaUserGetInfo", exported(&NetWkstaUserGetInfo)},
  };
  for (const Export &e : exports)
    if (std::strcmp(e.name, name) == 0) // export names are case-sensitive
      return &e;
  return nullptr;
}

// Only the part after the last slash of either kind counts, so "C:\lib\NETAPI32.DLL" matches. The
// bare name without its extension is accepted too.
bool isNetApiName(std::string_view fileName) {
  size_t slash = fileName.find_last_of("\\/");
  if (slash != std::string_view::npos)
    fileName.remove_prefix(slash + 1);
  return platform::iequals(fileName, "netapi32") || platform::iequals(fileName, "netapi32.dll");
}

} // namespace

// The out parameters are cleared before anything can fail further on, so an error leaves a null
// buffer and zero counts. The caller's resume handle is passed straight through, and each page
// reads the group's members again.
NET_API_STATUS NetGroupGetUsers(LPCWSTR servername, LPCWSTR groupname, DWORD level,
                                LPBYTE *bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                LPDWORD totalentries, PDWORD_PTR ResumeHandle) {
  if (!bufptr || !entriesread || !totalentries || !groupname || !*groupname)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (level != 0)
    return ERROR_INVALID_LEVEL;
  if (!namesThisMachine(servername))
    return ERROR_BAD_NETPATH;
  const std::string group = narrow(groupname);
  Directory directory;
  if (NET_API_STATUS status = openDirectory(directory, "NetGroupGetUsers", group);
      status != NERR_Success)
    return status;
  std::string dn;
  std::vector<std::vector<std::string>> members;
  if (NET_API_STATUS status = groupOf(directory, group, "NetGroupGetUsers", dn, &members);
      status != NERR_Success)
    return status;
  BlockBuilder<GROUP_USERS_INFO_0> builder(std::move(members));
  return enumerationPage(builder, prefmaxlen, ResumeHandle, bufptr, entriesread, totalentries,
                         [](GROUP_USERS_INFO_0 &r, const std::vector<LMSTR> &s) {
                           r.grui0_name = s[0];
                         });
}

NET_API_STATUS NetGroupAddUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR username) {
  return changeMembership(servername, GroupName, username, true);
}

NET_API_STATUS NetGroupDelUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR Username) {
  return changeMembership(servername, GroupName, Username, false);
}

// Level 0 gives names only, level 10 adds comments and the full name. Both go through the same
// four-string rows, and every call reads and sorts the whole list before cutting out its page.
NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE *bufptr,
                           DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries,
                           LPDWORD resume_handle) {
  if (!bufptr || !entriesread || !totalentries)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (level != 0 && level != 10)
    return ERROR_INVALID_LEVEL;
  if (!namesThisMachine(servername))
    return ERROR_BAD_NETPATH;
  std::vector<std::vector<std::string>> users;
  // Only normal accounts are entries of the directory: other kinds list nothing.
  if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT)) {
    Directory directory;
    if (NET_API_STATUS status = openDirectory(directory, "NetUserEnum", "users");
        status != NERR_Success)
      return status;
    std::string userFilter = std::string("(") + kObjectClass + "=" + kUserClass + ")";
    ULONG code = directory.search(
        userFilter, {kUid, kCommonName, kDisplayName, kDescription}, [&](LDAPMessage *entry) {
          std::string name = firstValueOf(directory.ld(), entry, kUid);
          // An entry without a uid has no account name to report and is skipped. The full name
          // falls back from displayName to cn when the former is empty.
          if (name.empty())
            return;
          std::string full = firstValueOf(directory.ld(), entry, kDisplayName);
          if (full.empty())
            full = firstValueOf(directory.ld(), entry, kCommonName);
          // The order is that of the string members of USER_INFO_10: name, comment, user comment,
          // full name. The user comment is given as an empty string, so its pointer is not null.
          users.push_back({name, firstValueOf(directory.ld(), entry, kDescription), "", full});
        });
    if (code != LDAP_SUCCESS)
      return statusOf(code, "NetUserEnum", "users");
  }
  sortByName(users);
  // The caller's handle is a DWORD while enumerationPage works on a DWORD_PTR, so a local carries
  // the position across. Without a handle the page starts at the first user and the position is
  // dropped.
  DWORD_PTR resume = resume_handle ? *resume_handle : 0;
  NET_API_STATUS status;
  if (level == 0) {
    // Cutting rows down to the name matters for paging: sizeOf counts every string in a row, so
    // unused ones would take up preferred length and buffer space.
    for (auto &user : users)
      user.resize(1);
    BlockBuilder<USER_INFO_0> builder(std::move(users));
    status = enumerationPage(builder, prefmaxlen, &resume, bufptr, entriesread, totalentries,
                             [](USER_INFO_0 &r, const std::vector<LMSTR> &s) {
                               r.usri0_name = s[0];
                             });
  } else {
    BlockBuilder<USER_INFO_10> builder(std::move(users));
    status = enumerationPage(builder, prefmaxlen, &resume, bufptr, entriesread, totalentries,
                             [](USER_INFO_10 &r, const std::vector<LMSTR> &s) {
                               r.usri10_name = s[0];
                               r.usri10_comment = s[1];
                               r.usri10_usr_comment = s[2];
                               r.usri10_full_name = s[3];
                             });
  }
  if (resume_handle)
    *resume_handle = static_cast<DWORD>(resume);
  return status;
}

NET_API_STATUS NetWkstaUserGetInfo(LMSTR reserved, DWORD level, LPBYTE *bufptr) {
  if (!bufptr || reserved)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  std::string account = callingAccount();
  std::string machine = platform::win::computerName();
  if (level == 0)
    return singleRecord<WKSTA_USER_INFO_0>(
        {account}, bufptr,
        [](WKSTA_USER_INFO_0 &r, const std::vector<LMSTR> &s) { r.wkui0_username = s[0]; });
  if (level != 1)
    return ERROR_INVALID_LEVEL;
  // The machine's own name is given as both logon domain and logon server, and the other domains
  // are an empty string.
  return singleRecord<WKSTA_USER_INFO_1>({account, machine, "", machine}, bufptr,
                                         [](WKSTA_USER_INFO_1 &r, const std::vector<LMSTR> &s) {
                                           r.wkui1_username = s[0];
                                           r.wkui1_logon_domain = s[1];
                                           r.wkui1_oth_domains = s[2];
                                           r.wkui1_logon_server = s[3];
                                         });
}

NET_API_STATUS NetWkstaGetInfo(LMSTR servername, DWORD level, LPBYTE *bufptr) {
  if (!bufptr)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 100)
    return ERROR_INVALID_LEVEL;
  if (!namesThisMachine(servername))
    return ERROR_BAD_NETPATH;
  std::string machine = platform::win::computerName();
  // The computer name also fills the langroup member. The two strings are separate copies within
  // the block.
  return singleRecord<WKSTA_INFO_100>({machine, machine}, bufptr,
                                      [](WKSTA_INFO_100 &r, const std::vector<LMSTR> &s) {
                                        r.wki100_platform_id = PLATFORM_ID_NT;
                                        r.wki100_computername = s[0];
                                        r.wki100_langroup = s[1];
                                        r.wki100_ver_major = kVersionMajor;
                                        r.wki100_ver_minor = kVersionMinor;
                                      });
}

NET_API_STATUS NetGetAnyDCName(LPCWSTR ServerName, LPCWSTR DomainName, LPBYTE *Buffer) {
  return NetGetDCName(ServerName, DomainName, Buffer);
}

// Knows one library only and loads nothing: the handle is the address of a static token, the same
// on every call. Any other name, or null, fails with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName || !isNetApiName(fileName)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto module = reinterpret_cast<HMODULE>(const_cast<char *>(&kNetApiModule));
  platform::win::keepSystemModule(module);
  return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  // The tests run in this order for a reason. A procName whose bits above the low 16 are all zero
  // is an ordinal, not a pointer: ordinal 5 arrives as the address 5. It must be turned away
  // before exportNamed compares it as a string, so ordinals end in ERROR_PROC_NOT_FOUND.
  const Export *found = module == reinterpret_cast<HMODULE>(const_cast<char *>(&kNetApiModule)) &&
                                procName && (reinterpret_cast<ULONG_PTR>(procName) >> 16) != 0
                            ? exportNamed(procName)
                            : nullptr;
  if (!found) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return found->address;
}

// platform/win/account.cpp - SIDs, account names and tokens over the system's databases

#include "platform/win/account.h"

#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/security_impl.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"

#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace platform::win {
namespace {

// Relative ids below this one belong to predefined accounts. From here on users and groups
// alternate: user id n becomes 1000 + 2n and group id n becomes 1000 + 2n + 1. SIDs already stored
// elsewhere depend on this number, so changing it makes them name other accounts.
constexpr DWORD kFirstAccountRid = 1000;
constexpr const char* kBuiltinDomain = "BUILTIN";
constexpr const char* kNtAuthorityDomain = "NT AUTHORITY";
constexpr const char* kEveryoneName = "Everyone";
constexpr const char* kSystemName = "SYSTEM";
constexpr const char* kAdministratorsName = "Administrators";
constexpr const char* kUsersName = "Users";
constexpr const char* kDomainAdminsName = "Domain Admins";
constexpr const char* kMachineIdFile = "/etc/machine-id";

// ---- The system's databases ----

struct Account {
  // A uid or a gid, depending on which lookup filled the record. For a group, `group` repeats the
  // same gid.
  unsigned id = 0;
  unsigned group = 0; // a user's primary group
  std::string name;
};

// Runs one of the reentrant getpw*_r or getgr*_r calls. The strings in the entry point into
// `buffer`, so the name is copied into an Account before the buffer goes away. "No such entry" and
// a database error both come back as nullopt.
template <typename Entry, typename Call> std::optional<Account> readEntry(Call call) {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Entry entry{};
    Entry* found = nullptr;
    int err = call(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry's strings did not fit. The buffer grows fourfold from 4096 bytes, so
    // the eighth and last attempt runs with 4096 * 4^7 bytes, or 64 MiB.
    if (err == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (err != 0 || !found)
      return std::nullopt;
    if constexpr (std::is_same_v<Entry, passwd>)
      return Account{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : ""};
    else
      return Account{found->gr_gid, found->gr_gid, found->gr_name ? found->gr_name : ""};
  }
  return std::nullopt;
}

std::optional<Account> userByName(const std::string& name) {
  return readEntry<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); });
}
std::optional<Account> userById(unsigned uid) {
  return readEntry<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); });
}
std::optional<Account> groupByName(const std::string& name) {
  return readEntry<group>(
      [&](group* e, char* b, size_t n, group** f) { return ::getgrnam_r(name.c_str(), e, b, n, f); });
}
std::optional<Account> groupById(unsigned gid) {
  return readEntry<group>(
      [&](group* e, char* b, size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); });
}

// The groups `user` is in (its primary group first).
std::vector<unsigned> groupsOf(const Account& user) {
  // getgrouplist returns a negative value when the array is too small and leaves the needed number
  // in `count`. The retry adds 16 spare places in case the membership grows between the calls.
  // After four failures the user counts as a member of the primary group alone.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.group, groups.data(), &count) >= 0)
      return std::vector<unsigned>(groups.begin(), groups.begin() + count);
    groups.resize(static_cast<std::size_t>(count) + 16);
  }
  return {user.group};
}

// ---- Machines ----

// FNV-1a: a hash whose value never changes between builds or runs.
std::uint64_t stableHash(std::string_view text, std::uint64_t seed) {
  // The seed is mixed into the FNV offset basis, so one text gives a different value for each
  // seed. The bytes are read as unsigned, because a signed char above 0x7F would change the hash
  // between platforms.
  std::uint64_t h = 14695981039346656037ULL ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Reads a text value from the machine's LSA key. A missing key or value, a type other than REG_SZ
// and data above 511 bytes all give an empty string, which callers take as "not configured".
std::string registryString(const std::string& root, const char* value) {
  HKEY key = nullptr;
  if (openMachineKey(root, kLsaKey, KEY_QUERY_VALUE, false, &key) != ERROR_SUCCESS)
    return {};
  UniqueKey holder(key);
  char buffer[512] = {};
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  // The stored size may include the terminating NUL, so the text ends at the first NUL within
  // `size`.
  return std::string(buffer, strnlen(buffer, size));
}

// Accepts just the three-part machine SID, with nothing after it. The extra %c makes sscanf return
// 4 for "S-1-5-21-1-2-3-500", which is rejected. `domain` is written on success only.
bool parseDomainSid(const std::string& text, DWORD domain[3]) {
  unsigned long a = 0, b = 0, c = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "S-1-5-21-%lu-%lu-%lu%c", &a, &b, &c, &tail) != 3)
    return false;
  // unsigned long may have 64 bits here, so a part that does not fit a 32-bit sub-authority is
  // refused rather than cut.
  if (a > 0xFFFFFFFFul || b > 0xFFFFFFFFul || c > 0xFFFFFFFFul)
    return false;
  domain[0] = static_cast<DWORD>(a);
  domain[1] = static_cast<DWORD>(b);
  domain[2] = static_cast<DWORD>(c);
  return true;
}

// Changes ASCII letters only, so the result does not depend on the locale; other bytes stay as
// they are.
std::string upper(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z')
      ch = static_cast<char>(ch - 32);
  return text;
}

// Compares the spelling without trailing slashes: "/srv/a/" equals "/srv/a", and "/" stays "/".
// Symbolic links are not resolved.
bool sameRoot(const std::string& a, const std::string& b) {
  auto trim = [](std::string s) {
    while (s.size() > 1 && s.back() == '/')
      s.pop_back();
    return s;
  };
  return trim(a) == trim(b);
}

// Builds the binary form: revision, sub-authority count, a six-byte big-endian authority, then the
// sub-authorities in host byte order. A one-byte authority goes into the last of the six bytes,
// index 7. Five sub-authorities give 8 + 4 * 5 = 28 bytes.
SidBytes makeSid(BYTE authority, const std::vector<DWORD>& subs) {
  SidBytes bytes(8 + 4 * subs.size(), 0);
  bytes[0] = SID_REVISION;
  bytes[1] = static_cast<BYTE>(subs.size());
  bytes[7] = authority;
  std::memcpy(bytes.data() + 8, subs.data(), 4 * subs.size());
  return bytes;
}

const SID* asSid(const void* sid) { return static_cast<const SID*>(sid); }

// The authority is stored with its highest byte first, so {0, 0, 0, 0, 0, 5} reads as 5.
std::uint64_t authorityOf(const SID* sid) {
  std::uint64_t value = 0;
  for (BYTE b : sid->IdentifierAuthority.Value)
    value = (value << 8) | b;
  return value;
}

// Takes the count from the SID's own header, so the SID must have been validated first. Copying
// the bytes avoids relying on the alignment of the caller's pointer.
std::vector<DWORD> subsOf(const SID* sid) {
  std::vector<DWORD> subs(sid->SubAuthorityCount);
  std::memcpy(subs.data(), reinterpret_cast<const BYTE*>(sid) + 8, 4 * subs.size());
  return subs;
}

// An account SID of a machine has exactly five sub-authorities: the non-unique marker, the
// machine's three numbers and the relative id. The machine SID itself has only four and does not
// match.
bool isDomainSidOf(const MachineAccounts& machine, const std::vector<DWORD>& subs) {
  return subs.size() == 5 && subs[0] == SECURITY_NT_NON_UNIQUE && subs[1] == machine.domain[0] &&
         subs[2] == machine.domain[1] && subs[3] == machine.domain[2];
}

// The fallback name is used only when no name is configured. A configured name that the group
// database does not know gives nullopt, not the default group.
std::optional<unsigned> configuredGroup(const MachineAccounts& machine, const char* value,
                                        const char* fallback) {
  std::string name = registryString(machine.root, value);
  auto found = groupByName(name.empty() ? fallback : name);
  if (!found)
    return std::nullopt;
  return found->id;
}

// ---- Copying out with Windows' size rules ----

// Copies `text` into a buffer of *size characters. Too small: *size = needed with NUL.
bool fitText(const std::string& text, LPSTR buffer, LPDWORD size) {
  // The size has two meanings, as in Windows. On failure it counts the NUL, on success it does
  // not: "BUILTIN" reports 8 when it does not fit and 7 when it does. A null buffer is always a
  // size query, whatever *size says.
  if (!buffer || *size < text.size() + 1) {
    *size = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return true;
}

struct Named {
  SidBytes sid;
  std::string name;
  std::string domain;
  SID_NAME_USE use = SidTypeUnknown;
};

// Resolves "name" or "DOMAIN\name". The predefined names are tried before the system's databases,
// so a plain "Users" means the built-in alias; a local group of that name is reached by putting
// the machine's name in front.
std::optional<Named> lookUpName(const MachineAccounts& machine, std::string name) {
  std::string domain;
  if (auto slash = name.find('\\'); slash != std::string::npos) {
    // The domain has to be taken out first, since the next assignment overwrites the string it is
    // cut from.
    domain = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  const bool anyDomain = domain.empty();
  auto domainIs = [&](const std::string& wanted) { return anyDomain || iequals(domain, wanted); };
  if (name.empty())
    return std::nullopt;
  // Everyone has no domain, so it is matched only when the caller gave none.
  if (iequals(name, kEveryoneName) && anyDomain)
    return Named{everyoneSid(), kEveryoneName, "", SidTypeWellKnownGroup};
  if (iequals(name, kSystemName) && domainIs(kNtAuthorityDomain))
    return Named{wellKnownSid({SECURITY_LOCAL_SYSTEM_RID}, 5), kSystemName, kNtAuthorityDomain,
                 SidTypeWellKnownGroup};
  if (iequals(name, kAdministratorsName) && domainIs(kBuiltinDomain))
    return Named{wellKnownSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, 5),
                 kAdministratorsName, kBuiltinDomain, SidTypeAlias};
  if (iequals(name, kUsersName) && domainIs(kBuiltinDomain))
    return Named{wellKnownSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}, 5), kUsersName,
                 kBuiltinDomain, SidTypeAlias};
  // Whatever is left belongs to the machine, so any other domain ends the search here.
  if (!domainIs(machine.name))
    return std::nullopt;
  if (iequals(name, kDomainAdminsName))
    return Named{makeSid(5, {SECURITY_NT_NON_UNIQUE, machine.domain[0], machine.domain[1],
                             machine.domain[2], DOMAIN_GROUP_RID_ADMINS}),
                 kDomainAdminsName, machine.name, SidTypeGroup};
  // Users come before groups: when both have the same name, as with a user's private group, the
  // plain name gives the user's SID.
  if (auto user = userByName(name))
    return Named{userSid(machine, user->id), user->name, machine.name, SidTypeUser};
  if (auto grp = groupByName(name))
    return Named{groupSid(machine, grp->id), grp->name, machine.name, SidTypeGroup};
  return std::nullopt;
}

// The reverse of lookUpName, for a SID that has already been validated. Most results leave `sid`
// empty because the caller holds it already; only the names and the use are meant to be read.
std::optional<Named> lookUpSid(const MachineAccounts& machine, const void* sid) {
  const SID* s = asSid(sid);
  const std::vector<DWORD> subs = subsOf(s);
  const std::uint64_t authority = authorityOf(s);
  if (authority == 1 && subs == std::vector<DWORD>{SECURITY_WORLD_RID})
    return Named{everyoneSid(), kEveryoneName, "", SidTypeWellKnownGroup};
  if (authority != 5 || subs.empty())
    return std::nullopt;
  if (subs == std::vector<DWORD>{SECURITY_LOCAL_SYSTEM_RID})
    return Named{{}, kSystemName, kNtAuthorityDomain, SidTypeWellKnownGroup};
  if (subs == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})
    return Named{{}, kAdministratorsName, kBuiltinDomain, SidTypeAlias};
  if (subs == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})
    return Named{{}, kUsersName, kBuiltinDomain, SidTypeAlias};
  // SIDs of the machine this process runs as are accepted too, even when another machine is asked.
  // The domain name returned is that of whichever machine's numbers matched.
  const MachineAccounts current = machineAccountsOfRoot({});
  const MachineAccounts* owner = isDomainSidOf(machine, subs)   ? &machine
                                 : isDomainSidOf(current, subs) ? &current
                                                                : nullptr;
  if (!owner)
    return std::nullopt;
  const DWORD rid = subs[4];
  if (rid == DOMAIN_GROUP_RID_ADMINS)
    return Named{{}, kDomainAdminsName, owner->name, SidTypeGroup};
  if (rid < kFirstAccountRid)
    return std::nullopt;
  // Reverses userSid and groupSid. Relative id 3000 gives (3000 - 1000) / 2 = 1000 with remainder
  // 0, user 1000; 3001 gives the same 1000 with remainder 1, group 1000. The remainder decides the
  // database, and a miss is not retried in the other one.
  const unsigned id = (rid - kFirstAccountRid) / 2;
  if ((rid - kFirstAccountRid) % 2 == 0) {
    if (auto user = userById(id))
      return Named{{}, user->name, owner->name, SidTypeUser};
    return std::nullopt;
  }
  if (auto grp = groupById(id))
    return Named{{}, grp->name, owner->name, SidTypeGroup};
  return std::nullopt;
}

// ---- Tokens ----

class AccessToken : public KernelObject {
public:
  // A token holds nothing but the uid. Groups and SIDs are worked out when GetTokenInformation
  // asks, so they follow the databases at that moment and not at the time of opening.
  explicit AccessToken(unsigned uid) : uid_(uid) {}
  unsigned uid() const { return uid_; }

private:
  unsigned uid_;
};

HANDLE newToken(unsigned uid) { return registerHandle(std::make_shared<AccessToken>(uid)); }

} // namespace

std::optional<unsigned> uidOfUserName(const std::string& name) {
  auto user = userByName(name);
  if (!user)
    return std::nullopt;
  return user->id;
}

// An entry with an empty name counts as not found, so a returned name is never empty.
std::optional<std::string> userNameOfUid(unsigned uid) {
  auto user = userById(uid);
  if (!user || user->name.empty())
    return std::nullopt;
  return user->name;
}

// ---- Shared with the ACL, share and mapping calls ----

LONG openMachineKey(const std::string& root, const char* path, REGSAM desired, bool create,
                    HKEY* key) {
  *key = nullptr;
  // Holds the connection to another machine's registry until the open or create call below has
  // finished, and closes it on every return path. It stays empty for the local machine.
  UniqueKey machine;
  // An empty root and the process's own root go straight to HKEY_LOCAL_MACHINE. Any other root
  // needs a network name to connect through, and without one the result is ERROR_BAD_NETPATH.
  if (!root.empty() && !sameRoot(root, machineRoot())) {
    const std::string name = networkNameOfRoot(root);
    if (name.empty())
      return ERROR_BAD_NETPATH;
    if (LONG err = RegConnectRegistryA(name.c_str(), HKEY_LOCAL_MACHINE, machine.put()))
      return err;
  }
  HKEY base = machine ? machine.get() : HKEY_LOCAL_MACHINE;
  if (create)
    return RegCreateKeyExA(base, path, 0, nullptr, 0, desired, nullptr, key, nullptr);
  return RegOpenKeyExA(base, path, 0, desired, key);
}

// Gives the root's name and the three numbers all its account SIDs are built from. A machine SID
// stored in the registry wins; otherwise the numbers are derived anew on each call, with the same
// result as long as the machine id and the folder stay the same.
MachineAccounts machineAccountsOfRoot(const std::string& root) {
  MachineAccounts machine;
  machine.root = root.empty() ? machineRoot() : root;
  if (sameRoot(machine.root, machineRoot())) {
    machine.name = upper(computerName());
  } else {
    machine.name = upper(networkNameOfRoot(machine.root));
  }
  if (parseDomainSid(registryString(machine.root, kMachineSidValue), machine.domain))
    return machine;
  std::ifstream idFile(kMachineIdFile);
  std::string machineId;
  std::getline(idFile, machineId);
  char real[4096];
  // Resolving the path gives one folder the same numbers however it is spelled or linked. When it
  // cannot be resolved, the root is used as written.
  const std::string folder = ::realpath(machine.root.c_str(), real) ? real : machine.root;
  // The NUL keeps the two parts apart, so that moving characters from one to the other gives a
  // different seed text. A machine id file that cannot be read leaves the first part empty.
  const std::string seed = machineId + '\0' + folder;
  // Seeds 1, 2 and 3 turn the one text into three numbers, each the low 32 bits of its hash.
  for (int i = 0; i < 3; ++i)
    machine.domain[i] = static_cast<DWORD>(stableHash(seed, static_cast<std::uint64_t>(i + 1)));
  return machine;
}

// Takes a system name with or without its leading slashes. An empty name, or one made of slashes
// only, means the local machine; a name that cannot be resolved passes on its failure.
Result<MachineAccounts> machineAccounts(std::string_view systemName) {
  while (!systemName.empty() && (systemName.front() == '\\' || systemName.front() == '/'))
    systemName.remove_prefix(1);
  if (systemName.empty())
    return machineAccountsOfRoot({});
  auto root = machineRootOf(systemName);
  if (!root)
    return root.failure();
  MachineAccounts machine = machineAccountsOfRoot(*root);
  return machine;
}

SidBytes wellKnownSid(std::initializer_list<DWORD> subs, BYTE authority) {
  return makeSid(authority, std::vector<DWORD>(subs));
}

// Users take the even offsets: uid 0 becomes relative id 1000 and uid 1000 becomes 3000. lookUpSid
// and principalOfSid reverse this formula, so the three must change together.
SidBytes userSid(const MachineAccounts& machine, unsigned uid) {
  return makeSid(5, {SECURITY_NT_NON_UNIQUE, machine.domain[0], machine.domain[1],
                     machine.domain[2], kFirstAccountRid + 2 * uid});
}

// Groups take the odd offsets, so gid 1000 becomes 3001 and stays apart from uid 1000, which is
// 3000.
SidBytes groupSid(const MachineAccounts& machine, unsigned gid) {
  return makeSid(5, {SECURITY_NT_NON_UNIQUE, machine.domain[0], machine.domain[1],
                     machine.domain[2], kFirstAccountRid + 1 + 2 * gid});
}

// The eight header bytes must be there before the count can be read. The count then decides the
// full length: five sub-authorities need 28 bytes, so a `length` of 24 fails.
bool isSidWithin(const void* sid, std::size_t length) {
  if (!sid || length < 8)
    return false;
  const SID* s = asSid(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES &&
         8u + 4u * s->SubAuthorityCount <= length;
}

std::optional<unsigned> administratorsGid(const MachineAccounts& machine) {
  return configuredGroup(machine, kAdministratorsGroupValue, kDefaultAdministratorsGroup);
}

std::optional<unsigned> usersGid(const MachineAccounts& machine) {
  return configuredGroup(machine, kUsersGroupValue, kDefaultUsersGroup);
}

// Maps a validated SID to the Unix user or group that stands for it. Unlike lookUpSid it does not
// ask the databases about ordinary ids. The administrator and user aliases depend on the
// configured groups and give nullopt when the group does not exist.
std::optional<Principal> principalOfSid(const MachineAccounts& machine, const void* sid) {
  const SID* s = asSid(sid);
  const std::vector<DWORD> subs = subsOf(s);
  const std::uint64_t authority = authorityOf(s);
  if (authority == 1 && subs == std::vector<DWORD>{SECURITY_WORLD_RID})
    return Principal{PrincipalKind::Everyone, 0};
  if (authority != 5 || subs.empty())
    return std::nullopt;
  // The SYSTEM account stands for root, uid 0.
  if (subs == std::vector<DWORD>{SECURITY_LOCAL_SYSTEM_RID})
    return Principal{PrincipalKind::User, 0};
  auto group = [](std::optional<unsigned> gid) -> std::optional<Principal> {
    if (!gid)
      return std::nullopt;
    return Principal{PrincipalKind::Group, *gid};
  };
  if (subs == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})
    return group(administratorsGid(machine));
  if (subs == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})
    return group(usersGid(machine));
  const MachineAccounts current = machineAccountsOfRoot({});
  if (!isDomainSidOf(machine, subs) && !isDomainSidOf(current, subs))
    return std::nullopt;
  const DWORD rid = subs[4];
  // Domain Admins and the built-in Administrators lead to the same Unix group, the one configured
  // for `machine`, even when the SID matched the current machine's numbers.
  if (rid == DOMAIN_GROUP_RID_ADMINS)
    return group(administratorsGid(machine));
  if (rid < kFirstAccountRid)
    return std::nullopt;
  // An id without a name still owns files: its SID maps back to it.
  const unsigned id = (rid - kFirstAccountRid) / 2;
  if ((rid - kFirstAccountRid) % 2 == 0)
    return Principal{PrincipalKind::User, id};
  return Principal{PrincipalKind::Group, id};
}

} // namespace platform::win

using platform::win::SidBytes;

// ---- SIDs ----

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  // The block comes from LocalAlloc because FreeSid releases it with LocalFree. It holds the
  // 8-byte header and only the first `count` of the eight sub-authorities passed in.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, 8 + 4u * count));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  block[0] = SID_REVISION;
  block[1] = count;
  std::memcpy(block + 2, authority->Value, 6);
  std::memcpy(block + 8, subs, 4u * count);
  *sid = block;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  LocalFree(sid);
  return nullptr;
}

// A bare pointer carries no length, so the count is checked against the largest possible SID. The
// caller must make sure that the memory really holds the SID.
BOOL IsValidSid(PSID sid) { return platform::win::isSidWithin(sid, SECURITY_MAX_SID_SIZE); }

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid))
    return 0;
  return 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount;
}

BOOL EqualSid(PSID first, PSID second) {
  if (!IsValidSid(first) || !IsValidSid(second)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clearing the error lets a caller tell "different" from "invalid", since both return FALSE.
  SetLastError(ERROR_SUCCESS);
  // The lengths are compared first so that memcmp never reads past the shorter SID.
  return GetLengthSid(first) == GetLengthSid(second) &&
         std::memcmp(first, second, GetLengthSid(first)) == 0;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!IsValidSid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!destination || length < GetLengthSid(source)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove keeps the copy right even when the source and destination overlap.
  std::memmove(destination, source, GetLengthSid(source));
  return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  return &static_cast<SID*>(sid)->IdentifierAuthority;
}

PUCHAR GetSidSubAuthorityCount(PSID sid) { return &static_cast<SID*>(sid)->SubAuthorityCount; }

// Returns a pointer into the SID itself, so writing through it changes the SID. Nothing is checked
// here: the SID must be valid and `index` below its count.
PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid) {
  if (!stringSid || !IsValidSid(sid)) {
    SetLastError(stringSid ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* s = static_cast<const SID*>(sid);
  const BYTE* a = s->IdentifierAuthority.Value;
  char part[32];
  std::string text = "S-1-";
  // An authority that needs more than 32 bits is written as 0x and twelve hex digits, a smaller
  // one in decimal. The Administrators alias therefore reads "S-1-5-32-544".
  if (a[0] != 0 || a[1] != 0) {
    std::snprintf(part, sizeof part, "0x%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
  } else {
    const unsigned long low = (static_cast<unsigned long>(a[2]) << 24) |
                              (static_cast<unsigned long>(a[3]) << 16) |
                              (static_cast<unsigned long>(a[4]) << 8) | a[5];
    std::snprintf(part, sizeof part, "%lu", low);
  }
  text += part;
  for (DWORD sub : platform::win::subsOf(s)) {
    std::snprintf(part, sizeof part, "-%lu", static_cast<unsigned long>(sub));
    text += part;
  }
  // The caller owns the text and releases it with LocalFree.
  auto* block = static_cast<char*>(LocalAlloc(LPTR, text.size() + 1));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(block, text.c_str(), text.size() + 1);
  *stringSid = block;
  return TRUE;
}

BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid) {
  if (!stringSid || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto invalid = [] {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  };
  std::string_view text = stringSid;
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-")
    return invalid();
  text.remove_prefix(4);
  // Reads one number up to the next '-' or the end and removes it from `text`. The limit is
  // checked after each digit, so the 64-bit value cannot overflow however long the input is. An
  // empty number, as in "S-1--5", fails.
  auto number = [&](std::uint64_t limit, int base, std::uint64_t* out) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    while (used < text.size() && text[used] != '-') {
      const char c = text[used];
      int digit = c >= '0' && c <= '9'                 ? c - '0'
                  : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                       : -1;
      if (digit < 0)
        return false;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > limit)
        return false;
      ++used;
    }
    if (used == 0)
      return false;
    text.remove_prefix(used);
    *out = value;
    return true;
  };
  std::uint64_t authority = 0;
  // A prefix counts only when something follows it. A bare "0x" is read as decimal and fails at
  // the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex)
    text.remove_prefix(2);
  if (!number(0xFFFFFFFFFFFFull, hex ? 16 : 10, &authority))
    return invalid();
  std::vector<DWORD> subs;
  while (!text.empty()) {
    if (text[0] != '-' || subs.size() == SID_MAX_SUB_AUTHORITIES)
      return invalid();
    text.remove_prefix(1);
    std::uint64_t sub = 0;
    if (!number(0xFFFFFFFFull, 10, &sub))
      return invalid();
    subs.push_back(static_cast<DWORD>(sub));
  }
  // At least one sub-authority is required, so "S-1-5" is refused.
  if (subs.empty())
    return invalid();
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, 8 + 4 * subs.size()));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  block[0] = SID_REVISION;
  block[1] = static_cast<BYTE>(subs.size());
  // Writes the authority with its highest byte first: for 5 the shifts by 40 down to 8 give zeros,
  // and the last one, by 0, puts 5 into block[7].
  for (int i = 0; i < 6; ++i)
    block[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  std::memcpy(block + 8, subs.data(), 4 * subs.size());
  *sid = block;
  return TRUE;
}

// ---- Names ----

BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR accountName, PSID sid, LPDWORD cbSid,
                        LPSTR referencedDomainName, LPDWORD cchReferencedDomainName,
                        PSID_NAME_USE use) {
  if (!accountName || !cbSid || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto machine = platform::win::machineAccounts(systemName ? systemName : "");
  if (!machine) {
    SetLastError(platform::win::win32CodeOf(machine.code()));
    return FALSE;
  }
  auto found = platform::win::lookUpName(*machine, accountName);
  if (!found) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const DWORD sidSize = static_cast<DWORD>(found->sid.size());
  // fitText works on a copy, so the caller's size is still intact while the SID and the domain are
  // both being checked.
  DWORD domainSize = *cchReferencedDomainName;
  const bool sidFits = sid && *cbSid >= sidSize;
  const bool domainFits = platform::win::fitText(found->domain, referencedDomainName, &domainSize);
  // Both needed sizes are reported together, so one failed call is enough to allocate both
  // buffers. A domain that did fit was counted without its NUL, hence the + 1: 7 for "BUILTIN"
  // becomes 8.
  if (!sidFits || !domainFits) {
    *cbSid = sidSize;
    *cchReferencedDomainName =
        domainFits ? domainSize + 1 : domainSize; // sizes needed count the NUL
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, found->sid.data(), sidSize);
  *cbSid = sidSize;
  *cchReferencedDomainName = domainSize;
  if (use)
    *use = found->use;
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD cchName,
                       LPSTR referencedDomainName, LPDWORD cchReferencedDomainName,
                       PSID_NAME_USE use) {
  if (!cchName || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto machine = platform::win::machineAccounts(systemName ? systemName : "");
  if (!machine) {
    SetLastError(platform::win::win32CodeOf(machine.code()));
    return FALSE;
  }
  auto found = platform::win::lookUpSid(*machine, sid);
  if (!found) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD nameSize = *cchName;
  DWORD domainSize = *cchReferencedDomainName;
  const bool nameFits = platform::win::fitText(found->name, name, &nameSize);
  const bool domainFits = platform::win::fitText(found->domain, referencedDomainName, &domainSize);
  // Either buffer being too small fails the whole call, and both sizes are then given with their
  // NUL. The buffer that did fit has already been filled by then.
  if (!nameFits || !domainFits) {
    *cchName = nameFits ? nameSize + 1 : nameSize;
    *cchReferencedDomainName = domainFits ? domainSize + 1 : domainSize;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *cchName = nameSize;
  *cchReferencedDomainName = domainSize;
  if (use)
    *use = found->use;
  return TRUE;
}

// ---- Tokens ----

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE tokenHandle) {
  // Only the current process's handle is accepted. The requested access is ignored, and the token
  // stands for the effective uid at this moment.
  if (!tokenHandle || process != GetCurrentProcess()) {
    SetLastError(tokenHandle ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *tokenHandle = platform::win::newToken(::geteuid());
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, PHANDLE tokenHandle) {
  if (!tokenHandle || thread != GetCurrentThread()) {
    SetLastError(tokenHandle ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // setfsuid with an impossible id changes nothing and reports the current one.
  const auto fsuid = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
  // A file-system uid equal to the effective one means that the thread acts as nobody else. It
  // then has no token of its own, and the caller is expected to open the process token instead.
  if (fsuid == ::geteuid()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *tokenHandle = platform::win::newToken(fsuid);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE tokenHandle, TOKEN_INFORMATION_CLASS tokenInformationClass,
                         LPVOID tokenInformation, DWORD tokenInformationLength,
                         PDWORD returnLength) {
  using namespace platform::win;
  auto token = lookupHandleAs<AccessToken>(tokenHandle);
  if (!token || !returnLength) {
    SetLastError(token ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const MachineAccounts machine = machineAccountsOfRoot({});
  const auto user = userById(token->uid());
  // A uid without an entry in the user database has no known primary group, so its own number is
  // used as the gid.
  const unsigned primaryGroup = user ? user->group : token->uid();
  std::vector<SidBytes> sids;
  std::size_t head = 0; // bytes before the SIDs
  switch (tokenInformationClass) {
  case TokenUser:
  case TokenOwner:
    sids.push_back(userSid(machine, token->uid()));
    head = tokenInformationClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
    break;
  case TokenPrimaryGroup:
    sids.push_back(groupSid(machine, primaryGroup));
    head = sizeof(TOKEN_PRIMARY_GROUP);
    break;
  case TokenGroups: {
    std::vector<unsigned> groups =
        user ? groupsOf(*user) : std::vector<unsigned>{primaryGroup};
    for (unsigned gid : groups)
      sids.push_back(groupSid(machine, gid));
    sids.push_back(everyoneSid());
    // The built-in aliases are not Unix groups of their own. They are added when the group
    // configured for them is among the user's groups, and a group that does not exist adds
    // nothing.
    auto inGroup = [&](std::optional<unsigned> gid) {
      return gid && std::find(groups.begin(), groups.end(), *gid) != groups.end();
    };
    if (inGroup(administratorsGid(machine)))
      sids.push_back(wellKnownSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, 5));
    if (inGroup(usersGid(machine)))
      sids.push_back(wellKnownSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}, 5));
    head = offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    break;
  }
  case TokenPrivileges:
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Catches class values outside the enumeration, which match no case above and leave `head` at 0.
  if (head == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Rounds up to a multiple of 8, so 12 becomes 16 and 16 stays 16. The SIDs start there, behind
  // the fixed structure.
  head = (head + 7) & ~std::size_t{7};
  // With 64-bit pointers TokenUser takes 16 bytes for the structure and 28 for the SID, 44 in all.
  // The total is stored before the buffer is checked, so a first call with a null buffer learns
  // the size.
  std::size_t total = head;
  for (const SidBytes& sid : sids)
    total += sid.size();
  *returnLength = static_cast<DWORD>(total);
  if (!tokenInformation || tokenInformationLength < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* base = static_cast<BYTE*>(tokenInformation);
  std::vector<PSID> placed;
  std::size_t at = head;
  // The SIDs are packed one after another into the caller's buffer and the structure points at
  // them there. The result therefore needs no freeing of its own, but its pointers are lost if the
  // buffer is moved or copied elsewhere.
  for (const SidBytes& sid : sids) {
    std::memcpy(base + at, sid.data(), sid.size());
    placed.push_back(base + at);
    at += sid.size();
  }
  // `placed` has the order of `sids`, so the single-SID classes find theirs at index 0.
  switch (tokenInformationClass) {
  case TokenUser:
    static_cast<TOKEN_USER*>(tokenInformation)->User = {placed[0], 0};
    break;
  case TokenOwner:
    static_cast<TOKEN_OWNER*>(tokenInformation)->Owner = placed[0];
    break;
  case TokenPrimaryGroup:
    static_cast<TOKEN_PRIMARY_GROUP*>(tokenInformation)->PrimaryGroup = placed[0];
    break;
  case TokenGroups: {
    auto* groups = static_cast<TOKEN_GROUPS*>(tokenInformation);
    groups->GroupCount = static_cast<DWORD>(placed.size());
    auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(base + offsetof(TOKEN_GROUPS, Groups));
    // Every entry gets the same attributes, whether it is the primary group, Everyone or an added
    // alias.
    for (std::size_t i = 0; i < placed.size(); ++i)
      entries[i] = {placed[i], SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED};
    break;
  }
  case TokenPrivileges:
    break;
  }
  return TRUE;
}

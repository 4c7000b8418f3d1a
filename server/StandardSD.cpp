// server/StandardSD.cpp - the SIDs of the share's principals and the standard access list

#include "server/StandardSD.h"

#include "server/ServiceParameters.h"

#include "common/ExecutionTrace.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/base/local_memory.h"
#include "platform/win/account.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/share.h"
#include "platform/win/system_info.h"

#include <cstring>
#include <utility>

namespace {

// Collects the SIDs of up to five principals and builds from them the security descriptor that
// StandardSD hands out. The free functions get one SID per call, from an account look-up, the
// process token or a well-known value, and return an owned byte copy that is empty on failure.
// StandardSD::Initialize runs them in turn, decides which failures end the build, fills the access
// list in acl_ and ties it to descriptor_ and attributes_. These members point at one another, so
// they stay in the object and are handed out only once initialised_ is set.
constexpr const char* kAdminsLookupFailedTrace = "GetAdminsSid LookupAccountName failed error %x";
constexpr const char* kAdminsMadeTrace = "GetAdminsSid made admin group SID %s";
constexpr const char* kOwnTokenFailedTrace = "GetOwnSid GetTokenInformation failed error %x";
constexpr const char* kOwnMadeTrace = "GetOwnSid got own SID %s";
constexpr const char* kUsersCallingTrace = "GetBxUsersSid calling NetGetDCName for domain %s";
constexpr const char* kUsersDcFailedTrace = "GetBxUsersSid NetGetDCName failed error 0x%x";
constexpr const char* kUsersDcTrace = "GetBxUsersSid NetGetDCName got pdc %s";
constexpr const char* kUsersLookupFailedTrace = "GetBxUsersSid LookupAccountName failed error 0x%x";
constexpr const char* kUsersMadeTrace = "GetBxUsersSid made users group SID %s";
constexpr const char* kAnonLookupFailedTrace = "GetAnonymousSid LookupAccountName failed error 0x%x";
constexpr const char* kAnonMadeTrace = "GetAnonymousSid made anon SID %s";
constexpr const char* kLocalDomainText = "(local)";
constexpr const char* kInitAdminsFailedTrace = "StandardSD::Initialize GetAdminsSid failed";
constexpr const char* kInitWorldFailedTrace = "StandardSD::Initialize GetWorldSid failed";
constexpr const char* kInitUsersFailedTrace = "StandardSD::Initialize GetBxUsersSid failed";
constexpr const char* kInitAnonFailedTrace = "StandardSD::Initialize GetAnonymousSid failed";
constexpr const char* kInitOwnFailedTrace = "StandardSD::Initialize GetOwnSid failed";
constexpr const char* kInitAclFailedTrace = "StandardSD::Initialize InitializeAcl failed";
constexpr const char* kInitAddFailedTrace = "StandardSD::Initialize Failed to Add Ace %d error %d";
constexpr const char* kInitSdFailedTrace =
    "StandardSD::Initialize InitializeSecurityDescriptor failed error %d";
constexpr const char* kInitReadyTrace = "StandardSD::Initialize returning TRUE";
// A SID takes 8 bytes plus 4 for each sub-authority, of which there are at most 15, so the longest
// is 68 bytes and fits.
constexpr DWORD kSidBufferBytes = 100;
constexpr DWORD kDomainBufferChars = 100;
constexpr DWORD kGroupDomainBytes = 100;
constexpr DWORD kGroupNameChars = 256;

// Returns an empty copy for a null or malformed SID, so callers need to test just for emptiness.
// The copy lets them free the source at once.
StandardSidBytes copyOf(PSID sid) {
  if (!sid || !IsValidSid(sid))
    return {};
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return StandardSidBytes(bytes, bytes + GetLengthSid(sid));
}

// The SID of `name` on `system` (null: this computer); empty after tracing `failed`.
StandardSidBytes lookUp(const char* system, const std::string& name, const char* failed) {
  BYTE sid[kSidBufferBytes];
  char domain[kDomainBufferChars];
  DWORD sidSize = sizeof sid, domainSize = sizeof domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameA(system, name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
    // `failed` is the format itself, so it must hold exactly one unsigned conversion. The error is
    // read before another call can replace it.
    Trace(1, failed, static_cast<unsigned>(GetLastError()));
    return {};
  }
  return copyOf(sid);
}

// The administrators' group that the machine of `server` is configured with.
std::string administratorsGroupOf(const std::string& server) {
  // Falls back to the default group name at each step that fails: no connection to the server, no
  // key, or a value that is missing, empty or not REG_SZ.
  platform::win::UniqueKey machine;
  if (!server.empty() &&
      RegConnectRegistryA(server.c_str(), HKEY_LOCAL_MACHINE, machine.put()) != ERROR_SUCCESS)
    return platform::win::kDefaultAdministratorsGroup;
  platform::win::UniqueKey lsa;
  if (RegOpenKeyExA(machine ? machine.get() : HKEY_LOCAL_MACHINE, platform::win::kLsaKey, 0,
                    KEY_READ, lsa.put()) != ERROR_SUCCESS)
    return platform::win::kDefaultAdministratorsGroup;
  char value[kGroupNameChars] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the stored value is not.
  // A value over 255 bytes fails the query and gives the default name.
  DWORD size = sizeof value - 1, type = 0;
  if (RegQueryValueExA(lsa.get(), platform::win::kAdministratorsGroupValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      type != REG_SZ || value[0] == '\0')
    return platform::win::kDefaultAdministratorsGroup;
  return std::string(value, strnlen(value, size));
}

} // namespace

std::string AdministratorsGroupName(const std::string& server) {
  return administratorsGroupOf(server);
}

std::string SidToString(PSID sid) {
  LPSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidA(sid, &text))
    return {};
  std::string result = text;
  LocalFree(text);
  return result;
}

StandardSidBytes CreateWorldSid() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID sid = nullptr;
  // One sub-authority, SECURITY_WORLD_RID, makes S-1-1-0, the well-known SID of Everyone, 12 bytes
  // long.
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid))
    return {};
  StandardSidBytes copy = copyOf(sid);
  FreeSid(sid);
  return copy;
}

StandardSidBytes GetAdminsSid(const std::string& server) {
  // The server's domain administrators, looked up on the server, never made from the
  // process's own SID: a service account need not be a domain account, and the group
  // behind them is the one the server's configuration names.
  const std::string system = server.empty() ? std::string() : "\\\\" + server;
  StandardSidBytes sid = lookUp(system.empty() ? nullptr : system.c_str(), kDomainAdminsName,
                                kAdminsLookupFailedTrace);
  if (!sid.empty())
    Trace(1, kAdminsMadeTrace, SidToString(sid.data()).c_str());
  return sid;
}

StandardSidBytes GetOwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    Trace(1, kOwnTokenFailedTrace, static_cast<unsigned>(GetLastError()));
    return {};
  }
  platform::win::UniqueHandle holder(token);
  DWORD size = 0;
  // This call is expected to fail and gives just the size; the real read follows with a buffer of
  // that size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    Trace(1, kOwnTokenFailedTrace, static_cast<unsigned>(GetLastError()));
    return {};
  }
  StandardSidBytes sid = copyOf(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  if (!sid.empty())
    Trace(1, kOwnMadeTrace, SidToString(sid.data()).c_str());
  return sid;
}

StandardSidBytes GetBxUsersSid(const std::string& groupName) {
  std::string domain =
      ReadServiceParameterString(kParametersSubKey, kGroupDomainParameter, "");
  if (domain.size() > kGroupDomainBytes)
    domain.resize(kGroupDomainBytes);
  Trace(1, kUsersCallingTrace, domain.empty() ? kLocalDomainText : domain.c_str());
  LPBYTE dc = nullptr;
  const std::u16string wideDomain = platform::utf8ToUtf16(domain);
  // An empty domain is passed as null, which asks for the controller of the primary domain. The
  // error comes back as the return value, not through GetLastError.
  if (NET_API_STATUS err = NetGetDCName(
          nullptr, domain.empty() ? nullptr : reinterpret_cast<LPCWSTR>(wideDomain.c_str()), &dc);
      err != NERR_Success) {
    Trace(1, kUsersDcFailedTrace, static_cast<unsigned>(err));
    return {};
  }
  // The controller's name already begins with two backslashes, so it serves as the system name as
  // it is. It is copied before dc is freed.
  const std::string controller =
      platform::utf16ToUtf8(reinterpret_cast<const char16_t*>(dc));
  NetApiBufferFree(dc);
  Trace(1, kUsersDcTrace, controller.c_str());
  StandardSidBytes sid = lookUp(controller.c_str(), groupName, kUsersLookupFailedTrace);
  if (!sid.empty())
    Trace(1, kUsersMadeTrace, SidToString(sid.data()).c_str());
  return sid;
}

// Looked up with a null system name, so the account is resolved from this computer and not from
// server_.
StandardSidBytes GetAnonymousSid(const std::string& accountName) {
  StandardSidBytes sid = lookUp(nullptr, accountName, kAnonLookupFailedTrace);
  if (!sid.empty())
    Trace(1, kAnonMadeTrace, SidToString(sid.data()).c_str());
  return sid;
}

StandardSD::StandardSD(std::string server, std::string groupName, std::string anonymousName)
    : server_(std::move(server)), groupName_(std::move(groupName)),
      anonymousName_(std::move(anonymousName)) {}

// Returns 1 when the descriptor is ready and 0 otherwise. It may be called again, but a call
// rebuilds acl_, so pointers from Attributes() or Descriptor() must not be in use meanwhile.
int StandardSD::Initialize(bool usersReadOnly, bool withEveryone, bool everyoneWithoutRights) {
  // Cleared first, so a return of 0 from any step leaves Attributes() and Descriptor() null.
  initialised_ = false;
  admins_ = GetAdminsSid(server_);
  if (admins_.empty()) {
    Trace(1, kInitAdminsFailedTrace);
    return 0;
  }
  world_.clear();
  if (withEveryone) {
    world_ = CreateWorldSid();
    if (world_.empty()) {
      Trace(1, kInitWorldFailedTrace);
      return 0;
    }
  }
  // Dropped before the look-up so that a repeated call does not carry over an earlier SID. A group
  // that is not found is traced and left out, and the build goes on.
  users_.clear();
  if (!groupName_.empty()) {
    users_ = GetBxUsersSid(groupName_);
    if (users_.empty())
      Trace(1, kInitUsersFailedTrace);
  }
  anonymous_.clear();
  if (!anonymousName_.empty()) {
    anonymous_ = GetAnonymousSid(anonymousName_);
    if (anonymous_.empty())
      Trace(1, kInitAnonFailedTrace);
  }
  own_ = GetOwnSid();
  if (own_.empty()) {
    Trace(1, kInitOwnFailedTrace);
    return 0;
  }

  struct Entry {
    const StandardSidBytes* sid;
    ACCESS_MASK mask;
  };
  // The web account reads what it is given and never writes.
  const Entry entries[] = {
      {&admins_, GENERIC_ALL},
      {&world_, everyoneWithoutRights ? 0u : kStandardEveryoneRead},
      {&users_, usersReadOnly ? kStandardReadExecute : GENERIC_ALL},
      {&anonymous_, kStandardReadExecute},
      {&own_, GENERIC_ALL},
  };
  // An access-allowed entry is 8 bytes (header and mask) plus its SID. With two 28-byte SIDs,
  // administrators and own account, the size is 8 + 16 + 36 + 36 = 96; Everyone would add 12 + 8 =
  // 20.
  DWORD size = sizeof(ACL) + 16;
  for (const Entry& e : entries)
    if (!e.sid->empty())
      size += static_cast<DWORD>(e.sid->size()) + 8;
  acl_.assign((size + 3) & ~3u, 0);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION)) {
    Trace(1, kInitAclFailedTrace);
    return 0;
  }
  // The bound must match the length of the table. i is the table index, also traced on failure;
  // skipped principals leave no entry, so it can differ from the position in the list.
  for (int i = 0; i < 5; ++i) {
    const Entry& e = entries[i];
    if (e.sid->empty())
      continue;
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, kStandardInheritFlags, e.mask,
                               const_cast<BYTE*>(e.sid->data()))) {
      Trace(1, kInitAddFailedTrace, i, static_cast<int>(GetLastError()));
      return 0;
    }
  }
  // The descriptor keeps a pointer to the bytes of acl_, so acl_ must not be resized while the
  // descriptor is in use. The TRUE marks the access list as present; a descriptor without one
  // would grant full access to everyone.
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
    Trace(1, kInitSdFailedTrace, static_cast<int>(GetLastError()));
    return 0;
  }
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  initialised_ = true;
  Trace(1, kInitReadyTrace);
  return 1;
}

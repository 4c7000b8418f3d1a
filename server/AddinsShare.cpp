// server/AddinsShare.cpp - the "Add-ins" share, its permission list and secured folders

#include "server/AddinsShare.h"

#include "server/StandardSD.h"

#include "common/ExecutionTrace.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/string_util.h"
#include "platform/win/account.h"
#include "platform/win/file.h"
#include "platform/win/path.h"
#include "platform/win/security.h"
#include "platform/win/share.h"

#include <cstring>
#include <optional>
#include <vector>

namespace {

// The formats from here on are filled printf-style by Trace, so the arguments at a call must match
// the placeholders in number, order and type. Error codes are cast to int at the calls because
// NET_API_STATUS and DWORD are unsigned while %d takes an int.
constexpr const char* kCreateSecureTrace =
    "CreateSecureDirectory called for dir '%s', group='%s', secure=%d, anon='%s'";
constexpr const char* kShareExistsTrace = "CheckAddinsDir share exists, just ensure correct perms";
constexpr const char* kShareExistsNoGroupTrace =
    "CheckAddinsDir share exists, and no group or anon needed";
constexpr const char* kAddressFailedTrace = "CheckAddinsDir failed NetShareGetInfo (%s\\Address), error %d";
constexpr const char* kCheckSdFailedTrace =
    "CheckAddinsDir could not build the standard security, creating nothing";
constexpr const char* kCheckCreateFailedTrace = "CheckAddinsDir failed CreateDirectory, error %d";
constexpr const char* kShareCreatedTrace = "CheckAddinsDir created new add-ins share";
constexpr const char* kShareAddFailedTrace = "CheckAddinsDir failed NetShareAdd, error %d";
constexpr const char* kEnsureTrace =
    "EnsureAddinsDirPerms checking permissions on the share '%s\\Add-ins' for group '%s' anon '%s'";
constexpr const char* kEnsureGetFailedTrace = "EnsureAddinsDirPerms failed NetShareGetInfo, error %d";
constexpr const char* kEnsureBlankTrace = "EnsureAddinsDirPerms found blank SD on share";
constexpr const char* kEnsureNoAclTrace = "EnsureAddinsDirPerms finds share has no ACL!";
constexpr const char* kEnsureHasGroupTrace =
    "EnsureAddinsDirPerms found share already has rights for Bx Users group";
constexpr const char* kEnsureHasAnonTrace =
    "EnsureAddinsDirPerms found share already has rights for anon user";
constexpr const char* kEnsureCorrectTrace = "EnsureAddinsDirPerms found correct perms already";
constexpr const char* kEnsureUsersFailedTrace = "EnsureAddinsDirPerms failed GetBxUsersSid";
constexpr const char* kEnsureAnonFailedTrace = "EnsureAddinsDirPerms failed GetAnonymousSid";
constexpr const char* kEnsureModifiedTrace = "EnsureAddinsDirPerms modified permissions for add-ins share";
constexpr const char* kEnsureSetFailedTrace =
    "EnsureAddinsDirPerms failed NetShareSetInfo, error %d, param %d";
constexpr const char* kAdminsGetFailedTrace =
    "AddLocalAdminsRightsToDir failed NetShareGetInfo (%s\\Add-ins), error %d";
constexpr const char* kAdminsGetSecurityFailedTrace =
    "AddLocalAdminsRightsToDir GetFileSecurity for '%s' failed %d";
constexpr const char* kAdminsPresentTrace =
    "AddLocalAdminsRightsToDir local administrators already have rights on '%s'";
constexpr const char* kAdminsAddFailedTrace = "AddLocalAdminsRightsToDir AddAccessAllowedAce failed %d";
constexpr const char* kAdminsSetFailedTrace = "AddLocalAdminsRightsToDir SetFileSecurity for %s failed %d";
// The well-known SID of the built-in Administrators group, the same on every Windows machine
// whatever its display language. With two sub-authorities it takes 8 + 2 * 4 = 16 bytes.
constexpr const char* kLocalAdministratorsSid = "S-1-5-32-544";

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }
// Points into the string's own buffer and copies nothing, so the string must stay alive and
// unchanged while the API uses the pointer. That is why callers keep their wide strings in named
// locals.
LMSTR lm(std::u16string& text) { return reinterpret_cast<LMSTR>(text.data()); }
// A null pointer, which an API structure may hold for an absent string, becomes an empty string.
std::string narrow(LMSTR text) {
  return text ? platform::utf16ToUtf8(reinterpret_cast<const char16_t*>(text)) : std::string();
}

// A path whose attributes cannot be read counts as no folder. INVALID_FILE_ATTRIBUTES has all its
// bits set, the directory bit too, so it must be ruled out first.
bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string shareUnc(const std::string& server) { return "\\\\" + server + "\\" + kAddinsShareName; }

// A share's level-502 block, freed with its holder.
struct ShareInfoBlock {
  // Strings and descriptor reached through info() lie inside this one allocation, so they must not
  // be used after the holder is gone.
  LPBYTE block = nullptr;
  ShareInfoBlock() = default;
  // Copying is ruled out because two holders would free the same block.
  ShareInfoBlock(const ShareInfoBlock&) = delete;
  ShareInfoBlock& operator=(const ShareInfoBlock&) = delete;
  ~ShareInfoBlock() {
    if (block)
      NetApiBufferFree(block);
  }
  // Null until readShare has filled the block, so the result of readShare must be checked before
  // this is used.
  SHARE_INFO_502* info() const { return reinterpret_cast<SHARE_INFO_502*>(block); }
};

// Takes the server name without its leading backslashes and adds them here. Pass a fresh holder
// each time: a second read into the same one would overwrite the pointer to the first block and
// leak it.
NET_API_STATUS readShare(const std::string& server, const char* name, ShareInfoBlock* out) {
  std::u16string serverName = wide("\\\\" + server);
  std::u16string shareName = wide(name);
  return NetShareGetInfo(lm(serverName), lm(shareName), 502, &out->block);
}

// A share's local path as a path this machine reaches: a drive path through the
// drive's administrative share of the server, any other path (a folder of the
// machine's root) as it is.
std::string reachable(const std::string& server, const std::string& localPath) {
  // For server SRV, "D:\Exch\Add-ins" becomes "\\SRV\D$\Exch\Add-ins": only the colon changes, and
  // the rest of the path is kept.
  if (localPath.size() >= 2 && localPath[1] == ':') {
    std::string remote = localPath;
    remote[1] = '$';
    return "\\\\" + server + "\\" + remote;
  }
  return localPath;
}

// The local path of the folder beside the Exchange address folder; nothing when the
// server has no address share.
std::optional<std::string> besideAddressFolder(const std::string& server, NET_API_STATUS* err) {
  ShareInfoBlock address;
  *err = readShare(server, kExchangeAddressShareName, &address);
  // The status goes back to the caller because an absent address share and a failed query lead
  // CheckAddinsDir to different outcomes.
  if (*err != NERR_Success)
    return std::nullopt;
  // "C:\Exch\Address" is cut after its last backslash to "C:\Exch\" and becomes "C:\Exch\Add-ins".
  // The result is still the server's own view of the path; use reachable() before touching it from
  // here.
  std::string path = narrow(address.info()->shi502_path);
  return path.substr(0, path.find_last_of('\\') + 1) + kAddinsShareName;
}

// An empty result means that the server has no machine root, and callers must not build a path
// from it.
std::string machineSharesFolder(const std::string& server) {
  auto root = platform::win::machineRootOf(server);
  return root ? root.value() + "/" + kSharesFolderName + "/" + kAddinsShareName : std::string();
}

// The server a path names ("\\SERVER\..."), or "" for this computer.
std::string serverOfPath(const std::string& path) {
  // Both leading characters may be either slash. The length test comes first so that the indexing
  // stays within the string.
  if (path.size() < 3 || (path[0] != '\\' && path[0] != '/') || (path[1] != '\\' && path[1] != '/'))
    return {};
  // "\\SRV\data\logs" loses its two slashes and is cut at the next one, giving "SRV". Without a
  // further slash the whole rest is the server.
  std::string rest = path.substr(2);
  return rest.substr(0, rest.find_first_of("\\/"));
}

// An absolute copy of a share's descriptor's list, entries whole.
struct DaclCopy {
  std::vector<BYTE> bytes;
  // False both for a descriptor without a list and for one whose list pointer is null; acl() then
  // answers null.
  bool present = false;
  PACL acl() { return bytes.empty() ? nullptr : reinterpret_cast<PACL>(bytes.data()); }
};

// Works on a copy so that the list can be walked and widened apart from the descriptor's buffer. A
// null or unreadable descriptor gives an empty copy.
DaclCopy daclOf(PSECURITY_DESCRIPTOR descriptor) {
  DaclCopy copy;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
    return copy;
  copy.present = present && dacl;
  if (copy.present) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(dacl);
    // AclSize covers the header, the entries and any unused room, so the copy is a complete ACL
    // that GetAce can walk.
    copy.bytes.assign(bytes, bytes + dacl->AclSize);
  }
  return copy;
}

// A list of the old entries with room for `extra` more bytes of entries.
std::vector<BYTE> widened(PACL old, DWORD extra) {
  // An old list of 100 bytes with 24 extra needs 124. Without an old list only the 8-byte ACL
  // header is counted, and the result starts with no entries.
  const DWORD size = (old ? old->AclSize : sizeof(ACL)) + extra;
  // An ACL's size must be a multiple of four, so 125 bytes would be rounded up to 128.
  std::vector<BYTE> bytes((size + 3) & ~3u, 0);
  auto* acl = reinterpret_cast<PACL>(bytes.data());
  InitializeAcl(acl, static_cast<DWORD>(bytes.size()), ACL_REVISION);
  // MAXDWORD appends each entry at the end, so the old order is kept. Order matters in an ACL,
  // since entries are evaluated from first to last.
  for (DWORD i = 0; old && i < old->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (GetAce(old, i, &ace))
      AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<PACE_HEADER>(ace)->AceSize);
  }
  return bytes;
}

// An empty domain means that the account was given without one, and EnsureAddinsDirPerms then
// matches on the name alone.
struct AccountName {
  std::string name;
  std::string domain;
};

AccountName splitAccount(const std::string& account) {
  // "CORP\web" splits into name "web" and domain "CORP"; plain "web" keeps an empty domain.
  const size_t slash = account.find('\\');
  if (slash == std::string::npos)
    return {account, {}};
  return {account.substr(slash + 1), account.substr(0, slash)};
}

bool isAllRights(ACCESS_MASK mask) {
  // Full access can stand in an entry as the generic bit or as the file rights it maps to.
  // FILE_ALL_ACCESS is many bits, so the masked value must equal it; a non-zero test would accept
  // a mere read right.
  return (mask & GENERIC_ALL) || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
}

} // namespace

// Looks for the folder in falling order of certainty: the share that exists, the place beside the
// address folder, then the machine's shares folder. It creates nothing.
std::string AddinsLocalFolder(const std::string& server) {
  auto root = platform::win::machineRootOf(server);
  if (!root)
    return {};
  if (auto shared = platform::win::sharedFolderOf(root.value(), kAddinsShareName))
    return shared.value();
  NET_API_STATUS err = 0;
  // The status is not looked at here: whatever the reason for having no address folder, the search
  // goes on to the machine's shares folder.
  if (auto beside = besideAddressFolder(server, &err)) {
    if (auto path = platform::win::resolvePath(reachable(server, *beside)))
      return path.value();
  }
  return machineSharesFolder(server);
}

// Answers 1 only when the folder was made by this call; one that exists already gives 0.
// CreateDirectoryA makes a single level, so the parent must be there.
int CreateSecureDirectory(const std::string& folder, const std::string& groupName,
                          bool usersReadOnly, const std::string& anonymousName,
                          bool withEveryone, bool everyoneWithoutRights) {
  Trace(1, kCreateSecureTrace, folder.c_str(), groupName.c_str(), usersReadOnly ? 1 : 0,
        anonymousName.c_str());
  StandardSD sd(serverOfPath(folder), groupName, anonymousName);
  // The attributes belong to sd, which therefore has to live until CreateDirectoryA has returned.
  if (sd.Initialize(usersReadOnly, withEveryone, everyoneWithoutRights))
    return CreateDirectoryA(folder.c_str(), sd.Attributes()) ? 1 : 0;
  return CreateDirectoryA(folder.c_str(), nullptr) ? 1 : 0;
}

// Answers 1 when the share is there at the end. An existing share goes to EnsureAddinsDirPerms;
// otherwise the order is place, access list, folder, share, and a failure at one step stops those
// after it.
int CheckAddinsDir(const std::string& server, const std::string& remark,
                   const std::string& groupName, const std::string& anonymousName) {
  if (isFolder(shareUnc(server))) {
    // With no account to admit, the list is not read at all, and the local administrators' entry
    // is not checked on this path either.
    if (groupName.empty() && anonymousName.empty()) {
      Trace(1, kShareExistsNoGroupTrace);
      return 1;
    }
    Trace(1, kShareExistsTrace);
    return EnsureAddinsDirPerms(server, groupName, anonymousName);
  }
  NET_API_STATUS err = 0;
  std::optional<std::string> localPath = besideAddressFolder(server, &err);
  // Only "no such share" may lead on to the machine's own folder. After any other error, such as
  // an unreachable server, the address share may well exist, and the folder would end up in the
  // wrong place.
  if (!localPath && err != NERR_NetNameNotFound) {
    Trace(1, kAddressFailedTrace, server.c_str(), static_cast<int>(err));
    return 0;
  }
  // Without an Exchange address folder the machine's own folder share is the place.
  const std::string folder = localPath ? reachable(server, *localPath) : machineSharesFolder(server);
  if (folder.empty())
    return 0;
  StandardSD sd(server, groupName, anonymousName);
  if (!sd.Initialize(false, true, false)) {
    // Nothing is made without its list: the caller reports that it has no share.
    Trace(1, kCheckSdFailedTrace);
    return 0;
  }
  // A folder that already exists is accepted, so a run that made the folder but failed to share it
  // can be repeated. Such a folder keeps the list it has.
  if (!CreateDirectoryA(folder.c_str(), sd.Attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    Trace(1, kCheckCreateFailedTrace, static_cast<int>(GetLastError()));
    return 0;
  }
  // A folder share needs no entry in the share table, so the work ends with the folder.
  if (!localPath) {
    Trace(1, kShareCreatedTrace);
    return 1;
  }
  // The structure below stores pointers into these strings, so they must outlive NetShareAdd. The
  // path is the server's local one, not the administrative share path used above to make the
  // folder.
  std::u16string serverName = wide("\\\\" + server), name = wide(kAddinsShareName),
                 remarkText = wide(remark), path = wide(*localPath);
  // Zeroing leaves the fields not set below, among them the password, null or 0.
  SHARE_INFO_502 info{};
  info.shi502_netname = lm(name);
  info.shi502_type = STYPE_DISKTREE;
  info.shi502_remark = lm(remarkText);
  info.shi502_max_uses = SHI_USES_UNLIMITED;
  info.shi502_path = lm(path);
  info.shi502_security_descriptor = sd.Descriptor();
  DWORD parameter = 0;
  if (NET_API_STATUS added =
          NetShareAdd(lm(serverName), 502, reinterpret_cast<LPBYTE>(&info), &parameter);
      added != NERR_Success) {
    Trace(1, kShareAddFailedTrace, static_cast<int>(added));
    return 0;
  }
  Trace(1, kShareCreatedTrace);
  return 1;
}

// Reads the share's list, looks for both accounts by name, and writes back a widened copy only
// when one is missing. Answers 0 when the share cannot be read or the new list is not accepted.
int EnsureAddinsDirPerms(const std::string& server, const std::string& groupName,
                         const std::string& anonymousName) {
  Trace(1, kEnsureTrace, server.c_str(), groupName.c_str(), anonymousName.c_str());
  ShareInfoBlock share;
  if (NET_API_STATUS err = readShare(server, kAddinsShareName, &share); err != NERR_Success) {
    Trace(1, kEnsureGetFailedTrace, static_cast<int>(err));
    return 0;
  }
  int result = 1;
  PSECURITY_DESCRIPTOR descriptor = share.info()->shi502_security_descriptor;
  DaclCopy old = daclOf(descriptor);
  if (!descriptor) {
    // A share without a permission list (a folder share) lets everyone in already.
    Trace(1, kEnsureBlankTrace);
  } else if (!old.present) {
    Trace(1, kEnsureNoAclTrace);
  } else {
    // An empty name asks for nothing, so it counts as satisfied from the start.
    bool needGroup = !groupName.empty();
    bool needAnon = !anonymousName.empty();
    const AccountName anon = splitAccount(anonymousName);
    const std::string system = "\\\\" + server;
    for (DWORD i = 0; i < old.acl()->AceCount; ++i) {
      LPVOID ace = nullptr;
      if (!GetAce(old.acl(), i, &ace))
        break;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      char name[256], domain[256];
      // LookupAccountSidA overwrites both sizes with the lengths it used. Declaring them inside
      // the loop gives each entry the full 256 again.
      DWORD nameSize = sizeof name, domainSize = sizeof domain;
      SID_NAME_USE use = SidTypeUnknown;
      // A SID that no longer resolves, such as that of a deleted account, is passed over; the
      // remaining entries are still checked.
      if (!LookupAccountSidA(system.c_str(), &allowed->SidStart, name, &nameSize, domain,
                             &domainSize, &use))
        continue;
      if (needGroup && lstrcmpiA(name, groupName.c_str()) == 0) {
        needGroup = false;
        Trace(1, kEnsureHasGroupTrace);
      }
      // The comparison ignores case, and the domain must agree only when the caller gave one.
      if (needAnon && lstrcmpiA(name, anon.name.c_str()) == 0 &&
          (anon.domain.empty() || lstrcmpiA(domain, anon.domain.c_str()) == 0)) {
        needAnon = false;
        Trace(1, kEnsureHasAnonTrace);
      }
    }
    if (!needGroup && !needAnon) {
      Trace(1, kEnsureCorrectTrace);
    } else {
      StandardSidBytes users, anonymous;
      // A failed lookup leaves its SID empty and drops that one entry; the other account can still
      // be added.
      if (needGroup && (users = GetBxUsersSid(groupName)).empty())
        Trace(1, kEnsureUsersFailedTrace);
      if (needAnon && (anonymous = GetAnonymousSid(anonymousName)).empty())
        Trace(1, kEnsureAnonFailedTrace);
      // An access-allowed entry is a 4-byte header, a 4-byte mask and the SID, hence the 8. A
      // 28-byte domain SID needs 36 bytes. Too little room would make the add calls below fail.
      const DWORD extra = (users.empty() ? 0 : static_cast<DWORD>(users.size()) + 8) +
                          (anonymous.empty() ? 0 : static_cast<DWORD>(anonymous.size()) + 8);
      std::vector<BYTE> list = widened(old.acl(), extra);
      auto* acl = reinterpret_cast<PACL>(list.data());
      if (!users.empty())
        AddAccessAllowedAceEx(acl, ACL_REVISION, kStandardInheritFlags, GENERIC_ALL, users.data());
      // The web account reads through the share and never writes.
      if (!anonymous.empty())
        AddAccessAllowedAceEx(acl, ACL_REVISION, kStandardInheritFlags, kStandardReadExecute,
                              anonymous.data());
      SECURITY_DESCRIPTOR absolute;
      InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
      DWORD size = 0;
      // The first call only reports the size needed. The second packs descriptor and list into one
      // block without pointers, which can be sent to another machine.
      MakeSelfRelativeSD(&absolute, nullptr, &size);
      std::vector<BYTE> relative(size);
      MakeSelfRelativeSD(&absolute, relative.data(), &size);
      share.info()->shi502_security_descriptor = relative.data();
      std::u16string serverName = wide(system), name = wide(kAddinsShareName);
      DWORD parameter = 0;
      NET_API_STATUS set = NetShareSetInfo(lm(serverName), lm(name), 502, share.block, &parameter);
      // The new descriptor's buffer ends with this scope while the share block lives on, so the
      // original pointer goes back and none is left dangling.
      share.info()->shi502_security_descriptor = descriptor;
      if (set == NERR_Success) {
        Trace(1, kEnsureModifiedTrace);
      } else {
        Trace(1, kEnsureSetFailedTrace, static_cast<int>(set), static_cast<int>(parameter));
        result = 0;
      }
    }
  }
  // Reached also when the list was blank or already right. The answer of this step does not change
  // the result.
  if (result == 1)
    AddLocalAdminsRightsToDir(server);
  return result;
}

int AddLocalAdminsRightsToDir(const std::string& server) {
  ShareInfoBlock share;
  if (NET_API_STATUS err = readShare(server, kAddinsShareName, &share); err != NERR_Success) {
    Trace(1, kAdminsGetFailedTrace, server.c_str(), static_cast<int>(err));
    return 0;
  }
  const std::string folder = reachable(server, narrow(share.info()->shi502_path));
  // The call without a buffer fails by design and only sets the size; a size still at 0 means that
  // the folder could not be read.
  DWORD needed = 0;
  GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> descriptor(needed);
  if (needed == 0 || !GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION,
                                       descriptor.data(), needed, &needed)) {
    Trace(1, kAdminsGetSecurityFailedTrace, folder.c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  DaclCopy old = daclOf(descriptor.data());
  PSID local = nullptr;
  if (!ConvertStringSidToSidA(kLocalAdministratorsSid, &local))
    return 0;
  // The SID is copied out so that the system's allocation can be freed at once, whichever way the
  // function ends.
  const StandardSidBytes localAdmins(static_cast<BYTE*>(local),
                                     static_cast<BYTE*>(local) + GetLengthSid(local));
  LocalFree(local);
  // The administrators keep one entry: a restart finds it and adds nothing. A list read
  // back names the group behind them by its own SID, so the name decides.
  const std::string adminsGroup = AdministratorsGroupName(server);
  const std::string system = "\\\\" + server;
  auto isAdministrators = [&](PSID sid) {
    // The built-in group is recognised by its SID. The name route below accepts only SidTypeGroup,
    // so a user account of the same name does not pass.
    if (EqualSid(sid, const_cast<BYTE*>(localAdmins.data())))
      return true;
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    return LookupAccountSidA(system.c_str(), sid, name, &nameSize, domain, &domainSize, &use) &&
           use == SidTypeGroup &&
           (lstrcmpiA(name, adminsGroup.c_str()) == 0 || lstrcmpiA(name, kDomainAdminsName) == 0);
  };
  for (DWORD i = 0; old.acl() && i < old.acl()->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(old.acl(), i, &ace))
      break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // An entry counts only if it allows, gives all rights, passes down to files and subfolders,
    // and also applies to the folder itself. An inherit-only entry would fail the last of these.
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && isAdministrators(&allowed->SidStart) &&
        isAllRights(allowed->Mask) &&
        (allowed->Header.AceFlags & kStandardInheritFlags) == kStandardInheritFlags &&
        !(allowed->Header.AceFlags & INHERIT_ONLY_ACE)) {
      Trace(1, kAdminsPresentTrace, folder.c_str());
      return 1;
    }
  }
  // For the 16-byte built-in SID this makes room for an entry of 24 bytes.
  std::vector<BYTE> list = widened(old.acl(), static_cast<DWORD>(localAdmins.size()) + 8);
  auto* acl = reinterpret_cast<PACL>(list.data());
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, kStandardInheritFlags, GENERIC_ALL,
                             const_cast<BYTE*>(localAdmins.data()))) {
    Trace(1, kAdminsAddFailedTrace, static_cast<int>(GetLastError()));
    return 0;
  }
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
  // Only the DACL is named in the call, so the folder's owner and group stay as they are although
  // the descriptor carries none.
  if (!SetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, &absolute)) {
    Trace(1, kAdminsSetFailedTrace, folder.c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

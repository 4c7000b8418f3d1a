// policy/SecurePolicyDirFile.cpp - policy folder and file secured like their reference

#include "policy/SecurePolicyDirFile.h"

#include "policy/PolicyCriteria.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/security.h"

#include <vector>

namespace {

// The descriptor is read into a buffer of this size first, and again at the size the
// system asks for when it does not fit.
constexpr DWORD kFirstDescriptorBuffer = 1000;

// The access list alone: owner and group stay the creator's, whom no administrator but
// root could change them from.
constexpr SECURITY_INFORMATION kCopiedRights = DACL_SECURITY_INFORMATION;

// A token's information of one class, read whole.
std::vector<BYTE> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD needed = 0;
  GetTokenInformation(token, kind, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed == 0 || !GetTokenInformation(token, kind, buffer.data(), needed, &needed))
    buffer.clear();
  return buffer;
}

// POSIX lets a file's owner use only the owner's entry, never those of the owner's groups
// as Windows does: without an entry of its own, the administrator who made a policy folder
// could not even make the settings file in it. `dacl` with an entry for this process's
// account giving what the list gives its groups, when it has none for the account itself;
// empty when nothing needs adding.
std::vector<BYTE> withCreatorsEntry(PACL dacl) {
  HANDLE token = nullptr;
  if (!dacl || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  const std::vector<BYTE> user = tokenInformation(token, TokenUser);
  const std::vector<BYTE> groups = tokenInformation(token, TokenGroups);
  CloseHandle(token);
  if (user.empty() || groups.empty())
    return {};
  PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  const auto* groupList = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
    return {};
  ACCESS_MASK rights = 0;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry))
      return {};
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE))
      continue;
    PSID sid = &ace->SidStart;
    if (EqualSid(sid, self))
      return {}; // the account has its own entry
    for (DWORD g = 0; g < groupList->GroupCount; ++g) {
      if (EqualSid(sid, groupList->Groups[g].Sid))
        rights |= ace->Mask;
    }
  }
  if (rights == 0)
    return {};
  const DWORD length = size.AclBytesInUse + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(self);
  std::vector<BYTE> list((length + 3) & ~3u);
  auto* grown = reinterpret_cast<PACL>(list.data());
  if (!InitializeAcl(grown, static_cast<DWORD>(list.size()), ACL_REVISION))
    return {};
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    GetAce(dacl, i, &entry);
    if (!AddAce(grown, ACL_REVISION, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize))
      return {};
  }
  if (!AddAccessAllowedAce(grown, ACL_REVISION, rights, self))
    return {};
  return list;
}

std::string withoutTrailingSeparator(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

} // namespace

int CopyFilePerms(const std::string& source, const std::string& destination) {
  Trace(1, "CopyFilePerms called to copy from '%s' to '%s'", source.c_str(), destination.c_str());
  std::vector<BYTE> descriptor(kFirstDescriptorBuffer);
  DWORD needed = 0;
  BOOL read = GetFileSecurityA(source.c_str(), kCopiedRights, descriptor.data(),
                               static_cast<DWORD>(descriptor.size()), &needed);
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed != 0) {
    descriptor.resize(needed);
    read = GetFileSecurityA(source.c_str(), kCopiedRights, descriptor.data(), needed, &needed);
  }
  if (!read) {
    Trace(1, "CopyFilePerms failed to retrive security information from file '%s', error %d",
          source.c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  std::vector<BYTE> grown;
  SECURITY_DESCRIPTOR withCreator{};
  PSECURITY_DESCRIPTOR copied = descriptor.data();
  if (GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) && present &&
      !(grown = withCreatorsEntry(dacl)).empty() &&
      InitializeSecurityDescriptor(&withCreator, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&withCreator, TRUE, reinterpret_cast<PACL>(grown.data()), FALSE))
    copied = &withCreator;
  if (!SetFileSecurityA(destination.c_str(), kCopiedRights, copied)) {
    Trace(1, "CopyFilePerms SetFileSecurity failed for file '%s', error %d", destination.c_str(),
          static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

int SecurePolicyDirFile(const std::string& server, const std::string& safeName,
                        const std::string& referenceDir, int onlyIfNew) {
  // An empty name would make the share folder itself the policy's folder.
  if (!IsUsableSafePolicyName(safeName)) {
    Trace(1, "SecurePolicyDirFile refused the policy folder name '%s'", safeName.c_str());
    return 0;
  }
  const std::string dir = PolicySharePath(server) + safeName;
  bool existing = false;
  if (!CreateDirectoryA(dir.c_str(), nullptr)) {
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      Trace(1, "SecurePolicyDirFile CreateDirectory failed for file dir '%s', error %d",
            dir.c_str(), static_cast<int>(error));
      return 0;
    }
    existing = true;
  }
  if (existing && onlyIfNew)
    return 1;
  Trace(1, "SecurePolicyDirFile for dir '%s'", dir.c_str());
  const std::string reference = withoutTrailingSeparator(referenceDir);
  const std::string file = dir + "\\" + safeName + kPolicyFileExtension;
  const bool fileExisted = GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES;
  // A new folder that did not take the reference rights would keep the share's inherited
  // ones, and the next save (only-if-new) would take it as secured: it goes again.
  auto undo = [&]() {
    if (existing)
      return 0;
    if (!fileExisted)
      DeleteFileA(file.c_str());
    if (!RemoveDirectoryA(dir.c_str()))
      Trace(1, "SecurePolicyDirFile could not remove the unsecured dir '%s', error %d",
            dir.c_str(), static_cast<int>(GetLastError()));
    return 0;
  };
  if (!CopyFilePerms(reference, dir))
    return undo();
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Trace(1, "SecurePolicyDirFile failed to create/open policy config file '%s', error %d",
          file.c_str(), static_cast<int>(GetLastError()));
    return undo();
  }
  CloseHandle(handle);
  if (!CopyFilePerms(reference + "\\" + kPermsRefFile, file))
    return undo();
  return 1;
}

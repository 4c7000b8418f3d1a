// policy/SecurePolicyDirFile.cpp - policy folder and file secured like their reference

#include "policy/SecurePolicyDirFile.h"

#include "policy/PolicyCriteria.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"

#include <vector>

namespace {

// The descriptor is read into a buffer of this size first, and again at the size the
// system asks for when it does not fit.
constexpr DWORD kFirstDescriptorBuffer = 1000;

// Owner, group and access list together say who may do what (see the header).
constexpr SECURITY_INFORMATION kCopiedRights =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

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
  if (!SetFileSecurityA(destination.c_str(), kCopiedRights, descriptor.data())) {
    Trace(1, "CopyFilePerms SetFileSecurity failed for file '%s', error %d", destination.c_str(),
          static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

int SecurePolicyDirFile(const std::string& server, const std::string& safeName,
                        const std::string& referenceDir, int onlyIfNew) {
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
  if (!CopyFilePerms(reference, dir))
    return 0;
  const std::string file = dir + "\\" + safeName + kPolicyFileExtension;
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Trace(1, "SecurePolicyDirFile failed to create/open policy config file '%s', error %d",
          file.c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  CloseHandle(handle);
  return CopyFilePerms(reference + "\\" + kPermsRefFile, file) ? 1 : 0;
}

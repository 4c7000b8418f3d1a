// platform/win/security.cpp - file descriptors over stat, chmod and chown

#include "platform/win/security.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file_impl.h"
#include "platform/win/path.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr DWORD kDescriptorMagic = 0x31445350; // "PSD1"
constexpr mode_t kPermissionBits = 0777;

struct Descriptor {
  DWORD magic;
  DWORD parts; // SECURITY_INFORMATION bits held
  DWORD owner;
  DWORD group;
  DWORD mode;
};

bool resolve(LPCSTR fileName, std::string* path) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto resolved = platform::win::resolvePath(fileName);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return false;
  }
  *path = std::move(resolved.value());
  return true;
}

BOOL failForPath(int err, const char* call, const std::string& path) {
  platform::win::detail::setLastErrorForPath(err, call, path);
  return FALSE;
}

} // namespace

BOOL GetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION requestedInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor, DWORD length,
                      LPDWORD lengthNeeded) {
  std::string path;
  if (!resolve(fileName, &path))
    return FALSE;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return failForPath(errno, "stat", path);
  if (lengthNeeded)
    *lengthNeeded = sizeof(Descriptor);
  if (!securityDescriptor || length < sizeof(Descriptor)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Descriptor d{kDescriptorMagic,
               requestedInformation &
                   (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                    DACL_SECURITY_INFORMATION),
               static_cast<DWORD>(info.st_uid), static_cast<DWORD>(info.st_gid),
               static_cast<DWORD>(info.st_mode & kPermissionBits)};
  std::memcpy(securityDescriptor, &d, sizeof d);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION securityInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor) {
  Descriptor d{};
  if (securityDescriptor)
    std::memcpy(&d, securityDescriptor, sizeof d);
  if (!securityDescriptor || d.magic != kDescriptorMagic) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!resolve(fileName, &path))
    return FALSE;
  const DWORD parts = securityInformation & d.parts;
  if (parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
    const uid_t owner =
        (parts & OWNER_SECURITY_INFORMATION) ? static_cast<uid_t>(d.owner) : static_cast<uid_t>(-1);
    const gid_t group =
        (parts & GROUP_SECURITY_INFORMATION) ? static_cast<gid_t>(d.group) : static_cast<gid_t>(-1);
    if (::chown(path.c_str(), owner, group) != 0)
      return failForPath(errno, "chown", path);
  }
  // After chown, which may clear set-id bits: the bits are the last word.
  if ((parts & DACL_SECURITY_INFORMATION) &&
      ::chmod(path.c_str(), static_cast<mode_t>(d.mode) & kPermissionBits) != 0)
    return failForPath(errno, "chmod", path);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

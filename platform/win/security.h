// platform/win/security.h - file security descriptors: read one file's, set another's
//
// GetFileSecurityA and SetFileSecurityA over POSIX file ownership and permission bits.
// A descriptor is opaque to callers: they read it into a buffer and hand it on.
//   OWNER_SECURITY_INFORMATION  the file's owner (uid)
//   GROUP_SECURITY_INFORMATION  the file's group (gid)
//   DACL_SECURITY_INFORMATION   the permission bits (rwx for owner, group and others)
// A POSIX permission list names its principals only through the file's owner and
// group, so a caller that copies who may do what copies all three parts. Audit
// settings (SACL_SECURITY_INFORMATION) do not exist here: asked for, nothing is read
// and nothing is set. POSIX access-control lists beyond the bits are not copied.
// Beneath: stat and chmod/chown on the resolved path (links followed, as Windows
// follows reparse points).
// Failures: FALSE with the last error: ERROR_INSUFFICIENT_BUFFER (with the size needed
// in *lengthNeeded), ERROR_INVALID_PARAMETER for a descriptor this layer did not make,
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED when the caller may
// not give the file to that owner or group or change its bits.
// Security: changing the owner needs the privilege to do so (root), as on Windows.
#pragma once

#include "platform/base/types.h"

using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = DWORD*;
using PSECURITY_DESCRIPTOR = PVOID;

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

// Fills `securityDescriptor` (of `length` bytes) with the parts asked for.
BOOL GetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION requestedInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor, DWORD length,
                      LPDWORD lengthNeeded);
// Sets the parts named by `securityInformation` from a descriptor GetFileSecurityA made;
// a part the descriptor does not hold is left as it is.
BOOL SetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION securityInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor);

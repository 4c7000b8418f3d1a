// platform/win/share.h - a machine's shares: NetShareAdd/GetInfo/SetInfo/Del, NetGetDCName
//
// A share names a folder of a machine so that \\MACHINE\share\rest reaches it (path.h).
// Two kinds exist side by side:
// - a folder <machine root>/shares/<name>, shared by being there (local path: that
//   POSIX path written with backslashes, which path.h reads as a POSIX path);
// - an entry of the share table in the machine's registry (kSharesKey below, under
//   HKLM): value <name> (REG_MULTI_SZ "Path=", "Remark=", "Type=",
//   "Permissions=", "MaxUses="), and its permission list, a self-relative descriptor, as
//   value <name> (REG_BINARY) of the subkey Security. Its local path is a drive path of
//   that machine ("C:\dir", its drives/c/dir) or a POSIX path below the machine's root;
//   the folder must exist when the share is added.
// The drives' administrative shares ("C$") name <machine root>/drives/<letter>. Share
// names compare without case. The permission list is kept with the share and given back
// by level 502; access to the folder itself is decided by the folder's own access list
// (security.h), as on a machine where every caller is local. Passwords are never kept.
// Levels: NetShareAdd and NetShareSetInfo 2 and 502; NetShareGetInfo 2 and 502; the
// strings are UTF-16 (LMSTR), as Windows' network calls take them. NetShareGetInfo's
// buffer is one block, freed with NetApiBufferFree.
// NetGetDCName: there is no domain beyond the machine; its controller is the machine
// itself ("\\NAME") for an empty domain or the machine's own name.
// Beneath: the registry (registry.h) of the machine the server name picks.
// Failures: NERR_* and Win32 codes as Windows returns them: ERROR_BAD_NETPATH (unknown
//   server), ERROR_INVALID_LEVEL, ERROR_INVALID_PARAMETER with *parm_err naming the
//   field (SHARE_NETNAME_PARMNUM, SHARE_PATH_PARMNUM, SHARE_FILE_SD_PARMNUM ...),
//   ERROR_INVALID_NAME (a name with "\", "/" or other characters shares may not hold),
//   NERR_DuplicateShare, NERR_NetNameNotFound, NERR_UnknownDevDir (the folder is not
//   there), ERROR_ACCESS_DENIED (the caller may not write the machine's registry),
//   NERR_DCNotFound.
// Security: share names and paths are outside input: names go into no file path, a
//   path may not climb with ".." nor leave the machine root.
#pragma once

#include "platform/win/security.h"

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <string_view>

using NET_API_STATUS = DWORD;
using LMSTR = LPWSTR;

#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#define NERR_Success 0u
#define NERR_BASE 2100u
#define NERR_UnknownDevDir 2116u
#define NERR_DuplicateShare 2118u
#define NERR_BufTooSmall 2123u
#define NERR_NetNameNotFound 2310u
#define NERR_DCNotFound 2453u

#define STYPE_DISKTREE 0u
#define STYPE_PRINTQ 1u
#define STYPE_DEVICE 2u
#define STYPE_IPC 3u
#define STYPE_SPECIAL 0x80000000u
#define SHI_USES_UNLIMITED (static_cast<DWORD>(-1))

#define SHARE_NETNAME_PARMNUM 1u
#define SHARE_TYPE_PARMNUM 3u
#define SHARE_REMARK_PARMNUM 4u
#define SHARE_PERMISSIONS_PARMNUM 5u
#define SHARE_MAX_USES_PARMNUM 6u
#define SHARE_CURRENT_USES_PARMNUM 7u
#define SHARE_PATH_PARMNUM 8u
#define SHARE_PASSWD_PARMNUM 9u
#define SHARE_FILE_SD_PARMNUM 501u

struct SHARE_INFO_2 {
  LMSTR shi2_netname;
  DWORD shi2_type;
  LMSTR shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  LMSTR shi2_path;
  LMSTR shi2_passwd;
};
using PSHARE_INFO_2 = SHARE_INFO_2*;

struct SHARE_INFO_502 {
  LMSTR shi502_netname;
  DWORD shi502_type;
  LMSTR shi502_remark;
  DWORD shi502_permissions;
  DWORD shi502_max_uses;
  DWORD shi502_current_uses;
  LMSTR shi502_path;
  LMSTR shi502_passwd;
  DWORD shi502_reserved;
  PSECURITY_DESCRIPTOR shi502_security_descriptor;
};
using PSHARE_INFO_502 = SHARE_INFO_502*;

// servername: NULL or empty for this machine, else "\\NAME" or "NAME" of the network map.
NET_API_STATUS NetShareAdd(LMSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err);
// *bufptr: a NetApiBufferFree block holding the SHARE_INFO_2/502 and all it points to.
NET_API_STATUS NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr);
// Replaces remark, permissions, maximum uses and (level 502) the permission list; the
// name, type and path stay as they are. Folder shares take no changes (ERROR_NOT_SUPPORTED).
NET_API_STATUS NetShareSetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE buf,
                               LPDWORD parm_err);
// Removes the share from the table; the folder stays.
NET_API_STATUS NetShareDel(LMSTR servername, LMSTR netname, DWORD reserved);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
// *bufptr: "\\NAME" of the machine, a NetApiBufferFree block.
NET_API_STATUS NetGetDCName(LPCWSTR servername, LPCWSTR domainname, LPBYTE* bufptr);

namespace platform::win {

inline constexpr const char* kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
inline constexpr const char* kShareSecuritySubkey = "Security";

// The folder that share `share` of the machine at `root` names, when it is an
// administrative drive share or in the share table (path.h asks after the folder
// shares). Fails with HRESULT_FROM_WIN32(ERROR_BAD_NET_NAME) when there is none.
Result<std::string> sharedFolderOf(const std::string& root, std::string_view share);

} // namespace platform::win

// platform/win/path.h - Windows paths, drives, shares and the network map
//
// Turns the paths the system builds (drive paths, UNC paths, POSIX paths, relative
// paths, with backslashes or slashes) into real POSIX paths:
//   /posix/path            used as it is (backslashes become slashes)
//   X:\rest  X:/rest  X:rest   <machine root>/drives/x/rest
//   \\server\share\rest    <root of server>/shares/<share>/rest, the server found in the
//                          network map or by the current machine's computer name; a
//                          share with no folder there is a drive's ("C$": drives/c) or
//                          one of the machine's share table (share.h)
//   rest                   relative to the process's current directory
// A single leading separator ("\dir\file") reads as a POSIX absolute path: there is no
// per-drive current directory here. Below a share or drive folder, a component whose
// exact name is absent matches an existing entry without regard to case; when several
// entries differ only in case, the first in byte order is used (the exact name always
// wins). `..` is applied by name, never climbing above the share or drive folder.
//
// The network map is a text file, named by the environment variable NETWORK_MAP or else
// <machine root>/../network.map, of lines "NAME=/absolute/root"; names match without
// regard to case, '#' starts a comment line, blank lines are ignored.
// Beneath: lstat and opendir for the case-insensitive match; the map file.
// Failures: Result codes are HRESULT_FROM_WIN32 of ERROR_BAD_NETPATH (unknown server),
//   ERROR_BAD_NET_NAME (unknown share), ERROR_INVALID_NAME (malformed path, NUL byte),
//   ERROR_ACCESS_DENIED (`..` above the share or drive folder, or a link leading out of
//   it), ERROR_PATH_NOT_FOUND
//   (empty path). A malformed map line is skipped with a diagnostic.
// Security: paths come from settings and users; the `..` rule keeps a UNC or drive path
//   inside its folder, and a symbolic link below the share or drive folder that leads
//   outside it (or to nothing) is refused. The check is of the folders as they are when
//   the path is resolved; openResolved opens beneath the folder (and openResolvedParent
//   the folder of a name to make, remove or move), so a link swapped in afterwards
//   cannot lead an open, or a name's change, out of it.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::win {

inline constexpr const char *kNetworkMapVariable = "NETWORK_MAP";
inline constexpr const char *kNetworkMapDefaultName = "network.map"; // beside the machine root
inline constexpr const char *kSharesFolder = "shares";
inline constexpr const char *kDrivesFolder = "drives";

// The real POSIX path for `path`. Reads the network map on first use (and again when
// its file name changes); lists folders when a name needs the case-insensitive match.
// Thread-safe; takes the map lock briefly.
Result<std::string> resolvePath(std::string_view path);

// A path resolved as resolvePath resolves it, with the share or drive folder it lies
// below (`top`; empty for any other path) and its part below that folder (`below`,
// "." for the folder itself).
struct ResolvedPath {
  std::string path;
  std::string top;
  std::string below;
};
Result<ResolvedPath> resolvePathBeneath(std::string_view path);

// Opens a resolved path as open(2) does (-1 with errno on failure). A share or drive
// path is opened beneath its folder's descriptor (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS), so a link put in after resolvePath checked the path, and
// leading out of the folder, makes the open fail with EACCES instead of escaping.
int openResolved(const ResolvedPath &resolved, int flags, unsigned mode = 0);

// The folder that holds a resolved path's last component, opened (O_PATH) as
// openResolved opens, with that component in `leaf`: what mkdirat, unlinkat and
// renameat are given, so that making, removing or moving a name below a share or drive
// folder happens beneath it however its links change. The share or drive folder itself
// (below "."), and any other path, have their folder opened plainly. -1 with errno.
int openResolvedParent(const ResolvedPath &resolved, std::string *leaf);

// The root folder of machine `server` (a name from the network map, or the current
// machine's computer name), without a trailing slash. Leading "\\" or "//" is ignored.
// Fails with HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) when the name is unknown.
Result<std::string> machineRootOf(std::string_view server);

// The name the network map gives `root` (compared without trailing slashes, then by
// real path), as the map writes it; empty when the map has none. An answer found
// through real paths of folders that all exist is kept until the map is read again
// (reloadNetworkMap, or another map file named), so a repeated question makes no
// system call. Takes the map lock briefly.
std::string networkNameOfRoot(std::string_view root);

// The network map file in use: $NETWORK_MAP, else <machine root>/../network.map.
std::string networkMapPath();

// Forgets the loaded map so the next look-up reads the file again (tests, or after
// the file was rewritten).
void reloadNetworkMap();

// The Win32 code a failed Result carries (its HRESULT's code for FACILITY_WIN32,
// else ERROR_GEN_FAILURE), for the Windows-shaped calls that set the last error.
DWORD win32CodeOf(HRESULT hr);

} // namespace platform::win

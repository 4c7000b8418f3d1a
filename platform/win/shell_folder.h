// platform/win/shell_folder.h - the shell's special folders as item-id lists
//
// SHGetSpecialFolderLocation names a special folder of the calling account as an
// item-id list, and SHGetPathFromIDListA turns the list back into its path. The
// application-data folder (CSIDL_APPDATA) of account <name> is
// C:\Documents and Settings\<name>\Application Data and its documents folder
// (CSIDL_PERSONAL) C:\Documents and Settings\<name>\My Documents, which the path rules
// place in the current machine's root (drives/c/Documents and Settings/<name>/...);
// <name> is the one HKEY_USERS shows for the effective user (its login name, or
// "uid<N>"). As on Windows, the folder must exist: it is never made here.
// An item-id list here holds one item, the folder's path, and is allocated from the
// task allocator's heap: free it with CoTaskMemFree (platform/com) or ILFree.
// Beneath: stat of the resolved folder; the account look-ups of account.h.
// Failures: SHGetSpecialFolderLocation returns E_INVALIDARG (a null out pointer, a folder
//   not offered), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (the folder is missing),
//   E_OUTOFMEMORY; SHGetPathFromIDListA returns FALSE for a null or malformed list, or a
//   path longer than MAX_PATH - 1.
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a

#pragma pack(push, 1)
struct SHITEMID {
  USHORT cb; // bytes of the item, cb itself included
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid; // items follow one another; an item with cb 0 ends the list
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST *;
using LPCITEMIDLIST = const ITEMIDLIST *;
using PIDLIST_ABSOLUTE = ITEMIDLIST *;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST *;

// The list of special folder `csidl` of the calling account (owner is ignored; no
// window is shown). Allocates the list; *ppidl is null on failure.
HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE *ppidl);

// Copies the list's path with its NUL into `path`, which holds MAX_PATH characters.
// On failure `path` holds an empty string (when given).
BOOL SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR path);
#define SHGetPathFromIDList SHGetPathFromIDListA

// A list naming `path` (one item holding the path and its NUL, then the empty item that
// ends the list); nullptr for a null or too long path. Allocates.
PIDLIST_ABSOLUTE ILCreateFromPathA(LPCSTR path);

// Frees a list SHGetSpecialFolderLocation or ILCreateFromPathA made; null is ignored.
void ILFree(PIDLIST_ABSOLUTE pidl);

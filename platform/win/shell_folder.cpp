// platform/win/shell_folder.cpp - the shell's special folders as item-id lists

#include "platform/win/shell_folder.h"

#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/registry.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The folder path is built as kProfilesFolder, the user name, then one of the two tails. The
// backslashes on both sides of the name come from these constants: for user "ann", the documents
// folder is C:\Documents and Settings\ann\My Documents.
constexpr const char *kProfilesFolder = "C:\\Documents and Settings\\";
constexpr const char *kAppDataFolder = "\\Application Data";
constexpr const char *kDocumentsFolder = "\\My Documents";

} // namespace

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, PIDLIST_ABSOLUTE *ppidl) {
  if (!ppidl)
    return E_INVALIDARG;
  *ppidl = nullptr;
  if (csidl != CSIDL_APPDATA && csidl != CSIDL_PERSONAL)
    return E_INVALIDARG;
  std::string folder = kProfilesFolder + platform::win::registryUserName() +
                       (csidl == CSIDL_APPDATA ? kAppDataFolder : kDocumentsFolder);
  DWORD attributes = GetFileAttributesA(folder.c_str());
  // A plain file of that name counts as a missing folder.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *ppidl = ILCreateFromPathA(folder.c_str());
  return *ppidl ? S_OK : E_OUTOFMEMORY;
}

BOOL SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR path) {
  if (path)
    path[0] = '\0';
  if (!pidl || !path)
    return FALSE;
  USHORT cb = 0;
  // Copied out rather than read through a USHORT pointer, since the packed list may start at an
  // odd address.
  std::memcpy(&cb, pidl, sizeof cb);
  // The empty list (the desktop) has no path of its own.
  if (cb <= sizeof cb)
    return FALSE;
  const char *text = reinterpret_cast<const char *>(pidl) + sizeof cb;
  size_t room = cb - sizeof cb;
  size_t length = strnlen(text, room);
  // strnlen gives `room` when the item has no NUL within its own bytes, which marks a malformed
  // list. The second test counts the NUL, so 259 characters is the longest path that fits
  // MAX_PATH.
  if (length == room || length + 1 > MAX_PATH)
    return FALSE;
  std::memcpy(path, text, length + 1);
  return TRUE;
}

PIDLIST_ABSOLUTE ILCreateFromPathA(LPCSTR pathText) {
  if (!pathText)
    return nullptr;
  std::string path = pathText;
  size_t itemSize = sizeof(USHORT) + path.size() + 1;
  // The size must fit the USHORT cb, or the cast below would cut it. For "C:\" the item takes 2 +
  // 3 + 1 = 6 bytes, and the block 8 with the ending item.
  if (itemSize > 0xFFFF)
    return nullptr;
  // The task allocator's heap, so that CoTaskMemFree frees it as on Windows.
  auto *bytes = static_cast<BYTE *>(std::malloc(itemSize + sizeof(USHORT)));
  if (!bytes)
    return nullptr;
  auto cb = static_cast<USHORT>(itemSize);
  std::memcpy(bytes, &cb, sizeof cb);
  std::memcpy(bytes + sizeof cb, path.c_str(), path.size() + 1);
  std::memset(bytes + itemSize, 0, sizeof(USHORT));
  return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

void ILFree(PIDLIST_ABSOLUTE pidl) { std::free(pidl); }

// common/StoreLookup.h - public store, stores by provider, folders by path, folder paths
//
// The MAPI lookups shared by the walks over stores and folders: the public folder store
// of the user's home server with administrative rights, a store by its provider
// identifier, a folder's entry id from a path of display names (with "@PR_..."
// root-folder names as first element), opening such a folder, and the text form of
// folder paths. Every function returns an HRESULT and traces its steps at level 4 and
// its failures at level 1. Entry ids returned by the qarv_Hr functions are
// MAPIAllocateBuffer blocks the caller frees with MAPIFreeBuffer.
// Failures: E_INVALIDARG (missing output arguments), E_FAIL, E_OUTOFMEMORY,
//   MAPI_E_NOT_FOUND, QARV_E_NOT_FOUND (no such folder or root-folder name).
// A path whose middle element is missing (or cannot be opened) fails: a lookup never
// goes on from another folder than the one the path names.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/SString.h"
#include "platform/mapi/mapi_interfaces.h"

// No such folder, store or root-folder name.
inline constexpr HRESULT QARV_E_NOT_FOUND = static_cast<HRESULT>(0x800B0001L);

// The public-store provider identifier, 16 bytes in storage order.
inline constexpr BYTE kPublicStoreProvider[16] = {0x78, 0xB2, 0xFA, 0x70, 0xAF, 0xF7, 0x11, 0xCD,
                                                  0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A};

// The public store of the session user's home server, opened with administrative
// privilege, else the default public store.
HRESULT SecureOpenPublicStore(LPMAPISESSION session, LPMDB* store);
// qarv_HrOpenStoreFromGuid with the public-store provider identifier.
HRESULT HrOpenExchangePublicStore(LPMAPISESSION session, LPMDB* store);
// The one store of the session whose PR_MDB_PROVIDER is `provider` (16 bytes).
HRESULT qarv_HrOpenStoreFromGuid(LPMAPISESSION session, const BYTE* provider, LPMDB* store);

// The entry id a root-folder name ("@PR_IPM_SUBTREE_ENTRYID" and the others, ignoring
// case) stands for in the store; "@PR_IPM_INBOX_ENTRYID" is the receive folder.
HRESULT qarv_HrLookupRootFolder(LPMDB store, LPCSTR name, ULONG* size, LPENTRYID* entryId);
// A direct subfolder whose display name equals `name` ignoring case: by reading the
// hierarchy table, or (qarv_HrMAPIFindFolder1) by a table search.
HRESULT qarv_HrMAPIFindFolder(LPMAPIFOLDER folder, LPCSTR name, ULONG* size, LPENTRYID* entryId);
HRESULT qarv_HrMAPIFindFolder1(LPMAPIFOLDER folder, LPCSTR name, ULONG* size, LPENTRYID* entryId);
// The folder at a relative path below `folder` (empty elements dropped); an empty path
// gives no entry id and success.
HRESULT qarv_HrMAPIFindSubfolderEx(LPMAPIFOLDER folder, char separator, LPCSTR path, ULONG* size,
                                   LPENTRYID* entryId);
HRESULT qarv_HrMAPIFindSubfolderEx2(LPMAPIFOLDER folder, char separator, LPCSTR path, ULONG* size,
                                    LPENTRYID* entryId);
// The folder at a path from the store's root folder, or from a root-folder name.
HRESULT qarv_HrMAPIFindFolderEx(LPMDB store, char separator, LPCSTR path, ULONG* size,
                                LPENTRYID* entryId);
// Opens the folder at a relative path below `root` (the root itself for an empty path).
HRESULT qarv_HrMAPIOpenSubfolderEx(LPMAPIFOLDER root, char separator, LPCSTR path,
                                   LPMAPIFOLDER* folder);

// The folder at a folder path text whose first element names `start` (compared
// exactly); `entryId` receives the last folder's entry id.
HRESULT OpenFolder(const SString& path, LPMAPIFOLDER start, ExchangeEntryId& entryId);
// The parent path with the escaped name appended ("\" between, preceded by
// kFolderPathGuard when the parent ends with a backslash; nothing before it when the
// parent is empty).
SString AppendFolderPath(const SString& parent, const char* name);

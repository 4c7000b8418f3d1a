// platform/mapi/exchange_util.h - the Exchange helper routines over MAPI
//
// Opening a session's private and public stores and the public folder root, finding
// the default store, the inbox, the outbox and a folder by name, logging on to another
// user's mailbox through the store-management interface, the session's own directory
// object, directory entry ids from directory names, and string splitting. Entry ids and
// token arrays they return are MAPIAllocateBuffer blocks the caller frees with
// MAPIFreeBuffer.
// Failures: MAPI_E_NOT_FOUND (no such store, folder or entry), MAPI_E_INVALID_PARAMETER,
//   and the failures of the MAPI calls they make.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

// Store provider identifiers (PR_MDB_PROVIDER), as bytes.
#define pbExchangeProviderPrimaryUserGuid                                                          \
  "\x54\x94\xA1\xC0\x29\x7F\x10\x1B\xA5\x87\x08\x00\x2B\x2A\x25\x17"
#define pbExchangeProviderDelegateGuid                                                             \
  "\x9E\xB4\xE5\x5D\x5B\x6E\x4A\x42\xAD\x94\x2D\xF8\x0D\x6C\x8F\x65"
#define pbExchangeProviderPublicGuid                                                               \
  "\x78\xB2\xFA\x70\xAF\xF7\x11\xCD\x9B\xC8\x00\xAA\x00\x2F\xC4\x5A"

// The store of the session whose PR_MDB_PROVIDER is `provider` (16 bytes), opened with
// MDB_NO_DIALOG | MAPI_BEST_ACCESS.
HRESULT HrOpenExchangeStoreByProvider(LPMAPISESSION lpSession, const BYTE *provider,
                                      LPMDB *lppMDB);
HRESULT HrOpenExchangePrivateStore(LPMAPISESSION lpSession, LPMDB *lppMDB);
// The public store is HrOpenExchangeStoreByProvider with pbExchangeProviderPublicGuid.
// The root of the public folders (PR_IPM_PUBLIC_FOLDERS_ENTRYID) with best access.
HRESULT HrOpenExchangePublicFolders(LPMDB lpMDB, LPMAPIFOLDER *lppFolder);

HRESULT HrMAPIFindDefaultMsgStore(LPMAPISESSION lpSession, ULONG *lpcbEntryID,
                                  LPENTRYID *lppEntryID);
// The receive folder of the default message class.
HRESULT HrMAPIFindInbox(LPMDB lpMDB, ULONG *lpcbEntryID, LPENTRYID *lppEntryID);
HRESULT HrMAPIFindOutbox(LPMDB lpMDB, ULONG *lpcbEntryID, LPENTRYID *lppEntryID);
// A direct subfolder of `lpFolder` whose display name equals lpszName ignoring case.
HRESULT HrMAPIFindFolder(LPMAPIFOLDER lpFolder, LPCTSTR lpszName, ULONG *lpcbEntryID,
                         LPENTRYID *lppEntryID);

// Opens the mailbox (or, with an empty mailbox name, the public store) given by its
// store's and owner's directory names through lpMDB's IExchangeManageStore, with
// administrative privilege (MAPI_E_NO_ACCESS for a user who has none).
HRESULT HrMailboxLogon(LPMAPISESSION lpSession, LPMDB lpMDB, LPSTR lpszMsgStoreDN,
                       LPSTR lpszMailboxDN, LPMDB *lppMailboxMDB);
// Logs off and releases the store, leaving *lppMailboxMDB null.
HRESULT HrMailboxLogoff(LPMDB *lppMailboxMDB);

// The address-book entry of the session's user.
HRESULT HrOpenSessionObject(LPMAPISESSION lpSession, LPMAPIPROP *lppSessionObject);

// The entry id of the directory object named `lpszAddress` (MAPI_E_NOT_FOUND when the
// directory has none).
HRESULT HrCreateDirEntryIdEx(LPADRBOOK lpAdrBook, LPSTR lpszAddress, ULONG *lpcbEntryID,
                             LPENTRYID *lppEntryID);

// Splits `lpsz` at any of `lpszEOT`'s characters, dropping empty pieces; *lpppszTokens
// is one MAPI buffer holding the pointers and the text.
HRESULT HrStrTokAllA(LPCSTR lpsz, LPCSTR lpszEOT, ULONG *lpcTokens, LPSTR **lpppszTokens);

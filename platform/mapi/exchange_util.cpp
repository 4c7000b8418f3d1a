// platform/mapi/exchange_util.cpp - Exchange helper routines written over the MAPI calls

#include "platform/mapi/exchange_util.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/com/object.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstring>
#include <string>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

// Finds, opens and closes message stores, folders and directory entries through MAPI, and splits
// strings into token arrays. Store lookups by provider or default flag share one scan of the
// session's store table, and the matching row's entry id is either opened or handed to the caller.
// Entry ids found inside a row set or property are copied into a block of their own, because the
// memory that holds them is freed before the caller could use them. No state is kept between
// calls; a store from the mailbox logon stays open until the caller passes it to the logoff.
HRESULT copyEntryId(const SBinary& bin, ULONG* cb, LPENTRYID* id) {
  void* block = nullptr;
  // At least 4 bytes are requested, so an empty entry id still gets a real block; the count
  // returned stays bin.cb.
  if (FAILED(MAPIAllocateBuffer(std::max<ULONG>(bin.cb, 4), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(block, bin.lpb, bin.cb);
  *cb = bin.cb;
  *id = static_cast<LPENTRYID>(block);
  return S_OK;
}

// The first store-table row whose column `tag` satisfies `match`.
template <typename Match>
HRESULT findStoreRow(LPMAPISESSION session, ULONG tag, Match&& match, ULONG* cb, LPENTRYID* id) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = session->GetMsgStoresTable(0, table.put()); FAILED(hr))
    return hr;
  // The column order fixes the indexes used below: props[0] is the entry id, props[1] the tested
  // column.
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, tag}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                  nullptr, 0, &rows);
      FAILED(hr))
    return hr;
  HRESULT result = MAPI_E_NOT_FOUND;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* props = rows->aRow[i].lpProps;
    // A column the row lacks comes back with its tag's type changed to PT_ERROR. Comparing whole
    // tags skips such a row before `match` reads a value that is not there.
    if (props[0].ulPropTag != PR_ENTRYID || props[1].ulPropTag != tag || !match(props[1]))
      continue;
    // The copy must come before FreeProws, which frees the memory props points into.
    result = copyEntryId(props[0].Value.bin, cb, id);
    break;
  }
  FreeProws(rows);
  return result;
}

} // namespace

HRESULT HrOpenExchangeStoreByProvider(LPMAPISESSION lpSession, const BYTE* provider,
                                      LPMDB* lppMDB) {
  if (!lpSession || !provider || !lppMDB)
    return MAPI_E_INVALID_PARAMETER;
  *lppMDB = nullptr;
  ULONG cb = 0;
  MapiBuffer<ENTRYID> id;
  if (HRESULT hr = findStoreRow(
          lpSession, PR_MDB_PROVIDER,
          [provider](const SPropValue& v) {
            // The length is tested first, so memcmp doesn't read past a shorter value.
            return v.Value.bin.cb == 16 && std::memcmp(v.Value.bin.lpb, provider, 16) == 0;
          },
          &cb, id.put());
      FAILED(hr))
    return hr;
  return lpSession->OpenMsgStore(0, cb, id.get(), nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, lppMDB);
}

HRESULT HrOpenExchangePrivateStore(LPMAPISESSION lpSession, LPMDB* lppMDB) {
  return HrOpenExchangeStoreByProvider(
      lpSession, reinterpret_cast<const BYTE*>(pbExchangeProviderPrimaryUserGuid), lppMDB);
}

HRESULT HrOpenExchangePublicFolders(LPMDB lpMDB, LPMAPIFOLDER* lppFolder) {
  if (!lpMDB || !lppFolder)
    return MAPI_E_INVALID_PARAMETER;
  *lppFolder = nullptr;
  // The entry id lies inside this property's memory, so `root` has to outlive the OpenEntry call.
  MapiBuffer<SPropValue> root;
  if (HRESULT hr = HrGetOneProp(lpMDB, PR_IPM_PUBLIC_FOLDERS_ENTRYID, root.put()); FAILED(hr))
    return hr;
  ULONG type = 0;
  ComPtr<IUnknown> object;
  if (HRESULT hr = lpMDB->OpenEntry(root->Value.bin.cb, reinterpret_cast<LPENTRYID>(root->Value.bin.lpb),
                                    &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, object.put());
      FAILED(hr))
    return hr;
  // The type is checked before the caller's pointer is set, so on a mismatch *lppFolder stays
  // null.
  if (type != MAPI_FOLDER)
    return MAPI_E_INVALID_OBJECT;
  return object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(lppFolder));
}

HRESULT HrMAPIFindDefaultMsgStore(LPMAPISESSION lpSession, ULONG* lpcbEntryID,
                                  LPENTRYID* lppEntryID) {
  if (!lpSession || !lpcbEntryID || !lppEntryID)
    return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  return findStoreRow(
      lpSession, PR_DEFAULT_STORE, [](const SPropValue& v) { return v.Value.b != 0; },
      lpcbEntryID, lppEntryID);
}

// A null message class asks the store for its default receive folder, and the last null declines
// the name of the class that matched.
HRESULT HrMAPIFindInbox(LPMDB lpMDB, ULONG* lpcbEntryID, LPENTRYID* lppEntryID) {
  if (!lpMDB || !lpcbEntryID || !lppEntryID)
    return MAPI_E_INVALID_PARAMETER;
  return lpMDB->GetReceiveFolder(nullptr, 0, lpcbEntryID, lppEntryID, nullptr);
}

HRESULT HrMAPIFindOutbox(LPMDB lpMDB, ULONG* lpcbEntryID, LPENTRYID* lppEntryID) {
  if (!lpMDB || !lpcbEntryID || !lppEntryID)
    return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  MapiBuffer<SPropValue> outbox;
  if (HRESULT hr = HrGetOneProp(lpMDB, PR_IPM_OUTBOX_ENTRYID, outbox.put()); FAILED(hr))
    return hr;
  return copyEntryId(outbox->Value.bin, lpcbEntryID, lppEntryID);
}

HRESULT HrMAPIFindFolder(LPMAPIFOLDER lpFolder, LPCTSTR lpszName, ULONG* lpcbEntryID,
                         LPENTRYID* lppEntryID) {
  if (!lpFolder || !lpszName || !lpcbEntryID || !lppEntryID)
    return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  ComPtr<IMAPITable> table;
  // With MAPI_DEFERRED_ERRORS a failure may surface only when the rows are queried, so both
  // results matter. Without a depth flag the table lists direct subfolders only.
  if (HRESULT hr = lpFolder->GetHierarchyTable(MAPI_DEFERRED_ERRORS, table.put()); FAILED(hr))
    return hr;
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                  nullptr, 0, &rows);
      FAILED(hr))
    return hr;
  HRESULT result = MAPI_E_NOT_FOUND;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* props = rows->aRow[i].lpProps;
    // Both tags are checked before either value is read. If several names differ only in case, the
    // first row in table order wins.
    if (props[0].ulPropTag == PR_DISPLAY_NAME && props[1].ulPropTag == PR_ENTRYID &&
        platform::iequals(props[0].Value.lpszA, lpszName)) {
      result = copyEntryId(props[1].Value.bin, lpcbEntryID, lppEntryID);
      break;
    }
  }
  FreeProws(rows);
  return result;
}

HRESULT HrMailboxLogon(LPMAPISESSION lpSession, LPMDB lpMDB, LPSTR lpszMsgStoreDN,
                       LPSTR lpszMailboxDN, LPMDB* lppMailboxMDB) {
  if (!lpSession || !lpMDB || !lpszMsgStoreDN || !lppMailboxMDB)
    return MAPI_E_INVALID_PARAMETER;
  *lppMailboxMDB = nullptr;
  ComPtr<IExchangeManageStore> manage;
  if (HRESULT hr = lpMDB->QueryInterface(IID_IExchangeManageStore, manage.putVoid()); FAILED(hr))
    return hr;
  // A null and an empty mailbox name both select the public store, which adds OPENSTORE_PUBLIC to
  // the flags.
  bool publicStore = !lpszMailboxDN || !*lpszMailboxDN;
  ULONG flags = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP |
                (publicStore ? OPENSTORE_PUBLIC : 0);
  ULONG cb = 0;
  MapiBuffer<ENTRYID> id;
  if (HRESULT hr = manage->CreateStoreEntryID(lpszMsgStoreDN, lpszMailboxDN, flags, &cb, id.put());
      FAILED(hr))
    return hr;
  // lpMDB only supplies the entry id; the session opens the store. MDB_TEMPORARY keeps it out of
  // the profile's store table, and MDB_NO_MAIL keeps it from being used for sending or receiving
  // mail.
  return lpSession->OpenMsgStore(0, cb, id.get(), nullptr,
                                 MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_TEMPORARY | MDB_NO_MAIL,
                                 lppMailboxMDB);
}

// A null store counts as already logged off, so a second call on the same variable does nothing
// and returns S_OK.
HRESULT HrMailboxLogoff(LPMDB* lppMailboxMDB) {
  if (!lppMailboxMDB)
    return MAPI_E_INVALID_PARAMETER;
  if (*lppMailboxMDB) {
    // StoreLogoff takes its flags by address and may write to them, hence the local. It must run
    // before Release, while the pointer is still valid.
    ULONG flags = LOGOFF_NO_WAIT;
    (*lppMailboxMDB)->StoreLogoff(&flags);
    (*lppMailboxMDB)->Release();
    *lppMailboxMDB = nullptr;
  }
  return S_OK;
}

HRESULT HrOpenSessionObject(LPMAPISESSION lpSession, LPMAPIPROP* lppSessionObject) {
  if (!lpSession || !lppSessionObject)
    return MAPI_E_INVALID_PARAMETER;
  *lppSessionObject = nullptr;
  ULONG cb = 0;
  MapiBuffer<ENTRYID> id;
  if (HRESULT hr = lpSession->QueryIdentity(&cb, id.put()); FAILED(hr))
    return hr;
  ComPtr<IAddrBook> book;
  // Only failures stop here; a warning that some address book provider could not be loaded passes.
  if (HRESULT hr = lpSession->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()); FAILED(hr))
    return hr;
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  if (HRESULT hr = book->OpenEntry(cb, id.get(), nullptr, 0, &type, entry.put()); FAILED(hr))
    return hr;
  return entry->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(lppSessionObject));
}

HRESULT HrCreateDirEntryIdEx(LPADRBOOK lpAdrBook, LPSTR lpszAddress, ULONG* lpcbEntryID,
                             LPENTRYID* lppEntryID) {
  if (!lpAdrBook || !lpszAddress || !lpcbEntryID || !lppEntryID)
    return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  // Resolve the name exactly, then take the entry id the address book gives it.
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* list = static_cast<ADRLIST*>(block);
  void* props = nullptr;
  // The "=" prefix asks for an exact match: "bob" becomes "=bob", which needs 5 bytes with its
  // terminator.
  std::string exact = std::string("=") + lpszAddress;
  // The property array is a block separate from the list because ResolveName may free and replace
  // it. The string is chained to that array, so freeing the array frees both.
  if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &props)) ||
      FAILED(MAPIAllocateMore(static_cast<ULONG>(exact.size() + 1), props,
                              reinterpret_cast<void**>(&static_cast<SPropValue*>(props)->Value.lpszA)))) {
    MAPIFreeBuffer(props);
    MAPIFreeBuffer(block);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  auto* name = static_cast<SPropValue*>(props);
  name->ulPropTag = PR_DISPLAY_NAME;
  std::memcpy(name->Value.lpszA, exact.c_str(), exact.size() + 1);
  list->cEntries = 1;
  list->aEntries[0] = {0, 1, name};
  // Without MAPI_DIALOG, an ambiguous name comes back as a failure instead of a prompt.
  HRESULT hr = lpAdrBook->ResolveName(0, 0, nullptr, list);
  if (SUCCEEDED(hr)) {
    // Read through the list, not `name`: a successful resolve replaces the entry's property array,
    // and the old pointer is then stale.
    LPSPropValue entryId = PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues,
                                         PR_ENTRYID);
    hr = entryId ? copyEntryId(entryId->Value.bin, lpcbEntryID, lppEntryID) : MAPI_E_NOT_FOUND;
  }
  // Frees the entry's current property array along with the list, after success or failure; the
  // entry id was copied out before this.
  FreePadrlist(list);
  return hr;
}

HRESULT HrStrTokAllA(LPCSTR lpsz, LPCSTR lpszEOT, ULONG* lpcTokens, LPSTR** lpppszTokens) {
  if (!lpsz || !lpszEOT || !lpcTokens || !lpppszTokens)
    return MAPI_E_INVALID_PARAMETER;
  *lpcTokens = 0;
  *lpppszTokens = nullptr;
  std::string text(lpsz);
  std::string delimiters(lpszEOT);
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t at = 0;
  // For "a;;b" split at ";", the pieces are (0,1) and (3,1); the empty one at 2 is dropped. The
  // last piece ends at 4, so `at` becomes 5 and the loop stops. Empty text gives no pieces.
  while (at <= text.size()) {
    size_t end = text.find_first_of(delimiters, at);
    if (end == std::string::npos)
      end = text.size();
    if (end > at)
      pieces.emplace_back(at, end - at);
    at = end + 1;
  }
  // One extra pointer holds the closing null. With 8-byte pointers, "a;;b" takes 3 * 8 + 5 = 29
  // bytes.
  size_t size = (pieces.size() + 1) * sizeof(LPSTR) + text.size() + 1;
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(size), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* tokens = static_cast<LPSTR*>(block);
  // The pointers come first so that they are aligned; the text can start at any byte.
  char* copy = reinterpret_cast<char*>(tokens + pieces.size() + 1);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // This overwrites the delimiter after the piece, or the copied terminator when the piece ends
    // the text, so the write stays inside the block.
    copy[pieces[i].first + pieces[i].second] = '\0';
    tokens[i] = copy + pieces[i].first;
  }
  tokens[pieces.size()] = nullptr;
  *lpcTokens = static_cast<ULONG>(pieces.size());
  *lpppszTokens = tokens;
  return S_OK;
}

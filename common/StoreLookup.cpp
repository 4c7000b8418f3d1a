// common/StoreLookup.cpp - store and folder lookups, folder path text

#include "common/StoreLookup.h"

#include "common/ExchangeProperty.h"
#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"
#include "platform/base/string_util.h"
#include "platform/com/object.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstring>
#include <vector>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

// The low word of a MAPI tag is the property type, here PT_STRING8, so the value is read as text.
// SecureOpenPublicStore keeps what stands before its last slash.
constexpr ULONG kHomeMtaTag = 0x8007001E;
// Takes the place of the last element of the home MTA name. For example
// "/o=Org/cn=SRV/cn=Microsoft MTA" becomes "/o=Org/cn=SRV/cn=Microsoft Public MDB".
constexpr const char* kPublicMdbSuffix = "/cn=Microsoft Public MDB";
// Kept out of kRootFolders because this folder is asked for with GetReceiveFolder, not read as a
// property of the store.
constexpr const char* kInboxName = "@PR_IPM_INBOX_ENTRYID";
// Administrative privilege, public store, take ownership.
constexpr ULONG kSecureStoreFlags = 11;
// MAPI_BEST_ACCESS | MDB_TEMPORARY.
constexpr ULONG kSecureOpenFlags = 0x30;
// MDB_NO_DIALOG | MAPI_BEST_ACCESS.
constexpr ULONG kStoreOpenFlags = 0x11;

// Pairs a root-folder name with the store property that holds the folder's entry id.
struct RootFolder {
  const char* name;
  ULONG tag;
};

// Each tag ends in 0102, the binary type PT_BINARY, because qarv_HrLookupRootFolder reads the
// value as a binary. A name added here also needs the leading "@", without which
// qarv_HrMAPIFindFolderEx does not look it up.
constexpr RootFolder kRootFolders[] = {
    {"@PR_IPM_SUBTREE_ENTRYID", 0x35E00102},
    {"@PR_IPM_OUTBOX_ENTRYID", 0x35E20102},
    {"@PR_IPM_WASTEBASKET_ENTRYID", 0x35E30102},
    {"@PR_IPM_SENTMAIL_ENTRYID", 0x35E40102},
    {"@PR_IPM_PUBLIC_FOLDERS_ENTRYID", 0x66310102},
    {"@PR_IPM_FAVORITES_ENTRYID", 0x66300102},
    {"@PR_NON_IPM_SUBTREE_ENTRYID", 0x66200102},
    {"@PR_GW_MTSIN_ENTRYID", 0x66280102},
    {"@PR_GW_MTSOUT_ENTRYID", 0x66290102},
    {"@PR_VIEWS_ENTRYID", 0x35E50102},
    {"@PR_COMMON_VIEWS_ENTRYID", 0x35E60102},
    {"@PR_HEADER_FOLDER_ENTRYID", 0x3E0A0102},
    {"@PR_SCHEDULE_FOLDER_ENTRYID", 0x661E0102},
    {"@PR_IPM_DAF_ENTRYID", 0x661F0102},
    {"@PR_EFORMS_REGISTRY_ENTRYID", 0x66210102},
    {"@PR_SPLUS_FREE_BUSY_ENTRYID", 0x66220102},
    {"@PR_OFFLINE_ADDRBOOK_ENTRYID", 0x66230102},
    {"@PR_EFORMS_FOR_LOCALE_ENTRYID", 0x66240102},
    {"@PR_FREE_BUSY_FOR_LOCAL_SITE_ENTRYID", 0x66250102},
    {"@PR_ADDRBOOK_FOR_LOCAL_SITE_ENTRYID", 0x66260102},
    {"@PR_DEFAULT_VIEW_ENTRYID", 0x36160102},
    {"@PR_FINDER_ENTRYID", 0x35E70102},
};

// HRESULT is a signed type, while the %x format expects an unsigned argument.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// A step's line: level 4 when it went well, level 1 when it failed.
int levelFor(HRESULT hr) { return FAILED(hr) ? 1 : 4; }

// Gives the caller a block of its own, so the row set or property the bytes came from can be freed
// afterwards. The outputs are written only on success.
HRESULT copyEntryId(ULONG cb, const BYTE* bytes, ULONG* size, LPENTRYID* entryId) {
  void* block = nullptr;
  // An id of zero bytes still gets a block of one byte, so a successful copy never yields a null
  // pointer, which elsewhere stands for an empty path.
  if (FAILED(MAPIAllocateBuffer(cb ? cb : 1, &block)))
    return E_OUTOFMEMORY;
  // memcpy must not be given a null source even for zero bytes, and an empty binary may carry one.
  if (cb)
    std::memcpy(block, bytes, cb);
  *size = cb;
  *entryId = static_cast<LPENTRYID>(block);
  return S_OK;
}

// Adds the provider's own error details to the trace after a failed session call. It takes the
// HRESULT of that call, because GetLastError looks the details up by it.
void traceExtendedError(LPMAPISESSION session, HRESULT hr) {
  LPMAPIERROR error = nullptr;
  // GetLastError may succeed and still give no structure, which means there is nothing more to
  // tell.
  if (FAILED(session->GetLastError(hr, 0, &error)) || !error)
    return;
  Trace(3, "Extended error string: %s", error->lpszError ? error->lpszError : "");
  Trace(3, "Extended error component: %s", error->lpszComponent ? error->lpszComponent : "");
  Trace(3, "Extended error low level code: 0x%x", error->ulLowLevelError);
  Trace(3, "Extended error context: 0x%x", error->ulContext);
  // The strings belong to the same allocation as the structure, so this one call frees them too
  // and they must be traced before it.
  MAPIFreeBuffer(error);
}

// The elements of a path at `separator`, empty ones dropped.
std::vector<std::string> splitPath(const std::string& path, char separator) {
  std::vector<std::string> out;
  size_t at = 0;
  // The bound includes path.size(), where the pass finds nothing and ends the loop. For "a//b", at
  // = 0 gives "a", at = 2 finds an empty element and drops it, at = 3 gives "b", and at = 5 ends.
  while (at <= path.size()) {
    size_t end = path.find(separator, at);
    if (end == std::string::npos)
      end = path.size();
    if (end > at)
      out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Opens an entry id and hands it back as a folder. The object type is written to the caller's
// variable even when it is the wrong one, so that the caller can trace it.
HRESULT openFolderEntry(IMAPIContainer* through, ULONG cb, LPENTRYID id, ULONG flags,
                        ComPtr<IMAPIFolder>* folder, ULONG* type) {
  ComPtr<IUnknown> object;
  HRESULT hr = through->OpenEntry(cb, id, nullptr, flags, type, object.put());
  if (FAILED(hr))
    return hr;
  // The entry may be a message or another object, which opens without error but cannot carry the
  // walk on.
  if (*type != MAPI_FOLDER)
    return E_FAIL;
  return object->QueryInterface(IID_IMAPIFolder, folder->putVoid());
}

// The walk shared by the two sub-folder lookups: every element must be found and, when
// more follow, opened.
HRESULT findSubfolder(const char* who, LPMAPIFOLDER folder, char separator,
                      const std::vector<std::string>& elements, ULONG* size, LPENTRYID* entryId) {
  *size = 0;
  *entryId = nullptr;
  ComPtr<IMAPIFolder> current(folder);
  // With no elements the loop is not entered and the result is S_OK with a null id.
  // qarv_HrMAPIOpenSubfolderEx relies on this to recognise an empty path.
  for (size_t i = 0; i < elements.size(); ++i) {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    HRESULT hr = qarv_HrMAPIFindFolder1(current.get(), elements[i].c_str(), &cb, &id);
    Trace(levelFor(hr), "%s HrMAPIFindFolder for '%s', returned 0x%x", who, elements[i].c_str(),
          hex(hr));
    if (FAILED(hr))
      return hr;
    // The last element is looked up but not opened, and its id block passes to the caller. "A/B/C"
    // therefore takes three lookups and two opens.
    if (i + 1 == elements.size()) {
      *size = cb;
      *entryId = id;
      return S_OK;
    }
    // The id of a middle element is needed only to open that folder and does not reach the caller,
    // so it is owned here for the length of this pass.
    MapiBuffer<ENTRYID> held(id);
    ULONG type = 0;
    ComPtr<IMAPIFolder> next;
    // With MAPI_DEFERRED_ERRORS the open may report success before the folder has really been
    // reached, so an access error can first show in the next element's lookup.
    hr = openFolderEntry(current.get(), cb, id, MAPI_DEFERRED_ERRORS, &next, &type);
    Trace(levelFor(hr), "%s lpParentFolder->OpenEntry ObjectType %d, returned 0x%x", who,
          static_cast<int>(type), hex(hr));
    if (FAILED(hr))
      return hr;
    // The next element is searched for directly below this folder.
    current = next;
  }
  (void)separator;
  return S_OK;
}

} // namespace

// ================================================================================
// Stores

HRESULT qarv_HrOpenStoreFromGuid(LPMAPISESSION session, const BYTE* provider, LPMDB* store) {
  if (!store || !session || !provider)
    return E_INVALIDARG;
  *store = nullptr;
  ComPtr<IMAPITable> table;
  HRESULT hr = session->GetMsgStoresTable(0, table.put());
  if (FAILED(hr)) {
    Trace(1, "qarv_HrOpenStoreFromGuid lphSession->GetMsgStoresTable failed 0x%x", hex(hr));
    traceExtendedError(session, hr);
    return E_FAIL;
  }
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  SPropValue wanted{PR_MDB_PROVIDER, 0, {}};
  // The provider must point to at least 16 bytes, since the length is fixed here. The cast is
  // needed because SBinary has no const pointer; the bytes serve only as the value to compare
  // with.
  wanted.Value.bin = {16, const_cast<LPBYTE>(provider)};
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = {RELOP_EQ, PR_MDB_PROVIDER, &wanted};
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction,
                      nullptr, 0, &rows);
  // Exactly one store must match. Two matches fail instead of one being picked by table order.
  if (FAILED(hr) || !rows || rows->cRows != 1) {
    int count = rows ? static_cast<int>(rows->cRows) : 0;
    Trace(1, "qarv_HrOpenStoreFromGuid HrQueryAllRows failed 0x%x rows %d", hex(hr), count);
    FreeProws(rows);
    // A query that went well with no rows means the session has no such store; a failed query or
    // several rows give E_FAIL.
    return SUCCEEDED(hr) && count == 0 ? QARV_E_NOT_FOUND : E_FAIL;
  }
  const SRow& row = rows->aRow[0];
  // MAPI returns a column it cannot supply with an error type in its tag, and the binary member
  // would then hold no entry id.
  if (row.cValues != 1 || row.lpProps[0].ulPropTag != PR_ENTRYID) {
    Trace(1, "qarv_HrOpenStoreFromGuid lpRows->aRow->cValues %d lpRows->aRow->lpProps[0].ulPropTag 0x%x",
          static_cast<int>(row.cValues), row.cValues ? row.lpProps[0].ulPropTag : 0u);
    FreeProws(rows);
    return E_FAIL;
  }
  // The entry id lies inside the row set, so the rows may be freed only after this call.
  hr = session->OpenMsgStore(0, row.lpProps[0].Value.bin.cb,
                             reinterpret_cast<LPENTRYID>(row.lpProps[0].Value.bin.lpb), nullptr,
                             kStoreOpenFlags, store);
  FreeProws(rows);
  if (FAILED(hr)) {
    Trace(1, "qarv_HrOpenStoreFromGuid lphSession->OpenMsgStore failed 0x%x", hex(hr));
    traceExtendedError(session, hr);
    *store = nullptr;
    // The caller gets a plain E_FAIL; the HRESULT of the failed call stands only in the trace.
    return E_FAIL;
  }
  return S_OK;
}

// Takes over the rule of a single match, so a session with two public stores gives E_FAIL and one
// without any gives QARV_E_NOT_FOUND.
HRESULT HrOpenExchangePublicStore(LPMAPISESSION session, LPMDB* store) {
  return qarv_HrOpenStoreFromGuid(session, kPublicStoreProvider, store);
}

// Opens the default public store first, because the interface that builds the entry id for the
// privileged open comes from it. If that interface is missing or the privileged open fails, the
// default store is returned with S_OK, so success does not tell the caller which of the two was
// opened. Failures in the other steps are returned as errors.
HRESULT SecureOpenPublicStore(LPMAPISESSION session, LPMDB* store) {
  if (!store || !session)
    return E_INVALIDARG;
  *store = nullptr;
  ComPtr<IMAPIProp> directoryObject;
  HRESULT hr = HrOpenSessionObject(session, directoryObject.put());
  if (FAILED(hr)) {
    Trace(1, "SecureOpenPublicStore:HrOpenSessionObject failed 0x%08x", hex(hr));
    return hr;
  }
  SString dn;
  {
    ExchangePropertyArray props(false);
    // Ties the tag to dn, which the Get on props below then fills.
    ExchangeStringProperty homeMta(props, kHomeMtaTag, dn);
    if (!props.Get(directoryObject.get())) {
      Trace(1, "SecureOpenPublicStore:Get failed");
      return E_FAIL;
    }
  }
  // Without a slash there is no last element to replace, and so no store name can be built.
  size_t slash = dn.find_last_of('/');
  if (slash == std::string::npos) {
    Trace(1, "SecureOpenPublicStore:Failed to find slash in dn '%s'", dn.c_str());
    return E_FAIL;
  }
  std::string publicName = dn.substr(0, slash) + kPublicMdbSuffix;
  ComPtr<IMsgStore> defaultStore;
  hr = HrOpenExchangePublicStore(session, defaultStore.put());
  if (FAILED(hr)) {
    Trace(1, "SecureOpenPublicStore:HrOpenExchangePublicStore failed 0x%08x", hex(hr));
    return hr;
  }
  ComPtr<IExchangeManageStore> manage;
  hr = defaultStore->QueryInterface(IID_IExchangeManageStore, manage.putVoid());
  if (FAILED(hr)) {
    Trace(1, "SecureOpenPublicStore:QueryInterface failed 0x%08x - using HrOpenExchangePublicStore instead",
          hex(hr));
    *store = defaultStore.detach();
    return S_OK;
  }
  ULONG cb = 0;
  MapiBuffer<ENTRYID> id;
  // The mailbox name is null because a public store is wanted and not a user's mailbox. The call
  // allocates the id, which the buffer object then owns.
  hr = manage->CreateStoreEntryID(publicName.data(), nullptr, kSecureStoreFlags, &cb, id.put());
  if (FAILED(hr)) {
    Trace(1, "SecureOpenPublicStore:CreateStoreEntryID failed 0x%08x", hex(hr));
    return hr;
  }
  // Once this store is open the default one has done its work, and its reference is not passed on.
  ComPtr<IMsgStore> secure;
  hr = session->OpenMsgStore(0, cb, id.get(), nullptr, kSecureOpenFlags, secure.put());
  if (FAILED(hr)) {
    Trace(4, "SecureOpenPublicStore:OpenMsgStore failed 0x%08x - using HrOpenExchangePublicStore instead",
          hex(hr));
    *store = defaultStore.detach();
    return S_OK;
  }
  *store = secure.detach();
  return S_OK;
}

// ================================================================================
// Folders by name and path

HRESULT qarv_HrLookupRootFolder(LPMDB store, LPCSTR name, ULONG* size, LPENTRYID* entryId) {
  // The output pointers are checked before the rest so that they can be cleared first. A caller
  // then finds size 0 and a null id even when the store or name is missing.
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!store || !name)
    return E_INVALIDARG;
  HRESULT result = QARV_E_NOT_FOUND;
  if (platform::iequals(name, kInboxName)) {
    // A null message class asks for the default receive folder.
    HRESULT hr = store->GetReceiveFolder(nullptr, 0, size, entryId, nullptr);
    // A missing receive folder becomes QARV_E_NOT_FOUND, and failures of other kinds are folded
    // into E_FAIL.
    result = SUCCEEDED(hr) ? S_OK : hr == MAPI_E_NOT_FOUND ? QARV_E_NOT_FOUND : E_FAIL;
  } else {
    size_t length = std::strlen(name);
    for (const RootFolder& root : kRootFolders) {
      if (std::strlen(root.name) != length || !platform::iequals(root.name, name))
        continue;
      SizedSPropTagArray(1, tags) = {1, {root.tag}};
      ULONG count = 0;
      MapiBuffer<SPropValue> values;
      // GetProps can succeed although the store lacks the property. It then returns one value
      // whose tag has the type PT_ERROR, which is why the tag is compared below before the binary
      // is read.
      HRESULT hr = store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values.put());
      if (FAILED(hr) || !values || count != 1)
        result = E_FAIL;
      else if (values->ulPropTag == root.tag)
        result = copyEntryId(values->Value.bin.cb, values->Value.bin.lpb, size, entryId);
      else if (PROP_TYPE(values->ulPropTag) == PT_ERROR && values->Value.err == MAPI_E_NOT_FOUND)
        result = MAPI_E_NOT_FOUND;
      else
        result = E_FAIL;
      // The name has been found in the table, so the result stands even if it is a failure. A
      // known name whose property is absent gives MAPI_E_NOT_FOUND, while an unknown name leaves
      // QARV_E_NOT_FOUND.
      break;
    }
  }
  Trace(levelFor(result), "qarv_HrLookupRootFolder returning 0x%x", hex(result));
  return result;
}

// Fetches the rows of all direct subfolders and compares the names here, unlike
// qarv_HrMAPIFindFolder1, which leaves the comparison to the table.
HRESULT qarv_HrMAPIFindFolder(LPMAPIFOLDER folder, LPCSTR name, ULONG* size, LPENTRYID* entryId) {
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!folder || !name)
    return E_INVALIDARG;
  Trace(4, "qarv_HrMAPIFindFolder called for '%s'", name);
  ComPtr<IMAPITable> table;
  HRESULT hr = folder->GetHierarchyTable(MAPI_DEFERRED_ERRORS, table.put());
  Trace(levelFor(hr), "qarv_HrMAPIFindFolder lpFolder->GetHierarchyTable returned 0x%x", hex(hr));
  if (FAILED(hr))
    return hr;
  // The order of the columns fixes the order in each row, so props[0] is the name and props[1] the
  // entry id in the loop below.
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                      &rows);
  Trace(levelFor(hr), "qarv_HrMAPIFindFolder HrQueryAllRows returned 0x%x", hex(hr));
  if (FAILED(hr))
    return hr;
  Trace(4, "qarv_HrMAPIFindFolder HrQueryAllRows returned %d rows", static_cast<int>(rows->cRows));
  HRESULT result = QARV_E_NOT_FOUND;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* props = rows->aRow[i].lpProps;
    // A row whose name or id could not be supplied carries an error type in that tag, so it is
    // passed over before its values are read.
    if (props[0].ulPropTag != PR_DISPLAY_NAME || props[1].ulPropTag != PR_ENTRYID)
      continue;
    Trace(5, "qarv_HrMAPIFindFolder comparing with '%s'", props[0].Value.lpszA);
    // If several subfolders have names that differ only in case, the first row wins.
    if (platform::iequals(props[0].Value.lpszA, name)) {
      result = copyEntryId(props[1].Value.bin.cb, props[1].Value.bin.lpb, size, entryId);
      break;
    }
  }
  FreeProws(rows);
  return result;
}

// Used by findSubfolder for each path element. It needs two steps, since FindRow only moves the
// table's position and QueryRows then reads the row there.
HRESULT qarv_HrMAPIFindFolder1(LPMAPIFOLDER folder, LPCSTR name, ULONG* size,
                               LPENTRYID* entryId) {
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!folder || !name)
    return E_INVALIDARG;
  ComPtr<IMAPITable> table;
  HRESULT hr = folder->GetHierarchyTable(MAPI_DEFERRED_ERRORS, table.put());
  if (FAILED(hr)) {
    Trace(1, "qarv_HrMAPIFindFolder1 lpFolder->GetHierarchyTable returned 0x%x", hex(hr));
    return hr;
  }
  // With the entry id as the only column, lpProps[0] of the row read below is the id.
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
  if (FAILED(hr)) {
    Trace(1, "qarv_HrMAPIFindFolder1 lpTable->SetColumns failed 0x%x", hex(hr));
    return hr;
  }
  SPropValue wanted{PR_DISPLAY_NAME, 0, {}};
  wanted.Value.lpszA = const_cast<LPSTR>(name);
  SRestriction restriction{};
  restriction.rt = RES_CONTENT;
  // The whole name must match, ignoring case, so "sales" finds "Sales" but not "Sales 2024".
  restriction.res.resContent = {FL_FULLSTRING | FL_IGNORECASE, PR_DISPLAY_NAME, &wanted};
  hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
  if (FAILED(hr)) {
    Trace(1, "qarv_HrMAPIFindFolder1 lpTable->FindRow failed 0x%x", hex(hr));
    // The table's own code for no match is translated, so callers see the same result as from
    // qarv_HrMAPIFindFolder.
    return hr == MAPI_E_NOT_FOUND ? QARV_E_NOT_FOUND : hr;
  }
  LPSRowSet rows = nullptr;
  // Reads one row from where FindRow left the table, so nothing may move that position between the
  // two calls.
  hr = table->QueryRows(1, 0, &rows);
  if (FAILED(hr) || !rows || rows->cRows != 1 || rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
    Trace(1, "qarv_HrMAPIFindFolder1 lpTable->QueryRows failed 0x%x", hex(hr));
    FreeProws(rows);
    // When the query went well but gave no usable row, hr still holds success and must not be
    // returned.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // This reference points into the row set, so the copy has to come before FreeProws.
  const SBinary& bin = rows->aRow[0].lpProps[0].Value.bin;
  hr = copyEntryId(bin.cb, bin.lpb, size, entryId);
  FreeProws(rows);
  return hr;
}

HRESULT qarv_HrMAPIFindSubfolderEx(LPMAPIFOLDER folder, char separator, LPCSTR path, ULONG* size,
                                   LPENTRYID* entryId) {
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!folder || !path)
    return E_INVALIDARG;
  Trace(4, "qarv_HrMAPIFindSubfolderEx called sep '%c' for '%s'", separator, path);
  // HrStrTokAllA expects a null-terminated set of separator characters, not a single character.
  char separators[2] = {separator, '\0'};
  ULONG count = 0;
  LPSTR* tokens = nullptr;
  HRESULT hr = HrStrTokAllA(path, separators, &count, &tokens);
  Trace(levelFor(hr), "qarv_HrMAPIFindSubfolderEx HrStrTokAllA returned count %d result 0x%x",
        static_cast<int>(count), hex(hr));
  if (FAILED(hr))
    return hr;
  // The strings copy the text of the tokens, so the token block can be freed before the walk,
  // whatever its outcome.
  std::vector<std::string> elements(tokens, tokens + count);
  MAPIFreeBuffer(tokens);
  hr = findSubfolder("qarv_HrMAPIFindSubfolderEx", folder, separator, elements, size, entryId);
  Trace(levelFor(hr), "qarv_HrMAPIFindSubfolderEx returning 0x%x", hex(hr));
  return hr;
}

// Makes the same walk as qarv_HrMAPIFindSubfolderEx, but splits the path with splitPath and so has
// no token block to free.
HRESULT qarv_HrMAPIFindSubfolderEx2(LPMAPIFOLDER folder, char separator, LPCSTR path, ULONG* size,
                                    LPENTRYID* entryId) {
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!folder || !path)
    return E_INVALIDARG;
  // A missing or unopenable element ends the walk with its failure, rather than going on
  // from the folder before it (which would give a folder the path does not name).
  HRESULT hr = findSubfolder("qarv_HrMAPIFindSubfolderEx2", folder, separator,
                             splitPath(path, separator), size, entryId);
  Trace(levelFor(hr), "qarv_HrMAPIFindSubfolderEx2 returning 0x%x", hex(hr));
  return hr;
}

// Settles the starting folder, then leaves the rest of the path to qarv_HrMAPIFindSubfolderEx. For
// "/@PR_IPM_SUBTREE_ENTRYID/Sales" the leading separator is dropped, the name up to the next
// separator gives the start, and "/Sales" is looked up below it.
HRESULT qarv_HrMAPIFindFolderEx(LPMDB store, char separator, LPCSTR path, ULONG* size,
                                LPENTRYID* entryId) {
  if (!size || !entryId)
    return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (!store || !path)
    return E_INVALIDARG;
  std::string rest = path;
  size_t first = rest.find_first_not_of(separator);
  // A path of separators alone becomes empty here; substr would throw if given npos.
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  MapiBuffer<ENTRYID> start;
  ULONG startSize = 0;
  if (!rest.empty() && rest[0] == '@') {
    size_t end = rest.find(separator);
    // When no separator follows, end is npos and the whole text is taken as the name.
    std::string name = rest.substr(0, end);
    HRESULT hr = qarv_HrLookupRootFolder(store, name.c_str(), &startSize, start.put());
    if (SUCCEEDED(hr)) {
      rest = end == std::string::npos ? std::string() : rest.substr(end);
      // Nothing but separators follows the root-folder name, so its own id is the answer. The
      // block passes to the caller without the folder being opened.
      if (rest.find_first_not_of(separator) == std::string::npos) {
        *size = startSize;
        *entryId = start.release();
        Trace(4, "qarv_HrMAPIFindFolderEx returning 0x%x", 0u);
        return S_OK;
      }
    } else if (hr != QARV_E_NOT_FOUND) {
      Trace(1, "qarv_HrMAPIFindFolderEx returning 0x%x", hex(hr));
      return hr;
    }
  }
  ULONG type = 0;
  ComPtr<IUnknown> object;
  // With size 0 and a null id, OpenEntry opens the store's root folder, which is the start for
  // paths without a root-folder name.
  HRESULT hr = store->OpenEntry(startSize, start.get(), nullptr,
                                MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &type, object.put());
  Trace(levelFor(hr), "qarv_HrMAPIFindFolderEx lpMdb->OpenEntry returned 0x%x", hex(hr));
  if (FAILED(hr))
    return hr;
  ComPtr<IMAPIFolder> folder;
  if (type != MAPI_FOLDER || FAILED(object->QueryInterface(IID_IMAPIFolder, folder.putVoid()))) {
    Trace(1, "qarv_HrMAPIFindFolderEx ulObjType %d", static_cast<int>(type));
    return E_FAIL;
  }
  hr = qarv_HrMAPIFindSubfolderEx(folder.get(), separator, rest.c_str(), size, entryId);
  Trace(levelFor(hr), "qarv_HrMAPIFindFolderEx qarv_HrMAPIFindSubfolderEx returned 0x%x", hex(hr));
  Trace(levelFor(hr), "qarv_HrMAPIFindFolderEx returning 0x%x", hex(hr));
  return hr;
}

// The caller must release the folder in both outcomes, since an empty path hands back the root
// with a reference added.
HRESULT qarv_HrMAPIOpenSubfolderEx(LPMAPIFOLDER root, char separator, LPCSTR path,
                                   LPMAPIFOLDER* folder) {
  if (!folder)
    return E_INVALIDARG;
  *folder = nullptr;
  if (!root || !path)
    return E_INVALIDARG;
  Trace(4, "qarv_HrMAPIOpenSubfolderEx called with sep '%c' for '%s'", separator, path);
  ULONG cb = 0;
  MapiBuffer<ENTRYID> id;
  HRESULT hr = qarv_HrMAPIFindSubfolderEx2(root, separator, path, &cb, id.put());
  Trace(levelFor(hr), "qarv_HrMAPIOpenSubfolderEx qarv_HrMAPIFindSubfolderEx returned 0x%x",
        hex(hr));
  if (FAILED(hr))
    return hr;
  // Success with a null id arises only when the path had no elements.
  if (!id) {
    // An empty path names the root folder itself, not the store's root folder.
    root->AddRef();
    *folder = root;
    Trace(4, "qarv_HrMAPIOpenSubfolderEx returning 0x%x", 0u);
    return S_OK;
  }
  ULONG type = 0;
  ComPtr<IMAPIFolder> opened;
  // The folder may lie several levels down but is opened through the root, since an entry id
  // identifies the object itself and not its place below a parent.
  hr = openFolderEntry(root, cb, id.get(), MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &opened, &type);
  Trace(levelFor(hr), "qarv_HrMAPIOpenSubfolderEx lpRootFolder->OpenEntry returned 0x%x", hex(hr));
  if (SUCCEEDED(hr))
    *folder = opened.detach();
  Trace(levelFor(hr), "qarv_HrMAPIOpenSubfolderEx returning 0x%x", hex(hr));
  return hr;
}

// ================================================================================
// Folder path text

namespace {

// The elements of folder path text, still escaped: a backslash separates unless it is
// the first character or one of a doubled pair.
std::vector<SString> pathElements(const SString& path) {
  std::vector<SString> elements;
  SString rest = path;
  // The count limits the loop to path.size() + 1 passes, so it ends even if the parent does not
  // get shorter.
  for (size_t guard = 0; guard <= path.size(); ++guard) {
    // The path is taken apart from its end and each element put in front. "Root\A\B" gives "B",
    // then "A", and last "Root", which is its own parent and ends the loop.
    SString parent = rest.GetParentPath();
    if (parent.size() == rest.size()) {
      elements.insert(elements.begin(), rest);
      break;
    }
    // The element starts after the separator's backslash (a guard may stand before it).
    elements.insert(elements.begin(), SString(rest.substr(rest.find('\\', parent.size()) + 1)));
    rest = parent;
  }
  return elements;
}

} // namespace

// Walks from start through the remaining elements by display name. The entry id output is assigned
// only once the whole walk has succeeded.
HRESULT OpenFolder(const SString& path, LPMAPIFOLDER start, ExchangeEntryId& entryId) {
  if (!start)
    return E_INVALIDARG;
  std::vector<SString> elements = pathElements(path);
  // A single element stands for start itself, so its id is read straight from the folder. The
  // element's text is not compared with the folder's name.
  if (elements.size() <= 1) {
    ExchangePropertyArray props(false);
    ExchangeEntryIdProperty id(props, PR_ENTRYID, entryId);
    if (!props.Get(start)) {
      Trace(1, "EFP:OpenFolder Get root entry id failed");
      return E_FAIL;
    }
    return S_OK;
  }
  ComPtr<IMAPIFolder> current(start);
  ExchangeEntryId found;
  for (size_t i = 1; i < elements.size(); ++i) {
    SString name = elements[i];
    // The elements are still escaped, while the table holds plain display names.
    name.Unescape();
    ComPtr<IMAPITable> table;
    HRESULT hr = current->GetHierarchyTable(0, table.put());
    if (FAILED(hr)) {
      // Passing over the element would look the next one up in the wrong folder.
      Trace(1, "EFP:OpenFolder hierarchy of the folder before '%s' failed 0x%x", name.c_str(),
            hex(hr));
      return hr;
    }
    bool matched = false;
    {
      ExchangeTableAccess access(table.get());
      // Both loops stop at the first match, so found keeps the id of that row and no further rows
      // are loaded.
      while (!matched && access.LoadNextRows())
        for (ULONG row = 0; row < access.GetLoadedRowCount() && !matched; ++row) {
          SString rowName;
          // The comparison respects case, unlike the qarv_Hr lookups. A row counts as matched only
          // if its entry id could be read as well; otherwise the search goes on.
          if (access.GetDisplayName(row, rowName) && rowName == name)
            matched = access.GetEntryId(row, found);
        }
    }
    if (!matched) {
      Trace(1, "EFP:OpenFolder folder '%s' in path not found", name.c_str());
      return E_FAIL;
    }
    ULONG type = 0;
    ComPtr<IMAPIFolder> next;
    // The last folder is opened too, although only its id is returned, so a folder that cannot be
    // opened makes the call fail.
    hr = openFolderEntry(current.get(), found.GetSize(), found.GetEntryId(), 0, &next, &type);
    if (FAILED(hr)) {
      Trace(1, "EFP:OpenFolder Unable to access '%s' !", name.c_str());
      return hr;
    }
    current = next;
  }
  entryId.Assign(found);
  return S_OK;
}

// Builds the text that OpenFolder takes apart again, so a change to the escaping or the separator
// here must be matched in pathElements.
SString AppendFolderPath(const SString& parent, const char* name) {
  SString escaped(name);
  // Backslashes inside the name are escaped so that they do not read as separators. Parent "Root"
  // and name "A\B" give "Root\A\\B", which splits into two elements and not three.
  escaped.Escape("\\");
  if (parent.empty())
    return escaped;
  // Names without a backslash at their edges keep the plain form.
  if (parent.back() == '\\')
    return SString(parent + kFolderPathGuard + "\\" + escaped);
  return SString(parent + "\\" + escaped);
}

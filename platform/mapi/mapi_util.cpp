// platform/mapi/mapi_util.cpp - MAPI utility routines over the object interfaces

#include "platform/mapi/mapi_util.h"

#include "platform/base/entry_guard.h"
#include "platform/com/object.h"
#include "platform/mapi/prop_value.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"

#include <cstring>
#include <vector>

// The row set and each row's lpProps are separate MAPI buffers. The values have to go first,
// because aRow lies inside the block that the last call frees. HrQueryAllRows returns this layout,
// so its result can be released here.
void FreeProws(LPSRowSet lpRows) {
  if (!lpRows)
    return;
  for (ULONG i = 0; i < lpRows->cRows; ++i)
    MAPIFreeBuffer(lpRows->aRow[i].lpProps);
  MAPIFreeBuffer(lpRows);
}

// Works as FreeProws does: each entry's rgPropVals is a buffer of its own, freed while the list
// that holds the pointers still exists.
void FreePadrlist(LPADRLIST lpAdrlist) {
  if (!lpAdrlist)
    return;
  for (ULONG i = 0; i < lpAdrlist->cEntries; ++i)
    MAPIFreeBuffer(lpAdrlist->aEntries[i].rgPropVals);
  MAPIFreeBuffer(lpAdrlist);
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet,
                       LONG crowsMax, LPSRowSet* lppRows) {
  if (!lpTable || !lppRows)
    return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  return platform::guardEntry("HrQueryAllRows", [&]() -> HRESULT {
    if (lpPropTags)
      if (HRESULT hr = lpTable->SetColumns(lpPropTags, 0); FAILED(hr))
        return hr;
    if (lpRestriction)
      if (HRESULT hr = lpTable->Restrict(lpRestriction, 0); FAILED(hr))
        return hr;
    if (lpSortOrderSet)
      if (HRESULT hr = lpTable->SortTable(lpSortOrderSet, 0); FAILED(hr))
        return hr;
    if (HRESULT hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr); FAILED(hr))
      return hr;
    std::vector<SRow> rows;
    // The vector holds only raw lpProps pointers, which its destructor does not release. Every
    // exit after rows have been fetched must call this, except the successful one, which hands the
    // pointers over.
    auto freeRows = [&rows] {
      for (SRow& row : rows)
        MAPIFreeBuffer(row.lpProps);
    };
    constexpr LONG kBatch = 0x7FFFFFFF;
    // QueryRows may return fewer rows than it was asked for, so a short batch does not mean the
    // end; only an empty one does.
    for (int guard = 0; guard < 1000000; ++guard) {
      LPSRowSet batch = nullptr;
      if (HRESULT hr = lpTable->QueryRows(kBatch, 0, &batch); FAILED(hr)) {
        freeRows();
        return hr;
      }
      ULONG got = batch ? batch->cRows : 0;
      for (ULONG i = 0; i < got; ++i)
        rows.push_back(batch->aRow[i]);
      MAPIFreeBuffer(batch); // the rows' values now belong to `rows`
      if (got == 0)
        break;
      // The limit is checked after a batch has been added, so the table is not counted beforehand.
      // With crowsMax 100, 100 rows pass and 101 fail. A negative limit counts as none, like 0.
      if (crowsMax > 0 && rows.size() > static_cast<size_t>(crowsMax)) {
        freeRows();
        return MAPI_E_TABLE_TOO_BIG;
      }
    }
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(rows.size())), &block))) {
      freeRows();
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* set = static_cast<SRowSet*>(block);
    set->cRows = static_cast<ULONG>(rows.size());
    // This copies the SRow structures, not the values they point to, so the lpProps buffers now
    // belong to the set and must not go through freeRows. An empty table still yields a row set,
    // with cRows 0.
    std::copy(rows.begin(), rows.end(), set->aRow);
    *lppRows = set;
    return S_OK;
  });
}

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  if (!lpMapiProp || !lppProp)
    return MAPI_E_INVALID_PARAMETER;
  *lppProp = nullptr;
  // The macro declares a structure laid out like SPropTagArray with room for one tag, which is why
  // the cast below works.
  SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  if (FAILED(hr))
    return hr;
  if (!values || count != 1) {
    MAPIFreeBuffer(values);
    return MAPI_E_NOT_FOUND;
  }
  // GetProps can succeed as a whole and still report one property as a PT_ERROR value. The code is
  // read before the buffer is freed. A code that is not itself a failure becomes MAPI_E_NOT_FOUND,
  // so the caller can't take it for success.
  if (PROP_TYPE(values->ulPropTag) == PT_ERROR) {
    HRESULT error = values->Value.err;
    MAPIFreeBuffer(values);
    return FAILED(error) ? error : MAPI_E_NOT_FOUND;
  }
  *lppProp = values;
  return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  if (!lpMapiProp || !lpProp)
    return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
  if (FAILED(hr))
    return hr;
  // SetProps can succeed while listing properties it could not set. With one property sent, the
  // first problem is the whole outcome, so its scode becomes the result.
  if (problems) {
    hr = problems->cProblem ? problems->aProblem[0].scode : S_OK;
    MAPIFreeBuffer(problems);
  }
  return hr;
}

LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (!lpPropArray)
    return nullptr;
  for (ULONG i = 0; i < cValues; ++i) {
    ULONG tag = lpPropArray[i].ulPropTag;
    // PT_UNSPECIFIED is type 0, so asking for 0x30010000 finds 0x3001001E or 0x3001001F, whichever
    // comes first. With any other type the whole tag must match.
    if (tag == ulPropTag ||
        (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED && PROP_ID(tag) == PROP_ID(ulPropTag)))
      return &lpPropArray[i];
  }
  return nullptr;
}

SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject) {
  if (!lpSPropValueDest || !lpSPropValueSrc || !lpvObject)
    return MAPI_E_INVALID_PARAMETER;
  if (lpfAllocMore && lpfAllocMore != MAPIAllocateMore)
    return MAPI_E_NO_SUPPORT; // values are always built with MAPI's own allocator
  return platform::mapi::copySPropValue(*lpSPropValueSrc, lpSPropValueDest, lpvObject);
}

SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray) {
  if (!lppPropArray || cValues < 0 || (cValues && !lpPropArray))
    return MAPI_E_INVALID_PARAMETER;
  if (lpAllocateBuffer && lpAllocateBuffer != MAPIAllocateBuffer)
    return MAPI_E_NO_SUPPORT;
  void* block = nullptr;
  // A count of 0 still allocates room for one value, so success gives the caller a real buffer to
  // free.
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(std::max(1, cValues) * sizeof(SPropValue)),
                                &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<SPropValue*>(block);
  // Each value's data is allocated on the block itself, so on a failure freeing the block also
  // releases the values copied before it.
  for (int i = 0; i < cValues; ++i)
    if (HRESULT hr = platform::mapi::copySPropValue(lpPropArray[i], &out[i], block); FAILED(hr)) {
      MAPIFreeBuffer(block);
      return hr;
    }
  *lppPropArray = out;
  return S_OK;
}

LONG LPropCompareProp(LPSPropValue lpSPropValueA, LPSPropValue lpSPropValueB) {
  if (!lpSPropValueA || !lpSPropValueB)
    return 0;
  // Both sides are converted to PropValue so that one comparison routine serves. Null arguments
  // and values that cannot be converted also give 0, so 0 alone does not prove the two equal.
  platform::mapi::PropValue a, b;
  if (FAILED(platform::mapi::propValueFromSPropValue(*lpSPropValueA, &a)) ||
      FAILED(platform::mapi::propValueFromSPropValue(*lpSPropValueB, &b)))
    return 0;
  return platform::mapi::compareValues(a, b, false);
}

HRESULT OpenStreamOnFile(LPALLOCATEBUFFER, LPFREEBUFFER, ULONG ulFlags, LPTSTR lpszFileName,
                         LPTSTR lpszPrefix, LPSTREAM* lppStream) {
  if (!lppStream || !lpszFileName)
    return MAPI_E_INVALID_PARAMETER;
  *lppStream = nullptr;
  return platform::guardEntry("OpenStreamOnFile", [&]() -> HRESULT {
    auto path = platform::win::resolvePath(lpszFileName);
    if (!path)
      return MAPI_E_NOT_FOUND;
    // SOF_UNIQUEFILENAME is an instruction to this routine, not a stream mode, so it is removed
    // before the mode reaches SHCreateStreamOnFileA.
    ULONG mode = ulFlags & ~SOF_UNIQUEFILENAME;
    std::string file = path.value();
    if (ulFlags & SOF_UNIQUEFILENAME) {
      char name[MAX_PATH];
      std::string prefix = lpszPrefix ? lpszPrefix : "SOF";
      // With a unique number of 0, GetTempFileNameA picks an unused name and creates the file, so
      // the name is taken at once. The path it writes is resolved again before it is opened.
      if (GetTempFileNameA(file.c_str(), prefix.c_str(), 0, name) == 0)
        return MAPI_E_NOT_FOUND;
      auto real = platform::win::resolvePath(name);
      if (!real)
        return MAPI_E_NOT_FOUND;
      file = real.value();
      // The file already exists by now, so STGM_CREATE is needed to open over it, and
      // STGM_DELETEONRELEASE removes it with the stream. The caller's other mode bits are kept.
      mode |= STGM_CREATE | STGM_READWRITE | STGM_DELETEONRELEASE;
    }
    HRESULT hr = SHCreateStreamOnFileA(file.c_str(), mode, lppStream);
    // Only these two codes are turned into the MAPI one; other results, such as a sharing or
    // access failure, reach the caller unchanged.
    if (hr == STG_E_FILENOTFOUND || hr == STG_E_PATHNOTFOUND)
      return MAPI_E_NOT_FOUND;
    return hr;
  });
}

// platform/mapi/mapi_util.h - the MAPI utility routines
//
// Row-set and address-list freeing, reading a whole table in one call, single-property
// get and set, finding and copying values, comparing values, and streams on files.
// Failures: HRESULTs as the Windows routines give them: MAPI_E_INVALID_PARAMETER,
//   MAPI_E_NOT_FOUND (HrGetOneProp of a missing property), MAPI_E_TABLE_TOO_BIG (more
//   rows than HrQueryAllRows was allowed), the failures of the calls they make.
#pragma once

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_interfaces.h"

// Frees each row's values, then the row set (null is allowed).
void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrlist);

// Sets the columns (when given), restriction and sort order, and reads every row from
// the beginning into one row set, batch after batch. crowsMax 0: no limit; otherwise
// more rows than that give MAPI_E_TABLE_TOO_BIG.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet,
                       LONG crowsMax, LPSRowSet *lppRows);

// One property in a new MAPI buffer; a missing one is MAPI_E_NOT_FOUND (no buffer).
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue *lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);

// The first value with the tag (or, for PT_UNSPECIFIED, with its id), or null.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);

// Copies one value, its data allocated with lpfAllocMore on lpvObject.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject);

// Copies an array of values into one new buffer.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue *lppPropArray);

// Orders two values of one type: <0, 0, >0; values of different types order by type.
LONG LPropCompareProp(LPSPropValue lpSPropValueA, LPSPropValue lpSPropValueB);

// A stream over a file (Windows, UNC or POSIX path). ulFlags are STGM_* flags;
// SOF_UNIQUEFILENAME makes a new file with a unique name in the folder lpszFileName
// names, starting with lpszPrefix, that is removed when the stream is released.
#define SOF_UNIQUEFILENAME 0x80000000u
HRESULT OpenStreamOnFile(LPALLOCATEBUFFER lpAllocateBuffer, LPFREEBUFFER lpFreeBuffer,
                         ULONG ulFlags, LPTSTR lpszFileName, LPTSTR lpszPrefix,
                         LPSTREAM *lppStream);

// common/FormData.cpp - byte arrays of posted form data

#include "common/FormData.h"

#include "common/ExecutionTrace.h"

#include <cstring>
#include <vector>

// Grows one byte array in a variant by the bytes of another. ByteArrayOf unwraps a variant
// reference to its one-dimensional array, and AppendFormData runs both arguments through it before
// it resizes or copies. ByteRangeFits is a separate bounds test that takes an array already
// unwrapped and not null.
SAFEARRAY* ByteArrayOf(const VARIANT& data) {
  if (data.vt != (VT_BYREF | VT_VARIANT) || !data.pvarVal)
    return nullptr;
  if (data.pvarVal->vt != (VT_ARRAY | VT_UI1) || !data.pvarVal->parray)
    return nullptr;
  SAFEARRAY* array = data.pvarVal->parray;
  return SafeArrayGetDim(array) == 1 ? array : nullptr;
}

bool ByteRangeFits(SAFEARRAY* array, std::int64_t offset, std::int64_t count) {
  std::int64_t size = array->rgsabound[0].cElements;
  // Subtracting from size instead of adding offset and count keeps huge values from overflowing.
  // With size 10 and offset 4, a count up to 6 passes; offset 10 passes with count 0.
  return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

// The variants come by value, but each copy still refers to the caller's variant, so the resize
// changes the caller's own array.
HRESULT AppendFormData(VARIANT data, VARIANT new_data, int sizeTraceLevel) {
  if (data.vt != (VT_BYREF | VT_VARIANT) || !data.pvarVal) {
    Trace(1, "AppendFormData ERR data.vt=%x", static_cast<unsigned>(data.vt));
    return E_FAIL;
  }
  if (data.pvarVal->vt != (VT_ARRAY | VT_UI1)) {
    Trace(1, "AppendFormData ERR data.pvarVal->vt=%x", static_cast<unsigned>(data.pvarVal->vt));
    return E_FAIL;
  }
  if (new_data.vt != (VT_BYREF | VT_VARIANT) || !new_data.pvarVal) {
    Trace(1, "AppendFormData ERR new_data.vt=%x", static_cast<unsigned>(new_data.vt));
    return E_FAIL;
  }
  if (new_data.pvarVal->vt != (VT_ARRAY | VT_UI1)) {
    Trace(1, "AppendFormData ERR new_data.pvarVal->vt=%x",
          static_cast<unsigned>(new_data.pvarVal->vt));
    return E_FAIL;
  }
  // The types were checked above, so null here means a missing array or more than one dimension.
  SAFEARRAY* first = ByteArrayOf(data);
  SAFEARRAY* second = ByteArrayOf(new_data);
  if (!first || !second)
    return E_FAIL;
  ULONG oldSize = first->rgsabound[0].cElements;
  ULONG extra = second->rgsabound[0].cElements;
  Trace(sizeTraceLevel, "AppendFormData old size %d extra %d", static_cast<int>(oldSize),
        static_cast<int>(extra));
  // Copied aside first: the two may be one array.
  std::vector<BYTE> added(extra);
  BYTE* bytes = nullptr;
  HRESULT hr = SafeArrayAccessData(second, reinterpret_cast<void**>(&bytes));
  if (FAILED(hr)) {
    Trace(1, "AppendFormData ERR SafeArrayAccessData for new_data failed %x",
          static_cast<unsigned>(hr));
    return hr;
  }
  if (extra)
    std::memcpy(added.data(), bytes, extra);
  // Must come before the resize: SafeArrayRedim refuses a locked array, and second may be first.
  SafeArrayUnaccessData(second);
  // The lower bound is kept, so existing elements keep their indices: 3 bytes from index 1 plus 2
  // more become indices 1 to 5.
  SAFEARRAYBOUND bound{oldSize + extra, first->rgsabound[0].lLbound};
  hr = SafeArrayRedim(first, &bound);
  if (FAILED(hr)) {
    Trace(1, "AppendFormData ERR SafeArrayRedim failed %x", static_cast<unsigned>(hr));
    return hr;
  }
  // Resizing can move the data, so the pointer is fetched anew.
  hr = SafeArrayAccessData(first, reinterpret_cast<void**>(&bytes));
  if (FAILED(hr)) {
    Trace(1, "AppendFormData ERR SafeArrayAccessData for data failed %x",
          static_cast<unsigned>(hr));
    return hr;
  }
  if (extra)
    std::memcpy(bytes + oldSize, added.data(), extra);
  SafeArrayUnaccessData(first);
  Trace(sizeTraceLevel, "AppendFormData updated size %d", static_cast<int>(oldSize + extra));
  return S_OK;
}

// platform/com/safearray.h - SAFEARRAY, the automation array, and its holders
//
// Arrays of automation elements with Windows' descriptor layout: cDims, fFeatures,
// cbElements, cLocks, pvData and the bounds, kept rightmost dimension first as
// Windows keeps them (SafeArrayGetLBound(psa, 1) reads rgsabound[cDims - 1]). The
// system passes vectors of UI1 (file and form data) and of VARIANT; BSTR, I2, I4,
// BOOL, R8, UNKNOWN and DISPATCH elements work as well. Elements that own something
// (BSTR, VARIANT, interfaces) are freed with the array.
// AccessData/Lock count locks; a locked array refuses Destroy and Redim with
// DISP_E_ARRAYISLOCKED, so data a caller is reading cannot move under it.
// Failures: E_INVALIDARG (null array, bad dimension number), DISP_E_BADINDEX (index out
//   of bounds), DISP_E_ARRAYISLOCKED, E_UNEXPECTED (unlocking an unlocked array),
//   DISP_E_BADVARTYPE (unsupported element type), E_OUTOFMEMORY; the creators return
//   null on failure.
#pragma once

#include "platform/com/variant.h"

#include <span>

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND *;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY *;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// bounds: one per dimension, leftmost first; stored reversed in the descriptor.
SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds);
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY *array);
UINT SafeArrayGetDim(SAFEARRAY *array);
UINT SafeArrayGetElemsize(SAFEARRAY *array);
HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt);
// dim is 1-based.
HRESULT SafeArrayGetLBound(SAFEARRAY *array, UINT dim, LONG *lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY *array, UINT dim, LONG *upperBound);
HRESULT SafeArrayLock(SAFEARRAY *array);
HRESULT SafeArrayUnlock(SAFEARRAY *array);
// Locks the array and gives its data; pair with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data);
HRESULT SafeArrayUnaccessData(SAFEARRAY *array);
// indices: one per dimension in the descriptor's order, rightmost dimension first (as
// Windows takes them). Get copies out (BSTR, VARIANT and interfaces as new copies the
// caller frees); Put copies in, freeing the element it replaces.
HRESULT SafeArrayGetElement(SAFEARRAY *array, LONG *indices, void *value);
HRESULT SafeArrayPutElement(SAFEARRAY *array, LONG *indices, void *value);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY *array, LONG *indices, void **element);
// Changes the last (rightmost) dimension: new elements are zeroed, dropped ones freed.
HRESULT SafeArrayRedim(SAFEARRAY *array, SAFEARRAYBOUND *newBound);
HRESULT SafeArrayCopy(SAFEARRAY *source, SAFEARRAY **copy);

namespace platform::com {

// Owner of one SAFEARRAY; destroys it at the end.
class SafeArray {
public:
  SafeArray() = default;
  explicit SafeArray(SAFEARRAY *array) : array_(array) {}
  SafeArray(const SafeArray &) = delete;
  SafeArray &operator=(const SafeArray &) = delete;
  SafeArray(SafeArray &&other) noexcept : array_(other.detach()) {}
  SafeArray &operator=(SafeArray &&other) noexcept {
    if (this != &other)
      attach(other.detach());
    return *this;
  }
  ~SafeArray() { reset(); }

  // A VT_UI1 vector holding a copy of the bytes; empty holder when out of memory.
  static SafeArray fromBytes(std::span<const BYTE> bytes);

  SAFEARRAY *get() const { return array_; }
  explicit operator bool() const { return array_ != nullptr; }
  SAFEARRAY **put() {
    reset();
    return &array_;
  }
  void attach(SAFEARRAY *array) {
    reset();
    array_ = array;
  }
  SAFEARRAY *detach() { return std::exchange(array_, nullptr); }
  void reset() {
    if (SAFEARRAY *array = std::exchange(array_, nullptr))
      SafeArrayDestroy(array);
  }

private:
  SAFEARRAY *array_ = nullptr;
};

// Holds SafeArrayAccessData for its lifetime: data() is valid until the end.
class SafeArrayAccess {
public:
  explicit SafeArrayAccess(SAFEARRAY *array);
  SafeArrayAccess(const SafeArrayAccess &) = delete;
  SafeArrayAccess &operator=(const SafeArrayAccess &) = delete;
  ~SafeArrayAccess();

  HRESULT result() const { return result_; }
  void *data() const { return data_; }
  // Element count of a one-dimensional array (0 when access failed).
  ULONG count() const { return count_; }

private:
  SAFEARRAY *array_;
  void *data_ = nullptr;
  ULONG count_ = 0;
  HRESULT result_;
};

// Total element count over all dimensions.
ULONG safeArrayElementCount(const SAFEARRAY *array);

// As SafeArrayCreate for an element type without references (numbers, dates...), but
// the data is left unset: for a caller that fills it all at once. Null for other types.
SAFEARRAY *createUnfilledArray(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds);
// An array of such elements over `data`, which the caller keeps alive and unchanged
// while the array lives: destroying it leaves the data (FADF_STATIC), and it cannot
// be resized (FADF_FIXEDSIZE); its copies own their data as usual.
SAFEARRAY *createArrayOver(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds, void *data);

} // namespace platform::com

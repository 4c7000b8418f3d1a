// platform/com/safearray.cpp - SAFEARRAY descriptors, element storage and copies
//
// Beneath: malloc/calloc/free. Each descriptor is preceded by a hidden header that
// keeps the element VARTYPE (FADF_HAVEVARTYPE), as Windows keeps it before the
// descriptor. Element data is one block; the leftmost dimension varies fastest, so
// resizing the rightmost dimension appends or drops elements at the end.

#include "platform/com/safearray.h"

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Total data may not pass this (keeps every size computation far from overflow).
constexpr std::uint64_t kMaxDataBytes = 0x7FFFFFFFull;

// Hidden block in front of each descriptor. Callers hold a pointer to the descriptor member, not
// to the start of the allocation, so only arrays made by allocateDescriptor may be passed to the
// functions here, and free() needs the header's address.
struct ArrayHeader {
  VARTYPE vt;
  alignas(std::max_align_t) unsigned char descriptor[1];
};

size_t headerOffset() { return offsetof(ArrayHeader, descriptor); }

ArrayHeader *headerOf(SAFEARRAY *array) {
  return reinterpret_cast<ArrayHeader *>(reinterpret_cast<unsigned char *>(array) - headerOffset());
}

// Returns 0 for a type that no array can hold, which describe() turns into a failed creation.
ULONG elementSize(VARTYPE vt) {
  if (size_t bytes = platform::com::scalarTypeBytes(vt))
    return static_cast<ULONG>(bytes);
  switch (vt) {
  case VT_BSTR: return sizeof(BSTR);
  case VT_UNKNOWN:
  case VT_DISPATCH: return sizeof(IUnknown *);
  case VT_VARIANT: return sizeof(VARIANT);
  default: return 0;
  }
}

// Cleanup and copying of elements go by the VARTYPE in the header, not by these flags, so the two
// must agree.
USHORT featuresFor(VARTYPE vt) {
  USHORT features = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR)
    features |= FADF_BSTR;
  else if (vt == VT_UNKNOWN)
    features |= FADF_UNKNOWN;
  else if (vt == VT_DISPATCH)
    features |= FADF_DISPATCH;
  else if (vt == VT_VARIANT)
    features |= FADF_VARIANT;
  return features;
}

VARTYPE varTypeOf(SAFEARRAY *array) { return headerOf(array)->vt; }

// A zero bound in one dimension makes the whole array empty.
std::uint64_t countOf(const SAFEARRAY *array) {
  std::uint64_t total = 1;
  for (USHORT i = 0; i < array->cDims; ++i)
    total *= array->rgsabound[i].cElements;
  return total;
}

bool ownsElements(VARTYPE vt) {
  return vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

// Clears the slots from first up to, but not including, first + count. They are left null or
// VT_EMPTY, so a second pass over the same slots frees nothing twice.
void freeElements(VARTYPE vt, void *data, std::uint64_t first, std::uint64_t count) {
  if (!data || !ownsElements(vt))
    return;
  for (std::uint64_t i = first; i < first + count; ++i) {
    if (vt == VT_BSTR) {
      BSTR &text = static_cast<BSTR *>(data)[i];
      SysFreeString(text);
      text = nullptr;
    } else if (vt == VT_VARIANT) {
      VariantClear(&static_cast<VARIANT *>(data)[i]);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      IUnknown *&object = static_cast<IUnknown **>(data)[i];
      if (object)
        object->Release();
      object = nullptr;
    }
  }
}

// Deep copy of one element into zeroed (or cleared) storage.
HRESULT copyElement(VARTYPE vt, const void *from, void *to, ULONG size) {
  switch (vt) {
  case VT_BSTR: {
    BSTR source = *static_cast<const BSTR *>(from);
    BSTR copy = nullptr;
    if (source) {
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
      if (!copy)
        return E_OUTOFMEMORY;
    }
    *static_cast<BSTR *>(to) = copy;
    return S_OK;
  }
  // The target's old contents are ignored, not released, so it must own nothing on entry.
  case VT_VARIANT: {
    auto *target = static_cast<VARIANT *>(to);
    VariantInit(target);
    return VariantCopy(target, static_cast<const VARIANT *>(from));
  }
  case VT_UNKNOWN:
  // Interface pointers are shared: the copy is the same object with one more reference.
  case VT_DISPATCH: {
    IUnknown *object = *static_cast<IUnknown *const *>(from);
    if (object)
      object->AddRef();
    *static_cast<IUnknown **>(to) = object;
    return S_OK;
  }
  default: std::memcpy(to, from, size); return S_OK;
  }
}

// Bounds and indices are both stored rightmost dimension first, so the walk starts at the last
// entry, where the stride is 1. For 3 by 2 elements with lower bounds 0, indices {1, 2} give 2 * 1
// + 1 * 3 = 5, the last element.
HRESULT offsetOf(SAFEARRAY *array, const LONG *indices, std::uint64_t *offset) {
  std::uint64_t result = 0;
  std::uint64_t stride = 1;
  for (int i = array->cDims - 1; i >= 0; --i) {
    const SAFEARRAYBOUND &bound = array->rgsabound[i];
    // Widened to 64 bits first, as an index minus a negative lower bound can pass the range of
    // LONG.
    std::int64_t relative = std::int64_t(indices[i]) - bound.lLbound;
    if (relative < 0 || relative >= std::int64_t(bound.cElements))
      return DISP_E_BADINDEX;
    result += std::uint64_t(relative) * stride;
    stride *= bound.cElements;
  }
  *offset = result;
  return S_OK;
}

SAFEARRAY *allocateDescriptor(VARTYPE vt, UINT dims) {
  // SAFEARRAY already contains one bound, so only dims - 1 more are added; dims must be at least
  // 1. The calloc also leaves the lock count at 0 and the data pointer null.
  size_t size = headerOffset() + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  auto *block = static_cast<ArrayHeader *>(std::calloc(1, size));
  if (!block)
    return nullptr;
  block->vt = vt;
  auto *array = reinterpret_cast<SAFEARRAY *>(block->descriptor);
  array->cDims = static_cast<USHORT>(dims);
  array->fFeatures = featuresFor(vt);
  array->cbElements = elementSize(vt);
  return array;
}

void freeDescriptor(SAFEARRAY *array) { std::free(headerOf(array)); }

} // namespace

namespace {

// A descriptor with the bounds but no data yet; `bytes` gets the data's size.
SAFEARRAY *describe(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds, size_t *bytes) {
  if (dims == 0 || dims > 64 || !bounds || elementSize(vt) == 0)
    return nullptr;
  // Starting from the element size makes the limit one on bytes: 3 by 2 of VT_I4 gives 4, 12, 24.
  // Checking at each step keeps the next product within 64 bits.
  std::uint64_t total = elementSize(vt);
  for (UINT i = 0; i < dims; ++i) {
    total *= bounds[i].cElements;
    if (total > kMaxDataBytes)
      return nullptr;
  }
  SAFEARRAY *array = allocateDescriptor(vt, dims);
  if (!array)
    return nullptr;
  // Callers give the leftmost dimension first; the descriptor keeps it last.
  for (UINT i = 0; i < dims; ++i)
    array->rgsabound[dims - 1 - i] = bounds[i];
  *bytes = static_cast<size_t>(total);
  return array;
}

SAFEARRAY *create(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds, bool zeroed) {
  size_t bytes = 0;
  SAFEARRAY *array = describe(vt, dims, bounds, &bytes);
  // An array with no elements is valid and keeps a null data pointer.
  if (!array || bytes == 0)
    return array;
  array->pvData = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
  if (!array->pvData) {
    freeDescriptor(array);
    return nullptr;
  }
  return array;
}

// Data the array does not own (Windows: static, embedded or on the stack).
bool ownsData(const SAFEARRAY *array) {
  return !(array->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED));
}

} // namespace

// Zeroed storage means null strings and pointers and VT_EMPTY variants, so the array can be
// destroyed or have elements replaced before it is filled.
SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds) {
  return create(vt, dims, bounds, true);
}

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  // SAFEARRAYBOUND holds the count before the lower bound, the reverse of the parameter order.
  SAFEARRAYBOUND bound{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY *array) {
  if (!array)
    return S_OK;
  // A lock means somebody may hold a pointer into the data, so the array stays whole and the
  // caller still owns it.
  if (array->cLocks > 0)
    return DISP_E_ARRAYISLOCKED;
  freeElements(varTypeOf(array), array->pvData, 0, countOf(array));
  // Borrowed data stays with its owner; the descriptor is freed in either case.
  if (ownsData(array))
    std::free(array->pvData);
  freeDescriptor(array);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY *array) { return array ? array->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY *array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt) {
  if (!array || !vt)
    return E_INVALIDARG;
  *vt = varTypeOf(array);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY *array, UINT dim, LONG *lowerBound) {
  if (!array || !lowerBound)
    return E_INVALIDARG;
  // Dimensions count from 1 at the leftmost, so with two of them dimension 1 is rgsabound[1].
  if (dim < 1 || dim > array->cDims)
    return DISP_E_BADINDEX;
  *lowerBound = array->rgsabound[array->cDims - dim].lLbound;
  return S_OK;
}

// The upper bound is inclusive: lower bound 2 with 5 elements gives 6. An empty dimension gives
// one less than its lower bound, such as -1 for 0.
HRESULT SafeArrayGetUBound(SAFEARRAY *array, UINT dim, LONG *upperBound) {
  if (!array || !upperBound)
    return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims)
    return DISP_E_BADINDEX;
  const SAFEARRAYBOUND &bound = array->rgsabound[array->cDims - dim];
  *upperBound = static_cast<LONG>(std::int64_t(bound.lLbound) + bound.cElements - 1);
  return S_OK;
}

// Locks are counted and each needs its own unlock. They hold off destroying and resizing, but do
// not keep other callers away from the data.
HRESULT SafeArrayLock(SAFEARRAY *array) {
  if (!array)
    return E_INVALIDARG;
  if (array->cLocks == std::numeric_limits<ULONG>::max())
    return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY *array) {
  if (!array)
    return E_INVALIDARG;
  if (array->cLocks == 0)
    return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// Success can still yield a null pointer, when the array is empty. Each successful call must be
// paired with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data) {
  if (!array || !data)
    return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(array);
  if (FAILED(hr))
    return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *array) { return SafeArrayUnlock(array); }

// Takes no lock; the pointer is good only until the array is resized or destroyed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY *array, LONG *indices, void **element) {
  if (!array || !indices || !element)
    return E_INVALIDARG;
  std::uint64_t offset = 0;
  HRESULT hr = offsetOf(array, indices, &offset);
  if (FAILED(hr))
    return hr;
  *element = static_cast<unsigned char *>(array->pvData) + offset * array->cbElements;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY *array, LONG *indices, void *value) {
  if (!value)
    return E_INVALIDARG;
  void *element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr))
    return hr;
  // The caller owns what it receives: a new string, an added reference or a deep variant copy.
  // Whatever was in its buffer before is overwritten unreleased.
  return copyElement(varTypeOf(array), element, value, array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY *array, LONG *indices, void *value) {
  if (!value && varTypeOf(array) != VT_BSTR && varTypeOf(array) != VT_UNKNOWN &&
      varTypeOf(array) != VT_DISPATCH)
    return E_INVALIDARG;
  void *element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr))
    return hr;
  VARTYPE vt = varTypeOf(array);
  // Strings and interfaces are given by value (the BSTR or pointer itself).
  if (vt == VT_BSTR) {
    auto text = static_cast<BSTR>(value);
    BSTR copy = nullptr;
    // Copied before the old string is freed, so running out of memory leaves the element unchanged
    // and putting an element's own string back works.
    if (text) {
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
      if (!copy)
        return E_OUTOFMEMORY;
    }
    SysFreeString(*static_cast<BSTR *>(element));
    *static_cast<BSTR *>(element) = copy;
    return S_OK;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    auto *object = static_cast<IUnknown *>(value);
    // The new reference comes before the old one goes; otherwise storing the same object again
    // could destroy it in between.
    if (object)
      object->AddRef();
    IUnknown *&slot = *static_cast<IUnknown **>(element);
    if (slot)
      slot->Release();
    slot = object;
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    // Ownership of the copy moves to the slot by plain assignment, so the local must not be
    // cleared. A failed copy leaves the slot as it was.
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, static_cast<const VARIANT *>(value));
    if (FAILED(hr))
      return hr;
    auto *slot = static_cast<VARIANT *>(element);
    VariantClear(slot);
    *slot = copy;
    return S_OK;
  }
  std::memcpy(element, value, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY *array, SAFEARRAYBOUND *newBound) {
  if (!array || !newBound)
    return E_INVALIDARG;
  if (array->cLocks > 0)
    return DISP_E_ARRAYISLOCKED;
  // Arrays made by createArrayOver stop here, because their data did not come from malloc and must
  // never reach realloc or free.
  if (array->fFeatures & FADF_FIXEDSIZE)
    return DISP_E_ARRAYISLOCKED;
  // Starts at 1 because rgsabound[0] is the rightmost dimension, the only one that may change.
  std::uint64_t others = 1;
  for (USHORT i = 1; i < array->cDims; ++i)
    others *= array->rgsabound[i].cElements;
  std::uint64_t oldCount = countOf(array);
  std::uint64_t newCount = others * newBound->cElements;
  if (newCount * array->cbElements > kMaxDataBytes)
    return E_OUTOFMEMORY;
  VARTYPE vt = varTypeOf(array);
  // Strings, references and variants in the dropped tail must go before the block shrinks, as they
  // cannot be reached afterwards.
  if (newCount < oldCount)
    freeElements(vt, array->pvData, newCount, oldCount - newCount);
  if (newCount == 0) {
    std::free(array->pvData);
    array->pvData = nullptr;
  } else if (newCount != oldCount) {
    // Growing 3 by 2 of VT_I4 to 3 by 4 takes the block from 24 to 48 bytes. Old elements keep
    // their offsets, and the new 24 bytes are zeroed so that they read as empty elements.
    size_t bytes = static_cast<size_t>(newCount * array->cbElements);
    void *grown = std::realloc(array->pvData, bytes);
    // The old block and bounds are still in place. Elements already released by a shrink are null
    // or empty, so destroying the array later is harmless.
    if (!grown)
      return E_OUTOFMEMORY;
    if (newCount > oldCount)
      std::memset(static_cast<unsigned char *>(grown) + oldCount * array->cbElements, 0,
                  static_cast<size_t>((newCount - oldCount) * array->cbElements));
    array->pvData = grown;
  }
  // Runs even when the count is unchanged, since the lower bound may be new.
  array->rgsabound[0] = *newBound;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY *source, SAFEARRAY **copy) {
  if (!source || !copy)
    return E_INVALIDARG;
  *copy = nullptr;
  VARTYPE vt = varTypeOf(source);
  // A fresh descriptor starts unlocked and without the borrowed or fixed-size flags, so a copy of
  // an array over foreign data owns its own block and can be resized.
  SAFEARRAY *target = allocateDescriptor(vt, source->cDims);
  if (!target)
    return E_OUTOFMEMORY;
  // Both sides are in descriptor order, so nothing is reversed here.
  for (USHORT i = 0; i < source->cDims; ++i)
    target->rgsabound[i] = source->rgsabound[i];
  std::uint64_t count = countOf(source);
  if (count > 0) {
    // Scalars are all copied over below; other elements start out empty.
    auto bytes = static_cast<size_t>(count * source->cbElements);
    target->pvData = ownsElements(vt) ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!target->pvData) {
      freeDescriptor(target);
      return E_OUTOFMEMORY;
    }
  }
  if (count > 0 && !ownsElements(vt)) {
    std::memcpy(target->pvData, source->pvData, static_cast<size_t>(count * source->cbElements));
    *copy = target;
    return S_OK;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto *from = static_cast<const unsigned char *>(source->pvData) + i * source->cbElements;
    auto *to = static_cast<unsigned char *>(target->pvData) + i * source->cbElements;
    HRESULT hr = copyElement(vt, from, to, source->cbElements);
    if (FAILED(hr)) {
      // Slots not yet reached are still zero, so destroying the half-filled copy releases only
      // what was copied.
      SafeArrayDestroy(target);
      return hr;
    }
  }
  *copy = target;
  return S_OK;
}

namespace platform::com {

// The contents are indeterminate until the caller fills them. Types that own memory are refused,
// because cleanup would follow garbage pointers.
SAFEARRAY *createUnfilledArray(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds) {
  if (!scalarTypeBytes(vt))
    return nullptr;
  return create(vt, dims, bounds, false);
}

// The caller must keep data alive longer than the array. Only scalars are accepted, so destroying
// the array never touches the borrowed elements.
SAFEARRAY *createArrayOver(VARTYPE vt, UINT dims, SAFEARRAYBOUND *bounds, void *data) {
  size_t bytes = 0;
  SAFEARRAY *array = scalarTypeBytes(vt) ? describe(vt, dims, bounds, &bytes) : nullptr;
  if (!array)
    return nullptr;
  array->fFeatures |= FADF_STATIC | FADF_FIXEDSIZE;
  array->pvData = bytes ? data : nullptr;
  return array;
}

// If the array cannot be created, the result wraps a null pointer, which the caller has to check
// for.
SafeArray SafeArray::fromBytes(std::span<const BYTE> bytes) {
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array && !bytes.empty())
    std::memcpy(array->pvData, bytes.data(), bytes.size());
  return SafeArray(array);
}

// Callers must look at result() before using the data; the count is set only when the lock was
// taken.
SafeArrayAccess::SafeArrayAccess(SAFEARRAY *array) : array_(array) {
  result_ = SafeArrayAccessData(array, &data_);
  if (SUCCEEDED(result_))
    count_ = static_cast<ULONG>(countOf(array));
}

SafeArrayAccess::~SafeArrayAccess() {
  // Unlocking after a failed lock could take away a lock that belongs to someone else.
  if (SUCCEEDED(result_))
    SafeArrayUnaccessData(array_);
}

ULONG safeArrayElementCount(const SAFEARRAY *array) {
  // The narrowing loses nothing, as the data limit keeps the element count below 2^31.
  return array ? static_cast<ULONG>(countOf(array)) : 0;
}

} // namespace platform::com

// platform/com/rpc_wire.cpp - writing and reading automation values on the wire

#include "platform/com/rpc_wire_impl.h"

#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cstring>

namespace platform::com::detail {
namespace {

// Turns automation values into payload bytes and back. writeValue puts down the type, then hands
// strings, interface pointers and arrays to their own writers; readValue takes the same steps in
// the same order, so a change on one side needs its twin on the other. Arrays of variants call
// back into these two with a growing depth, which bounds the recursion. A write that fails may
// already have put part of the value into the Writer, so that payload has to be dropped.
bool isObject(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

// The leading flag keeps a null BSTR apart from an empty one: null is the single byte 0, while a
// string of 4 bytes takes 1 + 4 + 4 = 9.
HRESULT writeString(Writer &out, BSTR text) {
  out.u8(text ? 1 : 0);
  if (text)
    out.blob(text, SysStringByteLen(text));
  return S_OK;
}

HRESULT readString(Reader &in, BSTR *text) {
  *text = nullptr;
  std::uint8_t present = in.u8();
  if (!in.ok() || present > 1)
    return RPC_E_INVALID_DATA;
  if (!present)
    return S_OK;
  auto bytes = in.blob(kMaxFrameBytes);
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  *text = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bytes.data()),
                                static_cast<UINT>(bytes.size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT writeObject(Writer &out, IUnknown *object, ObjectMarshaller *objects) {
  out.u8(object ? 1 : 0);
  if (!object)
    return S_OK;
  // Checked only after the null case, so null pointers can be written without a marshaller.
  if (!objects)
    return RPC_E_CLIENT_CANTMARSHAL_DATA;
  std::uint64_t id = 0;
  HRESULT hr = objects->exportObject(object, &id);
  if (FAILED(hr))
    return hr;
  out.u64(id);
  return S_OK;
}

// An imported pointer carries a new reference, which passes to the caller. The id must be resolved
// for the right interface, because a VT_DISPATCH slot is later used as an IDispatch without
// another query.
HRESULT readObject(Reader &in, bool wantDispatch, IUnknown **object, ObjectMarshaller *objects) {
  *object = nullptr;
  std::uint8_t present = in.u8();
  if (!in.ok() || present > 1)
    return RPC_E_INVALID_DATA;
  if (!present)
    return S_OK;
  std::uint64_t id = in.u64();
  if (!in.ok() || !objects)
    return RPC_E_INVALID_DATA;
  return objects->importObject(id, wantDispatch, object);
}

// A 3 by 2 array of VT_I4 takes 1 byte for the flag, 2 for the dimension count, 16 for two bounds
// and 24 for the elements: 43 in all.
HRESULT writeArray(Writer &out, VARTYPE vt, SAFEARRAY *array, ObjectMarshaller *objects,
                   int depth) {
  out.u8(array ? 1 : 0);
  if (!array)
    return S_OK;
  VARTYPE element = vt & VT_TYPEMASK;
  out.u16(array->cDims);
  for (USHORT i = 0; i < array->cDims; ++i) {
    out.u32(array->rgsabound[i].cElements);
    out.i32(array->rgsabound[i].lLbound);
  }
  // The lock ends when this function returns, but a Writer that keeps large runs still points at
  // the data, so the caller must leave the array alone until the frame is sent.
  SafeArrayAccess access(array);
  if (FAILED(access.result()))
    return access.result();
  ULONG count = safeArrayElementCount(array);
  if (size_t size = scalarTypeBytes(element)) {
    out.raw(access.data(), size * count);
    return S_OK;
  }
  for (ULONG i = 0; i < count; ++i) {
    HRESULT hr = S_OK;
    if (element == VT_BSTR)
      hr = writeString(out, static_cast<BSTR *>(access.data())[i]);
    else if (element == VT_VARIANT)
      hr = writeValue(out, static_cast<VARIANT *>(access.data())[i], objects, depth + 1);
    else if (isObject(element))
      hr = writeObject(out, static_cast<IUnknown **>(access.data())[i], objects);
    else
      hr = RPC_E_CLIENT_CANTMARSHAL_DATA;
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT readArray(Reader &in, VARTYPE vt, SAFEARRAY **result, ObjectMarshaller *objects,
                  int depth) {
  *result = nullptr;
  std::uint8_t present = in.u8();
  if (!in.ok() || present > 1)
    return RPC_E_INVALID_DATA;
  if (!present)
    return S_OK;
  VARTYPE element = vt & VT_TYPEMASK;
  std::uint16_t dims = in.u16();
  if (!in.ok() || dims == 0 || dims > 8)
    return RPC_E_INVALID_DATA;
  SAFEARRAYBOUND bounds[8];
  std::uint64_t total = 1;
  for (std::uint16_t i = 0; i < dims; ++i) {
    // The wire holds descriptor order; SafeArrayCreate takes leftmost first.
    SAFEARRAYBOUND &bound = bounds[dims - 1 - i];
    // With two dimensions the first bound read goes to bounds[1], and describe() reverses the
    // order again, so it ends in rgsabound[0] as it was on the sender.
    bound.cElements = in.u32();
    bound.lLbound = in.i32();
    total *= bound.cElements;
    // Tested after each factor, so the product stays far below 64 bits; a zero bound makes the
    // total 0, which is allowed.
    if (total > kMaxFrameBytes)
      return RPC_E_INVALID_DATA;
  }
  size_t size = scalarTypeBytes(element);
  // Every element takes at least one byte on the wire: a count beyond what is left
  // is a lie, refused before anything is allocated.
  if (!in.ok() || total * (size ? size : 1) > in.left())
    return RPC_E_INVALID_DATA;
  // Only single bytes are lent, since they may lie at any address in the frame; wider elements
  // would need alignment. The array then points into the reader's data.
  if (size == 1 && total >= kLargeRunBytes && in.lendsLarge()) {
    auto data = in.take(total);
    *result = createArrayOver(element, dims, bounds, const_cast<std::uint8_t *>(data.data()));
    return *result ? S_OK : RPC_E_INVALID_DATA;
  }
  // Scalars are overwritten in one go, so zeroing them would be wasted. Other elements must start
  // out zeroed, because a failure halfway leaves slots that cleanup still visits.
  SafeArray array(size ? createUnfilledArray(element, dims, bounds)
                       : SafeArrayCreate(element, dims, bounds));
  if (!array)
    return RPC_E_INVALID_DATA; // an element type no array holds (or no memory)
  {
    // The inner scope drops the lock before detach(), so the caller gets an array that it can
    // destroy or resize.
    SafeArrayAccess access(array.get());
    if (FAILED(access.result()))
      return access.result();
    if (size) {
      if (!in.raw(access.data(), size * total))
        return RPC_E_INVALID_DATA;
    } else {
      for (std::uint64_t i = 0; i < total; ++i) {
        HRESULT hr = S_OK;
        if (element == VT_BSTR)
          hr = readString(in, &static_cast<BSTR *>(access.data())[i]);
        else if (element == VT_VARIANT)
          hr = readValue(in, &static_cast<VARIANT *>(access.data())[i], objects, depth + 1);
        else if (isObject(element))
          hr = readObject(in, element == VT_DISPATCH, &static_cast<IUnknown **>(access.data())[i],
                          objects);
        else
          hr = RPC_E_INVALID_DATA;
        if (FAILED(hr))
          return hr;
      }
    }
  }
  *result = array.detach();
  return S_OK;
}

} // namespace

HRESULT writeValue(Writer &out, const VARIANT &value, ObjectMarshaller *objects, int depth) {
  if (depth > kMaxValueDepth)
    return RPC_E_CLIENT_CANTMARSHAL_DATA;
  if (!isValidVarType(value.vt))
    return DISP_E_BADVARTYPE;
  // No reference form goes on the wire: the target is written as a plain value, and following the
  // pointer uses up one level of depth.
  if (value.vt & VT_BYREF) {
    if (!value.byref)
      return E_INVALIDARG;
    VARTYPE vt = value.vt & ~VT_BYREF;
    if (vt == VT_VARIANT) {
      if (value.pvarVal->vt & VT_BYREF)
        return RPC_E_CLIENT_CANTMARSHAL_DATA;
      return writeValue(out, *value.pvarVal, objects, depth + 1);
    }
    // This local may die before the frame is sent even when runs are kept: large runs lie in the
    // caller's string or array, and the small scalars held here are copied.
    VARIANT direct;
    VariantInit(&direct);
    direct.vt = vt;
    if (vt & VT_ARRAY)
      direct.parray = *value.pparray;
    else if (vt == VT_BSTR)
      direct.bstrVal = *value.pbstrVal;
    else if (isObject(vt))
      direct.punkVal = *value.ppunkVal;
    else
      std::memcpy(&direct.llVal, value.byref, scalarTypeBytes(vt));
    return writeValue(out, direct, objects, depth + 1); // borrowed, never cleared
  }
  out.u16(value.vt);
  if (value.vt & VT_ARRAY)
    return writeArray(out, value.vt, value.parray, objects, depth);
  if (value.vt == VT_EMPTY || value.vt == VT_NULL)
    return S_OK;
  if (value.vt == VT_BSTR)
    return writeString(out, value.bstrVal);
  if (isObject(value.vt))
    return writeObject(out, value.punkVal, objects);
  if (size_t size = scalarTypeBytes(value.vt)) {
    out.raw(&value.llVal, size);
    return S_OK;
  }
  return RPC_E_CLIENT_CANTMARSHAL_DATA;
}

// Overwrites the variant without clearing it, so anything it owned would leak. The type is set
// last, after its data has been read, so a failure leaves VT_EMPTY and nothing to free.
HRESULT readValue(Reader &in, VARIANT *value, ObjectMarshaller *objects, int depth) {
  VariantInit(value);
  if (depth > kMaxValueDepth)
    return RPC_E_INVALID_DATA;
  VARTYPE vt = in.u16();
  if (!in.ok() || !isValidVarType(vt) || (vt & VT_BYREF))
    return RPC_E_INVALID_DATA;
  if (vt & VT_ARRAY) {
    SAFEARRAY *array = nullptr;
    HRESULT hr = readArray(in, vt, &array, objects, depth);
    if (FAILED(hr))
      return hr;
    value->vt = vt;
    value->parray = array;
    return S_OK;
  }
  if (vt == VT_EMPTY || vt == VT_NULL) {
    value->vt = vt;
    return S_OK;
  }
  if (vt == VT_BSTR) {
    BSTR text = nullptr;
    HRESULT hr = readString(in, &text);
    if (FAILED(hr))
      return hr;
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
  }
  if (isObject(vt)) {
    IUnknown *object = nullptr;
    HRESULT hr = readObject(in, vt == VT_DISPATCH, &object, objects);
    if (FAILED(hr))
      return hr;
    value->vt = vt;
    value->punkVal = object;
    return S_OK;
  }
  size_t size = scalarTypeBytes(vt);
  if (!size || !in.raw(&value->llVal, size))
    return RPC_E_INVALID_DATA;
  value->vt = vt;
  return S_OK;
}

} // namespace platform::com::detail

// admin/FolderProps.cpp - property reads and folder opening for the folder screens

#include "admin/FolderProps.h"

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_util.h"

// Shared MAPI helpers: three readers fetch one property through HrGetOneProp and copy its value
// out, and OpenStoreFolder turns an entry id into an IMAPIFolder. Each reader compares the
// returned property type before touching the value union, and frees the MAPI buffer on success and
// failure alike, so callers own nothing but the copy.
ExchangeEntryId ReadBinaryProp(IMAPIProp* object, ULONG tag) {
  LPSPropValue value = nullptr;
  ExchangeEntryId id;
  if (object && SUCCEEDED(HrGetOneProp(object, tag, &value)) && value && PROP_TYPE(value->ulPropTag) == PT_BINARY)
    id.Assign(value->Value.bin.cb, value->Value.bin.lpb);
  MAPIFreeBuffer(value);
  return id;
}

bool ReadStringProp(IMAPIProp* object, ULONG tag, std::string& text) {
  LPSPropValue value = nullptr;
  bool ok = object && SUCCEEDED(HrGetOneProp(object, tag, &value)) && value &&
            PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA;
  if (ok)
    text = value->Value.lpszA;
  MAPIFreeBuffer(value);
  return ok;
}

bool ReadLongProp(IMAPIProp* object, ULONG tag, LONG& number) {
  LPSPropValue value = nullptr;
  bool ok = object && SUCCEEDED(HrGetOneProp(object, tag, &value)) && value &&
            (PROP_TYPE(value->ulPropTag) == PT_LONG || PROP_TYPE(value->ulPropTag) == PT_BOOLEAN);
  // Both accepted types end up as a LONG: PT_LONG from the `l` member, PT_BOOLEAN from the 16-bit
  // `b`. On failure `number` keeps the caller's value.
  if (ok)
    number = PROP_TYPE(value->ulPropTag) == PT_LONG ? value->Value.l : value->Value.b;
  MAPIFreeBuffer(value);
  return ok;
}

HRESULT OpenStoreFolder(LPMDB store, const ExchangeEntryId& id, ULONG flags,
                        platform::com::ComPtr<IMAPIFolder>& folder) {
  if (!store)
    return E_POINTER;
  ULONG type = 0;
  platform::com::ComPtr<IUnknown> object;
  HRESULT hr = store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, flags, &type, object.put());
  if (FAILED(hr))
    return hr;
  // OpenEntry hands back an IUnknown, so an object that isn't a folder fails here with that
  // HRESULT.
  return object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(folder.put()));
}

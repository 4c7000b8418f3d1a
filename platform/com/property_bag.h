// platform/com/property_bag.h - IPropertyBag, IPersist, IPersistPropertyBag and a bag in memory
//
// The interfaces through which hosts hand an object its persisted properties (the
// parameters of a browser's object tag, the sink properties of an event binding), and
// a property bag kept in memory that hosts fill and objects read. Names match without
// regard to ASCII case. Read with a VT_EMPTY variant gives the value as stored; with
// another type it converts (VariantChangeType). Write stores a copy.
// Failures: E_INVALIDARG for an unknown name (Windows' bags answer so) or a null
//   pointer, E_POINTER, or the conversion's DISP_E_* code.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

DEFINE_GUID(IID_IErrorLog, 0x3127CA40, 0x446E, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8,
            0x51);
DEFINE_GUID(IID_IPropertyBag, 0x55272A00, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8,
            0x51);
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IPersistPropertyBag, 0x37D84F60, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B,
            0xB8, 0x51);

struct IErrorLog : public IUnknown {
  PLIM_INTERFACE(IErrorLog, IUnknown, IID_IErrorLog)
  STDMETHOD(AddError)(LPCOLESTR propertyName, EXCEPINFO *info) = 0;
};

struct IPropertyBag : public IUnknown {
  PLIM_INTERFACE(IPropertyBag, IUnknown, IID_IPropertyBag)
  STDMETHOD(Read)(LPCOLESTR name, VARIANT *value, IErrorLog *errorLog) = 0;
  STDMETHOD(Write)(LPCOLESTR name, VARIANT *value) = 0;
};

struct IPersist : public IUnknown {
  PLIM_INTERFACE(IPersist, IUnknown, IID_IPersist)
  STDMETHOD(GetClassID)(CLSID *clsid) = 0;
};

struct IPersistPropertyBag : public IPersist {
  PLIM_INTERFACE(IPersistPropertyBag, IPersist, IID_IPersistPropertyBag)
  STDMETHOD(InitNew)() = 0;
  STDMETHOD(Load)(IPropertyBag *bag, IErrorLog *errorLog) = 0;
  STDMETHOD(Save)(IPropertyBag *bag, BOOL clearDirty, BOOL saveAllProperties) = 0;
};

namespace platform::com {

// A property bag in memory. Thread-safe (one lock per bag).
class MemoryPropertyBag final : public ComObject<MemoryPropertyBag, IPropertyBag> {
public:
  STDMETHODIMP Read(LPCOLESTR name, VARIANT *value, IErrorLog *errorLog) override;
  STDMETHODIMP Write(LPCOLESTR name, VARIANT *value) override;

  // Names in the order first written.
  std::vector<std::u16string> names() const;

private:
  mutable std::mutex mutex_; // guards entries_
  std::vector<std::pair<std::u16string, Variant>> entries_;
};

// A new empty bag (null when out of memory).
ComPtr<MemoryPropertyBag> createPropertyBag();

} // namespace platform::com

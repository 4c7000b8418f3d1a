// platform/com/class_factory.h - IClassFactory and the factory of the layer's classes
//
// A ClassFactory makes objects through a creator function (the object map's entry)
// and is itself a COM object that does not lock its module: a module whose only live
// objects are its factories can unload, as on Windows. LockServer(TRUE) takes a module
// lock and LockServer(FALSE) gives it back.
// Failures: CLASS_E_NOAGGREGATION when an outer object is given, E_POINTER, E_OUTOFMEMORY,
//   or the creator's result.
#pragma once

#include "platform/com/object.h"
#include "platform/com/unknown.h"

DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

struct IClassFactory : public IUnknown {
  PLIM_INTERFACE(IClassFactory, IUnknown, IID_IClassFactory)
  STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) = 0;
  STDMETHOD(LockServer)(BOOL lock) = 0;
};
using LPCLASSFACTORY = IClassFactory *;

namespace platform::com {

// Makes one object asked for riid; outer is the aggregating object or null.
using CreatorFunction = HRESULT (*)(IUnknown *outer, REFIID riid, void **ppv);

// The creator for class T: refuses aggregation, then createObject<T>.
template <typename T> HRESULT createWithoutAggregation(IUnknown *outer, REFIID riid, void **ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  return createObject<T>(riid, ppv);
}

class ClassFactory final : public IClassFactory {
public:
  explicit ClassFactory(CreatorFunction creator) : creator_(creator) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
  STDMETHODIMP LockServer(BOOL lock) override;

private:
  ~ClassFactory() = default;
  CreatorFunction creator_;
  std::atomic<ULONG> refs_{0};
};

// A new factory for `creator`, or null when out of memory.
ComPtr<IClassFactory> makeClassFactory(CreatorFunction creator);

} // namespace platform::com

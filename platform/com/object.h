// platform/com/object.h - reference-counted COM objects and the module lock count
//
// ComObject<Derived, Interfaces...> gives a class IUnknown: an atomic reference count,
// deletion at the last Release, and QueryInterface over each listed interface and
// the chain of its bases (so a dual interface answers for IDispatch, IPersistPropertyBag
// for IPersist), first listed first; IUnknown always gives the first interface's
// pointer, so identity holds. A derived class adds entries by defining
// queryExtraInterface. Each live object holds one lock on the module of its binary,
// which DllCanUnloadNow and the local server's end test read (see module.h).
// Aggregation is not offered: factories refuse an outer object with
// CLASS_E_NOAGGREGATION.
// Failures: E_POINTER, E_NOINTERFACE, E_OUTOFMEMORY.
#pragma once

#include "platform/base/entry_guard.h"
#include "platform/com/unknown.h"

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::com {

// ---------------------------------------------------------------------------------
// Module lock count: live objects plus IClassFactory::LockServer locks of this binary.

void lockModule();
// When the count falls to zero the hook (if any) runs on the releasing thread.
void unlockModule();
LONG moduleLockCount();
// Installs the function run when the lock count returns to zero (a local server ends
// its message loop there). Thread-safe; nullptr removes it.
void setModuleUnlockedHook(void (*hook)());

namespace detail {

template <typename I> bool chainHas(REFIID riid) {
  if (riid == I::interfaceId())
    return true;
  if constexpr (!std::is_void_v<typename I::InterfaceBase>)
    return chainHas<typename I::InterfaceBase>(riid);
  else
    return false;
}

} // namespace detail

template <typename Derived, typename... Interfaces> class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "an object implements at least one interface");
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv)
      return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = unknown();
    } else {
      (void)(findIn<Interfaces>(riid, ppv) || ...);
      if (!*ppv) {
        HRESULT hr = static_cast<Derived *>(this)->queryExtraInterface(riid, ppv);
        if (FAILED(hr)) {
          *ppv = nullptr;
          return hr;
        }
        if (!*ppv)
          return E_NOINTERFACE;
        return S_OK; // queryExtraInterface took its own reference
      }
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
      delete static_cast<Derived *>(this);
    return left;
  }

  // The object's identity.
  IUnknown *unknown() {
    return static_cast<IUnknown *>(
        static_cast<typename First::InterfaceType *>(static_cast<First *>(this)));
  }

  // Extra QueryInterface entries: set *ppv with a new reference and return S_OK, or
  // leave it null. The default has none.
  HRESULT queryExtraInterface(REFIID, void **) { return E_NOINTERFACE; }

protected:
  ComObject() { lockModule(); }
  ComObject(const ComObject &) = delete;
  ComObject &operator=(const ComObject &) = delete;
  virtual ~ComObject() { unlockModule(); }

private:
  template <typename B> bool findIn(REFIID riid, void **ppv) {
    using I = typename B::InterfaceType;
    if (!detail::chainHas<I>(riid))
      return false;
    *ppv = castTo<I>(riid, static_cast<I *>(static_cast<B *>(this)));
    return true;
  }
  // The pointer for riid inside the chain of I (casts up to the base that has it).
  template <typename I> static void *castTo(REFIID riid, I *p) {
    if (riid == I::interfaceId())
      return p;
    if constexpr (!std::is_void_v<typename I::InterfaceBase>)
      return castTo<typename I::InterfaceBase>(riid, static_cast<typename I::InterfaceBase *>(p));
    else
      return nullptr;
  }

  std::atomic<ULONG> refs_{0};
};

// A new object of class T (constructed with args) asked for riid. The caller's *ppv
// holds the only reference; on failure the object is gone.
template <typename T, typename... Args>
HRESULT createObject(REFIID riid, void **ppv, Args &&...args) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  T *object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!object)
    return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

// A new object of class T held by a ComPtr to interface I (empty when out of memory).
template <typename T, typename I = T, typename... Args> ComPtr<I> makeObject(Args &&...args) {
  ComPtr<I> result;
  T *object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object) {
    object->AddRef();
    result.attach(static_cast<I *>(object));
  }
  return result;
}

} // namespace platform::com

// gateway/config/snapin/CClassFactory.cpp - the factory: objects by the interface asked for

#include "gateway/config/snapin/CClassFactory.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/CPropSheetExtension.h"
#include "gateway/config/snapin/CSnapinAbout.h"

#include "platform/base/entry_guard.h"

#include <new>

namespace {

// Makes the snap-in's objects for CreateInstance, which picks T from the interface asked for. The
// new object is held by one reference during the query; a successful query adds the caller's, so
// the final Release either leaves the caller as sole owner or destroys an object that refused the
// interface. The factory counts itself as a live snap-in object from constructor to destructor.
template <typename T> HRESULT makeAndQuery(REFIID riid, void **ppv) {
  T *object = new (std::nothrow) T();
  if (!object)
    return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release(); // the answer holds it, or it goes
  return hr;
}

} // namespace

// The reference count starts at 0, so whoever creates the factory must take a reference before
// releasing it.
CClassFactory::CClassFactory() { SnapinObjectCreated(); }

CClassFactory::~CClassFactory() { SnapinObjectDestroyed(); }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_FAIL;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory)
    return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return ++m_cref; }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  // Kept in a local because m_cref no longer exists after the delete.
  ULONG left = --m_cref;
  if (left == 0)
    delete this;
  return left;
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv) {
  if (!ppv)
    return E_FAIL;
  *ppv = nullptr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  return platform::guardEntry("CClassFactory::CreateInstance", [&]() -> HRESULT {
    SnapinApp();
    if (riid == IID_IExtendPropertySheet || riid == IID_IExtendPropertySheet2)
      return makeAndQuery<CPropSheetExtension>(riid, ppv);
    if (riid == IID_ISnapinAbout)
      return makeAndQuery<CSnapinAbout>(riid, ppv);
    return E_NOINTERFACE;
  });
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  SnapinLock(lock != FALSE);
  return S_OK;
}

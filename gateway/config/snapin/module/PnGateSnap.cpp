// gateway/config/snapin/module/PnGateSnap.cpp - the four exports of the snap-in library

#include "gateway/config/snapin/CClassFactory.h"
#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/SnapinRegistration.h"

#include "platform/base/entry_guard.h"
#include "platform/com/activation.h"

#include <new>

// Lets COM create the snap-in's two classes, ask whether the library may go, and have it
// registered or removed. DllGetClassObject checks its arguments in a fixed order, so an unknown
// class gives CLASS_E_CLASSNOTAVAILABLE even when ppv is null.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  if (ppv)
    *ppv = nullptr; // no answer is left behind by a failure
  if (clsid != CLSID_CPropSheetExtension && clsid != CLSID_CSnapinAbout)
    return CLASS_E_CLASSNOTAVAILABLE;
  if (!ppv)
    return E_FAIL;
  if (riid != IID_IUnknown && riid != IID_IClassFactory)
    return E_NOINTERFACE;
  return platform::guardEntry("DllGetClassObject", [&]() -> HRESULT {
    platform::com::markHostedInProcess();
    SnapinApp();
    auto *factory = new (std::nothrow) CClassFactory();
    if (!factory)
      return E_OUTOFMEMORY;
    // Holds the factory across QueryInterface; the Release gives this reference back whether or
    // not the caller got one.
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  });
}

// S_FALSE makes COM keep the library loaded.
STDAPI DllCanUnloadNow() { return SnapinCanUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
  return platform::guardEntry("DllRegisterServer",
                              [] { return RegisterSnapin(SnapinModuleFileName()); });
}

STDAPI DllUnregisterServer() {
  return platform::guardEntry("DllUnregisterServer", [] { return UnregisterSnapin(); });
}

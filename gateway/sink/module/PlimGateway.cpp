// gateway/sink/module/PlimGateway.cpp - the PlimGateway library's COM server entry points
//
// The in-process server the SMTP host loads: the class factory of EventSink, its
// registration (the script of resource 101 and the type library PLIMGATEWAYLib) and
// the unload test. The library starts (ZIP kit, trace) at its first class request.
// Failures: the module's HRESULTs; nothing here throws or exits.

#include "gateway/sink/EventSink.h"

#include "platform/base/entry_guard.h"
#include "platform/com/class_factory.h"
#include "platform/com/module.h"

#include "gateway_scripts.h"

namespace {

constexpr UINT kRegistrationScript = 101;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_EventSink, &platform::com::createWithoutAggregation<CEventSink>, kRegistrationScript},
};

CComModule &module() {
  static CComModule instance;
  static const bool ready = [] {
    instance.Init(kObjectMap, nullptr, &LIBID_PLIMGATEWAYLib);
    instance.SetRegistryScripts(kRegistryScripts);
    instance.SetTypeLibrary(1, 0, kTypeLibraryHelp);
    return true;
  }();
  (void)ready;
  return instance;
}

} // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  return platform::guardEntry("PlimGateway DllGetClassObject", [&] {
    GatewayLibraryStart();
    return module().GetClassObject(clsid, riid, ppv);
  });
}

STDAPI DllCanUnloadNow() {
  return platform::guardEntry("PlimGateway DllCanUnloadNow",
                              [] { return module().DllCanUnloadNow(); });
}

STDAPI DllRegisterServer() {
  return platform::guardEntry("PlimGateway DllRegisterServer",
                              [] { return module().RegisterServer(TRUE); });
}

STDAPI DllUnregisterServer() {
  return platform::guardEntry("PlimGateway DllUnregisterServer",
                              [] { return module().UnregisterServer(TRUE); });
}

// gateway/sink/module/PlimGateway.cpp - the PlimGateway library's COM server entry points
//
// The in-process server the SMTP host loads: the class factory of EventSink, its
// registration (the script of resource 101 and the type library PLIMGATEWAYLib), the
// unload test and the end step. The library starts (ZIP kit, trace) at its first class
// request and ends when it is unloaded, ready to start again if it is loaded again.
// Failures: the module's HRESULTs; nothing here throws or exits.

#include "gateway/sink/EventSink.h"

#include "common/ExecutionTrace.h"

#include "platform/base/entry_guard.h"
#include "platform/com/class_factory.h"
#include "platform/com/dll_main.h"
#include "platform/com/module.h"

#include "gateway_scripts.h"

#include <mutex>

namespace {

constexpr UINT kRegistrationScript = 101;
constexpr char kTraceExitInstance[] = "Got into ExitInstance";

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_EventSink, &platform::com::createWithoutAggregation<CEventSink>, kRegistrationScript},
};

std::mutex g_moduleLock;
bool g_moduleReady = false; // guarded by g_moduleLock

// The module, initialised on first use and again after an end step.
CComModule &module() {
  static CComModule instance;
  std::lock_guard guard(g_moduleLock);
  if (!g_moduleReady) {
    instance.Init(kObjectMap, nullptr, &LIBID_PLIMGATEWAYLib);
    instance.SetRegistryScripts(kRegistryScripts);
    instance.SetTypeLibrary(1, 0, kTypeLibraryHelp);
    g_moduleReady = true;
  }
  return instance;
}

// The application object's exit step: trace, the module's term, the ZIP kit's end.
void exitInstance() {
  Trace(1, kTraceExitInstance);
  {
    CComModule &ended = module();
    std::lock_guard guard(g_moduleLock);
    ended.Term();
    g_moduleReady = false;
  }
  GatewayLibraryEnd();
}

} // namespace

STDAPI_(BOOL) DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH)
    return TRUE;
  HRESULT hr = platform::guardEntry("PlimGateway DllMain", [] {
    exitInstance();
    return S_OK;
  });
  return SUCCEEDED(hr);
}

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

// zipobject/module/QARV.cpp - the QARV library's COM server entry points
//
// The in-process server that outside scripts load: the class factory of ZIP, its
// registration (the script of resource 101 and the type library QARVLib), the unload
// test and the end step. The library starts at its first class request and ends when
// it is unloaded, ready to start again if it is loaded again. The class cannot be
// aggregated: the COM layer's factories refuse outer objects.
// Failures: the module's HRESULTs; nothing here throws or exits.

#include "zipobject/QARVApp.h"
#include "zipobject/ZIP.h"

#include "platform/base/entry_guard.h"
#include "platform/com/class_factory.h"
#include "platform/com/dll_main.h"
#include "platform/com/module.h"

#include "qarv_scripts.h"

#include <mutex>

namespace {

constexpr UINT kRegistrationScript = 101;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_ZIP, &platform::com::createWithoutAggregation<CZIP>, kRegistrationScript},
};

std::mutex g_moduleLock;
bool g_moduleReady = false; // guarded by g_moduleLock

// The module, initialised on first use and again after an end step.
CComModule &module() {
  static CComModule instance;
  std::lock_guard guard(g_moduleLock);
  if (!g_moduleReady) {
    instance.Init(kObjectMap, nullptr, &LIBID_QARVLib);
    instance.SetRegistryScripts(kRegistryScripts);
    instance.SetTypeLibrary(1, 0, kZipTypeLibraryHelp);
    g_moduleReady = true;
  }
  return instance;
}

void exitInstance() {
  {
    CComModule &ended = module();
    std::lock_guard guard(g_moduleLock);
    ended.Term();
    g_moduleReady = false;
  }
  QarvLibraryEnd();
}

} // namespace

STDAPI_(BOOL) DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH)
    return TRUE;
  HRESULT hr = platform::guardEntry("QARV DllMain", [] {
    exitInstance();
    return S_OK;
  });
  return SUCCEEDED(hr);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  return platform::guardEntry("QARV DllGetClassObject", [&] {
    QarvLibraryStart();
    return module().GetClassObject(clsid, riid, ppv);
  });
}

STDAPI DllCanUnloadNow() {
  return platform::guardEntry("QARV DllCanUnloadNow", [] { return module().DllCanUnloadNow(); });
}

STDAPI DllRegisterServer() {
  return platform::guardEntry("QARV DllRegisterServer",
                              [] { return module().RegisterServer(TRUE); });
}

STDAPI DllUnregisterServer() {
  return platform::guardEntry("QARV DllUnregisterServer",
                              [] { return module().UnregisterServer(TRUE); });
}

// webmail/serverobjects/module/PnWC_Server.cpp - the PnWC_Server library's COM server entry points
//
// The in-process server that the web-mail pages (and the forwarder PnWC_ServerApp)
// load: the class factories of Server and UpdateStatus, their registration (scripts 101
// and 102 and the type library PnWC_Server), the unload test and the end step. The
// library starts at its first class request and ends when it is unloaded, ready to
// start again if it is loaded again.
// Failures: the module's HRESULTs; DllUnregisterServer answers SELFREG_E_CLASS when the
//   entries cannot be removed. Nothing here throws or exits.

#include "webmail/serverobjects/PnWC_ServerApp.h"
#include "webmail/serverobjects/Server.h"
#include "webmail/serverobjects/UpdateStatus.h"

#include "platform/base/entry_guard.h"
#include "platform/com/class_factory.h"
#include "platform/com/dll_main.h"
#include "platform/com/module.h"

#include "pnwc_server_scripts.h"

#include <mutex>

namespace {

constexpr UINT kServerScript = 101;
constexpr UINT kUpdateStatusScript = 102;
constexpr HRESULT kSelfRegClassError = static_cast<HRESULT>(0x80040201L); // SELFREG_E_CLASS

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_PnWC_Server, &platform::com::createWithoutAggregation<CServer>, kServerScript},
    {&CLSID_UpdateStatus, &platform::com::createWithoutAggregation<CUpdateStatus>,
     kUpdateStatusScript},
};

std::mutex g_moduleLock;
bool g_moduleReady = false; // guarded by g_moduleLock

// The module, initialised on first use and again after an end step.
CComModule &module() {
  static CComModule instance;
  std::lock_guard guard(g_moduleLock);
  if (!g_moduleReady) {
    instance.Init(kObjectMap, nullptr, &LIBID_PnWC_Server);
    instance.SetRegistryScripts(kRegistryScripts);
    instance.SetTypeLibrary(1, 0, kServerTypeLibraryHelp);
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
  PnWC_ServerEnd();
}

} // namespace

STDAPI_(BOOL) DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH)
    return TRUE;
  HRESULT hr = platform::guardEntry("PnWC_Server DllMain", [] {
    exitInstance();
    return S_OK;
  });
  return SUCCEEDED(hr);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  return platform::guardEntry("PnWC_Server DllGetClassObject", [&] {
    PnWC_ServerStart();
    return module().GetClassObject(clsid, riid, ppv);
  });
}

STDAPI DllCanUnloadNow() {
  return platform::guardEntry("PnWC_Server DllCanUnloadNow",
                              [] { return module().DllCanUnloadNow(); });
}

STDAPI DllRegisterServer() {
  return platform::guardEntry("PnWC_Server DllRegisterServer",
                              [] { return module().RegisterServer(TRUE); });
}

STDAPI DllUnregisterServer() {
  return platform::guardEntry("PnWC_Server DllUnregisterServer", [] {
    HRESULT hr = module().UnregisterServer(TRUE);
    return FAILED(hr) ? kSelfRegClassError : S_OK;
  });
}

// webmail/control/module/PnWC_Client.cpp - the control library's COM entry points
//
// The library that the browser host loads for a page's controls: the class factories of
// the upload and download controls and of their two property pages, its registration (script 101, the
// type library PnWC_CLIENTLib 1.0, both controls in the safe-for-scripting and
// safe-for-initialising categories), the unload test and the end step. The library
// starts (the ZIP kit) at its first class request.
// Failures: DllRegisterServer SELFREG_E_TYPELIB when the type library cannot be recorded,
//   SELFREG_E_CLASS for the first class or category entry that cannot be written;
//   DllUnregisterServer the same two codes. Nothing here throws or exits.

#include "webmail/control/PnWC_Client.h"
#include "webmail/control/PnWC_DownloadCtrl.h"
#include "webmail/control/PnWC_PropPage.h"
#include "webmail/control/PnWC_UploadCtrl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/class_factory.h"
#include "platform/com/dll_main.h"
#include "platform/com/module.h"
#include "platform/com/registration.h"

#include "pnwc_client_scripts.h"

#include <mutex>

namespace {

constexpr UINT kClientScript = 101;
constexpr HRESULT kSelfRegTypeLibError = static_cast<HRESULT>(0x80040200L); // SELFREG_E_TYPELIB
constexpr HRESULT kSelfRegClassError = static_cast<HRESULT>(0x80040201L);   // SELFREG_E_CLASS
constexpr char kSafeForScripting[] = "Controls that are safely scriptable";
constexpr char kSafeForInitializing[] = "Controls safely initializable from persistent data";

using UploadPropPage = CPnWC_PropPage<CLSID_PnWC_UploadPropPage>;
using DownloadPropPage = CPnWC_PropPage<CLSID_PnWC_DownloadPropPage>;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_PnWC_Upload, &platform::com::createWithoutAggregation<CPnWC_UploadCtrl>,
     kClientScript},
    {&CLSID_PnWC_Download, &platform::com::createWithoutAggregation<CPnWC_DownloadCtrl>, 0},
    {&CLSID_PnWC_UploadPropPage, &platform::com::createWithoutAggregation<UploadPropPage>, 0},
    {&CLSID_PnWC_DownloadPropPage, &platform::com::createWithoutAggregation<DownloadPropPage>, 0},
};

const CLSID *const kControls[] = {&CLSID_PnWC_Upload, &CLSID_PnWC_Download};

std::mutex g_moduleLock;
bool g_moduleReady = false; // guarded by g_moduleLock

CComModule &module() {
  static CComModule instance;
  std::lock_guard guard(g_moduleLock);
  if (!g_moduleReady) {
    instance.Init(kObjectMap, nullptr, &LIBID_PnWC_CLIENTLib);
    instance.SetRegistryScripts(kRegistryScripts);
    g_moduleReady = true;
  }
  return instance;
}

HRESULT registerServer() {
  CComModule &server = module();
  if (FAILED(platform::com::registerTypeLibrary(LIBID_PnWC_CLIENTLib, 1, 0, kTypeLibraryHelp,
                                                server.GetModuleFileName())))
    return kSelfRegTypeLibError;
  if (FAILED(server.RegisterServer(FALSE)))
    return kSelfRegClassError;
  for (const CLSID *control : kControls) {
    if (FAILED(platform::com::registerClassCategory(*control, CATID_SafeForScripting,
                                                    kSafeForScripting)) ||
        FAILED(platform::com::registerClassCategory(*control, CATID_SafeForInitializing,
                                                    kSafeForInitializing)))
      return kSelfRegClassError;
  }
  return S_OK;
}

HRESULT unregisterServer() {
  if (FAILED(platform::com::unregisterTypeLibrary(LIBID_PnWC_CLIENTLib, 1, 0)))
    return kSelfRegTypeLibError;
  // The category marks stay.
  if (FAILED(module().UnregisterServer(FALSE)))
    return kSelfRegClassError;
  return S_OK;
}

} // namespace

STDAPI_(BOOL) DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH)
    return TRUE;
  HRESULT hr = platform::guardEntry("PnWC_Client DllMain", [] {
    {
      CComModule &ended = module();
      std::lock_guard guard(g_moduleLock);
      ended.Term();
      g_moduleReady = false;
    }
    CPnWC_ClientApp::ExitInstance();
    return S_OK;
  });
  return SUCCEEDED(hr);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  return platform::guardEntry("PnWC_Client DllGetClassObject", [&] {
    if (!CPnWC_ClientApp::InitInstance())
      return E_FAIL;
    return module().GetClassObject(clsid, riid, ppv);
  });
}

STDAPI DllCanUnloadNow() {
  return platform::guardEntry("PnWC_Client DllCanUnloadNow",
                              [] { return module().DllCanUnloadNow(); });
}

STDAPI DllRegisterServer() {
  return platform::guardEntry("PnWC_Client DllRegisterServer", [] { return registerServer(); });
}

STDAPI DllUnregisterServer() {
  return platform::guardEntry("PnWC_Client DllUnregisterServer",
                              [] { return unregisterServer(); });
}

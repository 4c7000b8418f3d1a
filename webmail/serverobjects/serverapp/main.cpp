// webmail/serverobjects/serverapp/main.cpp - PnWC_ServerApp, the forwarder's local server program
//
//   PnWC_ServerApp -RegServer | /RegServer     register the AppID, the classes and the type library
//   PnWC_ServerApp -UnregServer | /UnregServer remove them
//   PnWC_ServerApp [-Embedding]                serve Server2 and UpdateStatus2
// (the words in any case). The program serves on one single-threaded apartment and
// ends with its last object, after the standard delay for local servers, so that a
// client that makes its next object at once finds the same process.
// Failures: exit code 1 when registration or serving cannot start, with one line why.

#include "webmail/serverobjects/serverapp/Server2.h"

#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/security.h"
#include "platform/win/sync.h"

#include "pnwc_serverapp_scripts.h"

#include <cstdio>
#include <string>
#include <strings.h>

namespace {

constexpr UINT kAppIdScript = 101;
constexpr UINT kServer2Script = 102;
constexpr UINT kUpdateStatus2Script = 103;
// The delay a local server keeps running after its last object, in milliseconds.
constexpr DWORD kShutdownDelay = 5000;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Server2, &CServer2::Create, kServer2Script},
    {&CLSID_UpdateStatus2, &CUpdateStatus2::Create, kUpdateStatus2Script},
};

HANDLE &lastObjectGone() {
  static HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// The program's COM module: the lock count's return to zero wakes the main loop.
class CPnWC_ServerAppModule final : public CComModule {
public:
  LONG Unlock() override {
    LONG left = CComModule::Unlock();
    if (left == 0)
      SetEvent(lastObjectGone());
    return left;
  }
};

bool isSwitch(const char *arg, const char *word) {
  return (arg[0] == '-' || arg[0] == '/') && strcasecmp(arg + 1, word) == 0;
}

HRESULT updateRegistry(CPnWC_ServerAppModule &module, BOOL registering) {
  HRESULT hr = module.UpdateRegistryFromResource(kAppIdScript, registering);
  if (FAILED(hr))
    return hr;
  return registering ? module.RegisterServer(TRUE) : module.UnregisterServer(TRUE);
}

// Serves until no object has lived for the delay (from the start, or since the last
// one went), then hides the classes and ends.
void serveUntilIdle(CPnWC_ServerAppModule &module) {
  HANDLE gone = lastObjectGone();
  for (;;) {
    DWORD index = 0;
    HRESULT waited = CoWaitForMultipleHandles(0, kShutdownDelay, 1, &gone, &index);
    if (waited != RPC_S_CALLPENDING || module.GetLockCount() != 0)
      continue;
    CoSuspendClassObjects();
    if (module.GetLockCount() == 0)
      return;
    CoResumeClassObjects();
  }
}

} // namespace

int main(int argc, char **argv) {
  bool registering = false;
  bool unregistering = false;
  for (int i = 1; i < argc; ++i) {
    registering = registering || isSwitch(argv[i], "RegServer");
    unregistering = unregistering || isSwitch(argv[i], "UnregServer");
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fprintf(stderr, "PnWC_ServerApp: COM cannot start on this thread\n");
    return 1;
  }
  static CPnWC_ServerAppModule module;
  module.Init(kObjectMap, nullptr, &LIBID_PnWC_ServerAppLib);
  module.SetRegistryScripts(kRegistryScripts);
  module.SetTypeLibrary(1, 0, kServerAppTypeLibraryHelp);
  if (registering || unregistering) {
    HRESULT hr = updateRegistry(module, registering ? TRUE : FALSE);
    if (FAILED(hr))
      std::fprintf(stderr, "PnWC_ServerApp: registration failed: 0x%08x\n",
                   static_cast<unsigned>(hr));
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) {
    std::fprintf(stderr, "PnWC_ServerApp: the classes cannot be offered: 0x%08x\n",
                 static_cast<unsigned>(hr));
    CoUninitialize();
    return 1;
  }
  serveUntilIdle(module);
  module.RevokeClassObjects();
  CoUninitialize();
  return 0;
}

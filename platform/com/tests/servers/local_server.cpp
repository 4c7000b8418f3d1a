// platform/com/tests/servers/local_server.cpp - a local server program for the tests
//
// Arguments (after the -Embedding that activation adds):
//   /RegServer [options]   register, with the options written into LocalServer32
//   /UnregServer           remove the registration
//   --sta                  serve on one single-threaded apartment
//   --single-use           register the class for one activation (REGCLS_SINGLEUSE)
//   --allow-user NAME      admit account NAME besides the server's own and root (repeatable)
//   --privacy              ask for encrypted connections (RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
//   --idle-timeout MS      close connections silent for MS milliseconds
// The program ends when its last object has been released, as a local server should.

#include "platform/com/tests/servers/test_object.h"

#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/rpc.h"
#include "platform/com/security.h"
#include "platform/win/sync.h"

#include "local_scripts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kScriptId = 102;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_ComTestLocal, &platform::com::createWithoutAggregation<comtest::TestServerObject>,
     kScriptId},
};

HANDLE &quitEvent() {
  static HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Ends the server with its last object, and first hides its class from new clients.
class LocalServerModule final : public CComModule {
public:
  LONG Unlock() override {
    LONG left = CComModule::Unlock();
    if (left == 0) {
      CoSuspendClassObjects();
      SetEvent(quitEvent());
    }
    return left;
  }
};

} // namespace

int main(int argc, char **argv) {
  bool sta = false;
  bool singleUse = false;
  bool registering = false;
  bool unregistering = false;
  std::string options;
  platform::com::AccessRule rule;
  DWORD level = RPC_C_AUTHN_LEVEL_DEFAULT;
  long idleMs = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "/RegServer" || arg == "-RegServer") {
      registering = true;
      continue;
    }
    if (arg == "/UnregServer" || arg == "-UnregServer") {
      unregistering = true;
      continue;
    }
    if (arg == "-Embedding" || arg == "/Embedding")
      continue;
    if (arg == "--sta")
      sta = true;
    else if (arg == "--single-use")
      singleUse = true;
    else if (arg == "--privacy")
      level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
    else if (arg == "--allow-user" && i + 1 < argc)
      rule.accounts.push_back(argv[i + 1]);
    else if (arg == "--idle-timeout" && i + 1 < argc)
      idleMs = std::strtol(argv[i + 1], nullptr, 10);
    if (registering)
      options += (options.empty() ? "" : " ") + arg;
    if ((arg == "--allow-user" || arg == "--idle-timeout") && i + 1 < argc) {
      if (registering)
        options += std::string(" ") + argv[i + 1];
      ++i;
    }
  }
  if (CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED) != S_OK)
    return 2;
  static LocalServerModule module;
  module.Init(kObjectMap, nullptr);
  module.SetRegistryScripts(kRegistryScripts);
  if (registering || unregistering) {
    std::u16string wide(options.begin(), options.end());
    _ATL_REGMAP_ENTRY replacements[] = {{u"OPTIONS", wide.c_str()}, {nullptr, nullptr}};
    HRESULT hr =
        module.UpdateRegistryFromResource(kScriptId, registering ? TRUE : FALSE, replacements);
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  HRESULT secured = CoInitializeSecurity(&rule, -1, nullptr, nullptr, level,
                                         RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  if (FAILED(secured)) {
    std::fprintf(stderr, "local server: CoInitializeSecurity failed: 0x%08x\n",
                 static_cast<unsigned>(secured));
    return 1;
  }
  if (idleMs >= 0)
    platform::com::setIdleTimeout(static_cast<DWORD>(idleMs));
  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER,
                                           singleUse ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) {
    std::fprintf(stderr, "local server: class registration failed: 0x%08x\n",
                 static_cast<unsigned>(hr));
    return 1;
  }
  HANDLE quit = quitEvent();
  DWORD index = 0;
  CoWaitForMultipleHandles(0, INFINITE, 1, &quit, &index);
  module.RevokeClassObjects();
  CoUninitialize();
  return 0;
}

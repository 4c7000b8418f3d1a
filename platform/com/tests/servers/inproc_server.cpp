// platform/com/tests/servers/inproc_server.cpp - a small in-process server for the tests

#include "platform/com/tests/servers/test_object.h"

#include "platform/com/module.h"

#include "inproc_scripts.h"

namespace {

// Four DLL entry points forward to one module object, which the first of them to run sets up with
// the class map, registry scripts and type library.
constexpr UINT kScriptId = 101;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_ComTestInproc, &platform::com::createWithoutAggregation<comtest::TestServerObject>,
     kScriptId},
};

CComModule &module() {
  static CComModule instance;
  // A local static is initialized once, even when several threads arrive together, so no caller
  // gets the module before its setup is complete.
  static const bool ready = [] {
    instance.Init(kObjectMap, nullptr, &LIBID_ComTest);
    instance.SetRegistryScripts(kRegistryScripts);
    instance.SetTypeLibrary(1, 0, "ComTest 1.0 Type Library");
    return true;
  }();
  (void)ready;
  return instance;
}

} // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  return module().GetClassObject(clsid, riid, ppv);
}
STDAPI DllCanUnloadNow() { return module().DllCanUnloadNow(); }
STDAPI DllRegisterServer() { return module().RegisterServer(TRUE); }
STDAPI DllUnregisterServer() { return module().UnregisterServer(TRUE); }

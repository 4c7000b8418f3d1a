// platform/com/module.h - the COM module of a server: object map, lock count, registration
//
// CComModule keeps what ATL's module class keeps for a server binary: its object map
// (class id, creator, registration script), its registration scripts by resource id,
// its type library's identity, the lock count that DllCanUnloadNow and a local
// server's end read, and the class objects it registered. Lock and Unlock are
// virtual: a local server's module overrides Unlock to end its message loop when the
// count reaches zero, and every object's lock and unlock go through the module that
// was initialised in the binary (see object.h). One module per binary; system code
// keeps it in a function-local static and calls Init first.
// %MODULE% in a script is the full path of the binary that holds this module (the
// program, or the in-process server library), found from the module's own code.
// Failures: RegisterServer/UnregisterServer return the registrar's HRESULT;
//   GetClassObject CLASS_E_CLASSNOTAVAILABLE for a class not in the map, E_POINTER.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/registration.h"

#include <span>
#include <string>
#include <vector>

namespace platform::com {

struct ObjectMapEntry {
  const CLSID *clsid;
  CreatorFunction create;
  UINT registryScript; // resource id of the class's script, 0 for none
};

} // namespace platform::com

class CComModule {
public:
  CComModule() = default;
  CComModule(const CComModule &) = delete;
  CComModule &operator=(const CComModule &) = delete;
  virtual ~CComModule();

  // Binds the module to its object map and makes it the binary's module. libid may be
  // null (no type library). instance may be null: the binary holding this module.
  HRESULT Init(std::span<const platform::com::ObjectMapEntry> objectMap, HINSTANCE instance,
               const GUID *libid = nullptr);
  void Term();

  // The scripts the binary carries (from its resources), by id.
  void SetRegistryScripts(std::span<const platform::com::RegistryScript> scripts);
  // Identity of the type library that RegisterServer(TRUE) records.
  void SetTypeLibrary(WORD major, WORD minor, std::string helpString);

  HRESULT UpdateRegistryFromResource(UINT id, BOOL registering,
                                     const _ATL_REGMAP_ENTRY *replacements = nullptr);
  // Runs the script of each class in the map (or of `clsid` alone); registerTypeLib
  // records the type library as well.
  HRESULT RegisterServer(BOOL registerTypeLib = FALSE, const CLSID *clsid = nullptr);
  HRESULT UnregisterServer(BOOL unregisterTypeLib = FALSE, const CLSID *clsid = nullptr);

  // DllGetClassObject's work: a new factory for a class of the map.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv);
  // DllCanUnloadNow's answer: S_OK when the lock count is zero.
  HRESULT DllCanUnloadNow();

  // CoRegisterClassObject for every class of the map; RevokeClassObjects undoes it.
  HRESULT RegisterClassObjects(DWORD clsContext, DWORD flags);
  HRESULT RevokeClassObjects();

  virtual LONG Lock();
  virtual LONG Unlock();
  LONG GetLockCount() const;

  HINSTANCE GetModuleInstance() const { return instance_; }
  // Full path of the binary holding this module.
  std::string GetModuleFileName() const;
  const GUID *GetTypeLibId() const { return libid_ ? &libidValue_ : nullptr; }

private:
  std::vector<platform::com::ObjectMapEntry> objectMap_;
  std::vector<platform::com::RegistryScript> scripts_;
  std::vector<DWORD> cookies_;
  HINSTANCE instance_ = nullptr;
  bool libid_ = false;
  GUID libidValue_{};
  WORD libMajor_ = 1;
  WORD libMinor_ = 0;
  std::string libHelp_;
};

namespace platform::com {
// The module Init made this binary's, or null.
CComModule *binaryModule();
} // namespace platform::com

// The module and the four exports of an in-process server whose module needs only its
// object map and registration scripts. A macro, not a template, so that every binary
// keeps a module of its own.
#define PLIM_INPROC_SERVER(objectMap, registryScripts)                                             \
  namespace {                                                                                      \
  CComModule &inprocServerModule() {                                                               \
    static CComModule instance;                                                                    \
    static const bool ready = [] {                                                                 \
      instance.Init(objectMap, nullptr);                                                           \
      instance.SetRegistryScripts(registryScripts);                                                \
      return true;                                                                                 \
    }();                                                                                           \
    (void)ready;                                                                                   \
    return instance;                                                                               \
  }                                                                                                \
  }                                                                                                \
  STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {                             \
    return inprocServerModule().GetClassObject(clsid, riid, ppv);                                  \
  }                                                                                                \
  STDAPI DllCanUnloadNow() { return inprocServerModule().DllCanUnloadNow(); }                      \
  STDAPI DllRegisterServer() { return inprocServerModule().RegisterServer(FALSE); }                \
  STDAPI DllUnregisterServer() { return inprocServerModule().UnregisterServer(FALSE); }

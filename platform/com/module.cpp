// platform/com/module.cpp - the server module: registration, class objects, lock count

#include "platform/com/module.h"

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/win/system_info.h"

#include <atomic>

namespace platform::com {
namespace detail {
// Publishes one module per binary and serves its object map: registry scripts, class factories and
// COM class registrations all come from looping over the entries that Init copied. Init must run
// first, and SetRegistryScripts before any registration, because RegisterServer and
// UnregisterServer find each class's script by id through UpdateRegistryFromResource.
// RegisterClassObjects keeps a cookie per class, which RevokeClassObjects later spends. The lock
// count is not a member: Lock, Unlock and GetLockCount forward to functions shared by the whole
// binary.
LONG lockModuleCount();
LONG unlockModuleCount();
} // namespace detail

namespace {
std::atomic<CComModule *> gBinaryModule{nullptr};

// An address inside this binary's copy of the layer: it names the binary.
void anchor() {}
} // namespace

CComModule *binaryModule() { return gBinaryModule.load(); }

} // namespace platform::com

using namespace platform::com;
using platform::diagnostic;
using platform::guardEntry;

CComModule::~CComModule() {
  // Clears the pointer only while it still names this module. If another module has run Init
  // since, the exchange fails and that one stays published.
  CComModule *self = this;
  gBinaryModule.compare_exchange_strong(self, nullptr);
}

HRESULT CComModule::Init(std::span<const ObjectMapEntry> objectMap, HINSTANCE instance,
                         const GUID *libid) {
  return guardEntry("CComModule::Init", [&] {
    // Copies the entries but not the CLSIDs they point to, so those must outlive the module.
    objectMap_.assign(objectMap.begin(), objectMap.end());
    instance_ = instance;
    libid_ = libid != nullptr;
    if (libid)
      libidValue_ = *libid;
    // Stored last, so a thread that gets the module from binaryModule finds the map and library id
    // already filled in.
    gBinaryModule.store(this);
    return S_OK;
  });
}

void CComModule::Term() {
  CComModule *self = this;
  gBinaryModule.compare_exchange_strong(self, nullptr);
}

void CComModule::SetRegistryScripts(std::span<const RegistryScript> scripts) {
  scripts_.assign(scripts.begin(), scripts.end());
}

void CComModule::SetTypeLibrary(WORD major, WORD minor, std::string helpString) {
  libMajor_ = major;
  libMinor_ = minor;
  libHelp_ = std::move(helpString);
}

std::string CComModule::GetModuleFileName() const {
  char path[4096];
  HMODULE image = instance_ ? instance_ : reinterpret_cast<HMODULE>(&anchor);
  DWORD length = GetModuleFileNameA(image, path, sizeof path);
  // A length equal to the buffer size means the path was cut, so the result is an empty string
  // rather than a partial path.
  if (length == 0 || length >= sizeof path)
    return {};
  return std::string(path, length);
}

HRESULT CComModule::UpdateRegistryFromResource(UINT id, BOOL registering,
                                               const _ATL_REGMAP_ENTRY *replacements) {
  return guardEntry("CComModule::UpdateRegistryFromResource", [&] {
    const RegistryScript *script = nullptr;
    // The loop does not stop at a match, so with duplicate ids the last script wins.
    for (const auto &candidate : scripts_)
      if (candidate.id == id)
        script = &candidate;
    if (!script) {
      diagnostic("com: module: no registration script " + std::to_string(id));
      return E_INVALIDARG;
    }
    std::vector<RegistryReplacement> all{{"MODULE", GetModuleFileName()}};
    // The caller's array ends at the entry whose szKey is null; a null array adds nothing, and
    // null data becomes empty text.
    for (const _ATL_REGMAP_ENTRY *entry = replacements; entry && entry->szKey; ++entry)
      all.push_back({wideToUtf8(entry->szKey), entry->szData ? wideToUtf8(entry->szData) : ""});
    return applyRegistryScript(script->text, registering != FALSE, all);
  });
}

HRESULT CComModule::RegisterServer(BOOL registerTypeLib, const CLSID *clsid) {
  // A null clsid selects the whole map. The first failing script ends the run, and the classes
  // handled before it stay registered.
  for (const auto &entry : objectMap_) {
    if ((clsid && *entry.clsid != *clsid) || entry.registryScript == 0)
      continue;
    HRESULT hr = UpdateRegistryFromResource(entry.registryScript, TRUE);
    if (FAILED(hr))
      return hr;
  }
  // Reached only when no script failed, and does nothing unless Init was given a library id.
  if (registerTypeLib && libid_)
    return registerTypeLibrary(libidValue_, libMajor_, libMinor_, libHelp_, GetModuleFileName());
  return S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL unregisterTypeLib, const CLSID *clsid) {
  for (const auto &entry : objectMap_) {
    if ((clsid && *entry.clsid != *clsid) || entry.registryScript == 0)
      continue;
    HRESULT hr = UpdateRegistryFromResource(entry.registryScript, FALSE);
    if (FAILED(hr))
      return hr;
  }
  if (unregisterTypeLib && libid_)
    return unregisterTypeLibrary(libidValue_, libMajor_, libMinor_);
  return S_OK;
}

HRESULT CComModule::GetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  markHostedInProcess();
  for (const auto &entry : objectMap_) {
    if (*entry.clsid != clsid)
      continue;
    ComPtr<IClassFactory> factory = makeClassFactory(entry.create);
    if (!factory)
      return E_OUTOFMEMORY;
    // The local ComPtr drops its reference on return, so the factory lives on only through the one
    // QueryInterface gives the caller.
    return factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT CComModule::RegisterClassObjects(DWORD clsContext, DWORD flags) {
  for (const auto &entry : objectMap_) {
    ComPtr<IClassFactory> factory = makeClassFactory(entry.create);
    if (!factory)
      return E_OUTOFMEMORY;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(*entry.clsid, factory.get(), clsContext, flags, &cookie);
    if (FAILED(hr)) {
      // All or nothing: if the third class fails, the cookies of the first two are revoked here.
      // This empties the whole list, including cookies from an earlier call.
      RevokeClassObjects();
      return hr;
    }
    cookies_.push_back(cookie);
  }
  return S_OK;
}

HRESULT CComModule::RevokeClassObjects() {
  HRESULT result = S_OK;
  for (DWORD cookie : cookies_) {
    HRESULT hr = CoRevokeClassObject(cookie);
    // A failure does not stop the loop, so the remaining classes are still revoked; the first
    // error is the one returned.
    if (FAILED(hr) && SUCCEEDED(result))
      result = hr;
  }
  cookies_.clear();
  return result;
}

LONG CComModule::Lock() { return detail::lockModuleCount(); }
LONG CComModule::Unlock() { return detail::unlockModuleCount(); }
LONG CComModule::GetLockCount() const { return moduleLockCount(); }

// platform/com/activation.cpp - the class table, in-process servers and object creation
//
// The class table holds this process's CoRegisterClassObject registrations under one
// mutex (taken briefly; never held while a factory, the registry or the RPC layer is
// called). Loaded server libraries sit in a second table under their own mutex.
// Beneath: dlopen/dlsym/dlclose for in-process servers (a library's DllMain gets
//   DLL_PROCESS_DETACH before it is unloaded); the registry for HKCR; stat for the
//   library file.
// Security: what HKCR names is loaded or started with this process's rights, so HKCR is
//   read only from a hive file that root or this account owns, and a library is loaded
//   only from a regular file that root or this account owns and no one else may write;
//   anything else is E_ACCESSDENIED with a diagnostic.

#include "platform/com/activation.h"

#include "platform/com/activation_impl.h"
#include "platform/com/dll_main.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <dlfcn.h>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::com {
namespace {

using detail::Apartment;

// Finds or makes COM objects for a class id, trying this process's registrations first, then the
// library HKCR names, and last handing the request to activateOutOfProcess. CoCreateInstance is a
// one-interface call of CoCreateInstanceEx, which follows that whole path; CoGetClassObject stops
// before the last step. Registrations with CLSCTX_LOCAL_SERVER are also published for activation
// from outside, and the class is withdrawn once none of its entries is on offer. Changes to the
// class table are made under its mutex first, and publishClass or withdrawClass is called after
// the mutex is released. Libraries are loaded once per resolved path and stay listed until
// CoFreeUnusedLibraries drops them.
struct Registration {
  DWORD cookie;
  CLSID clsid;
  ComPtr<IClassFactory> factory;
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used; // a single-use class that served its one outside activation
  std::shared_ptr<Apartment> apartment;
};

struct ClassTable {
  std::mutex mutex; // guards everything below
  std::vector<Registration> entries;
  DWORD nextCookie = 1;
  ULONG serverProcessCount = 0;
};

ClassTable &classTable() {
  static auto *table = new ClassTable(); // lives to the end: used from late threads
  return *table;
}

// Decides whether outside activation may use an entry. It reads fields that change under the
// table's mutex, so the caller must hold it.
bool isOffered(const Registration &entry) {
  return (entry.context & CLSCTX_LOCAL_SERVER) && !entry.suspended && !entry.used;
}

struct LoadedLibrary {
  std::string path;
  void *handle;
  // Null when the library does not export DllCanUnloadNow; CoFreeUnusedLibraries then keeps the
  // library.
  HRESULT (*canUnloadNow)();
};

struct LibraryTable {
  std::mutex mutex; // guards libraries
  std::vector<LoadedLibrary> libraries;
};

LibraryTable &libraryTable() {
  // Never destroyed, so no static destructor takes the table away while a thread still uses it at
  // exit.
  static auto *table = new LibraryTable();
  return *table;
}

// Milliseconds. Atomic because it is set and read without either table's mutex.
std::atomic<DWORD> gServerStartTimeout{30000};


// A text value of a key in a hive that root or this account owns; any hive's when its
// owner is asked for.
Result<std::string> readTrustedText(HKEY top, const char *topName, const std::string &path,
                                    const char *value, unsigned *ownerOut = nullptr) {
  platform::win::UniqueKey key;
  LONG code = RegOpenKeyExA(top, path.c_str(), 0, KEY_QUERY_VALUE, key.put());
  if (code != ERROR_SUCCESS)
    return fail(REGDB_E_CLASSNOTREG, std::string(topName) + "\\" + path + ": missing");
  unsigned owner = 0;
  if (platform::win::registryKeyOwner(key.get(), &owner) != ERROR_SUCCESS)
    return fail(REGDB_E_READREGDB, std::string(topName) + "\\" + path + ": unreadable");
  // A caller that passes ownerOut takes over the decision about the owner: it gets the uid, and
  // the text is returned whatever that uid is.
  if (ownerOut)
    *ownerOut = owner;
  else if (!isTrustedOwner(owner)) {
    diagnostic("com: " + std::string(topName) + "\\" + path +
               ": refused: its hive belongs to uid " + std::to_string(owner) +
               ", neither root nor this account");
    return fail(E_ACCESSDENIED, std::string(topName) + "\\" + path + ": untrusted hive");
  }
  DWORD type = 0;
  DWORD size = 0;
  // The first query has no buffer and only yields type and size. If the value grows before the
  // second query, that one fails and the result is REGDB_E_READREGDB. A REG_EXPAND_SZ value is
  // returned with its variables as written.
  code = RegQueryValueExA(key.get(), value, nullptr, &type, nullptr, &size);
  if (code != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return fail(REGDB_E_CLASSNOTREG, std::string(topName) + "\\" + path + ": no text");
  std::string text(size, '\0');
  code = RegQueryValueExA(key.get(), value, nullptr, &type, reinterpret_cast<BYTE *>(text.data()),
                          &size);
  if (code != ERROR_SUCCESS)
    return fail(REGDB_E_READREGDB, std::string(topName) + "\\" + path + ": unreadable");
  // The registry's size counts bytes and usually includes the closing null, so "abc" arrives as 4
  // bytes and is cut to 3. Text after an earlier null is dropped as well.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

Result<std::string> readDefaultValue(const std::string &path) {
  return readTrustedText(HKEY_CLASSES_ROOT, "HKCR", path, nullptr);
}

std::string classKey(REFCLSID clsid) { return "CLSID\\" + guidToString(clsid); }

// The factory of a class registered in this process for the context, if any.
bool registeredFactory(REFCLSID clsid, DWORD context, ComPtr<IClassFactory> *factory) {
  auto &table = classTable();
  std::lock_guard lock(table.mutex);
  // The oldest matching entry wins, and one shared context bit is enough. The factory pointer is
  // copied under the lock, so the caller's reference outlasts a revocation that follows. The used
  // mark is not looked at: it concerns outside activation only.
  for (const auto &entry : table.entries) {
    if (entry.clsid == clsid && (entry.context & context) && !entry.suspended) {
      *factory = entry.factory;
      return true;
    }
  }
  return false;
}

HRESULT inprocClassObject(REFCLSID clsid, REFIID riid, void **ppv) {
  auto path = readDefaultValue(classKey(clsid) + "\\InprocServer32");
  // E_ACCESSDENIED is kept apart because CoCreateInstanceEx goes on to an out-of-process server
  // after REGDB_E_CLASSNOTREG; a refused hive has to end the activation instead.
  if (!path)
    return path.code() == E_ACCESSDENIED ? E_ACCESSDENIED : REGDB_E_CLASSNOTREG;
  std::string library = *path;
  // A path may be stored in quotes. The length test keeps a lone quote character from counting as
  // both the opening and the closing one.
  if (library.size() >= 2 && library.front() == '"' && library.back() == '"')
    library = library.substr(1, library.size() - 2);
  auto resolved = platform::win::resolvePath(library);
  if (!resolved)
    return CO_E_DLLNOTFOUND;
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID *);
  GetClassObject getClassObject = nullptr;
  {
    // The lock spans lookup, check, load and insertion, so two threads asking for the same path
    // cannot both load it and list it twice. The file check is made only for a path not yet in the
    // table.
    auto &table = libraryTable();
    std::lock_guard lock(table.mutex);
    void *handle = nullptr;
    for (const auto &loaded : table.libraries)
      if (loaded.path == *resolved)
        handle = loaded.handle;
    if (!handle && !isTrustedLibrary(*resolved))
      return E_ACCESSDENIED;
    if (!handle) {
      // Never unmapped: a library's own threads or leftover statics must not outlive
      // its code.
      handle = ::dlopen(resolved->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (!handle) {
        const char *why = ::dlerror();
        diagnostic("com: " + *resolved + ": dlopen failed: " + (why ? why : "unknown"));
        return CO_E_DLLNOTFOUND;
      }
      auto canUnload = reinterpret_cast<HRESULT (*)()>(::dlsym(handle, "DllCanUnloadNow"));
      table.libraries.push_back({*resolved, handle, canUnload});
    }
    getClassObject = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
  }
  if (!getClassObject) {
    diagnostic("com: " + *resolved + ": no DllGetClassObject");
    return CO_E_ERRORINDLL;
  }
  // The call is made without the lock, so the library may activate other classes from inside it.
  // RTLD_NODELETE keeps the code mapped even if CoFreeUnusedLibraries closes the handle in the
  // meantime.
  return guardEntry("DllGetClassObject", [&] { return getClassObject(clsid, riid, ppv); });
}

// Each successful query gives the caller a reference of its own to release. With three interfaces
// asked for and two found, the overall result is CO_S_NOTALLINTERFACES, a success code, so callers
// must look at each hr.
void fillResults(IUnknown *object, DWORD count, MULTI_QI *results, HRESULT *overall) {
  DWORD good = 0;
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr =
        object->QueryInterface(*results[i].pIID, reinterpret_cast<void **>(&results[i].pItf));
    if (SUCCEEDED(results[i].hr))
      ++good;
  }
  *overall = good == count ? S_OK : good == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

// A thread that has set no model of its own may still activate while the process has a
// multithreaded apartment.
bool threadMayActivate() {
  return detail::threadModel() != detail::ThreadModel::None ||
         detail::processHasMultithreadedApartment();
}

// Gives the bare name: "\\SERVER" becomes "SERVER". A missing structure or name gives an empty
// string, which isLocalMachine takes as this machine.
std::string machineOf(const COSERVERINFO *info) {
  if (!info || !info->pwszName)
    return {};
  std::string name = wideToUtf8(info->pwszName);
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.erase(name.begin());
  return name;
}

} // namespace

// The effective uid counts, so a process running under a switched identity is judged by the
// account it acts as.
bool isTrustedOwner(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

bool isTrustedLibrary(const std::string &path) {
  struct stat info {};
  std::string why;
  if (::stat(path.c_str(), &info) != 0)
    return true; // dlopen says why it cannot load it
  // The tests form a chain, so the diagnostic names the first one that fails. stat follows
  // symbolic links: type, owner and mode are those of the file a link leads to.
  if (!S_ISREG(info.st_mode))
    why = "not a regular file";
  else if (!isTrustedOwner(info.st_uid))
    why = "it belongs to uid " + std::to_string(info.st_uid) + ", neither root nor this account";
  else if (info.st_mode & (S_IWGRP | S_IWOTH))
    why = "its group or others may write it";
  if (why.empty())
    return true;
  diagnostic("com: " + path + ": refused to load: " + why);
  return false;
}

// Works on a handle of its own that is not entered in the library table, so CoFreeUnusedLibraries
// never sees it. *why is written only when dlopen fails; a library without the wanted entry point
// gives CO_E_ERRORINDLL.
HRESULT callServerRegistration(const std::string &path, bool unregister, std::string *why) {
  if (!isTrustedLibrary(path))
    return E_ACCESSDENIED;
  void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    if (why)
      *why = ::dlerror();
    return CO_E_DLLNOTFOUND;
  }
  const char *name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(library, name));
  HRESULT hr = entry ? guardEntry(name, entry) : CO_E_ERRORINDLL;
  ::dlclose(library);
  return hr;
}

namespace detail {

// *factory must be empty on entry, since the result is read from it after the search. With two
// single-use entries, the first request takes one, the second takes the other and withdraws the
// class, and a third finds both used and gets CO_E_SERVER_STOPPING. A class with no local-server
// entry at all gives REGDB_E_CLASSNOTREG.
HRESULT classForOutsideActivation(REFCLSID clsid, ComPtr<IClassFactory> *factory,
                                  std::shared_ptr<Apartment> *apartment) {
  auto &table = classTable();
  bool hidden = false;
  bool withdraw = false;
  {
    std::lock_guard lock(table.mutex);
    for (auto &entry : table.entries) {
      if (entry.clsid != clsid || !(entry.context & CLSCTX_LOCAL_SERVER))
        continue;
      if (!isOffered(entry)) {
        hidden = true;
        continue;
      }
      *factory = entry.factory;
      *apartment = entry.apartment;
      // Neither multiple-use flag means single use. The entry is marked under the same lock that
      // chose it, so two requests at once cannot both get it. The mark is set before the search
      // for other offers so that this entry no longer counts as one.
      if ((entry.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
        entry.used = true;
        withdraw = std::none_of(
            table.entries.begin(), table.entries.end(),
            [&](const Registration &other) { return other.clsid == clsid && isOffered(other); });
      }
      hidden = false;
      break;
    }
  }
  if (withdraw)
    withdrawClass(clsid);
  if (*factory)
    return S_OK;
  return hidden ? CO_E_SERVER_STOPPING : REGDB_E_CLASSNOTREG;
}

// Takes the table's mutex, which is not recursive, so it must not be called while that is held.
bool offersClass(REFCLSID clsid) {
  auto &table = classTable();
  std::lock_guard lock(table.mutex);
  return std::any_of(table.entries.begin(), table.entries.end(), [&](const Registration &entry) {
    return entry.clsid == clsid && isOffered(entry);
  });
}

// Compares text only and looks up no names or addresses, so another alias of this machine counts
// as remote. The sizes are compared first because std::equal reads as many characters of machine
// as self has.
bool isLocalMachine(const std::string &machine) {
  if (machine.empty() || machine == "." || machine == "localhost" || machine == "127.0.0.1")
    return true;
  std::string self = platform::win::computerName();
  return self.size() == machine.size() &&
         std::equal(self.begin(), self.end(), machine.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

DWORD serverStartTimeout() { return gServerStartTimeout.load(); }

// Passes owner on unchanged: null keeps the ownership test of readTrustedText, a pointer leaves
// the judgement to the caller.
Result<std::string> registryText(HKEY top, const char *topName, const std::string &path,
                                 const char *value, unsigned *owner) {
  return readTrustedText(top, topName, path, value, owner);
}

Result<std::string> classesRootText(const std::string &path, const char *value,
                                    unsigned *owner) {
  return readTrustedText(HKEY_CLASSES_ROOT, "HKCR", path, value, owner);
}

Result<std::string> machineText(const std::string &path, const char *value, unsigned *owner) {
  return readTrustedText(HKEY_LOCAL_MACHINE, "HKLM", path, value, owner);
}

} // namespace detail

void setServerStartTimeout(DWORD milliseconds) { gServerStartTimeout.store(milliseconds); }

// An opening brace settles that the text is a CLSID; if it does not parse, it is not tried as a
// ProgID. Empty text goes the ProgID way and fails there with CO_E_CLASSSTRING.
Result<CLSID> classIdOf(std::string_view text) {
  if (!text.empty() && text.front() == '{') {
    auto parsed = parseGuid(text);
    if (!parsed)
      return fail(CO_E_CLASSSTRING, "class: " + std::string(text) + ": not a CLSID");
    return *parsed;
  }
  CLSID clsid{};
  std::u16string wide = utf8ToWide(text);
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr))
    return fail(hr, "class: " + std::string(text) + ": unknown ProgID");
  return clsid;
}

} // namespace platform::com

using namespace platform::com;
using platform::diagnostic;
using platform::guardEntry;

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN unknown, DWORD context, DWORD flags,
                              LPDWORD cookie) {
  if (!cookie || !unknown)
    return E_INVALIDARG;
  *cookie = 0;
  if (detail::threadModel() == detail::ThreadModel::None)
    return CO_E_NOTINITIALIZED;
  // The object is queried before the lock is taken, since QueryInterface runs the caller's code,
  // which may itself use the class table.
  ComPtr<IClassFactory> factory;
  if (FAILED(unknown->QueryInterface(IID_IClassFactory, factory.putVoid())))
    return E_INVALIDARG;
  auto &table = classTable();
  // The registering thread's apartment is stored with the factory, and classForOutsideActivation
  // hands both out together.
  Registration entry{0,       clsid,
                     factory, context,
                     flags,   (flags & REGCLS_SUSPENDED) != 0,
                     false,   detail::callerApartment()};
  {
    // The entry goes in before the class is published, so an activation that arrives at once finds
    // it. If publishing fails, revoking the cookie takes it out again and the caller's cookie
    // stays 0; real cookies start at 1.
    std::lock_guard lock(table.mutex);
    entry.cookie = table.nextCookie++;
    table.entries.push_back(entry);
  }
  if ((context & CLSCTX_LOCAL_SERVER) && !entry.suspended) {
    HRESULT hr = detail::publishClass(clsid);
    if (FAILED(hr)) {
      CoRevokeClassObject(entry.cookie);
      return hr;
    }
  }
  *cookie = entry.cookie;
  return S_OK;
}

// A cookie works once: revoking it again gives E_INVALIDARG.
HRESULT CoRevokeClassObject(DWORD cookie) {
  auto &table = classTable();
  ComPtr<IClassFactory> released; // let go outside the lock
  CLSID clsid{};
  bool withdraw = false;
  {
    std::lock_guard lock(table.mutex);
    auto it = std::find_if(table.entries.begin(), table.entries.end(),
                           [&](const Registration &entry) { return entry.cookie == cookie; });
    if (it == table.entries.end())
      return E_INVALIDARG;
    clsid = it->clsid;
    released = std::move(it->factory);
    table.entries.erase(it);
    // Counted after the erase, so the entry just removed is left out. The answer is also true for
    // a class that was registered for in-process use only, so withdrawClass is called for such
    // classes too.
    withdraw =
        std::none_of(table.entries.begin(), table.entries.end(), [&](const Registration &other) {
          return other.clsid == clsid && isOffered(other);
        });
  }
  if (withdraw)
    detail::withdrawClass(clsid);
  return S_OK;
}

namespace {
// Flips the mark on every entry but notes only local-server classes whose state changes, and
// announces those after the lock is released. A class with two such entries is noted twice.
HRESULT setSuspended(bool suspended) {
  auto &table = classTable();
  std::vector<CLSID> changed;
  {
    std::lock_guard lock(table.mutex);
    for (auto &entry : table.entries) {
      if (entry.suspended != suspended && (entry.context & CLSCTX_LOCAL_SERVER))
        changed.push_back(entry.clsid);
      entry.suspended = suspended;
    }
  }
  for (const auto &clsid : changed) {
    if (!suspended) {
      HRESULT hr = detail::publishClass(clsid);
      if (FAILED(hr))
        return hr;
    } else if (!detail::offersClass(clsid)) {
      detail::withdrawClass(clsid);
    }
  }
  return S_OK;
}
} // namespace

HRESULT CoResumeClassObjects() { return setSuspended(false); }
HRESULT CoSuspendClassObjects() { return setSuspended(true); }

ULONG CoAddRefServerProcess() {
  auto &table = classTable();
  std::lock_guard lock(table.mutex);
  return ++table.serverProcessCount;
}

// The count stops at zero instead of wrapping. Going from 2 to 1 only returns 1; reaching 0
// suspends the classes so that no new outside activation gets in while the server shuts down.
ULONG CoReleaseServerProcess() {
  auto &table = classTable();
  ULONG left;
  {
    std::lock_guard lock(table.mutex);
    if (table.serverProcessCount > 0)
      --table.serverProcessCount;
    left = table.serverProcessCount;
  }
  // CoSuspendClassObjects locks the same mutex, so it has to wait until the block above has
  // released it.
  if (left == 0)
    CoSuspendClassObjects();
  return left;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID *ppv) {
  if (!ppv)
    return E_INVALIDARG;
  *ppv = nullptr;
  if (!threadMayActivate())
    return CO_E_NOTINITIALIZED;
  // Context bits other than these two are masked off. Without CLSCTX_INPROC_SERVER a class not
  // registered here is reported as unknown, as this call starts no server.
  ComPtr<IClassFactory> factory;
  if (registeredFactory(clsid, context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER), &factory))
    return factory->QueryInterface(riid, ppv);
  if (!(context & CLSCTX_INPROC_SERVER))
    return REGDB_E_CLASSNOTREG;
  return inprocClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown *outer, DWORD context, COSERVERINFO *serverInfo,
                           DWORD count, MULTI_QI *results) {
  if (count == 0 || !results)
    return E_INVALIDARG;
  // The results are cleared before any work is done, so a caller that gets an early error finds
  // null pointers and a failure code in them.
  for (DWORD i = 0; i < count; ++i) {
    if (!results[i].pIID)
      return E_INVALIDARG;
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  if (!threadMayActivate())
    return CO_E_NOTINITIALIZED;
  std::string machine = machineOf(serverInfo);
  bool remote = !detail::isLocalMachine(machine);
  if (remote) {
    if (!(context & CLSCTX_REMOTE_SERVER))
      return E_INVALIDARG;
    // Aggregation needs both objects in one process, so an outer object is turned down before any
    // request leaves this one.
    if (outer)
      return CLASS_E_NOAGGREGATION;
    return detail::activateOutOfProcess(clsid, context, machine, count, results);
  }
  // In this process first: a registered class object, then an in-process server.
  ComPtr<IClassFactory> factory;
  // This starting value lets a request without CLSCTX_INPROC_SERVER and without a registration
  // fall through to the out-of-process step below.
  HRESULT hr = REGDB_E_CLASSNOTREG;
  DWORD here = context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER);
  if (here && registeredFactory(clsid, here, &factory))
    hr = S_OK;
  else if (context & CLSCTX_INPROC_SERVER)
    hr = inprocClassObject(clsid, IID_IClassFactory, factory.putVoid());
  if (SUCCEEDED(hr)) {
    // The factory is asked for the first interface wanted, as Windows asks it (a class
    // may make its object by the interface); an aggregate's outer needs IUnknown.
    ComPtr<IUnknown> object;
    hr = factory->CreateInstance(outer, outer ? IID_IUnknown : *results[0].pIID,
                                 object.putVoid());
    if (FAILED(hr))
      return hr;
    // The first interface is queried again here like the others; the reference CreateInstance gave
    // is dropped when object goes out of scope.
    fillResults(object.get(), count, results, &hr);
    return hr;
  }
  // Only an unregistered class goes on to another process. A library that was refused or failed to
  // load ends the call with its own error, so the fault is not hidden by a different server.
  bool notHere = hr == REGDB_E_CLASSNOTREG;
  if (!notHere || !(context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
    return hr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  return detail::activateOutOfProcess(clsid, context, std::string(), count, results);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID *ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  MULTI_QI result{&riid, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(clsid, outer, context, nullptr, 1, &result);
  if (FAILED(hr))
    return hr;
  // The overall result may be a success while the one interface still failed, so its own hr is
  // checked before the pointer is handed out.
  if (FAILED(result.hr))
    return result.hr;
  *ppv = result.pItf;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid)
    return E_INVALIDARG;
  std::string name = wideToUtf8(progId);
  // The name becomes part of a key path, so a backslash would lead to a subkey other than the
  // ProgID's own. The same rule is applied to the CurVer text below.
  if (name.empty() || name.find('\\') != std::string::npos)
    return CO_E_CLASSSTRING;
  // Follows CurVer when a name has no CLSID: "App.Doc" may point to "App.Doc.2", whose CLSID is
  // then read. Four names are tried at most, which also ends a chain that points back to itself. A
  // CLSID that is present but malformed ends the search without trying CurVer.
  for (int hops = 0; hops < 4; ++hops) {
    auto text = readDefaultValue(name + "\\CLSID");
    if (text) {
      auto parsed = parseGuid(*text);
      if (!parsed)
        return CO_E_CLASSSTRING;
      *clsid = *parsed;
      return S_OK;
    }
    auto current = readDefaultValue(name + "\\CurVer");
    if (!current || current->empty() || current->find('\\') != std::string::npos)
      return CO_E_CLASSSTRING;
    name = *current;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR *progId) {
  if (!progId)
    return E_INVALIDARG;
  *progId = nullptr;
  auto text = readDefaultValue(classKey(clsid) + "\\ProgID");
  if (!text)
    return REGDB_E_CLASSNOTREG;
  std::u16string wide = utf8ToWide(*text);
  // The extra unit holds the closing null. The caller owns the string and frees it with
  // CoTaskMemFree.
  auto *out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (!out)
    return E_OUTOFMEMORY;
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = 0;
  *progId = out;
  return S_OK;
}

// Returns copies made under the lock, so the list stays usable when libraries are loaded or
// dropped afterwards.
std::vector<std::string> platform::com::loadedServerLibraries() {
  auto &table = libraryTable();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> paths;
  for (const auto &loaded : table.libraries)
    paths.push_back(loaded.path);
  return paths;
}

void CoFreeUnusedLibraries() {
  auto &table = libraryTable();
  std::vector<void *> unload;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.libraries.begin(); it != table.libraries.end();) {
      // Only S_OK lets a library go; one that answers S_FALSE stays listed. A dropped library is
      // looked up, checked and opened anew when its class is next asked for.
      if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
        unload.push_back(it->handle);
        it = table.libraries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // DllMain runs after the lock is released, so its clean-up may use the library table. It has to
  // be looked up and called before dlclose gives up the handle.
  for (void *handle : unload) {
    if (auto dllMain = reinterpret_cast<DllMainFunction>(::dlsym(handle, "DllMain")))
      dllMain(static_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
    ::dlclose(handle);
  }
}

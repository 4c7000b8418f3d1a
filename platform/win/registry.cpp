// platform/win/registry.cpp - Windows' registry rules over a RegistryStore
//
// Handles, predefined keys and their views, subkey paths, access masks and the buffer
// rules of the query and enumeration calls. Where the data lives is the store's
// business (registry_store_sqlite.cpp); this half is tested on a fake store.
// HKEY_LOCAL_MACHINE is the machine's store; each account's key below HKEY_USERS is
// that account's own store, reached by its name as the first level below HKEY_USERS.
// A key of a store the caller may not change is handed out for reading only: asking
// for more is ERROR_ACCESS_DENIED, as Windows answers a user who opens
// HKEY_LOCAL_MACHINE for writing.

#include "platform/win/registry.h"

#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/registry_impl.h"
#include "platform/win/registry_remote_impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace platform::win {
namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr const char* kSoftware = "SOFTWARE";
constexpr const char* kClasses = "Classes";
// Every right that changes a key or its values.
constexpr REGSAM kChangeAccess =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | 0x00040000L /*WRITE_DAC*/ |
    0x00080000L /*WRITE_OWNER*/;

// HKEY_USERS of one machine: a key of no store, whose subkeys are the accounts that
// have a hive there. It holds no values and cannot be changed.
class UsersRootStore final : public RegistryStore {
public:
  static constexpr RegistryKeyId kRoot = 1;
  explicit UsersRootStore(std::string machineRoot) : machineRoot_(std::move(machineRoot)) {}
  const std::string& machineRoot() const { return machineRoot_; }

  LONG hiveKey(RegistryHive, RegistryKeyId* out) override {
    *out = kRoot;
    return ERROR_SUCCESS;
  }
  LONG openKey(RegistryKeyId, const std::vector<std::string>& path, RegistryKeyId* out) override {
    if (!path.empty())
      return ERROR_FILE_NOT_FOUND; // accounts are reached through descendToAccount
    *out = kRoot;
    return ERROR_SUCCESS;
  }
  LONG createKey(RegistryKeyId, const std::vector<std::string>&, RegistryKeyId*, bool*) override {
    return ERROR_ACCESS_DENIED;
  }
  LONG deleteKey(RegistryKeyId) override { return ERROR_ACCESS_DENIED; }
  LONG deleteTree(RegistryKeyId) override { return ERROR_ACCESS_DENIED; }
  LONG setValue(RegistryKeyId, std::string_view, DWORD, std::string_view) override {
    return ERROR_ACCESS_DENIED;
  }
  LONG queryValue(RegistryKeyId, std::string_view, RegistryValue*) override {
    return ERROR_FILE_NOT_FOUND;
  }
  LONG deleteValue(RegistryKeyId, std::string_view) override { return ERROR_ACCESS_DENIED; }
  LONG enumKey(RegistryKeyId, DWORD index, std::string* name, ULONGLONG* lastWrite) override {
    std::vector<std::string> names = accountNames();
    if (index >= names.size())
      return ERROR_NO_MORE_ITEMS;
    *name = names[index];
    *lastWrite = 0;
    return ERROR_SUCCESS;
  }
  LONG enumValue(RegistryKeyId, DWORD, std::string*, RegistryValue*) override {
    return ERROR_NO_MORE_ITEMS;
  }
  LONG queryInfo(RegistryKeyId, RegistryKeyInfo* out) override {
    std::vector<std::string> names = accountNames();
    *out = RegistryKeyInfo{};
    out->subKeys = static_cast<DWORD>(names.size());
    for (const std::string& name : names)
      out->maxSubKeyLen = std::max(out->maxSubKeyLen, static_cast<DWORD>(name.size()));
    return ERROR_SUCCESS;
  }
  LONG flush() override { return ERROR_SUCCESS; }
  bool isWritable() const override { return false; }

private:
  // In case-folded order, as subkeys enumerate.
  std::vector<std::string> accountNames() const {
    std::vector<std::string> names;
    for (unsigned uid : registryHiveAccounts(machineRoot_))
      names.push_back(registryNameOf(uid));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return registryFold(a) < registryFold(b);
    });
    return names;
  }

  const std::string machineRoot_;
};

// An open key: what it needs to reach its data, whichever thread or handle deletes it.
struct OpenRegistryKey final : KernelObject {
  OpenRegistryKey(std::shared_ptr<RegistryStore> s, RegistryKeyId i, REGSAM a)
      : store(std::move(s)), id(i), access(a) {}
  const std::shared_ptr<RegistryStore> store;
  const RegistryKeyId id;
  const REGSAM access;
};

// A key a call works on: an open key or a predefined one resolved for this call.
struct KeyRef {
  std::shared_ptr<RegistryStore> store;
  RegistryKeyId id = 0;
  REGSAM access = 0;
  bool predefined = false;
};

enum class Predefined { ClassesRoot, CurrentUser, LocalMachine, Users };

bool predefinedOf(HKEY hKey, Predefined* kind) {
  if (hKey == HKEY_CLASSES_ROOT)
    *kind = Predefined::ClassesRoot;
  else if (hKey == HKEY_CURRENT_USER)
    *kind = Predefined::CurrentUser;
  else if (hKey == HKEY_LOCAL_MACHINE)
    *kind = Predefined::LocalMachine;
  else if (hKey == HKEY_USERS)
    *kind = Predefined::Users;
  else
    return false;
  return true;
}

// The rights a key of `store` is handed out with when all are asked for.
REGSAM fullAccessOf(const RegistryStore& store) {
  return store.isWritable() ? static_cast<REGSAM>(KEY_ALL_ACCESS) : static_cast<REGSAM>(KEY_READ);
}

// The root key of account `uid`'s hive on the machine at `root`.
LONG accountKey(const std::string& root, unsigned uid, bool create, KeyRef* out) {
  if (LONG err = registryUserStoreFor(root, uid, create, &out->store))
    return err;
  out->access = fullAccessOf(*out->store);
  out->predefined = true; // a hive's root cannot be deleted
  return out->store->hiveKey(RegistryHive::Users, &out->id);
}

LONG predefinedKey(Predefined kind, const std::string& root, KeyRef* out) {
  out->predefined = true;
  if (kind == Predefined::CurrentUser)
    return accountKey(root, ::geteuid(), true, out);
  if (kind == Predefined::Users) {
    out->store = std::make_shared<UsersRootStore>(root);
    out->access = KEY_READ;
    return out->store->hiveKey(RegistryHive::Users, &out->id);
  }
  if (LONG err = registryStoreFor(root, &out->store))
    return err;
  out->access = fullAccessOf(*out->store);
  RegistryKeyId hive = 0;
  if (LONG err = out->store->hiveKey(RegistryHive::LocalMachine, &hive))
    return err;
  if (kind == Predefined::LocalMachine) {
    out->id = hive;
    return ERROR_SUCCESS;
  }
  bool created = false;
  LONG err = out->store->openKey(hive, {kSoftware, kClasses}, &out->id);
  if (err == ERROR_FILE_NOT_FOUND && out->store->isWritable())
    err = out->store->createKey(hive, {kSoftware, kClasses}, &out->id, &created);
  return err;
}

LONG resolve(HKEY hKey, KeyRef* out) {
  Predefined kind;
  if (predefinedOf(hKey, &kind))
    return predefinedKey(kind, machineRoot(), out);
  auto key = lookupHandleAs<OpenRegistryKey>(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  out->store = key->store;
  out->id = key->id;
  out->access = key->access;
  return ERROR_SUCCESS;
}

// The account a first level below HKEY_USERS names; the caller's own name compares
// without case, as every key name does.
bool accountOfLevel(const std::string& name, unsigned* uid) {
  if (registryFold(name) == registryFold(registryUserName())) {
    *uid = ::geteuid();
    return true;
  }
  return registryAccountOf(name, uid);
}

// Below HKEY_USERS the first level names an account whose hive is a store of its own:
// moves `key` to that hive's root and drops the level. Other keys are left as they are.
LONG descendToAccount(KeyRef* key, std::vector<std::string>* levels, bool create) {
  auto* users = dynamic_cast<UsersRootStore*>(key->store.get());
  if (!users || levels->empty())
    return ERROR_SUCCESS;
  unsigned uid = 0;
  if (!accountOfLevel(levels->front(), &uid))
    return ERROR_FILE_NOT_FOUND;
  std::string root = users->machineRoot();
  if (LONG err = accountKey(root, uid, create, key))
    return err;
  levels->erase(levels->begin());
  return ERROR_SUCCESS;
}

bool allows(const KeyRef& key, REGSAM needed) { return (key.access & needed) == needed; }

// "A\\B\\C" -> {"A","B","C"}; NULL or "" -> {}. Trailing backslashes are ignored.
LONG splitPath(LPCSTR subKey, std::vector<std::string>* levels) {
  levels->clear();
  if (!subKey)
    return ERROR_SUCCESS;
  std::string_view rest(subKey);
  while (!rest.empty() && rest.back() == '\\')
    rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view level = rest.substr(0, cut);
    if (level.empty() || level.size() > kMaxKeyNameLength)
      return ERROR_INVALID_PARAMETER;
    levels->emplace_back(level);
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

std::string_view valueName(LPCSTR name) {
  return name ? std::string_view(name) : std::string_view();
}

LONG handOut(const KeyRef& parent, RegistryKeyId id, REGSAM desired, PHKEY result) {
  REGSAM granted = desired;
  if (desired & MAXIMUM_ALLOWED)
    granted = fullAccessOf(*parent.store);
  else if ((desired & kChangeAccess) && !parent.store->isWritable())
    return ERROR_ACCESS_DENIED;
  auto key = std::make_shared<OpenRegistryKey>(parent.store, id, granted);
  *result = static_cast<HKEY>(registerHandle(std::move(key)));
  return ERROR_SUCCESS;
}

LONG openOrCreate(HKEY hKey, LPCSTR subKey, REGSAM desired, bool create, PHKEY result,
                  LPDWORD disposition) {
  if (!result)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (auto remote = remoteKeyOf(hKey))
    return remoteOpenOrCreate(*remote, subKey, desired, create, result, disposition);
  KeyRef parent;
  if (LONG err = resolve(hKey, &parent))
    return err;
  std::vector<std::string> levels;
  if (LONG err = splitPath(subKey, &levels))
    return err;
  if (LONG err = descendToAccount(&parent, &levels, create))
    return err;
  RegistryKeyId id = 0;
  LONG err = parent.store->openKey(parent.id, levels, &id);
  bool created = false;
  if (err == ERROR_FILE_NOT_FOUND && create) {
    if (!allows(parent, KEY_CREATE_SUB_KEY))
      return ERROR_ACCESS_DENIED;
    err = parent.store->createKey(parent.id, levels, &id, &created);
  }
  if (err != ERROR_SUCCESS)
    return err;
  if (disposition)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return handOut(parent, id, desired, result);
}

// Windows' rule for an out buffer: NULL data asks for the size, a short one gets
// ERROR_MORE_DATA and the size needed (and is left untouched).
LONG copyData(const std::string& data, LPBYTE buffer, LPDWORD size) {
  if (!size)
    return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(data.size());
  if (!buffer) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed)
    std::memcpy(buffer, data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// A name into a character buffer whose count includes the terminator on the way in
// and excludes it on the way out.
LONG copyName(const std::string& name, LPSTR buffer, LPDWORD count) {
  if (!buffer || !count)
    return ERROR_INVALID_PARAMETER;
  if (*count < name.size() + 1)
    return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *count = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void putFileTime(ULONGLONG ticks, PFILETIME out) {
  if (!out)
    return;
  out->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Resolves hKey\subKey for a delete: refuses the predefined keys themselves.
LONG resolveForDelete(HKEY hKey, LPCSTR subKey, KeyRef* parent, RegistryKeyId* target) {
  if (LONG err = resolve(hKey, parent))
    return err;
  std::vector<std::string> levels;
  if (LONG err = splitPath(subKey, &levels))
    return err;
  if (LONG err = descendToAccount(parent, &levels, false))
    return err;
  if (levels.empty()) {
    if (parent->predefined)
      return ERROR_ACCESS_DENIED;
    if (!allows(*parent, DELETE))
      return ERROR_ACCESS_DENIED;
  }
  return parent->store->openKey(parent->id, levels, target);
}

// Stores opened so far, by file and effective user (a program that drops its rights
// must not keep writing through a connection opened before). Never destroyed: keys may
// be closed from static destructors. `mutex` guards the rest; it is held while a store
// opens, so one file is opened once.
struct StoreCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RegistryStore>> stores;
  RegistryStoreOpener opener = nullptr;
  unsigned long forks = 0; // gForks when `stores` was last known to be this process's
  // The machine hive's store that registryChangeCount used last, and for which root.
  std::string countedRoot;
  std::shared_ptr<RegistryStore> countedStore;
};

// Forked children so far in this line of processes (bumped in each child), so that the
// store cache notices a fork without asking for the process id at every call.
std::atomic<unsigned long> gForks{0};

StoreCache& storeCache() {
  static StoreCache* cache = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1); });
    return new StoreCache;
  }();
  return *cache;
}

// Forgets a parent's connections in a forked child, which must not use them (they are
// left unclosed). cache.mutex held.
void leaveParentStores(StoreCache& cache) {
  unsigned long forks = gForks.load();
  if (cache.forks == forks)
    return;
  for (auto& entry : cache.stores)
    new std::shared_ptr<RegistryStore>(std::move(entry.second));
  cache.stores.clear();
  if (cache.countedStore)
    new std::shared_ptr<RegistryStore>(std::move(cache.countedStore));
  cache.countedRoot.clear();
  cache.forks = forks;
}

LONG openSqliteStoreOfFile(const RegistryFile& file, std::shared_ptr<RegistryStore>* out) {
  return openSqliteRegistryStore(file, out);
}

LONG storeOfFile(const RegistryFile& file, std::shared_ptr<RegistryStore>* out) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  leaveParentStores(cache);
  std::string name = std::to_string(::geteuid()) + ":" + file.path;
  auto found = cache.stores.find(name);
  if (found != cache.stores.end()) {
    *out = found->second;
    return ERROR_SUCCESS;
  }
  RegistryStoreOpener opener = cache.opener ? cache.opener : openSqliteStoreOfFile;
  if (LONG err = opener(file, out))
    return err;
  cache.stores.emplace(name, *out);
  return ERROR_SUCCESS;
}

} // namespace

std::string registryFold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

void setRegistryStoreOpener(RegistryStoreOpener opener) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  cache.opener = opener;
  cache.stores.clear();
  cache.countedStore.reset();
  cache.countedRoot.clear();
}

unsigned RegistryStore::ownerUid() const { return ::geteuid(); }

LONG RegistryStore::changeCount(ULONGLONG*) { return ERROR_INVALID_FUNCTION; }

LONG registryStoreFor(const std::string& machineRoot, std::shared_ptr<RegistryStore>* out) {
  return storeOfFile(machineRegistryFile(machineRoot), out);
}

LONG registryUserStoreFor(const std::string& machineRoot, unsigned uid, bool create,
                          std::shared_ptr<RegistryStore>* out) {
  return storeOfFile(userRegistryFile(machineRoot, uid, create), out);
}

std::string registryUserName() {
  uid_t uid = ::geteuid();
  static std::mutex mutex; // guards lastUid/lastName
  static uid_t lastUid = static_cast<uid_t>(-1);
  static std::string* lastName = new std::string;
  std::lock_guard lock(mutex);
  if (uid != lastUid) {
    *lastName = registryNameOf(uid);
    lastUid = uid;
  }
  return *lastName;
}

LONG registryKeyOwner(HKEY key, unsigned* uid) {
  KeyRef ref;
  if (LONG err = resolve(key, &ref))
    return err;
  *uid = ref.store->ownerUid();
  return ERROR_SUCCESS;
}

LONG registryChangeCount(HKEY key, ULONGLONG* count) {
  // The machine hive's keys need only their store, not a walk to the key. The count is
  // the file's whoever's connection reads it, so the store used last for this machine
  // root serves again without the effective user's look-up (a system call).
  Predefined kind;
  if (predefinedOf(key, &kind) &&
      (kind == Predefined::LocalMachine || kind == Predefined::ClassesRoot)) {
    std::string root = machineRoot();
    StoreCache& cache = storeCache();
    std::shared_ptr<RegistryStore> store;
    {
      std::lock_guard lock(cache.mutex);
      leaveParentStores(cache);
      if (cache.countedStore && cache.countedRoot == root)
        store = cache.countedStore;
    }
    if (!store) {
      if (LONG err = registryStoreFor(root, &store))
        return err;
      std::lock_guard lock(cache.mutex);
      cache.countedRoot = root;
      cache.countedStore = store;
    }
    return store->changeCount(count);
  }
  KeyRef ref;
  if (LONG err = resolve(key, &ref))
    return err;
  return ref.store->changeCount(count);
}

LONG openMachineHiveAt(const std::string& root, PHKEY result) {
  if (!result)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef machine;
  if (LONG err = predefinedKey(Predefined::LocalMachine, root, &machine))
    return err;
  return handOut(machine, machine.id, KEY_READ, result);
}

LONG deleteKeyTree(HKEY hKey, const char* subKey) {
  KeyRef parent;
  RegistryKeyId target = 0;
  if (LONG err = resolveForDelete(hKey, subKey, &parent, &target))
    return err;
  return parent.store->deleteTree(target);
}

} // namespace platform::win

using platform::win::KeyRef;
using platform::win::RegistryKeyId;

LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return platform::win::openOrCreate(hKey, lpSubKey, MAXIMUM_ALLOWED, true, phkResult, nullptr);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                     const void*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return platform::win::openOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return platform::win::openOrCreate(hKey, lpSubKey, MAXIMUM_ALLOWED, false, phkResult, nullptr);
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return platform::win::openOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LONG RegCloseKey(HKEY hKey) {
  platform::win::Predefined kind;
  if (platform::win::predefinedOf(hKey, &kind))
    return ERROR_SUCCESS;
  if (!platform::win::lookupHandleAs<platform::win::OpenRegistryKey>(hKey) &&
      !platform::win::remoteKeyOf(hKey))
    return ERROR_INVALID_HANDLE;
  return platform::win::unregisterHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegConnectRegistryA(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult) {
  if (!phkResult)
    return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  platform::win::Predefined kind;
  if (hKey == HKEY_LOCAL_MACHINE)
    kind = platform::win::Predefined::LocalMachine;
  else if (hKey == HKEY_USERS)
    kind = platform::win::Predefined::Users;
  else
    return ERROR_INVALID_HANDLE;
  std::string root = platform::win::machineRoot();
  if (platform::win::isOtherMachine(lpMachineName)) {
    // Through the machine's endpoint when it runs one; a machine without one is reached
    // as the folder it is in this file system, under its hive files' own rights.
    LONG remote = platform::win::connectRemoteRegistry(
        lpMachineName,
        kind == platform::win::Predefined::Users ? platform::win::RemoteHive::Users
                                                 : platform::win::RemoteHive::LocalMachine,
        phkResult);
    if (remote != RPC_S_SERVER_UNAVAILABLE)
      return remote;
  }
  if (lpMachineName && *lpMachineName) {
    auto found = platform::win::machineRootOf(lpMachineName);
    if (!found)
      return static_cast<LONG>(platform::win::win32CodeOf(found.code()));
    root = *found;
  }
  KeyRef machine;
  if (LONG err = platform::win::predefinedKey(kind, root, &machine))
    return err;
  return platform::win::handOut(machine, machine.id, MAXIMUM_ALLOWED, phkResult);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  if (auto remote = platform::win::remoteKeyOf(hKey)) {
    if (!lpData && cbData > 0)
      return ERROR_NOACCESS;
    return platform::win::remoteSetValue(
        *remote, platform::win::valueName(lpValueName), dwType,
        std::string_view(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0));
  }
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  if (!lpData && cbData > 0)
    return ERROR_NOACCESS;
  std::string_view name = platform::win::valueName(lpValueName);
  if (name.size() > platform::win::kMaxValueNameLength)
    return ERROR_INVALID_PARAMETER;
  std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return key.store->setValue(key.id, name, dwType, data);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (auto remote = platform::win::remoteKeyOf(hKey)) {
    if (lpData && !lpcbData)
      return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    std::string data;
    if (LONG err = platform::win::remoteQueryValue(*remote, platform::win::valueName(lpValueName),
                                                   &type, &data))
      return err;
    if (lpType)
      *lpType = type;
    return platform::win::copyData(data, lpData, lpcbData);
  }
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  if (lpData && !lpcbData)
    return ERROR_INVALID_PARAMETER;
  platform::win::RegistryValue value;
  if (LONG err = key.store->queryValue(key.id, platform::win::valueName(lpValueName), &value))
    return err;
  if (lpType)
    *lpType = value.type;
  return platform::win::copyData(value.data, lpData, lpcbData);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  if (auto remote = platform::win::remoteKeyOf(hKey))
    return platform::win::remoteDeleteValue(*remote, platform::win::valueName(lpValueName));
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  return key.store->deleteValue(key.id, platform::win::valueName(lpValueName));
}

LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData)
    return ERROR_INVALID_PARAMETER;
  HKEY target = hKey;
  platform::win::UniqueKey holder;
  if (lpSubKey && *lpSubKey) {
    if (LONG err = RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, holder.put(), nullptr))
      return err;
    target = holder.get();
  }
  return RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                        static_cast<DWORD>(std::strlen(lpData) + 1));
}

LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) {
  HKEY target = hKey;
  platform::win::UniqueKey holder;
  if (lpSubKey && *lpSubKey) {
    if (LONG err = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_QUERY_VALUE, holder.put()))
      return err;
    target = holder.get();
  }
  KeyRef key;
  if (LONG err = platform::win::resolve(target, &key))
    return err;
  if (!platform::win::allows(key, KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  platform::win::RegistryValue value;
  LONG err = key.store->queryValue(key.id, "", &value);
  if (err == ERROR_FILE_NOT_FOUND)
    value.data.assign(1, '\0'); // no default value reads as ""
  else if (err != ERROR_SUCCESS)
    return err;
  if (!lpcbData)
    return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(*lpcbData < 0 ? 0 : *lpcbData);
  err = platform::win::copyData(value.data, reinterpret_cast<LPBYTE>(lpData), &size);
  *lpcbData = static_cast<LONG>(size);
  return err;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey)
    return ERROR_INVALID_PARAMETER;
  KeyRef parent;
  platform::win::RegistryKeyId target = 0;
  if (LONG err = platform::win::resolveForDelete(hKey, lpSubKey, &parent, &target))
    return err;
  return parent.store->deleteKey(target);
}

LSTATUS SHDeleteKeyA(HKEY hKey, LPCSTR pszSubKey) {
  return platform::win::deleteKeyTree(hKey, pszSubKey);
}

LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  DWORD count = cchName;
  return RegEnumKeyExA(hKey, dwIndex, lpName, &count, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (auto remote = platform::win::remoteKeyOf(hKey)) {
    std::string name;
    if (LONG err = platform::win::remoteEnumKey(*remote, dwIndex, &name))
      return err;
    if (LONG err = platform::win::copyName(name, lpName, lpcchName))
      return err;
    if (lpClass && lpcchClass && *lpcchClass > 0)
      lpClass[0] = '\0';
    if (lpcchClass)
      *lpcchClass = 0;
    platform::win::putFileTime(0, lpftLastWriteTime);
    return ERROR_SUCCESS;
  }
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_ENUMERATE_SUB_KEYS))
    return ERROR_ACCESS_DENIED;
  std::string name;
  ULONGLONG lastWrite = 0;
  if (LONG err = key.store->enumKey(key.id, dwIndex, &name, &lastWrite))
    return err;
  if (LONG err = platform::win::copyName(name, lpName, lpcchName))
    return err;
  if (lpClass && lpcchClass && *lpcchClass > 0)
    lpClass[0] = '\0';
  if (lpcchClass)
    *lpcchClass = 0;
  platform::win::putFileTime(lastWrite, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (auto remote = platform::win::remoteKeyOf(hKey)) {
    if (lpData && !lpcbData)
      return ERROR_INVALID_PARAMETER;
    std::string name, data;
    DWORD type = REG_NONE;
    if (LONG err = platform::win::remoteEnumValue(*remote, dwIndex, &name, &type, &data))
      return err;
    if (LONG err = platform::win::copyName(name, lpValueName, lpcchValueName))
      return err;
    if (lpType)
      *lpType = type;
    return platform::win::copyData(data, lpData, lpcbData);
  }
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  if (lpData && !lpcbData)
    return ERROR_INVALID_PARAMETER;
  std::string name;
  platform::win::RegistryValue value;
  if (LONG err = key.store->enumValue(key.id, dwIndex, &name, &value))
    return err;
  if (LONG err = platform::win::copyName(name, lpValueName, lpcchValueName))
    return err;
  if (lpType)
    *lpType = value.type;
  return platform::win::copyData(value.data, lpData, lpcbData);
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  if (!platform::win::allows(key, KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  platform::win::RegistryKeyInfo info;
  if (LONG err = key.store->queryInfo(key.id, &info))
    return err;
  if (lpClass && lpcchClass && *lpcchClass > 0)
    lpClass[0] = '\0';
  if (lpcchClass)
    *lpcchClass = 0;
  if (lpcSubKeys)
    *lpcSubKeys = info.subKeys;
  if (lpcbMaxSubKeyLen)
    *lpcbMaxSubKeyLen = info.maxSubKeyLen;
  if (lpcbMaxClassLen)
    *lpcbMaxClassLen = 0;
  if (lpcValues)
    *lpcValues = info.values;
  if (lpcbMaxValueNameLen)
    *lpcbMaxValueNameLen = info.maxValueNameLen;
  if (lpcbMaxValueLen)
    *lpcbMaxValueLen = info.maxValueLen;
  if (lpcbSecurityDescriptor)
    *lpcbSecurityDescriptor = 0;
  platform::win::putFileTime(info.lastWrite, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
  KeyRef key;
  if (LONG err = platform::win::resolve(hKey, &key))
    return err;
  return key.store->flush();
}

// platform/win/registry_remote.cpp - another machine's registry keys, through its endpoint

#include "platform/win/registry_remote_impl.h"

#include "platform/base/win_error.h"

#include <atomic>
#include <vector>

namespace platform::win {
namespace {

// Carries registry calls to another machine's endpoint and keeps the handles that stand for its
// keys. connectRemoteRegistry makes a root key with an empty path; remoteOpenOrCreate derives
// further keys from it, which share its connection and hive and differ in path and rights. The
// value and enumeration calls first test the rights stored in the key, then pass hive and full
// path to the connection, so a refusal for missing rights costs no round trip.
std::atomic<long> gOpenRemoteKeys{0}; // RemoteRegistryKey objects alive

constexpr REGSAM kMaximumAllowed = 0x02000000u;

// Swaps the kMaximumAllowed bit for KEY_ALL_ACCESS and keeps the other bits: 0x02000000 alone
// becomes KEY_ALL_ACCESS, while KEY_READ comes back unchanged.
REGSAM grantedOf(REGSAM desired) {
  return (desired & kMaximumAllowed) ? (desired & ~kMaximumAllowed) | KEY_ALL_ACCESS : desired;
}

// parent\sub without empty levels; the same rules as a local path for the levels.
LONG joinPath(const std::string& parent, LPCSTR subKey, std::string* joined) {
  std::string path = parent;
  std::string_view rest = subKey ? std::string_view(subKey) : std::string_view();
  // Trailing backslashes are dropped, so "A\B\" below "Software" gives "Software\A\B". A null,
  // empty or all-backslash subKey leaves the parent's own path.
  while (!rest.empty() && rest.back() == '\\')
    rest.remove_suffix(1);
  size_t start = 0;
  while (start <= rest.size() && !rest.empty()) {
    size_t end = rest.find('\\', start);
    std::string_view level = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    // An empty level here comes from a leading or doubled backslash, as in "\A" or "A\\B". *joined
    // is written only after every level has passed.
    if (level.empty() || level.size() > 255)
      return ERROR_INVALID_PARAMETER;
    if (!path.empty())
      path += '\\';
    path += level;
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  *joined = std::move(path);
  return ERROR_SUCCESS;
}

LONG handOut(std::shared_ptr<RemoteMachine> machine, RemoteHive hive, std::string path,
             REGSAM granted, PHKEY result) {
  auto key = std::make_shared<RemoteRegistryKey>(std::move(machine), hive, std::move(path), granted);
  *result = static_cast<HKEY>(registerHandle(std::move(key)));
  return ERROR_SUCCESS;
}

std::string bytesText(const std::vector<BYTE>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

} // namespace

RemoteRegistryKey::RemoteRegistryKey(std::shared_ptr<RemoteMachine> m, RemoteHive h,
                                     std::string p, REGSAM a)
    : machine(std::move(m)), hive(h), path(std::move(p)), access(a) {
  // Counted before registerHandle can give the handle out, so remoteKeyOf does not read zero while
  // a caller holds a remote key.
  gOpenRemoteKeys.fetch_add(1);
}

RemoteRegistryKey::~RemoteRegistryKey() { gOpenRemoteKeys.fetch_sub(1); }

std::shared_ptr<RemoteRegistryKey> remoteKeyOf(HKEY key) {
  if (!key || gOpenRemoteKeys.load(std::memory_order_relaxed) == 0)
    return nullptr;
  return lookupHandleAs<RemoteRegistryKey>(static_cast<HANDLE>(key));
}

LONG connectRemoteRegistry(const std::string& machine, RemoteHive hive, PHKEY result) {
  std::shared_ptr<RemoteMachine> connection;
  if (DWORD err = connectRemoteMachine(machine, &connection))
    return static_cast<LONG>(err);
  // The endpoint answers for the hive root with the caller's admission alone.
  if (LONG err = connection->openKey(hive, "", KEY_READ, false, nullptr))
    return err;
  // The root carries every right, so the local access tests below stop nothing on it.
  return handOut(std::move(connection), hive, "", KEY_ALL_ACCESS, result);
}

LONG remoteOpenOrCreate(const RemoteRegistryKey& parent, LPCSTR subKey, REGSAM desired,
                        bool create, PHKEY result, LPDWORD disposition) {
  if (!result)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string path;
  if (LONG err = joinPath(parent.path, subKey, &path))
    return err;
  // Tested before the endpoint is asked, so a create through a parent without this right fails
  // even when the key already exists.
  if (create && !(parent.access & KEY_CREATE_SUB_KEY))
    return ERROR_ACCESS_DENIED;
  // The expanded mask is both sent to the endpoint and stored in the new key, where later calls
  // test it.
  REGSAM granted = grantedOf(desired);
  DWORD made = 0;
  if (LONG err = parent.machine->openKey(parent.hive, path, granted, create, &made))
    return err;
  // A disposition left at 0 is reported as an existing key.
  if (disposition)
    *disposition = made ? made : REG_OPENED_EXISTING_KEY;
  return handOut(parent.machine, parent.hive, std::move(path), granted, result);
}

LONG remoteQueryValue(const RemoteRegistryKey& key, std::string_view name, DWORD* type,
                      std::string* data) {
  if (!(key.access & KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  std::vector<BYTE> bytes;
  if (LONG err = key.machine->queryValue(key.hive, key.path, std::string(name), type, &bytes))
    return err;
  *data = bytesText(bytes);
  return ERROR_SUCCESS;
}

LONG remoteSetValue(const RemoteRegistryKey& key, std::string_view name, DWORD type,
                    std::string_view data) {
  if (!(key.access & KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  // Copied by length, so zero bytes inside the data are kept.
  return key.machine->setValue(key.hive, key.path, std::string(name), type,
                               std::vector<BYTE>(data.begin(), data.end()));
}

LONG remoteDeleteValue(const RemoteRegistryKey& key, std::string_view name) {
  if (!(key.access & KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  return key.machine->deleteValue(key.hive, key.path, std::string(name));
}

LONG remoteEnumKey(const RemoteRegistryKey& key, DWORD index, std::string* name) {
  if (!(key.access & KEY_ENUMERATE_SUB_KEYS))
    return ERROR_ACCESS_DENIED;
  return key.machine->enumKey(key.hive, key.path, index, name);
}

LONG remoteEnumValue(const RemoteRegistryKey& key, DWORD index, std::string* name, DWORD* type,
                     std::string* data) {
  // Listing values needs the right to query them, not KEY_ENUMERATE_SUB_KEYS, which covers subkeys
  // only.
  if (!(key.access & KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  std::vector<BYTE> bytes;
  if (LONG err = key.machine->enumValue(key.hive, key.path, index, name, type, &bytes))
    return err;
  *data = bytesText(bytes);
  return ERROR_SUCCESS;
}

} // namespace platform::win

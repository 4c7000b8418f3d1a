// common/RegistryKey.cpp - the held registry key and its typed values

#include "common/RegistryKey.h"

#include "platform/base/win_error.h"
#include "platform/win/environment.h"

#include <algorithm>

namespace {

constexpr int kExpandAttempts = 3;

// Deletes `name` below `parent` after its subkeys, first subkey first, until none is
// left or one cannot be deleted.
bool deleteTree(HKEY parent, const std::string& name) {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
    char child[RegistryKey::kMaxSubkeyNameChars + 1];
    // Index 0 is asked for each time because deleting a subkey moves the next one into its place;
    // counting up would skip some. The break on a failed delete is needed, as the same subkey
    // would otherwise come back forever.
    while (RegEnumKeyA(key.get(), 0, child, sizeof child) == ERROR_SUCCESS)
      if (!deleteTree(key.get(), child))
        break;
    // Closed before the delete, since Windows removes a deleted key only once its last handle is
    // closed.
    key.reset();
  }
  // Windows refuses to delete a key that still has subkeys, so one failure below makes each level
  // above it return false too.
  return RegDeleteKeyA(parent, name.c_str()) == ERROR_SUCCESS;
}

// The text of a string value up to its first NUL, cut to what the read buffer holds
// with its terminator; *type is REG_NONE when the value cannot be read.
std::string readText(HKEY key, const std::string& name, DWORD* type) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS)
    return {};
  std::string data(size, '\0');
  // The first call gave the size, this one reads the data. A value that grew in between no longer
  // fits, and counts as unreadable.
  if (RegQueryValueExA(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS) {
    *type = REG_NONE;
    return {};
  }
  data.resize(std::min<size_t>(size, data.size()));
  // Without a NUL, find gives npos and min keeps the whole text, so a value stored unterminated
  // still reads correctly. The bytes "ab", NUL, "cd" give "ab".
  data.resize(std::min(data.find('\0'), data.size()));
  if (data.size() > RegistryKey::kMaxStringValueBytes - 1)
    data.resize(RegistryKey::kMaxStringValueBytes - 1);
  return data;
}

} // namespace

// The key held before is closed first, so it is gone even when the new one cannot be opened.
// RegCreateKeyA opens an existing key and makes a missing one.
bool RegistryKey::create(HKEY root, std::string_view subkey) {
  Close();
  std::string path(subkey);
  return RegCreateKeyA(root, path.c_str(), key_.put()) == ERROR_SUCCESS;
}

bool RegistryKey::CreateUserKey(std::string_view subkey) {
  return create(HKEY_CURRENT_USER, subkey);
}

bool RegistryKey::CreateMachineKey(std::string_view subkey) {
  return create(HKEY_LOCAL_MACHINE, subkey);
}

bool RegistryKey::keyExists(HKEY root, std::string_view subkey) {
  std::string path(subkey);
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return false;
  DWORD subKeys = 0;
  // Only the success of the query counts; the number of subkeys is not used. A key that this
  // account may not read is reported as absent.
  return RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool RegistryKey::UserKeyExists(std::string_view subkey) {
  return keyExists(HKEY_CURRENT_USER, subkey);
}

bool RegistryKey::MachineKeyExists(std::string_view subkey) {
  return keyExists(HKEY_LOCAL_MACHINE, subkey);
}

bool RegistryKey::SetString(std::string_view name, std::string_view text) {
  if (!key_)
    return false;
  std::string value(text);
  std::string valueName(name);
  return RegSetValueExA(key_.get(), valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

bool RegistryKey::SetDWORD(std::string_view name, DWORD value) {
  if (!key_)
    return false;
  std::string valueName(name);
  return RegSetValueExA(key_.get(), valueName.c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

DWORD RegistryKey::GetDWORD(std::string_view name, DWORD defaultValue) {
  if (!key_)
    return defaultValue;
  std::string valueName(name);
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  // A value longer than four bytes fails the call, and a shorter one or another type fails the
  // tests after it; all give the default.
  if (RegQueryValueExA(key_.get(), valueName.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return defaultValue;
  return value;
}

std::string RegistryKey::GetString(std::string_view name, std::string_view defaultValue) {
  if (!key_)
    return std::string(defaultValue);
  DWORD type = REG_NONE;
  std::string text = readText(key_.get(), std::string(name), &type);
  if (type == REG_SZ)
    return text;
  // A value that cannot be read arrives here as REG_NONE and gives the default, whereas an empty
  // REG_SZ was already returned as "".
  if (type != REG_EXPAND_SZ)
    return std::string(defaultValue);
  // Expanded whole, then cut to the buffer the value was expanded into before.
  std::string expanded;
  // With no buffer the call returns the size needed, terminator included; 0 means failure and
  // skips the loop.
  DWORD needed = ExpandEnvironmentStringsA(text.c_str(), nullptr, 0);
  for (int attempt = 0; attempt < kExpandAttempts && needed > 0; ++attempt) {
    expanded.assign(needed, '\0');
    DWORD got = ExpandEnvironmentStringsA(text.c_str(), expanded.data(), needed);
    // Equal sizes mean the text fitted and did not change. A needed size of 11 then leaves 10
    // characters, without the terminator.
    if (got == needed) {
      expanded.resize(std::min<size_t>(needed - 1, kMaxExpandedChars - 1));
      return expanded;
    }
    // The next attempt uses the size just reported; 0, a failure, ends the loop and leads to the
    // default.
    needed = got; // a variable changed in between
  }
  return std::string(defaultValue);
}

bool RegistryKey::DeleteValue(std::string_view name) {
  if (!key_)
    return false;
  std::string valueName(name);
  return RegDeleteValueA(key_.get(), valueName.c_str()) == ERROR_SUCCESS;
}

bool RegistryKey::DeleteKey(std::string_view subkey, bool recursive) {
  if (!key_)
    return false;
  std::string name(subkey);
  if (recursive)
    return deleteTree(key_.get(), name);
  // Without recursive, a key that has subkeys stays and the result is false.
  return RegDeleteKeyA(key_.get(), name.c_str()) == ERROR_SUCCESS;
}

// Afterwards the reads give their defaults and the writes and deletes return false, until a key is
// created again.
void RegistryKey::Close() { key_.reset(); }

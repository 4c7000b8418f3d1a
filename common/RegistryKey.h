// common/RegistryKey.h - one registry key held by the system's code
//
// RegistryKey holds at most one open key, below HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE, and reads and writes its typed values. String values always
// come back terminated and within their buffer: a REG_SZ value is read as at most
// kMaxStringValueBytes bytes (the text is cut before its last byte), a REG_EXPAND_SZ
// value expands to at most kMaxExpandedChars characters with the terminator.
// Failures: operations answer false or the caller's default; nothing is traced.
#pragma once

#include "platform/base/types.h"
#include "platform/win/registry.h"

#include <string>
#include <string_view>

class RegistryKey {
public:
  static constexpr DWORD kMaxStringValueBytes = 512;
  static constexpr DWORD kMaxExpandedChars = 260;
  static constexpr DWORD kMaxSubkeyNameChars = 255;

  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&&) = default;
  RegistryKey& operator=(RegistryKey&&) = default;
  ~RegistryKey() = default; // the holder closes the key

  // Close any held key, then create or open `subkey` below the root and hold it.
  bool CreateUserKey(std::string_view subkey);
  bool CreateMachineKey(std::string_view subkey);
  // True when `subkey` opens and answers a key-information query; holds nothing.
  static bool UserKeyExists(std::string_view subkey);
  static bool MachineKeyExists(std::string_view subkey);

  // REG_SZ of the text and its terminator; false without a held key.
  bool SetString(std::string_view name, std::string_view text);
  bool SetDWORD(std::string_view name, DWORD value);
  // The value when it exists and is a REG_DWORD; the default otherwise.
  DWORD GetDWORD(std::string_view name, DWORD defaultValue);
  // REG_SZ as stored (cut to the read buffer), REG_EXPAND_SZ expanded (the default when
  // expansion fails); the default for other types, a missing value or no held key.
  std::string GetString(std::string_view name, std::string_view defaultValue);
  bool DeleteValue(std::string_view name);
  // Deletes a subkey of the held key; `recursive` deletes its subkeys first.
  bool DeleteKey(std::string_view subkey, bool recursive);
  void Close();

private:
  bool create(HKEY root, std::string_view subkey);
  static bool keyExists(HKEY root, std::string_view subkey);

  platform::win::UniqueKey key_;
};

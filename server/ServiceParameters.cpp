// server/ServiceParameters.cpp - reading and writing the service's registry parameters

#include "server/ServiceParameters.h"

#include "common/ExecutionTrace.h"

#include "platform/base/format_message.h"
#include "platform/base/win_error.h"
#include "platform/win/registry.h"

#include <string>

namespace {

// Reads and writes single registry values under the service's key in HKLM. Each call opens its own
// key and closes it through UniqueKey before it returns, so nothing is cached and a changed value
// is seen by the next read. Reads turn a missing key, a missing value or a wrong type into one
// answer, the default or nullopt. Writes go through setValue, whose error code the callers trace
// at level 1 and turn into false.
constexpr const char* kWriteStringFailedTrace =
    "Run: WriteProfileString EventLogged error '%s' for section '%s' key '%s' value '%s'";
constexpr const char* kWriteIntFailedTrace =
    "Run: WriteProfileInt EventLogged error '%s' for section '%s' key '%s' value %d";

// A null or empty sub-key names the service key itself, which is how values outside "Parameters"
// are reached.
std::string keyPath(const char* subKey) {
  std::string path = kServiceKey;
  if (subKey && *subKey)
    path += std::string("\\") + subKey;
  return path;
}

// A read never creates the key. Failure comes back as an empty UniqueKey, which callers must test
// before they use get().
platform::win::UniqueKey openForRead(const char* subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath(subKey).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return platform::win::UniqueKey();
  return platform::win::UniqueKey(key);
}

std::string systemMessage(LONG code) { return platform::errorText(static_cast<DWORD>(code)); }

LONG setValue(const char* subKey, const char* name, DWORD type, const BYTE* data, DWORD size) {
  HKEY key = nullptr;
  // Creates the key when it is missing and opens it otherwise, so a first write needs no
  // preparation. A failed open returns its code just as a failed set does.
  LONG opened = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath(subKey).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS)
    return opened;
  platform::win::UniqueKey held(key);
  return RegSetValueExA(key, name, 0, type, data, size);
}

} // namespace

std::optional<DWORD> ReadServiceParameterDword(const char* subKey, const char* name) {
  platform::win::UniqueKey key = openForRead(subKey);
  if (!key)
    return std::nullopt;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  // The type test matters even when the query succeeds: a REG_SZ holding "1" is two bytes and
  // would fit into the DWORD.
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

int ReadServiceParameterInt(const char* subKey, const char* name, int defaultValue) {
  std::optional<DWORD> value = ReadServiceParameterDword(subKey, name);
  // A stored 0 is a value and is returned as such; 0xFFFFFFFF comes back as -1.
  return value ? static_cast<int>(*value) : defaultValue;
}

std::string ReadServiceParameterString(const char* subKey, const char* name,
                                       std::string_view defaultValue) {
  platform::win::UniqueKey key = openForRead(subKey);
  if (!key)
    return std::string(defaultValue);
  char buffer[kMaxParameterTextBytes + 1] = {};
  DWORD type = 0;
  DWORD size = kMaxParameterTextBytes;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string(defaultValue);
  // Registry text need not be stored with its NUL, so one is set after the bytes read. A full
  // 500-byte value gets it at buffer[500], the spare byte the query is not told about.
  buffer[size < kMaxParameterTextBytes ? size : kMaxParameterTextBytes] = '\0';
  return buffer;
}

bool WriteServiceParameterString(const char* subKey, const char* name, std::string_view text) {
  std::string value(text);
  // The copy supplies the NUL that a string_view may lack, and the size counts it: "none" is
  // written as 5 bytes.
  LONG result = setValue(subKey, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1));
  if (result == ERROR_SUCCESS)
    return true;
  Trace(1, kWriteStringFailedTrace, (systemMessage(result) + name).c_str(), subKey, name,
        value.c_str());
  return false;
}

bool WriteServiceParameterInt(const char* subKey, const char* name, DWORD value) {
  LONG result =
      setValue(subKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (result == ERROR_SUCCESS)
    return true;
  Trace(1, kWriteIntFailedTrace, (systemMessage(result) + name).c_str(), subKey, name,
        static_cast<int>(value));
  return false;
}

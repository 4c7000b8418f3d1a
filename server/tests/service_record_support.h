// server/tests/service_record_support.h - the PlimServer record, for the program's tests
//
// ScHandle closes a service-manager handle on every path; recordedDependencies reads
// the record's DependOnService list back as one space-separated line.
#pragma once

#include "server/ServiceParameters.h"

#include "platform/win/registry.h"
#include "platform/win/service_control.h"

#include <cstring>
#include <string>

namespace server_test {

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle &) = delete;
  ScHandle &operator=(const ScHandle &) = delete;
  ~ScHandle() {
    if (h)
      CloseServiceHandle(h);
  }
};

inline std::string recordedDependencies() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  char data[512] = {};
  DWORD size = sizeof data - 2, type = 0;
  RegQueryValueExA(key, "DependOnService", nullptr, &type, reinterpret_cast<BYTE *>(data), &size);
  RegCloseKey(key);
  std::string list;
  for (const char *at = data; *at; at += std::strlen(at) + 1)
    list += std::string(list.empty() ? "" : " ") + at;
  return list;
}

} // namespace server_test

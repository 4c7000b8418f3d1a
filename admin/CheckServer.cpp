// admin/CheckServer.cpp - the checks that come before the console administers a server

#include "admin/CheckServer.h"

#include "common/ExecutionTrace.h"
#include "platform/base/last_error.h"
#include "platform/win/service_control.h"

#include <string>

namespace {

constexpr const char* kNoManagerTrace = "Unable to open remote Service Control Manager, err %d";
constexpr const char* kStartTrace = "StartServerService: %s on '%s', error %u";

// "\\name" as the service manager calls take a machine.
std::string machineArgument(const char* machine) {
  std::string name = machine ? machine : "";
  while (!name.empty() && name.front() == '\\')
    name.erase(0, 1);
  return name.empty() ? name : "\\\\" + name;
}

class ScHandle {
public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_)
      CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

private:
  SC_HANDLE handle_;
};

} // namespace

bool IsExchangeServer(const char* machine) {
  std::string name = machineArgument(machine);
  ScHandle manager(OpenSCManagerA(name.c_str(), SERVICES_ACTIVE_DATABASEA, GENERIC_READ));
  if (!manager) {
    Trace(1, kNoManagerTrace, static_cast<int>(GetLastError()));
    return false;
  }
  ScHandle store(OpenServiceA(manager.get(), kExchangeStoreServiceName, GENERIC_READ));
  return static_cast<bool>(store);
}

// Only the named machine: a start that fails there is reported, never tried on the
// console's own machine instead.
bool StartServerService(const char* machine) {
  std::string name = machineArgument(machine);
  ScHandle manager(OpenSCManagerA(name.c_str(), nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Trace(1, kStartTrace, "no service manager", name.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  ScHandle service(OpenServiceA(manager.get(), kCompressionServiceName, SERVICE_ALL_ACCESS));
  if (!service) {
    Trace(1, kStartTrace, "no service", name.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) {
    Trace(1, kStartTrace, "no status", name.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING)
    return true;
  if (!StartServiceA(service.get(), 0, nullptr)) {
    Trace(1, kStartTrace, "start failed", name.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  return true;
}

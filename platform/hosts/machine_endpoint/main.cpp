// platform/hosts/machine_endpoint/main.cpp - a machine's endpoint for its registry and service manager
//
// Stands in for the services through which Windows lets another machine's
// administrators reach this machine's registry and service manager. It serves
// CLSID_MachineEndpoint over the COM layer's RPC (its TCP listener published in this
// machine's root) to root, its own account and the members of the group that this
// machine's HKLM\SYSTEM\CurrentControlSet\Control\Lsa `AdministratorsGroup` names;
// anyone else is refused before any call runs. It runs as a service of our service
// manager ("MachineEndpoint") or, with -Console, in the foreground until SIGTERM or
// SIGINT.
// Beneath: the COM layer's RPC; the registry and service manager of platform/win.
// Failures: a start that cannot secure or publish its class ends with exit code 1 (as a
//   service: stopped with that Win32 code), with one line on standard error.
// Security: the calls run with this program's own rights; only the administrators'
//   group of this machine, read from HKLM at start, is admitted.

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/machine_endpoint.h"
#include "platform/com/security.h"
#include "platform/win/account.h"
#include "platform/win/registry.h"
#include "platform/win/service_dispatcher.h"
#include "platform/win/sync.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kServiceName = "MachineEndpoint";

std::string administratorsGroup() {
  platform::win::UniqueKey lsa;
  char value[256] = {};
  DWORD size = sizeof value - 1, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, platform::win::kLsaKey, 0, KEY_QUERY_VALUE, lsa.put()) !=
          ERROR_SUCCESS ||
      RegQueryValueExA(lsa.get(), platform::win::kAdministratorsGroupValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      type != REG_SZ || value[0] == '\0')
    return platform::win::kDefaultAdministratorsGroup;
  return std::string(value, strnlen(value, size));
}

// The class published for the machine's administrators, until destroyed.
class Endpoint {
public:
  HRESULT start() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
      return hr;
    initialised_ = true;
    rule_.groups.push_back(administratorsGroup());
    hr = CoInitializeSecurity(&rule_, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                              RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr))
      return hr;
    auto factory = platform::com::makeClassFactory(
        &platform::com::createWithoutAggregation<platform::com::MachineEndpointObject>);
    if (!factory)
      return E_OUTOFMEMORY;
    return CoRegisterClassObject(CLSID_MachineEndpoint, factory.get(), CLSCTX_LOCAL_SERVER,
                                 REGCLS_MULTIPLEUSE, &cookie_);
  }
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() {
    if (cookie_)
      CoRevokeClassObject(cookie_);
    if (initialised_)
      CoUninitialize();
  }

private:
  platform::com::AccessRule rule_;
  DWORD cookie_ = 0;
  bool initialised_ = false;
};

HANDLE gStop = nullptr;
SERVICE_STATUS_HANDLE gStatus = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state,
                        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, exitCode, 0, 0,
                        state == SERVICE_START_PENDING ? 10000u : 0u};
  SetServiceStatus(gStatus, &status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(gStop);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void serviceMain(DWORD, LPSTR* argv) {
  gStatus = RegisterServiceCtrlHandlerExA(argv[0], handler, nullptr);
  if (!gStatus)
    return;
  report(SERVICE_START_PENDING);
  {
    Endpoint endpoint;
    if (HRESULT hr = endpoint.start(); FAILED(hr)) {
      std::fprintf(stderr, "machine_endpoint: cannot publish the endpoint: 0x%08x\n",
                   static_cast<unsigned>(hr));
      report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    report(SERVICE_RUNNING);
    WaitForSingleObject(gStop, INFINITE);
  }
  report(SERVICE_STOPPED);
}

volatile std::sig_atomic_t gSignalled = 0;
void onSignal(int) { gSignalled = 1; }

int runInForeground() {
  Endpoint endpoint;
  if (HRESULT hr = endpoint.start(); FAILED(hr)) {
    std::fprintf(stderr, "machine_endpoint: cannot publish the endpoint: 0x%08x\n",
                 static_cast<unsigned>(hr));
    return 1;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  while (!gSignalled)
    WaitForSingleObject(gStop, 200);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!gStop)
    return 1;
  if (argc > 1 && (std::strcmp(argv[1], "-Console") == 0 || std::strcmp(argv[1], "/Console") == 0))
    return runInForeground();
  std::string name = kServiceName;
  const SERVICE_TABLE_ENTRYA table[] = {{name.data(), &serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

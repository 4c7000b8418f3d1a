// server/demo/main/store_standin.cpp - the demo's stand-in for the Exchange store service
//
// A service that does nothing but run: it reports running and stays so until it is
// stopped, so a schedule set in a demo machine root finds its store service running
// however long the demo is left. It also ends once its machine root is gone, so a demo
// that was killed leaves no stand-in behind for long.
// Failures: exit code 2 when no service manager started it.

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/service_dispatcher.h"
#include "platform/win/sync.h"

#include <cstdio>

namespace {

constexpr DWORD kRootCheckMs = 5000;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr; // set by the handler, waited for by the service's thread

void report(DWORD state) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state,
                        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, NO_ERROR, 0, 0, 0};
  SetServiceStatus(statusHandle, &status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
  case SERVICE_CONTROL_STOP:
    report(SERVICE_STOP_PENDING);
    SetEvent(stopEvent);
    return NO_ERROR;
  case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
  default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool machineRootExists() {
  DWORD attributes = GetFileAttributesA(platform::win::machineRoot().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void serviceMain(DWORD, LPSTR *argv) {
  statusHandle = RegisterServiceCtrlHandlerExA(argv[0], handler, nullptr);
  if (!statusHandle)
    return;
  report(SERVICE_RUNNING);
  while (WaitForSingleObject(stopEvent, kRootCheckMs) == WAIT_TIMEOUT && machineRootExists()) {
  }
  report(SERVICE_STOPPED);
}

} // namespace

int main() {
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char name[] = "MSExchangeIS";
  SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (!stopEvent || !StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "store_standin: not started by a service manager (%u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 2;
  }
  CloseHandle(stopEvent);
  return 0;
}

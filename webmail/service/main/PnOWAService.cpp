// webmail/service/main/PnOWAService.cpp - the web-mail back-end service program
//
//   PnOWAService                 run: under the service manager that started it, or, when
//                                none did, as a plain local server until it is ended
// The process serves the message object PnOWAService.Msg from the moment its class
// object is registered; every store method answers E_FAIL until the start-up work has
// logged on. A failed start-up ends the service with exit code 0x84746B8E.
// Security: the RPC admits only the front-end accounts (`FrontEndAccounts`) and the
//   administrators' group; a refused caller is logged with its name. The service runs
//   under its own account (deploy/); it holds no other privilege.

#include "webmail/service/Msg.h"
#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/ServiceStartTasks.h"

#include "common/ExecutionTrace.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/security_audit.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/event_log.h"
#include "platform/win/registry.h"
#include "platform/win/service_dispatcher.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"
#include "platform/zipkit/zipkit.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr const char* kStartupTrace = "PnOWAService startup trace";
constexpr const char* kListeningTrace = "PnOWAService now listening for requests";
constexpr const char* kClosingTrace = "Closing down service";
constexpr const char* kLsaKey = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
constexpr const char* kAdministratorsGroupValue = "AdministratorsGroup";
constexpr const char* kDefaultAdministratorsGroup = "root";
constexpr DWORD kStartWaitHint = 60000;

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Msg, &platform::com::createWithoutAggregation<CMsg>, 0},
};

CComModule& comModule() {
  static auto* module = new CComModule(); // the process's class objects
  return *module;
}

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopEvent = nullptr;

std::string administratorsGroup() {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLsaKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return kDefaultAdministratorsGroup;
  char buffer[256] = {};
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), kAdministratorsGroupValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ || !buffer[0])
    return kDefaultAdministratorsGroup;
  return buffer;
}

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  if (!gStatusHandle)
    return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_START_PENDING ? kStartWaitHint : 0;
  SetServiceStatus(gStatusHandle, &status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(gStopEvent);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// Call security and the class object; the service reports running from here on.
HRESULT registerClassObjects() {
  CPnOWAServiceModule& module = Module();
  module.frontEndAccounts =
      CPnOWAServiceModule::SplitList(
          CPnOWAServiceModule::GetProfileString(kParametersSection, kFrontEndAccountsValue, ""));
  module.administratorsGroup = administratorsGroup();
  platform::com::AccessRule rule = module.CallerRule();
  platform::com::setRefusalObserver([](const platform::com::CallerIdentity& caller) {
    Module().LogRefusal(caller.principal, "a call to PnOWAService.Msg");
  });
  HRESULT hr = CoInitializeSecurity(&rule, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr))
    return hr;
  hr = comModule().Init(kObjectMap, nullptr, &LIBID_PnOWAServiceLib);
  if (FAILED(hr))
    return hr;
  return comModule().RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                          REGCLS_MULTIPLEUSE);
}

// Pre-message-loop, message loop, post-message-loop; the service's exit code.
DWORD run() {
  CPnOWAServiceModule& module = Module();
  module.productVersion = "4.2.0";
  module.urlPrefixMailboxes = CPnOWAServiceModule::GetProfileString(
      kParametersSection, kUrlPrefixMailboxesValue, kDefaultUrlPrefixMailboxes);
  module.WriteProfileString(kParametersSection, kUrlPrefixMailboxesValue, module.urlPrefixMailboxes);
  module.urlPrefixPublicFolders =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kUrlPrefixPublicFoldersValue, "");
  module.WriteProfileString(kParametersSection, kUrlPrefixPublicFoldersValue,
                            module.urlPrefixPublicFolders);
  HRESULT hr = registerClassObjects();
  if (FAILED(hr))
    return static_cast<DWORD>(hr);
  report(SERVICE_RUNNING);
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  Trace(1, "%s", "About to call DOServiceStartTasks");
  DWORD exitCode = NO_ERROR;
  if (DOServiceStartTasks()) {
    Trace(1, "%s", kListeningTrace);
    WaitForSingleObject(gStopEvent, INFINITE);
  } else {
    exitCode = kStartFailedExitCode;
  }
  Trace(1, "%s", kClosingTrace);
  comModule().RevokeClassObjects();
  module.ClearSession();
  platform::zipkit::zipProcessEnd();
  platform::zipkit::unzipProcessEnd();
  MAPIUninitialize();
  return exitCode;
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  platform::guardEntry("PnOWAService ServiceMain", [&] {
    std::vector<std::string> arguments(argv, argv + argc);
    ServiceMainArguments(arguments);
    gStatusHandle = RegisterServiceCtrlHandlerExA(kServiceName, handler, nullptr);
    report(SERVICE_START_PENDING);
    // The service main runs on a thread of the dispatcher's: it joins the apartment.
    DWORD exitCode = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))
                         ? run()
                         : static_cast<DWORD>(CO_E_NOTINITIALIZED);
    CoUninitialize();
    Module().LogEvent(kEventStopped, EVENTLOG_INFORMATION_TYPE, nullptr);
    report(SERVICE_STOPPED, exitCode);
    return S_OK;
  });
}

} // namespace

int main() {
  Module().SetupTrace(false);
  Trace(1, "%s", kStartupTrace);
  Module().cacheFolder = CPnOWAServiceModule::ExecutableFolder() + kAttachmentCacheFolder;
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 1;
  gStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char name[] = "PnOWAService";
  SERVICE_TABLE_ENTRYA table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table))
    return 0;
  // Not started by a service manager: a plain local server with the service's start-up.
  ServiceMainArguments({kServiceName});
  DWORD exitCode = run();
  CoUninitialize();
  return exitCode == NO_ERROR ? 0 : static_cast<int>(exitCode & 0xFF);
}

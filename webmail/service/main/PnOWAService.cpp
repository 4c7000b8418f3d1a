// webmail/service/main/PnOWAService.cpp - the web-mail back-end service program
//
//   PnOWAService                 run: under the service manager that started it, or, when
//                                none did, as a plain local server until it is ended
//   PnOWAService -RegServer      register the class for a plain local server
//   PnOWAService -Service        register it for the service and install the service
//   PnOWAService -UnregServer    remove the registration and the installed service
// ("/" works as well as "-", in any letter case).
// The process serves the message object PnOWAService.Msg from the moment its class
// object is registered; every store method answers E_FAIL until the start-up work has
// logged on. A failed start-up ends the service with exit code 0x84746B8E.
// Security: the RPC admits only the front-end accounts (`FrontEndAccounts`) and the
//   administrators' group; a refused caller is logged with its name. The service runs
//   under its own account (deploy/); it holds no other privilege.

#include "webmail/service/Msg.h"
#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/ServiceStartTasks.h"

#include "pnowaservice_scripts.h"

#include "common/ExecutionTrace.h"
#include "common/SmartMode.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/security_audit.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/event_log.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/service_dispatcher.h"
#include "platform/win/string_resource.h"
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

constexpr UINT kAppIdScript = 101;
constexpr UINT kMsgClassScript = 102;
constexpr const char* kAppIdKey = "AppID\\{7FABAE98-DDF6-445C-8FCB-76133A0D7DEB}";
constexpr const char* kLocalServiceValue = "LocalService";
constexpr const char kDependencies[] = "RPCSS\0"; // with the list's own closing zero

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Msg, &platform::com::createWithoutAggregation<CMsg>, kMsgClassScript},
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
  comModule().SetRegistryScripts(kRegistryScripts);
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

enum class OwaCommand { Run, RegServer, Service, UnregServer };

OwaCommand parseCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] != '-' && argument[0] != '/')
      continue;
    if (lstrcmpiA(argument + 1, "RegServer") == 0)
      return OwaCommand::RegServer;
    if (lstrcmpiA(argument + 1, "Service") == 0)
      return OwaCommand::Service;
    if (lstrcmpiA(argument + 1, "UnregServer") == 0)
      return OwaCommand::UnregServer;
  }
  return OwaCommand::Run;
}

class OwaServiceHandle {
public:
  explicit OwaServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~OwaServiceHandle() {
    if (handle_)
      CloseServiceHandle(handle_);
  }
  OwaServiceHandle(const OwaServiceHandle&) = delete;
  OwaServiceHandle& operator=(const OwaServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

private:
  SC_HANDLE handle_;
};

// Own process, demand start, normal error control, after RPCSS, as the local system.
HRESULT installService() {
  OwaServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager)
    return HRESULT_FROM_WIN32(GetLastError());
  if (OwaServiceHandle existing(OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
      existing)
    return S_OK;
  char program[1024] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string path(program, length);
  if (path.find(' ') != std::string::npos)
    path = "\"" + path + "\"";
  OwaServiceHandle service(CreateServiceA(manager.get(), kServiceName, kServiceName,
                                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                          nullptr, nullptr, kDependencies, nullptr, nullptr));
  return service ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

void removeService() {
  OwaServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager)
    return;
  OwaServiceHandle service(
      OpenServiceA(manager.get(), kServiceName, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
  if (!service)
    return;
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  DeleteService(service.get());
}

HRESULT registerServer(bool asService) {
  HRESULT hr = comModule().UpdateRegistryFromResource(kAppIdScript, TRUE);
  if (FAILED(hr))
    return hr;
  platform::win::UniqueKey appId;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_WRITE, appId.put()) == ERROR_SUCCESS) {
    RegDeleteValueA(appId.get(), kLocalServiceValue);
    if (asService)
      RegSetValueExA(appId.get(), kLocalServiceValue, 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(kServiceName),
                     static_cast<DWORD>(std::char_traits<char>::length(kServiceName) + 1));
  }
  hr = comModule().RegisterServer(TRUE);
  if (FAILED(hr) || !asService)
    return hr;
  return installService();
}

HRESULT unregisterServer() {
  comModule().UpdateRegistryFromResource(kAppIdScript, FALSE);
  removeService();
  return comModule().UnregisterServer(TRUE);
}

// The registration switches; the process's exit code.
int registration(OwaCommand command) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  comModule().Init(kObjectMap, nullptr, &LIBID_PnOWAServiceLib);
  comModule().SetRegistryScripts(kRegistryScripts);
  comModule().SetTypeLibrary(1, 0, "PnOWAService 1.0 Type Library");
  HRESULT hr = command == OwaCommand::UnregServer ? unregisterServer()
                                                  : registerServer(command == OwaCommand::Service);
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  // The smart settings' messages, which the parse shows by their identifiers.
  platform::win::registerStrings(nullptr, SmartModeStrings());
  Module().SetupTrace(false);
  Module().ApplyStartupTraceRule(false);
  Trace(1, "%s", kStartupTrace);
  if (OwaCommand command = parseCommand(argc, argv); command != OwaCommand::Run)
    return registration(command);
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

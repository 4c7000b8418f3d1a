// server/ServiceModule.cpp - command line, registration, ServiceMain, run loop, handler

#include "server/ServiceModule.h"

#include "server/CompServer.h"
#include "server/CompressionContext.h"
#include "server/MainThreadController.h"
#include "server/PerformanceArea.h"
#include "server/ServiceEvents.h"
#include "server/ServiceFormat.h"
#include "server/ServiceParameters.h"
#include "server/StandardSD.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/com/activation.h"
#include "platform/com/security.h"
#include "platform/win/account.h"
#include "platform/win/event_log.h"
#include "platform/win/file.h"
#include "platform/win/message_box.h"
#include "platform/win/message_queue.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"
#include "platform/win/version.h"
#include "platform/zipkit/zipkit.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr const char *kAppIdKey = "AppID\\{C624E628-5DCC-499B-8F55-5DA544304E39}";
constexpr const char *kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PlimServer";
constexpr const char *kEventMessageFileValue = "EventMessageFile";
constexpr const char *kTypesSupportedValue = "TypesSupported";
constexpr const char *kMessageLibraryName = "BxMsgs.dll";
// Error (1), warning (2) and information (4) added together, the three types an event source can
// declare here.
constexpr DWORD kEventTypesSupported = 7;
constexpr const char *kLocalServiceValue = "LocalService";
constexpr const char *kDependOnServiceValue = "DependOnService";
constexpr const char *kServiceParametersValue = "ServiceParameters";
constexpr const char *kServiceParametersText = "-Service";
constexpr const char *kNoManagerBox = "Couldn't open service manager";
constexpr const char *kNoServiceBox = "Couldn't open service";
constexpr const char *kCreateFailedBox = "Couldn't create service, error 0x%x";
constexpr const char *kStartupTrace = "Plim Compression Service startup trace";
constexpr const char *kNoHandlerTrace = "ServiceMain:EventLogged no message handler installed";
constexpr const char *kServerNameTrace = "Got Exchange Server Name %s";
constexpr const char *kRunReturnedTrace = "Run Returned";
constexpr const char *kStoppedHistory = "Plim Compression Service stopped";
constexpr const char *kVersionLine =
    "Plim Compression Service version '%s' built %s %s running on server '%s', connecting to "
    "Exchange Server '%s'";
constexpr const char *kMainThreadTrace = "VoskServer main thread started, ID = 0x%x";
constexpr const char *kComFailedText = "Service failed to Initialise COM - error 0x%x";
constexpr const char *kLoopAbortTrace = "CServiceModule::Run - message loop aborting";
constexpr const char *kAboutToWaitTrace =
    "CServiceModule::Run - about to wait for main app thread to close";
constexpr const char *kStillWaitingTrace =
    "CServiceModule::Run - still waiting for main app thread to close";
constexpr const char *kClosedTrace = "CServiceModule::Run - main app thread closed";
constexpr const char *kRunEndingTrace = "Run ending";
constexpr const char *kHandlerTrace = "CServiceModule::Handler called with code %d";
constexpr const char *kShutdownTrace = "Service controller requested service shutdown";
constexpr const char *kBadRequestTrace = "CServiceModule::Handler:EventLogged bad request %d";
constexpr const char *kChangeConfigTrace = "CServiceModule::ChangeServiceConfig called with %s %s";
constexpr const char *kChangeNoManagerTrace =
    "CServiceModule::ChangeServiceConfig: Couldn't open service manager: %s";
constexpr const char *kChangeNoServiceTrace = "CServiceModule::ChangeServiceConfig: Unable to open "
                                              "VoskServer service to update configuration";
constexpr const char *kChangeFailedTrace =
    "CServiceModule::ChangeServiceConfig: Unable to change service configuration 0x%x";
constexpr const char *kStoreRunningTrace = "Exchange Server found and running";
constexpr const char *kStoreStoppedTrace = "Exchange Server Found but not running";
constexpr const char *kStoreMissingTrace = "Exchange Server Service Not Found";
constexpr DWORD kControllerWaitStepMs = 60000;
// Bounds the wait for a controller that does not end (ten steps of a minute).
constexpr int kControllerWaitSteps = 10;

// WinMain hands this table to Init. It ties the class identifier to its creator function and to
// the registration script of the class.
const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_CompServer, &platform::com::createWithoutAggregation<CCompServer>, kClassScriptId},
};

// The test for empty comes first: ApplyStartArguments passes on whatever the service manager gave,
// and an empty argument is no switch.
bool startsWithSwitch(const std::string &argument) {
  return !argument.empty() && (argument[0] == '-' || argument[0] == '/');
}

// The service manager takes plain function pointers, so this and handlerEntry pass the call on to
// the one module object.
void serviceMainEntry(DWORD argc, LPSTR *argv) {
  CServiceModule::Instance().ServiceMain(argc, argv);
}
void handlerEntry(DWORD code) { CServiceModule::Instance().Handler(code); }

// Closes a service-manager handle on every path.
struct ServiceHandle {
  // Not const, because GetExchangeStoreState puts a second handle here when the first open gave
  // null. Replacing a handle that is not null would leak it.
  SC_HANDLE handle = nullptr;
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  // A copy would close the same handle twice.
  ServiceHandle(const ServiceHandle &) = delete;
  ServiceHandle &operator=(const ServiceHandle &) = delete;
  ~ServiceHandle() {
    if (handle)
      CloseServiceHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

void box(const char *text) { MessageBoxA(nullptr, text, kServiceName, MB_OK); }

// The process's account (the administrators' group comes from StandardSD.h).
std::string ownAccount() {
  char name[256];
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

// Reads the version block, takes the first language and code page pair from it and asks for the
// product version under that pair: 0x0409 and 0x04b0 give
// "\StringFileInfo\040904b0\ProductVersion". A step that fails gives an empty string, which Run
// just traces.
std::string loadProductVersion(const std::string &program) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(program.c_str(), &handle);
  if (size == 0)
    return {};
  std::vector<BYTE> block(size);
  void *translation = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(program.c_str(), handle, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) ||
      length < 4)
    return {};
  const WORD *words = static_cast<const WORD *>(translation);
  std::string query =
      FormatServiceText("\\StringFileInfo\\%04x%04x\\ProductVersion", words[0], words[1]);
  void *text = nullptr;
  if (!VerQueryValueA(block.data(), query.c_str(), &text, &length) || !text)
    return {};
  std::string version = static_cast<const char *>(text);
  for (size_t at = version.find(", "); at != std::string::npos; at = version.find(", ", at))
    version.replace(at, 2, ".");
  return version;
}

} // namespace

// The first switch that is recognised decides, whatever its case, and others are passed over: "-x
// /regserver -Service" gives RegServer. With none recognised the program goes on to the service
// dispatcher.
ServiceCommand ParseServiceCommand(const std::vector<std::string> &arguments) {
  for (const std::string &argument : arguments) {
    if (!startsWithSwitch(argument))
      continue;
    const char *rest = argument.c_str() + 1;
    if (lstrcmpiA(rest, "UnregServer") == 0)
      return ServiceCommand::UnregServer;
    if (lstrcmpiA(rest, "RegServer") == 0)
      return ServiceCommand::RegServer;
    if (lstrcmpiA(rest, "Service") == 0)
      return ServiceCommand::Service;
  }
  return ServiceCommand::Dispatch;
}

// Finds the Exchange server name for this start. Element 0 is the service's own name and is
// skipped, as are switches; the first argument left decides, and later ones are not looked at.
// Without one, the recorded server is returned, which may be empty.
std::string ApplyStartArguments(const std::vector<std::string> &arguments) {
  std::string server = ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, "");
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    if (startsWithSwitch(argument))
      continue;
    if (argument[0] == '*') {
      // "*EX1" names server EX1 and also clears the recorded LDAP server and port, while plain
      // "EX1" keeps a recorded LDAP server and fills in EX1 when there is none.
      server = argument.substr(1);
      // HKLM is root's: a service under its own account writes only what changes.
      if (!ReadServiceParameterString(kParametersSubKey, kLdapServerParameter, "").empty())
        WriteServiceParameterString(kParametersSubKey, kLdapServerParameter, "");
      if (ReadServiceParameterDword(kParametersSubKey, kLdapPortParameter) != DWORD{0})
        WriteServiceParameterInt(kParametersSubKey, kLdapPortParameter, 0);
    } else {
      server = argument;
      if (ReadServiceParameterString(kParametersSubKey, kLdapServerParameter, "").empty())
        WriteServiceParameterString(kParametersSubKey, kLdapServerParameter, server);
    }
    break;
  }
  return server;
}

// Gives the list in the form the service manager takes: names each ended by NUL, then one more
// NUL. The blank after the last name matters, since it becomes that name's terminator and the
// appended NUL ends the list.
std::string ServiceDependencies(bool exchangeStoreLocal) {
  std::string list = exchangeStoreLocal ? "RPCSS lanmanworkstation lanmanserver MSExchangeIS "
                                        : "RPCSS lanmanworkstation lanmanserver ";
  for (char &c : list)
    if (c == ' ')
      c = '\0';
  list.push_back('\0');
  return list;
}

namespace {

// Tells whether the store has a service record that can be opened, not whether it runs.
bool ExchangeStoreRecordExists(SC_HANDLE manager) {
  ServiceHandle store(OpenServiceA(manager, kExchangeStoreServiceName, SERVICE_QUERY_STATUS));
  return static_cast<bool>(store);
}

// The names of a double-NUL-ended list.
std::vector<std::string> dependencyNames(const std::string &list) {
  // "RPCSS", NUL, "lanmanserver", NUL, NUL gives two names: the empty name at the second NUL ends
  // the loop. A list that lacks its closing NULs is read up to its size instead.
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size() && list[at] != '\0';) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos)
      end = list.size();
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Reads the dependencies straight from the service's registry key, which needs read access alone.
// A missing key or value, or a value of another type, gives an empty list, the same as a record
// without dependencies.
std::vector<std::string> RecordedServiceDependencies() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  platform::win::UniqueKey held(key);
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, kDependOnServiceValue, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return {};
  // The first query gave the size in bytes, this one fetches the data. The string is then cut to
  // the size the second call reports.
  std::string list(size, '\0');
  if (RegQueryValueExA(key, kDependOnServiceValue, nullptr, &type,
                       reinterpret_cast<BYTE *>(list.data()), &size) != ERROR_SUCCESS)
    return {};
  list.resize(size);
  return dependencyNames(list);
}

} // namespace

CServiceModule &CServiceModule::Instance() {
  static CServiceModule module;
  return module;
}

// A path that does not fit makes the call return the buffer's size, so that case counts as a
// failure too and gives an empty string, not a truncated path.
std::string CServiceModule::ProgramPath() const {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

// Fills in the status before anything can report it, then either registers, unregisters or runs.
// The registration commands return their HRESULT as the process's exit code; a run returns the
// code left by SetExitCode.
int CServiceModule::WinMain(int argc, char **argv) {
  Init(kObjectMap, nullptr, &LIBID_CompServLib);
  SetTypeLibrary(1, 0, "CompServ 1.0 Type Library");
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status_.dwWaitHint = kServiceWaitHintMs;
  // Leaves out the program's name; with argc 0 both ends of the range are argv and the list is
  // empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (ParseServiceCommand(arguments)) {
  case ServiceCommand::UnregServer: return static_cast<int>(UnregisterComponents());
  case ServiceCommand::RegServer: return static_cast<int>(RegisterComponents(false));
  case ServiceCommand::Service: return static_cast<int>(RegisterComponents(true));
  case ServiceCommand::Dispatch: break;
  }
  StartDispatch();
  return static_cast<int>(ExitCode());
}

// Registers from a clean start: the old service record goes first, then come the registry script,
// the AppID values, the new service record and last the COM classes. A failed script or service
// installation skips the steps after it. Each way out after CoInitialize has succeeded calls
// CoUninitialize.
HRESULT CServiceModule::RegisterComponents(bool asService) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr))
    return hr;
  // Succeeds as well when there is no service yet, so a first registration passes. On failure
  // nothing has been registered so far.
  if (!RemoveService()) {
    CoUninitialize();
    return kRemoveServiceFailed;
  }
  hr = UpdateRegistryFromResource(kRegistrationScriptId, TRUE);
  if (SUCCEEDED(hr)) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      // Deleted in both modes: with this value COM starts the named service instead of the
      // program, so one left from an earlier "-Service" would defeat a later "-RegServer".
      RegDeleteValueA(key, kLocalServiceValue);
      if (asService) {
        RegSetValueExA(key, kLocalServiceValue, 0, REG_SZ,
                       reinterpret_cast<const BYTE *>(kServiceName),
                       static_cast<DWORD>(std::char_traits<char>::length(kServiceName) + 1));
        // COM passes this text as arguments when it starts the service. It begins with '-', so
        // ApplyStartArguments does not take it for a server name.
        RegSetValueExA(
            key, kServiceParametersValue, 0, REG_SZ,
            reinterpret_cast<const BYTE *>(kServiceParametersText),
            static_cast<DWORD>(std::char_traits<char>::length(kServiceParametersText) + 1));
      }
      RegCloseKey(key);
    }
    if (asService && !InstallService())
      hr = E_FAIL;
    // What the service's start writes to HKLM, written while root.
    if (asService && SUCCEEDED(hr))
      Vosk_ConfigureAppForMAPI(kMapiProgramFileName);
  }
  if (SUCCEEDED(hr))
    hr = RegisterServer(TRUE);
  CoUninitialize();
  return hr;
}

// Goes through all three steps whatever they return, so that a half-registered program can still
// be cleared. The result is S_OK once COM has been initialised.
HRESULT CServiceModule::UnregisterComponents() {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr))
    return hr;
  UpdateRegistryFromResource(kRegistrationScriptId, FALSE);
  RemoveService();
  UnregisterServer(TRUE);
  CoUninitialize();
  return S_OK;
}

// Asks for little access, so it works without administrative rights. False also covers a manager
// or a record that could not be opened, not just an absent service.
bool CServiceModule::IsServiceInstalled() {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return false;
  ServiceHandle service(OpenServiceA(manager.handle, kServiceName, SERVICE_QUERY_CONFIG));
  return static_cast<bool>(service);
}

// An existing record is accepted as it stands, with none of the settings below written. Otherwise
// the record is created first and the parameters follow, so a failed creation leaves them
// untouched. Failures are shown in a message box.
bool CServiceModule::InstallService() {
  if (IsServiceInstalled())
    return true;
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    box(kNoManagerBox);
    return false;
  }
  // The manager reads this as a command line, where a blank would end the program's name; hence
  // the quotes around a path that has one.
  std::string path = ProgramPath();
  if (path.find(' ') != std::string::npos)
    path = "\"" + path + "\"";
  // A service under its own account cannot change its record or HKLM: what its start
  // would set when the Exchange store is this machine's is set here, while root.
  const std::string configured =
      ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, "");
  // The store counts as local when it has a record here and the configured server is either unset
  // or this computer, compared without regard to case. A configured "EX2" on machine EX1 gives
  // false, and the service then depends on RPCSS alone.
  const bool storeHere =
      ExchangeStoreRecordExists(manager.handle) &&
      (configured.empty() ||
       lstrcmpiA(configured.c_str(), platform::win::computerName().c_str()) == 0);
  // The written NUL plus the literal's own make seven bytes, "RPCSS" and two NULs. The length is
  // passed along because a string built from the pointer alone would stop at the first NUL and
  // lose the list's end.
  static const char kRpcOnly[] = "RPCSS\0";
  const std::string dependencies =
      storeHere ? ServiceDependencies(true) : std::string(kRpcOnly, sizeof kRpcOnly);
  // The service is created for manual start.
  ServiceHandle service(CreateServiceA(manager.handle, kServiceName, kServiceDisplayName,
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                       nullptr, nullptr, dependencies.data(), nullptr, nullptr));
  if (!service) {
    box(FormatServiceText(kCreateFailedBox, static_cast<unsigned>(GetLastError())).c_str());
    return false;
  }
  // The description where the manager keeps one (Windows offers it through AdvApi32).
  SERVICE_DESCRIPTIONA description{const_cast<LPSTR>(kServiceDescription)};
  ChangeServiceConfig2A(service.handle, SERVICE_CONFIG_DESCRIPTION, &description);
  if (storeHere && configured.empty())
    WriteServiceParameterString(kParametersSubKey, kVoskServerParameter,
                                platform::win::computerName());
  // Creates the trace setting as 0 for an administrator to find, but leaves a value that is
  // already there, whatever it is.
  if (!ServiceParameterExists(kTraceParameter))
    WriteServiceParameterInt(kParametersSubKey, kTraceParameter, 0);
  // The path may carry quotes by now; RegisterEventMessageFile takes them off again.
  RegisterEventMessageFile(path);
  return true;
}

// Asks whether the value is there at all, which reading it with a default could not tell: a stored
// 0 and a missing value would look the same. No data is fetched.
bool CServiceModule::ServiceParameterExists(const char *name) {
  HKEY key = nullptr;
  const std::string parameters = std::string(kServiceKey) + "\\" + kParametersSubKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameters.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  platform::win::UniqueKey held(key);
  return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Points the event source at the message library in the program's folder: "/opt/my app/server",
// quoted or not, gives "/opt/my app/BxMsgs.dll". Failures are silent, and the installation still
// counts as done.
void CServiceModule::RegisterEventMessageFile(const std::string &programPath) {
  std::string program;
  for (char c : programPath)
    if (c != '"')
      program += c;
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the library's bare name
  // is used.
  const std::string library =
      program.substr(0, program.find_last_of('/') + 1) + kMessageLibraryName;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  platform::win::UniqueKey held(key);
  if (RegSetValueExA(key, kEventMessageFileValue, 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE *>(library.c_str()),
                     static_cast<DWORD>(library.size() + 1)) != ERROR_SUCCESS)
    return;
  // Written after the message file has been stored; if that failed, this value is not set.
  RegSetValueExA(key, kTypesSupportedValue, 0, REG_DWORD,
                 reinterpret_cast<const BYTE *>(&kEventTypesSupported),
                 sizeof kEventTypesSupported);
}

// No installed service counts as success, which lets RegisterComponents call this without asking
// first.
bool CServiceModule::RemoveService() {
  if (!IsServiceInstalled())
    return true;
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    box(kNoManagerBox);
    return false;
  }
  ServiceHandle service(
      OpenServiceA(manager.handle, kServiceName, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
  if (!service) {
    box(kNoServiceBox);
    return false;
  }
  SERVICE_STATUS status{};
  // The result is ignored, since a service that is not running refuses the stop and can still be
  // deleted. DeleteService marks the record, and the manager drops it once the service has stopped
  // and its handles are closed.
  ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
  return DeleteService(service.handle) != FALSE;
}

// Under a service manager the dispatcher call holds this thread until the service has stopped,
// while ServiceMain does the work on another. If the call fails, the same Run is entered directly
// on this thread.
void CServiceModule::StartDispatch() {
  static char name[] = "PlimServer";
  const SERVICE_TABLE_ENTRYA table[] = {{name, &serviceMainEntry}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table))
    return;
  // Not started by a service manager: a console start or a COM activation.
  runningAsService_.store(false);
  // Set before the trace and the run, so that reports made from here on go to standard output.
  SetServiceEventsToLog(false);
  ConfigureTrace({});
  Trace(1, kStartupTrace);
  // The service name fills element 0, which ApplyStartArguments skips, so the recorded server is
  // used. It has to be settled before Run, which reads it.
  nameExchangeServer({kServiceName});
  Run();
}

// The caller holds statusMutex_, so the manager gets a state and checkpoint that belong together.
// Outside service mode the handle is null and nothing is sent.
void CServiceModule::reportStatus() {
  if (statusHandle_ != nullptr)
    SetServiceStatus(statusHandle_, &status_);
}

// Running and stopped are settled states, for which the manager expects checkpoint 0. Pending
// states keep the count, so that it goes on rising through a long start or stop.
void CServiceModule::SetStatus(DWORD state) {
  std::lock_guard lock(statusMutex_);
  status_.dwCurrentState = state;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    status_.dwCheckPoint = 0;
  reportStatus();
}

// Tells the manager that a pending state still makes progress: the state stays and the count goes
// from 0 to 1, 2 and so on. The manager takes a count that stands still past the wait hint for a
// hang.
void CServiceModule::RaiseCheckpoint() {
  std::lock_guard lock(statusMutex_);
  ++status_.dwCheckPoint;
  reportStatus();
}

// Stores the code without reporting it. The manager gets it with the next report, at the latest
// the stopped state in ServiceMain; WinMain returns it to a console caller.
void CServiceModule::SetExitCode(DWORD code) {
  std::lock_guard lock(statusMutex_);
  status_.dwWin32ExitCode = code;
}

DWORD CServiceModule::ExitCode() {
  std::lock_guard lock(statusMutex_);
  return status_.dwWin32ExitCode;
}

// Settles exchangeServer_ from the arguments, the recorded value or, when both are empty, this
// computer's name. The result is recorded if it differs, so an unchanged start writes nothing to
// HKLM here.
void CServiceModule::nameExchangeServer(const std::vector<std::string> &arguments) {
  exchangeServer_ = ApplyStartArguments(arguments);
  Trace(1, kServerNameTrace, exchangeServer_.c_str());
  if (exchangeServer_.empty())
    exchangeServer_ = platform::win::computerName();
  if (ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, "") != exchangeServer_)
    WriteServiceParameterString(kParametersSubKey, kVoskServerParameter, exchangeServer_);
}

void CServiceModule::ServiceMain(DWORD argc, LPSTR *argv) {
  // Cleared before the control handler exists; done later, it could wipe out a stop that had just
  // arrived.
  stop_.store(false);
  {
    // A control can arrive as soon as the handler is registered. It needs this lock to report, so
    // it waits until statusHandle_ has been stored.
    std::lock_guard lock(statusMutex_);
    status_.dwCurrentState = SERVICE_START_PENDING;
    statusHandle_ = RegisterServiceCtrlHandlerA(kServiceName, &handlerEntry);
  }
  ConfigureTrace({});
  Trace(1, kStartupTrace);
  // Without a handle no status can reach the manager, so the service gives up before Run and
  // leaves a trace line and an event.
  if (statusHandle_ == nullptr) {
    Trace(1, kNoHandlerTrace);
    LogServiceEvent(kEventNoHandler, EVENTLOG_ERROR_TYPE);
    return;
  }
  SetStatus(SERVICE_START_PENDING);
  nameExchangeServer(std::vector<std::string>(argv, argv + argc));
  // The batch runs compress through the ZIP kit, whose halves need their process state.
  Trace(1, "ServiceMain m_hInst = 0x%x", 0u);
  // A half that fails to initialise is traced and the service goes on. Both results are kept, so
  // that after Run each half is ended only if it was started.
  const bool unzipReady = platform::zipkit::unzipProcessInit(nullptr);
  Trace(1, unzipReady ? "ServiceMain: DunzipProcessInit succeeded"
                      : "ServiceMain: DunzipProcessInit failed");
  const bool zipReady = platform::zipkit::zipProcessInit(nullptr);
  Trace(1, zipReady ? "ServiceMain: DzipProcessInit succeeded"
                    : "ServiceMain: DzipProcessInit failed");

  // Blocks until the service is to end, so what follows is the shutdown.
  Run();
  Trace(1, kRunReturnedTrace);
  if (unzipReady)
    platform::zipkit::unzipProcessEnd();
  if (zipReady)
    platform::zipkit::zipProcessEnd();
  LogServiceEvent(kEventServiceStopped, EVENTLOG_INFORMATION_TYPE);
  // An empty folder means there is no share to write the history to.
  if (std::string addins = AddinsFolderOf(exchangeServer_); !addins.empty())
    ServerShare(addins, platform::win::computerName()).AddToTaskHistory(kStoppedHistory);
  // Comes last because the manager regards the service as finished from here on: the dispatcher
  // returns in WinMain's thread and the process may exit before any later line has run.
  SetStatus(SERVICE_STOPPED);
}

// Runs the server in both modes: sets up COM and its security, starts the controller on its own
// thread and pumps messages on this one until a quit message arrives. Then it asks the controller
// to end and cleans up. If COM cannot be set up, no controller thread is started and the failure
// is reported instead.
void CServiceModule::Run() {
  // Both events are manual-reset and start unset, so once set they stay set for any later wait.
  HANDLE startupEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE exitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  productVersion_ = loadProductVersion(ProgramPath());
  MSG msg{};
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // the main thread's queue, before anyone posts
  // Order matters against Handler, which sets stop_ and then reads this id. Here the id is stored
  // and then stop_ is read, so at least one side sees the other and a stop during start-up is not
  // lost.
  mainThreadId_.store(GetCurrentThreadId());
  // A stop that came before this thread had its queue found no one to tell.
  if (stop_.load())
    PostQuitMessage(0);
  const std::string computer = platform::win::computerName();
  Trace(1, kVersionLine, productVersion_.c_str(), __DATE__, __TIME__, computer.c_str(),
        exchangeServer_.c_str());
  Trace(1, kMainThreadTrace, static_cast<unsigned>(GetCurrentThreadId()));

  MainThreadController controller(*this, {exitEvent, GetCurrentThreadId(), startupEvent});
  // Lets stopRunOnShutdown find the controller, which lives on this stack frame; the pointer is
  // cleared before the frame ends.
  controllerRuns_.store(&controller);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Kept apart from hr, which the security call overwrites: CoUninitialize is owed when
  // CoInitializeEx succeeded, even if the security set-up then failed.
  bool comReady = SUCCEEDED(hr);
  if (comReady) {
    // Access is built from the process's own account, the administrators' group and the configured
    // group, if there is one. COM accepts this set-up once per process, so it is done before the
    // controller's thread starts.
    platform::com::AccessRule rule = CompServerAccessRule(
        ownAccount(), AdministratorsGroupName(""),
        ReadServiceParameterString(kParametersSubKey, kGroupNameParameter, ""));
    hr = CoInitializeSecurity(&rule, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  }
  // Readable by every local process, written by this account alone; without it the
  // service goes on.
  PerformanceArea performance;
  if (comReady && SUCCEEDED(hr))
    performance.Create();
  if (FAILED(hr)) {
    // The full text and the bare code go out separately: for 0x80070005 the event's insertion is
    // "0x80070005", which the catalogue's text for this event completes.
    ServerShare share(AddinsFolderOf(exchangeServer_), computer);
    share.ReportCriticalFailure(true, FormatServiceText(kComFailedText, static_cast<unsigned>(hr)),
                                kEventComInitFailed,
                                FormatServiceText("0x%x", static_cast<unsigned>(hr)));
    SetExitCode(kStartupFailedExitCode);
  } else {
    std::thread thread([&controller] { controller.BxMainThreadController(); });
    // GetMessageA gives 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
      DispatchMessageA(&msg);
    Trace(1, kLoopAbortTrace);
    // A wait of zero just looks: if the controller has already ended, there is nothing to stop.
    if (WaitForSingleObject(exitEvent, 0) != WAIT_OBJECT_0) {
      stopRunOnShutdown();
      Trace(1, kAboutToWaitTrace);
      // The controller may still be starting: wait for its queue before asking it to end.
      for (int i = 0; controller.ThreadId() == 0 && i < 1000; ++i)
        Sleep(10);
      // Posted after the wait above, because a thread without a message queue cannot receive it.
      PostThreadMessageA(controller.ThreadId(), WM_QUIT, 0, 0);
      // Returns as soon as the event is set; for each minute that passes without it, one trace
      // line shows that the shutdown is still waiting.
      for (int step = 0; step < kControllerWaitSteps &&
                         WaitForSingleObject(exitEvent, kControllerWaitStepMs) != WAIT_OBJECT_0;
           ++step)
        Trace(1, kStillWaitingTrace);
    }
    Trace(1, kClosedTrace);
    // The thread works on the controller by reference and holds the exit event's handle, so it has
    // to be over before either goes away.
    thread.join();
  }
  controllerRuns_.store(nullptr);
  if (comReady)
    CoUninitialize();
  CloseHandle(exitEvent);
  CloseHandle(startupEvent);
  Trace(1, kRunEndingTrace);
}

// Hands the controller a callback that raises the checkpoint, so that the manager sees progress
// while runs are being stopped. With no controller there is nothing to do.
void CServiceModule::stopRunOnShutdown() {
  MainThreadController *controller = controllerRuns_.load();
  if (controller == nullptr)
    return;
  controller->StopRuns([this] { RaiseCheckpoint(); });
}

// Called by the service manager for each control request. A stop does no waiting here: it sets the
// flag, reports stop-pending and posts WM_QUIT, which ends the message loop in Run.
void CServiceModule::Handler(DWORD code) {
  Trace(4, kHandlerTrace, static_cast<int>(code));
  switch (code) {
  case SERVICE_CONTROL_STOP:
    Trace(1, kShutdownTrace);
    stop_.store(true);
    // Stop-pending with its wait hint first; the main thread then waits for the run,
    // raising the checkpoint, so the manager sees progress and the handler returns.
    SetStatus(SERVICE_STOP_PENDING);
    PostThreadMessageA(mainThreadId_.load(), WM_QUIT, 0, 0);
    return;
  // Known controls that the service does not act on. They return here, so they are not reported as
  // bad requests below.
  case SERVICE_CONTROL_PAUSE:
  case SERVICE_CONTROL_CONTINUE:
  case SERVICE_CONTROL_SHUTDOWN: return;
  case SERVICE_CONTROL_INTERROGATE: {
    // Sends the current status again unchanged, under the lock so that a concurrent SetStatus
    // cannot be half seen.
    std::lock_guard lock(statusMutex_);
    reportStatus();
    return;
  }
  }
  // Reached by codes the switch does not name, such as a user-defined 128.
  Trace(1, kBadRequestTrace, static_cast<int>(code));
  LogServiceEvent(kEventBadControl, EVENTLOG_WARNING_TYPE);
}

namespace {
// A trace setting of exactly 1 overrides the other two and gives "flushed" at level 3. With any
// other value, or none, the mode and level parameters apply.
void configuredTrace(std::string *mode, int *level) {
  if (ReadServiceParameterInt(kParametersSubKey, kTraceParameter, 0) == 1) {
    *mode = "flushed";
    *level = 3;
    return;
  }
  *mode = ReadServiceParameterString(kParametersSubKey, kTraceModeParameter, kDefaultTraceMode);
  *level = ReadServiceParameterInt(kParametersSubKey, kTraceLevelParameter, 0);
}
// Full paths of the files in `folder` whose names match `pattern`.
std::vector<std::string> matchingFiles(const std::string &folder, const std::string &pattern) {
  std::vector<std::string> found;
  WIN32_FIND_DATAA entry{};
  HANDLE listing = FindFirstFileA((folder + "/" + pattern).c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE)
    return found;
  do {
    // Subfolders are left out, since callers delete or rename what they get.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      found.push_back(folder + "/" + entry.cFileName);
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
  return found;
}

// Per-thread traces of the last run are kept once, as ".old".
void keepThreadTracesAsOld(const std::string &folder, const std::string &pattern) {
  // The old copies go first because MoveFileA does not replace an existing file. With
  // "checkpoint_*.log", last run's "checkpoint_7.log" becomes "checkpoint_7.log.old". Names are
  // collected before the renaming starts, so the changes cannot disturb the listing.
  for (const std::string &old : matchingFiles(folder, pattern + ".old")) {
    Trace(4, "Deleting old thread trace file '%s'", old.c_str());
    DeleteFileA(old.c_str());
  }
  for (const std::string &file : matchingFiles(folder, pattern)) {
    Trace(4, "Renaming thread trace file '%s'", file.c_str());
    MoveFileA(file.c_str(), (file + ".old").c_str());
  }
}
} // namespace

// Starts a fresh trace file in the given folder, else the configured one, else "logs" beside the
// program: "/opt/plim/server" gives "/opt/plim/logs". The file of the last run is kept once as
// ".old".
void CServiceModule::ConfigureTrace(const std::string &folder) {
  std::string dir = folder;
  if (dir.empty())
    dir = ReadServiceParameterString(kParametersSubKey, kTracePathParameter, "");
  if (dir.empty()) {
    std::string program = ProgramPath();
    dir = program.substr(0, program.find_last_of('/') + 1) + "logs";
  }
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string file = dir + "/PlimServiceTrace.log";
  std::string old = file + ".old";
  // Remembered before traceFile_ changes, for the copy further down. It is empty on the first
  // call, when there is nothing to carry over.
  const std::string previous = traceFile_;
  // Tracing is switched off before the files are deleted and renamed, so that no line is written
  // to them meanwhile.
  SetTraceMode("none", 0, "");
  DeleteFileA(old.c_str());
  MoveFileA(file.c_str(), old.c_str());
  std::string mode;
  int level = 0;
  configuredTrace(&mode, &level);
  // The start-up is always traced.
  if (lstrcmpiA(mode.c_str(), kDefaultTraceMode) == 0 || level < 3) {
    // Applies to the default mode at any level and to other modes below level 3: "flushed" at 2 is
    // raised to 3, while "flushed" at 5 stays.
    mode = "flushed";
    level = 3;
  }
  traceFile_ = file;
  SetTraceMode(mode.c_str(), level, traceFile_.c_str());
  // Moving to the share keeps what the start-up traced so far. Setting the trace starts
  // the file afresh, so the copy comes after it; "flushed" appends each line to the copy.
  if (!previous.empty() && previous != file && lstrcmpiA(mode.c_str(), "flushed") == 0)
    CopyFileA(previous.c_str(), file.c_str(), FALSE);
  keepThreadTracesAsOld(dir, "PlimServiceTrace_*.log");
  const std::string composite = dir + "/PlimServiceTraceComposite.log";
  // Unlike the other traces, the composite is not kept as ".old"; both files are removed.
  DeleteFileA(composite.c_str());
  DeleteFileA((composite + ".old").c_str());
}

// Ends the start-up phase: what was traced so far moves to its own file in the share's logs
// folder, and the main trace begins anew under the old name.
void CServiceModule::SwitchToMainTrace(const std::string &shareLogsFolder) {
  const std::string startup = shareLogsFolder + "/PlimServiceStartupTrace.log";
  const std::string startupOld = startup + ".old";
  // The start-up trace is closed before it moves, so nothing more lands in it.
  SetTraceMode("none", 0, "");
  // The order makes room step by step: the oldest copy is deleted, the last start-up trace takes
  // its name, then the current trace takes the name just freed.
  DeleteFileA(startupOld.c_str());
  MoveFileA(startup.c_str(), startupOld.c_str());
  MoveFileA(traceFile_.c_str(), startup.c_str());
  std::string mode;
  int level = 0;
  // Here the configured mode and level hold as they are, without the minimum that ConfigureTrace
  // applies, so the main trace may be quieter than the start-up's.
  configuredTrace(&mode, &level);
  SetTraceMode(mode.c_str(), level, traceFile_.c_str());
  Trace(1, "Plim Compression Service Main Trace");
}

void CServiceModule::RenameThreadTraces(const std::string &shareLogsFolder) {
  keepThreadTracesAsOld(shareLogsFolder, "checkpoint_*.log");
}

// Returns 0 when the store runs, 1 when its record is there but it does not run, and -1 when no
// manager can be opened or the record cannot be opened or queried.
int CServiceModule::GetExchangeStoreState(const std::string &machine) {
  ServiceHandle manager(
      OpenSCManagerA(machine.c_str(), SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT));
  // If the named machine's manager cannot be reached, this machine's is asked, and the answer then
  // describes the local store. The handle is null at this point, so nothing is overwritten.
  if (!manager)
    manager.handle = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
  if (!manager)
    return -1;
  ServiceHandle store(
      OpenServiceA(manager.handle, kExchangeStoreServiceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!store || !QueryServiceStatus(store.handle, &status)) {
    Trace(1, kStoreMissingTrace);
    return -1;
  }
  // Any other state, such as starting or paused, counts as not running.
  if (status.dwCurrentState == SERVICE_RUNNING) {
    Trace(4, kStoreRunningTrace);
    return 0;
  }
  Trace(1, kStoreStoppedTrace);
  return 1;
}

// Brings the service's recorded dependencies in line with where the store is, so that the manager
// starts a local store first. Failures are traced and leave the record as it was.
void CServiceModule::ChangeServiceConfig(bool exchangeIsLocal) {
  Trace(1, kChangeConfigTrace, exchangeIsLocal ? "TRUE" : "FALSE", kServiceName);
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    Trace(1, kChangeNoManagerTrace, std::to_string(GetLastError()).c_str());
    return;
  }
  ServiceHandle store(
      OpenServiceA(manager.handle, kExchangeStoreServiceName, SERVICE_QUERY_STATUS));
  // The store is listed when the caller says it is local and its record is there too; a dependency
  // on a service that does not exist would keep this one from starting. The comparison below goes
  // name by name in order, so the same names in another order count as a change.
  std::string dependencies = ServiceDependencies(exchangeIsLocal && store);
  // Unchanged, the record is left alone: its account may not change it (nor open it
  // to do so).
  if (RecordedServiceDependencies() == dependencyNames(dependencies))
    return;
  ServiceHandle service(
      OpenServiceA(manager.handle, kServiceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  if (!service) {
    Trace(1, kChangeNoServiceTrace);
    return;
  }
  // SERVICE_NO_CHANGE and the null arguments leave all other settings alone; the dependency list
  // is the one thing replaced.
  if (!ChangeServiceConfigA(service.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            nullptr, nullptr, nullptr, dependencies.data(), nullptr, nullptr,
                            nullptr))
    Trace(1, kChangeFailedTrace, static_cast<unsigned>(GetLastError()));
}

// When the last lock goes, a program started from a console or by COM ends its message loop in
// Run. As a service it stays up without clients until the manager stops it.
LONG CServiceModule::Unlock() {
  LONG left = CComModule::Unlock();
  if (left == 0 && !runningAsService_.load())
    PostThreadMessageA(mainThreadId_.load(), WM_QUIT, 0, 0);
  return left;
}

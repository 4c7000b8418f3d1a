// webmail/service/ServiceStartTasks.cpp - parameters, directory, front ends, global session

#include "webmail/service/ServiceStartTasks.h"

#include "webmail/service/FrontEndSettings.h"
#include "webmail/service/MailboxDirectory.h"
#include "webmail/service/OwaFolderSecurity.h"
#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/ServiceDiscovery.h"

#include "common/ExchangeProfile.h"
#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/base/format_message.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/event_log.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/system_info.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char* kGotNamesTrace = "Got Exchange Server Name '%s' Frontend Server Name(s) '%s'";
constexpr const char* kMachineNameTrace = "Set Exchange Server Name to machine name '%s'";
constexpr const char* kBackEndNameTrace = "Set Front end Server Name to Back end name'%s'";
constexpr const char* kMapiInitFailed = "Service failed MAPIInitialize, error %x";
constexpr const char* kNoAddinsShare = "Service failed to get access to front-end Add-ins share";
constexpr const char* kIniWriteFailed = "Service failed to write to server ini file '%s', error %d";
constexpr const char* kSettingsStartTrace =
    "InitialiseSettingsFile establishing Exchange server configuration";
constexpr const char* kSettingsTypeTrace = "InitialiseSettingsFile decided Exchange server type is %s";
constexpr const char* kSettingsDoneTrace = "InitialiseSettingsFile done";
constexpr const char* kUserProfileTrace = "USING USER SUPPLIED PROFILE '%s'";
constexpr const char* kNoProfile =
    "Service failed to create a MAPI profile to connect to the Exchange server - check you can "
    "run Outlook on the system that is running the PnOWA Service";
constexpr const char* kLogonFailed =
    "Service failed to log into the Exchange server - check the server is running, and try "
    "logging into it using Outlook on the system that is running the PnOWA Service";
constexpr const char* kLogonFailedTrace = "CreateGlobalSession MAPILogonEx failed 0x%x";
constexpr const char* kPrivateStoreFailedTrace =
    "CreateGlobalSession HrOpenExchangePrivateStore failed 0x%x";
constexpr const char* kSessionTrace = "GlobalSession created, 0x%x";
constexpr const char* kMailboxFailed = "Service failed to open mailbox - error 0x%x";
constexpr const char* kPublicFailed = "Service failed to open public folders - error 0x%x";
constexpr const char* kStartedEvent = "%s, connected to Exchange server '%s'";
constexpr const char* kStartedTrace = "Run: EventLogged service started";
constexpr const char* kStartedHistory = "PnOWA Service started on '%s'";
constexpr const char* kConnectingHistory = "PnOWA Service connecting to '%s'";
constexpr const char* kServerSection = "Server";
constexpr const char* kServerKey = "Server";
constexpr const char* kPlatinumKey = "Platinum";
constexpr const char* kSiteDnKey = "SiteDN";
constexpr const char* kDefaultContextKey = "defaultNamingContext";
constexpr const char* kConfigurationContextKey = "configurationNamingContext";
constexpr const char* kSchemaContextKey = "schemaNamingContext";
constexpr const char* kRootDomainContextKey = "rootDomainNamingContext";
constexpr const char* kServerIterationKey = "Server Iteration Dn";
constexpr const char* kAdminGroupIterationKey = "AdminGroup Iteration Dn";
constexpr const char* kOrganisationIterationKey = "Organisation Iteration Dn";
constexpr const char* kHomeMdbKey = "homeMDB";
constexpr const char* kDomainKey = "Domain";
constexpr const char* kMailboxDnKey = "Mailbox DN";
constexpr const char* kTempProfilePrefix = "PnOWA";
constexpr const char* kUnused = "unused";
constexpr const char* kProfileFailedTrace = "Vosk_CreateMailboxAgentProfile failed %x";
constexpr const char* kProfileCreatedTrace = "Created BxGlobal profile %s";

constexpr const char* kMapiAppsKey = "Software\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";
constexpr const char* kExchangeSetupKey = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr const char* kNewestBuildValue = "NewestBuild";
constexpr const char* kMapiAppValue = "PnOWAService.EXE";
constexpr const char* kMapiAppOutlook = "Microsoft Outlook";

constexpr const char* kStoreServiceName = "MSExchangeIS";
constexpr const char* kServicesDatabase = "ServicesActive";
constexpr const char* kNoStoreService = "Service failed to find Exchange server '%s'";
constexpr const char* kStoreRunningTrace = "Exchange Server found and running";
constexpr const char* kStoreStoppedTrace = "Exchange Server Found but not running";
constexpr const char* kStoreMissingTrace = "Exchange Server Service Not Found";

constexpr const char* kDependencies2Trace = "About to call ChangeServiceConfig 2 with %s %s";
constexpr const char* kDependencies1Trace = "About to call ChangeServiceConfig 1 with %s %s";
constexpr const char* kChangeConfigTrace = "ChangeServiceConfig called with %s %s";
constexpr const char* kNoManagerTrace = "ChangeServiceConfig: Couldn't open service manager: %s";
constexpr const char* kNoOwnServiceTrace =
    "ChangeServiceConfig: Unable to open VoskServer service to update configuration";
constexpr const char* kChangeFailedTrace =
    "ChangeServiceConfig: Unable to change service configuration 0x%x";
// MAPI_NO_COINIT keeps MAPIInitialize from initialising COM itself, so the start thread must have
// done that by its own means.
constexpr ULONG kMapiServiceFlags =
    MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE;
// MAPI_LOGON_UI is left out, so a profile that cannot log on gives an error and not a dialog,
// which a service could not answer. MAPI_NEW_SESSION asks for a session of the service's own, not
// one shared with another program.
constexpr ULONG kLogonFlags = MAPI_NT_SERVICE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION;

// The format must hold exactly one unsigned conversion. A text over 511 characters is cut, still
// terminated. With kMailboxFailed and 0x80040111 the result is "Service failed to open mailbox -
// error 0x80040111".
std::string formatted(const char* format, unsigned value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// An empty argument is not a switch, so it counts as a given value; the size test also keeps
// front() off an empty string.
bool isSwitch(const std::string& argument) {
  return !argument.empty() && (argument.front() == '/' || argument.front() == '-');
}

// Answers false in every case, so that a failing step can report and leave in one statement:
// return fail(...). Without an id the report carries kNoOwnEventId.
bool fail(const std::string& text, DWORD id = kNoOwnEventId, const std::string& insertion = {}) {
  Module().ReportCriticalFailure(text, id, insertion);
  return false;
}

// The front end's Add-ins share is reachable; its PnOwa and PnOwa\logs folders exist.
bool CheckIniFileDir(const std::string& frontEnd) {
  const std::string share = "\\\\" + frontEnd + "\\" + kAddinsShare;
  // The attributes call serves as the reachability test: it fails alike for a missing share, an
  // unknown host and a refused access, and each of them makes the caller end the start-up.
  if (GetFileAttributesA(share.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Trace(1, "CheckIniFileDir found CheckAddinsDir for '%s' failed", frontEnd.c_str());
    return false;
  }
  const std::string owa = share + "\\" + kOwaFolder;
  // Creation is tried only when the folder is not there, so a restart passes over an existing one.
  // A failure here answers false, because the folders below need this one as their parent.
  if (GetFileAttributesA(owa.c_str()) == INVALID_FILE_ATTRIBUTES &&
      !CreateDirectoryA(owa.c_str(), nullptr))
    return false;
  const std::string logs = owa + "\\" + kLogsFolder;
  // The result is not looked at: the front end is still accepted when its logs folder cannot be
  // made.
  if (GetFileAttributesA(logs.c_str()) == INVALID_FILE_ATTRIBUTES)
    CreateDirectoryA(logs.c_str(), nullptr);
  // The pages' uploads: a folder of their own, sticky, so that an upload can be removed
  // only by its maker and nothing of the service's sits where the pages may write.
  const std::string uploads = owa + "\\" + kUploadsFolder;
  // The mode is given only at creation; an uploads folder that already exists keeps the mode it
  // has.
  if (GetFileAttributesA(uploads.c_str()) == INVALID_FILE_ATTRIBUTES)
    platform::win::createDirectoryWithMode(uploads.c_str(), kUploadsFolderMode);
  return true;
}

// An empty value is stored as an empty entry, since only a null pointer removes a key. The result
// is dropped; InitialiseSettingsFile relies on its first write to show that the file can be
// written.
void writeServerKey(const std::string& file, const char* key, const std::string& value) {
  WritePrivateProfileStringA(kServerSection, key, value.c_str(), file.c_str());
}

// Fills the `Server` section of each front end's file from the discovery results and leaves the
// mailbox DN in module.directory, where logOn takes it for the temporary profile. It must
// therefore run before CreateGlobalSession.
bool InitialiseSettingsFile() {
  Trace(3, "%s", kSettingsStartTrace);
  CPnOWAServiceModule& module = Module();
  std::string mailboxDn;
  for (const std::string& frontEnd : module.FrontEnds()) {
    const std::string file = SettingsFileOf(frontEnd);
    // The one write whose result is checked. It stands first so that an unwritable file ends the
    // start-up with its path and error code before the other keys are tried.
    if (!WritePrivateProfileStringA(kServerSection, kServerKey, module.exchangeServer.c_str(),
                                    file.c_str())) {
      char text[1200];
      std::snprintf(text, sizeof text, kIniWriteFailed, file.c_str(),
                    static_cast<int>(GetLastError()));
      return fail(text);
    }
    // DOServiceStartTasks has already run the discovery, so this branch acts only when the results
    // are not marked as done. It then runs at most once per front end, with the settings path set
    // to the file at hand.
    if (!module.directory.discoveryDone) {
      module.settingsFilePath = file;
      if (!InitialiseDetermineGroupName())
        return false;
    }
    const OwaDirectoryResults& found = module.directory;
    writeServerKey(file, kPlatinumKey, found.platinum ? "1" : "0");
    Trace(3, kSettingsTypeTrace, found.platinum ? "2000" : "55");
    writeServerKey(file, kMailboxNameValue, found.mailboxName);
    writeServerKey(file, kSiteDnKey, found.siteDn);
    writeServerKey(file, kDefaultContextKey, found.defaultNamingContext);
    // The three extra naming contexts are written for the newer tree only. For the older form the
    // keys are left untouched, so values from an earlier start stay in the file.
    if (found.platinum) {
      writeServerKey(file, kConfigurationContextKey, found.configurationNamingContext);
      writeServerKey(file, kSchemaContextKey, found.schemaNamingContext);
      writeServerKey(file, kRootDomainContextKey, found.rootDomainNamingContext);
    }
    writeServerKey(file, kServerIterationKey, found.serverDn);
    writeServerKey(file, kAdminGroupIterationKey, found.adminGroupDn);
    writeServerKey(file, kOrganisationIterationKey, found.organisationDn);
    // A null value deletes the key, so a homeMDB or Domain entry left in an existing file does not
    // outlive the start-up.
    WritePrivateProfileStringA(kServerSection, kHomeMdbKey, nullptr, file.c_str());
    WritePrivateProfileStringA(kServerSection, kDomainKey, nullptr, file.c_str());
    writeServerKey(file, kGroupNameValue, found.groupName);
    // The lookup is made until it succeeds once: with three front ends and a success on the first,
    // the other two reuse the DN. After a failure the string is emptied, the next front end tries
    // again, and the loop goes on without a DN.
    if (mailboxDn.empty() && FindPrimaryMailboxDn(mailboxDn) != 1)
      mailboxDn.clear();
    // Without a DN the key is not written at all, so a value already in the file stays.
    if (!mailboxDn.empty())
      writeServerKey(file, kMailboxDnKey, mailboxDn);
  }
  module.directory.mailboxDn = mailboxDn;
  Trace(3, "%s", kSettingsDoneTrace);
  return true;
}

// The session under the `profile` parameter's profile, or under a temporary one made
// for the settings file's server and mailbox and removed right after the logon.
platform::com::ComPtr<IMAPISession> logOn(bool* profileCreated) {
  *profileCreated = true;
  // As found, not read back from the front end's file.
  const std::string server = Module().exchangeServer;
  // Set at the end of InitialiseSettingsFile; empty when no mailbox DN was found.
  const std::string mailboxDn = Module().directory.mailboxDn;
  std::string profile = CPnOWAServiceModule::GetProfileString(kParametersSection, kProfileValue, "");
  const bool temporary = profile.empty();
  if (temporary) {
    profile = CreateTempProfileName(kTempProfilePrefix);
    HRESULT hr = VoskCommon::CreateExchangeProfile(profile, server, kUnused, kUnused, mailboxDn);
    if (FAILED(hr)) {
      Trace(1, kProfileFailedTrace, static_cast<unsigned>(hr));
      *profileCreated = false;
      return {};
    }
    Trace(1, kProfileCreatedTrace, profile.c_str());
  } else {
    Trace(1, kUserProfileTrace, profile.c_str());
  }
  platform::com::ComPtr<IMAPISession> session;
  char password[] = "";
  HRESULT hr = MAPILogonEx(0, profile.data(), password, kLogonFlags, session.put());
  // Done before the result is tested, so the temporary profile goes after a failed logon as well
  // as after a good one. A profile named in the parameters is the administrator's and is never
  // removed here.
  if (temporary)
    Vosk_RemoveProfile(profile);
  if (FAILED(hr)) {
    Trace(1, kLogonFailedTrace, static_cast<unsigned>(hr));
    return {};
  }
  // Opened as a test only: a logon can succeed while the mailbox cannot be reached. The store is
  // let go at the end of the function, and CreateGlobalSession opens the one that is kept.
  platform::com::ComPtr<IMsgStore> own;
  hr = HrOpenExchangePrivateStore(session.get(), own.put());
  if (FAILED(hr)) {
    Trace(1, kPrivateStoreFailedTrace, static_cast<unsigned>(hr));
    // Releasing the pointer does not end a MAPI session in an orderly way, so each failure after
    // the logon calls Logoff first.
    session->Logoff(0, 0, 0);
    return {};
  }
  return session;
}

// Logs on, opens both stores and hands all three to the module together, so the module never holds
// a session without its stores. Each failure is reported here, with the text for the step that
// failed.
bool CreateGlobalSession() {
  bool profileCreated = true;
  platform::com::ComPtr<IMAPISession> session = logOn(&profileCreated);
  if (!session)
    return profileCreated ? fail(kLogonFailed) : fail(kNoProfile, kEventNoProfile);
  Trace(3, kSessionTrace, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session.get())));
  platform::com::ComPtr<IMsgStore> serviceStore;
  HRESULT hr = HrOpenExchangePrivateStore(session.get(), serviceStore.put());
  if (FAILED(hr)) {
    session->Logoff(0, 0, 0);
    return fail(formatted(kMailboxFailed, static_cast<unsigned>(hr)));
  }
  platform::com::ComPtr<IMsgStore> publicStore;
  hr = SecureOpenPublicStore(session.get(), publicStore.put());
  if (FAILED(hr)) {
    session->Logoff(0, 0, 0);
    return fail(formatted(kPublicFailed, static_cast<unsigned>(hr)));
  }
  // The moves pass ownership to the module; the local pointers must not be used after this.
  Module().SetSession(std::move(session), std::move(serviceStore), std::move(publicStore));
  return true;
}

// Names this program to MAPI: an empty value beside an Exchange server's own set-up.
void RegisterMapiApplication() {
  platform::win::UniqueKey apps;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapiAppsKey, 0, KEY_SET_VALUE, apps.put()) !=
      ERROR_SUCCESS)
    return;
  bool exchangeSetup = false;
  platform::win::UniqueKey setup;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExchangeSetupKey, 0, KEY_READ, setup.put()) ==
      ERROR_SUCCESS)
    exchangeSetup = RegQueryValueExA(setup.get(), kNewestBuildValue, nullptr, nullptr, nullptr,
                                     nullptr) == ERROR_SUCCESS;
  const std::string value = exchangeSetup ? "" : kMapiAppOutlook;
  // The size of a REG_SZ value includes the terminating zero: "Microsoft Outlook" is 17 characters
  // and is stored as 18 bytes, the empty value as 1.
  RegSetValueExA(apps.get(), kMapiAppValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
}

// Owns one service manager or service handle and closes it on every way out of a function. Copying
// is deleted because two owners would close the same handle twice. A null handle from a failed
// open is allowed and tests as false.
class OwaServiceHandle {
public:
  explicit OwaServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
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

// Asks only whether the service is installed, not whether it runs; a null machine means this
// computer. An unreachable service manager also counts as not there.
bool storeServiceExists(const char* machine) {
  OwaServiceHandle manager(OpenSCManagerA(machine, kServicesDatabase, SC_MANAGER_CONNECT));
  if (!manager)
    return false;
  OwaServiceHandle service(OpenServiceA(manager.get(), kStoreServiceName, SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

} // namespace

int CheckExchangeStoreService(const std::string& server) {
  OwaServiceHandle manager(OpenSCManagerA(server.c_str(), kServicesDatabase,
                                          SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) {
    Trace(1, "%s", kStoreMissingTrace);
    return -1;
  }
  OwaServiceHandle service(OpenServiceA(manager.get(), kStoreServiceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  // The order matters: a null service handle stops the test before the status is asked for.
  if (!service || !QueryServiceStatus(service.get(), &status)) {
    Trace(1, "%s", kStoreMissingTrace);
    return -1;
  }
  // Only the running state answers 0. A service that is starting, stopping or paused answers 1,
  // like a stopped one.
  if (status.dwCurrentState == SERVICE_RUNNING) {
    Trace(1, "%s", kStoreRunningTrace);
    return 0;
  }
  Trace(1, "%s", kStoreStoppedTrace);
  return 1;
}

void UpdateServiceDependencies(bool onExchangeServer) {
  Trace(1, kChangeConfigTrace, onExchangeServer ? "TRUE" : "FALSE", kServiceName);
  OwaServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Trace(1, kNoManagerTrace, platform::errorText(GetLastError()).c_str());
    return;
  }
  // A double-zero-terminated list.
  std::string dependencies = std::string("RPCSS") + '\0';
  // Each name ends with its own zero and one more zero ends the list. Both names give "RPCSS", 0,
  // "MSExchangeIS", 0, 0, which is 20 bytes; "RPCSS" alone gives 7. The zeros are appended as
  // characters because a literal would be cut at its first zero.
  if (onExchangeServer && storeServiceExists(nullptr))
    dependencies += std::string(kStoreServiceName) + '\0';
  dependencies += '\0';
  OwaServiceHandle own(OpenServiceA(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG));
  if (!own) {
    Trace(1, "%s", kNoOwnServiceTrace);
    return;
  }
  // SERVICE_NO_CHANGE and the null pointers leave those settings as they are. The dependency list
  // is replaced as a whole, so a dependency added by hand is lost at the next start.
  if (!ChangeServiceConfigA(own.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            nullptr, nullptr, nullptr, dependencies.c_str(), nullptr, nullptr,
                            nullptr))
    Trace(1, kChangeFailedTrace, static_cast<unsigned>(GetLastError()));
}

namespace {
} // namespace

void ServiceMainArguments(const std::vector<std::string>& arguments) {
  CPnOWAServiceModule& module = Module();
  module.exchangeServer =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kVoskServerValue, "");
  module.frontEndList =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kFrontServerValue, "");
  // The positions are fixed: a switch in the first place leaves the stored server in force, and
  // the second place is still read as the front-end list.
  if (arguments.size() > 1 && !isSwitch(arguments[1])) {
    std::string server = arguments[1];
    // A leading "*" clears the stored LDAP server and port: "*EX1" gives server EX1 with an empty
    // LDAP server and port 0. Plain "EX1" becomes the LDAP server too, but only when none is
    // stored.
    if (!server.empty() && server.front() == '*') {
      server.erase(0, 1);
      module.WriteProfileString(kParametersSection, kLdapServerValue, "");
      module.WriteProfileInt(kParametersSection, kLdapPortValue, 0);
    } else if (CPnOWAServiceModule::GetProfileString(kParametersSection, kLdapServerValue, "")
                   .empty()) {
      module.WriteProfileString(kParametersSection, kLdapServerValue, server);
    }
    module.exchangeServer = server;
  }
  if (arguments.size() > 2 && !isSwitch(arguments[2]))
    module.frontEndList = arguments[2];
  Trace(1, kGotNamesTrace, module.exchangeServer.c_str(), module.frontEndList.c_str());
  module.thisComputer = platform::win::computerName().substr(0, 256);
  // Reached with an empty name when nothing is stored, and also after an empty first argument or a
  // lone "*", since both replace the stored name.
  if (module.exchangeServer.empty()) {
    module.exchangeServer = module.thisComputer;
    Trace(1, kMachineNameTrace, module.exchangeServer.c_str());
  }
  // Must follow the server default above, so that the front end falls back to the final server
  // name.
  if (module.frontEndList.empty()) {
    module.frontEndList = module.exchangeServer;
    Trace(1, kBackEndNameTrace, module.exchangeServer.c_str());
  }
  // Stored so that a later start without arguments uses the same names. A machine name taken as
  // the default is stored too and from then on counts as configured.
  module.WriteProfileString(kParametersSection, kVoskServerValue, module.exchangeServer);
  module.WriteProfileString(kParametersSection, kFrontServerValue, module.frontEndList);
}

bool DOServiceStartTasks() {
  CPnOWAServiceModule& module = Module();
  // The session, the directory results and the settings path are reset first, so that nothing from
  // an earlier attempt is taken for a result of this one.
  module.ClearSession();
  module.directory = {};
  module.settingsFilePath.clear();
  RegisterMapiApplication();
  MAPIINIT_0 init{MAPI_INIT_VERSION, kMapiServiceFlags};
  HRESULT hr = MAPIInitialize(&init);
  if (FAILED(hr))
    return fail(formatted(kMapiInitFailed, static_cast<unsigned>(hr)));
  if (!InitialiseDetermineGroupName())
    return false;
  // Every front end must pass before anything is written to the `Server` sections; one unreachable
  // share ends the start-up. The settings path is left on the last front end's file.
  for (const std::string& frontEnd : module.FrontEnds()) {
    if (!CheckIniFileDir(frontEnd))
      return fail(kNoAddinsShare, kEventAddinsShare);
    module.settingsFilePath = SettingsFileOf(frontEnd);
    if (!CreateIfNotExist(module.settingsFilePath))
      return false;
    WritePrivateProfileStringA(kSettingsSection, kVersionKey, kSettingsVersion,
                               module.settingsFilePath.c_str());
    WritePrivateProfileStringA(kSettingsSection, kSettingsVoskServerKey,
                               module.thisComputer.c_str(), module.settingsFilePath.c_str());
  }
  // Only -1 ends the start-up. A store service that is there but not running (1) goes on, and the
  // logon then decides.
  if (CheckExchangeStoreService(module.exchangeServer) == -1) {
    char text[600];
    std::snprintf(text, sizeof text, kNoStoreService, module.exchangeServer.c_str());
    return fail(text, kEventNoStoreService, module.exchangeServer);
  }
  // The path is read before SetupTrace, because the trace written so far is carried over from that
  // earlier file.
  const std::string localTrace = module.TraceFile();
  module.SetupTrace(true);
  module.CarryStartupTrace(localTrace);
  if (!InitialiseSettingsFile())
    return false;
  // After the last write of the settings files: each rewrite replaces the file, and the
  // replacement has only the folder's own entries until its list is set again.
  // Traced only: a front end whose access lists cannot be set still gets its files.
  for (const std::string& frontEnd : module.FrontEnds())
    SecureOwaFolder(frontEnd);
  // Needs the mailbox DN that InitialiseSettingsFile put into the module.
  if (!CreateGlobalSession())
    return false;
  // Placed after the last step that can end the start-up; from here on failures no longer change
  // the answer.
  module.ClearCriticalFailure();
  module.LogEvent(kEventStarted, EVENTLOG_INFORMATION_TYPE, kStartedEvent,
                  module.productVersion.c_str(), module.exchangeServer.c_str());
  Trace(1, "%s", kStartedTrace);
  char text[600];
  std::snprintf(text, sizeof text, kStartedHistory, module.thisComputer.c_str());
  module.AddToTaskHistory(text);
  std::snprintf(text, sizeof text, kConnectingHistory, module.exchangeServer.c_str());
  module.AddToTaskHistory(text);
  bool onExchangeServer = true;
  if (module.exchangeServer.empty()) {
    module.exchangeServer = module.thisComputer;
    Trace(1, kDependencies1Trace, "TRUE", kServiceName);
  } else {
    // Compares the names without regard to case: "MAIL1" and "mail1" are the same computer, while
    // a full DNS name does not match the short computer name and leaves "MSExchangeIS" out of the
    // dependencies.
    onExchangeServer = platform::iequals(module.thisComputer, module.exchangeServer);
    Trace(1, kDependencies2Trace, onExchangeServer ? "TRUE" : "FALSE", kServiceName);
  }
  UpdateServiceDependencies(onExchangeServer);
  module.FinishStartupTrace();
  return true;
}

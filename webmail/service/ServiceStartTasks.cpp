// webmail/service/ServiceStartTasks.cpp - parameters, directory, front ends, global session

#include "webmail/service/ServiceStartTasks.h"

#include "webmail/service/FrontEndSettings.h"
#include "webmail/service/MailboxDirectory.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/directory/ldap_holders.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/event_log.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"
#include "platform/win/system_info.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char* kGotNamesTrace = "Got Exchange Server Name '%s' Frontend Server Name(s) '%s'";
constexpr const char* kMachineNameTrace = "Set Exchange Server Name to machine name '%s'";
constexpr const char* kBackEndNameTrace = "Set Front end Server Name to Back end name'%s'";
constexpr const char* kMapiInitFailed = "Service failed MAPIInitialize, error %x";
constexpr const char* kNoAddinsShare = "Service failed to get access to front-end Add-ins share";
constexpr const char* kLdapOpenFailed = "Service failed to open ldap %s";
constexpr const char* kBaseSearchFailed =
    "Service failed to find LDAP base properties. Error code 0x%x '%s'";
constexpr const char* kNoBaseEntry =
    "Service failed to get LDAP result for base properties for the Exchange server.";
constexpr const char* kContextsDisagree =
    "Service found LDAP naming contexts that do not belong together: schema and root domain "
    "contexts without a configuration context";
constexpr const char* kInitialiseTrace = "Initialise:%s=\"%s\"";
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
constexpr const char* kPlatinumKey = "Platinum";
constexpr ULONG kMapiServiceFlags =
    MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE;
constexpr ULONG kLogonFlags = MAPI_NT_SERVICE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION;

const char* const kNamingContexts[] = {"defaultNamingContext", "configurationNamingContext",
                                       "schemaNamingContext", "rootDomainNamingContext"};

// What the directory's root entry says.
struct RootEntry {
  std::string contexts[4]; // in the order of kNamingContexts
  bool platinum = false;
};

std::string formatted(const char* format, unsigned value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool isSwitch(const std::string& argument) {
  return !argument.empty() && (argument.front() == '/' || argument.front() == '-');
}

bool fail(const std::string& text, DWORD id = kNoOwnEventId, const std::string& insertion = {}) {
  Module().ReportCriticalFailure(text, id, insertion);
  return false;
}

bool readRootEntry(RootEntry* root) {
  LdapConnection connection(Module().settingsFilePath);
  if (!connection.Open(false)) {
    char text[512];
    std::snprintf(text, sizeof text, kLdapOpenFailed,
                  LdapConnection::GetErrorText(connection.lastError()).c_str());
    return fail(text);
  }
  char* attributes[5] = {};
  std::string names[4];
  for (int i = 0; i < 4; ++i) {
    names[i] = kNamingContexts[i];
    attributes[i] = names[i].data();
  }
  LDAPMessage* raw = nullptr;
  ULONG searched =
      ldap_search_s(connection.handle(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, &raw);
  platform::directory::LdapMessageHolder answer(raw);
  if (searched != LDAP_SUCCESS) {
    char text[512];
    std::snprintf(text, sizeof text, kBaseSearchFailed, static_cast<unsigned>(searched),
                  ldap_err2string(searched));
    return fail(text);
  }
  LDAPMessage* entry = answer ? ldap_first_entry(connection.handle(), answer.get()) : nullptr;
  if (!entry)
    return fail(kNoBaseEntry);
  for (int i = 0; i < 4; ++i) {
    platform::directory::LdapValuesHolder values(
        ldap_get_values(connection.handle(), entry, kNamingContexts[i]));
    if (values && values.get()[0]) {
      root->contexts[i] = values.get()[0];
      Trace(3, kInitialiseTrace, kNamingContexts[i], root->contexts[i].c_str());
    }
  }
  root->platinum = !root->contexts[1].empty();
  if (!root->platinum && (!root->contexts[2].empty() || !root->contexts[3].empty()))
    return fail(kContextsDisagree);
  return true;
}

// The front end's Add-ins share is reachable; its PnOwa and PnOwa\logs folders exist.
bool CheckIniFileDir(const std::string& frontEnd) {
  const std::string share = "\\\\" + frontEnd + "\\" + kAddinsShare;
  if (GetFileAttributesA(share.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Trace(1, "CheckIniFileDir found CheckAddinsDir for '%s' failed", frontEnd.c_str());
    return false;
  }
  const std::string owa = share + "\\" + kOwaFolder;
  if (GetFileAttributesA(owa.c_str()) == INVALID_FILE_ATTRIBUTES &&
      !CreateDirectoryA(owa.c_str(), nullptr))
    return false;
  const std::string logs = owa + "\\" + kLogsFolder;
  if (GetFileAttributesA(logs.c_str()) == INVALID_FILE_ATTRIBUTES)
    CreateDirectoryA(logs.c_str(), nullptr);
  return true;
}

bool InitialiseSettingsFile(const RootEntry& root) {
  Trace(3, "%s", kSettingsStartTrace);
  CPnOWAServiceModule& module = Module();
  for (const std::string& frontEnd : module.FrontEnds()) {
    const std::string file = SettingsFileOf(frontEnd);
    if (!WritePrivateProfileStringA(kServerSection, "Server", module.exchangeServer.c_str(),
                                    file.c_str())) {
      char text[1200];
      std::snprintf(text, sizeof text, kIniWriteFailed, file.c_str(),
                    static_cast<int>(GetLastError()));
      return fail(text);
    }
    WritePrivateProfileStringA(kServerSection, kPlatinumKey, root.platinum ? "1" : "0",
                               file.c_str());
    Trace(3, kSettingsTypeTrace, root.platinum ? "2000" : "55");
    WritePrivateProfileStringA(kServerSection, kNamingContexts[0], root.contexts[0].c_str(),
                               file.c_str());
    if (root.platinum)
      for (int i = 1; i < 4; ++i)
        WritePrivateProfileStringA(kServerSection, kNamingContexts[i], root.contexts[i].c_str(),
                                   file.c_str());
    WritePrivateProfileStringA(kServerSection, "homeMDB", nullptr, file.c_str());
    WritePrivateProfileStringA(kServerSection, "Domain", nullptr, file.c_str());
    WritePrivateProfileStringA(
        kServerSection, kGroupNameValue,
        CPnOWAServiceModule::GetProfileString(kParametersSection, kGroupNameValue, "").c_str(),
        file.c_str());
  }
  Trace(3, "%s", kSettingsDoneTrace);
  return true;
}

bool CreateGlobalSession() {
  std::string profile = CPnOWAServiceModule::GetProfileString(kParametersSection, kProfileValue, "");
  if (profile.empty())
    return fail(kNoProfile, kEventNoProfile);
  Trace(1, kUserProfileTrace, profile.c_str());
  platform::com::ComPtr<IMAPISession> session;
  HRESULT hr = MAPILogonEx(0, profile.data(), nullptr, kLogonFlags, session.put());
  if (FAILED(hr)) {
    Trace(1, kLogonFailedTrace, static_cast<unsigned>(hr));
    return fail(kLogonFailed);
  }
  platform::com::ComPtr<IMsgStore> serviceStore;
  hr = HrOpenExchangePrivateStore(session.get(), serviceStore.put());
  if (FAILED(hr)) {
    Trace(1, kPrivateStoreFailedTrace, static_cast<unsigned>(hr));
    session->Logoff(0, 0, 0);
    return fail(kLogonFailed);
  }
  Trace(3, kSessionTrace, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session.get())));
  platform::com::ComPtr<IMsgStore> publicStore;
  hr = SecureOpenPublicStore(session.get(), publicStore.put());
  if (FAILED(hr)) {
    session->Logoff(0, 0, 0);
    return fail(formatted(kPublicFailed, static_cast<unsigned>(hr)));
  }
  Module().SetSession(std::move(session), std::move(serviceStore), std::move(publicStore));
  return true;
}

} // namespace

void ServiceMainArguments(const std::vector<std::string>& arguments) {
  CPnOWAServiceModule& module = Module();
  module.exchangeServer =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kVoskServerValue, "");
  module.frontEndList =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kFrontServerValue, "");
  if (arguments.size() > 1 && !isSwitch(arguments[1])) {
    std::string server = arguments[1];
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
  if (module.exchangeServer.empty()) {
    module.exchangeServer = module.thisComputer;
    Trace(1, kMachineNameTrace, module.exchangeServer.c_str());
  }
  if (module.frontEndList.empty()) {
    module.frontEndList = module.exchangeServer;
    Trace(1, kBackEndNameTrace, module.exchangeServer.c_str());
  }
  module.WriteProfileString(kParametersSection, kVoskServerValue, module.exchangeServer);
  module.WriteProfileString(kParametersSection, kFrontServerValue, module.frontEndList);
}

bool DOServiceStartTasks() {
  CPnOWAServiceModule& module = Module();
  module.ClearSession();
  MAPIINIT_0 init{MAPI_INIT_VERSION, kMapiServiceFlags};
  HRESULT hr = MAPIInitialize(&init);
  if (FAILED(hr))
    return fail(formatted(kMapiInitFailed, static_cast<unsigned>(hr)));
  RootEntry root;
  if (!readRootEntry(&root))
    return false;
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
  module.SetupTrace(true);
  if (!InitialiseSettingsFile(root))
    return false;
  if (!CreateGlobalSession())
    return false;
  module.ClearCriticalFailure();
  module.LogEvent(kEventStarted, EVENTLOG_INFORMATION_TYPE, kStartedEvent,
                  module.productVersion.c_str(), module.exchangeServer.c_str());
  Trace(1, "%s", kStartedTrace);
  char text[600];
  std::snprintf(text, sizeof text, kStartedHistory, module.thisComputer.c_str());
  module.AddToTaskHistory(text);
  std::snprintf(text, sizeof text, kConnectingHistory, module.exchangeServer.c_str());
  module.AddToTaskHistory(text);
  return true;
}

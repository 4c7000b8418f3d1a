// admin/CheckServer.cpp - the checks that come before the console administers a server

#include "admin/CheckServer.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/codepage.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/directory/net_api.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/security.h"
#include "platform/win/service_control.h"
#include "platform/win/share.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kNoManagerTrace = "Unable to open remote Service Control Manager, err %d";
// One format for each way the start can fail: the step, the machine and the Windows error.
constexpr const char* kStartTrace = "StartServerService: %s on '%s', error %u";

// "\\name" as the service manager calls take a machine.
std::string machineArgument(const char* machine) {
  // Any leading backslashes are removed before two are added, so "srv" and "\\srv" both give
  // "\\srv". A null or blank name gives an empty string, which the service manager takes as the
  // local computer, so names need checking beforehand.
  std::string name = machine ? machine : "";
  while (!name.empty() && name.front() == '\\')
    name.erase(0, 1);
  return name.empty() ? name : "\\\\" + name;
}

// Closes a service manager or service handle on every return path. It cannot be copied, since two
// owners would close the same handle twice.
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

// Creates the folder with the access list of the share, so those who can reach the one can reach
// the other. On FALSE, CheckServer reads the last error to choose its message.
BOOL CreateFolderLikeShare(const std::string& share, const std::string& folder) {
  DWORD needed = 0;
  // This call is meant to fail: with no buffer it only reports the size needed. A size still at 0
  // means the descriptor could not be queried at all.
  GetFileSecurityA(share.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0)
    return FALSE;
  std::vector<BYTE> descriptor(needed);
  if (!GetFileSecurityA(share.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                        &needed))
    return FALSE;
  // Points into the descriptor buffer, which must stay alive until the directory has been created.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
  return CreateDirectoryA(folder.c_str(), &attributes);
}


// Tests that the store service is installed, not that it is running. A machine that cannot be
// reached or denies access also gives false.
bool IsExchangeServer(const char* machine) {
  if (!IsValidServerName(machine))
    return false;
  std::string name = machineArgument(machine);
  ScHandle manager(OpenSCManagerA(name.c_str(), SERVICES_ACTIVE_DATABASEA, GENERIC_READ));
  if (!manager) {
    Trace(1, kNoManagerTrace, static_cast<int>(GetLastError()));
    return false;
  }
  // Declared after the manager, so it is closed before it.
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
  // A start already under way counts as success, since asking again would only return an error.
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING)
    return true;
  if (!StartServiceA(service.get(), 0, nullptr)) {
    Trace(1, kStartTrace, "start failed", name.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  // The request was accepted, but the service may still be starting; nothing here waits for it to
  // run.
  return true;
}

// ================================================================================
// CheckServer

namespace {

constexpr const char* kCheckingText = "Checking Server: Please Wait";
// Shown both for a malformed server name and for a share that cannot be seen.
constexpr const char* kNoShareMessage = "That server cannot be found";
constexpr const char* kNoFolderMessage =
    "The Plim Compression Server configuration directory cannot be found on that server. The "
    "Plim Compression Service may not have been run against that server, or you do not have "
    "permission to access it. An attempt will now be made to start the Service. Please wait a "
    "few minutes and then try again.";
constexpr const char* kCreateDeniedMessage =
    "You are not allowed to create a configuration file on that server - try logging in as a "
    "different user";
constexpr const char* kCreateFailedMessage =
    "There has been an error creating a directory on the server - error %d - try logging in as "
    "a different user";
constexpr const char* kNoFileMessage =
    "The Plim Compression Server configuration file cannot be found on that server. The Plim "
    "Compression Service has not run against that server, or you do not have permission to "
    "access it.";
constexpr const char* kAccessFailedMessage =
    "There has been an error accessing a file on the server - error %d";
constexpr const char* kNoAccessMessage =
    "You do not have access to the necessary Plim Compression Server configuration files on "
    "that server, so you cannot run Plim Compression Admin to configure it";
constexpr const char* kReadFailedMessage = "There has been an error reading a file on the server - error %d";
constexpr const char* kNotUpToDateMessage =
    "The Plim Compression Server configuration file does not appear to be up to date on that "
    "server";
constexpr const char* kNoUserInfoMessage =
    "Plim Compression Admin is unable to retrieve information about the current user. Error "
    "code %d";
constexpr const char* kNotMemberMessage =
    "The current NT user is not allowed to use Plim Compression Server. Either log in as a "
    "different user, or ask an administrator to add you to the '%s' NT group.";
// Takes three names in this order: the server asked for, the one the service is now bound to, and
// the server asked for again.
constexpr const char* kBoundElsewhereMessage =
    "The Plim Compression Service that last connected to Exchange Server '%s' is now connected "
    "to Exchange Server '%s'. You cannot administer Plim Compression Server for '%s' at this time";
// The machine named is the one from the settings file on which the service runs, not the Exchange
// server being checked.
constexpr const char* kNoServiceMessage =
    "The Plim Compression Service cannot be contacted on server '%s' - check that the service "
    "is running on that server (error 0x%x)";
constexpr const char* kAbortQuestion =
    "You should abort Plim Compression Admin and fix this problem. You may continue to use Plim "
    "Compression Admin, but some functions will not operate so this is not recommended.\n\nDo "
    "you want to abort now?";

// Opened below HKEY_LOCAL_MACHINE on the service's machine, not on the console's.
constexpr const char* kServiceParametersKey = "system\\CurrentControlSet\\Services\\PlimServer\\Parameters";
constexpr const char* kServiceMachineValue = "VoskServer";
constexpr DWORD kServiceMachineBytes = 256;

// Shown once in the program's run.
std::atomic<bool> gFolderMessageShown{false};

// True for files and folders alike. A path the user may not query looks the same as a missing one.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }


// The Exchange server the service on `machine` is configured for; empty when its
// registry cannot be reached or read.
std::string serviceBinding(const std::string& machine) {
  platform::win::UniqueKey remote;
  if (RegConnectRegistryA(("\\\\" + machine).c_str(), HKEY_LOCAL_MACHINE, remote.put()) !=
      ERROR_SUCCESS)
    return {};
  platform::win::UniqueKey parameters;
  if (RegOpenKeyExA(remote.get(), kServiceParametersKey, 0, KEY_READ, parameters.put()) !=
      ERROR_SUCCESS)
    return {};
  // One byte longer than the size offered to the registry, because a stored string need not end in
  // a zero. The spare zero byte ends it in any case, and a value above 256 bytes fails the query
  // and gives an empty result.
  char value[kServiceMachineBytes + 1] = {};
  DWORD size = kServiceMachineBytes;
  DWORD type = 0;
  if (RegQueryValueExA(parameters.get(), kServiceMachineValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return std::string(value, strnlen(value, sizeof value));
}

using NetGetDCNameFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, LPBYTE*);
using NetGroupGetUsersFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE*, DWORD, LPDWORD,
                                              LPDWORD, PDWORD_PTR);
using NetApiBufferFreeFn = NET_API_STATUS (*)(LPVOID);
using NetWkstaUserGetInfoFn = NET_API_STATUS (*)(LMSTR, DWORD, LPBYTE*);

constexpr const char* kNoPdcMessage =
    "An error occurred trying to determine the PDC for this system. You will not be allowed to "
    "proceed (error 0x%x)";
constexpr const char* kNoMembersMessage =
    "An error occurred trying to determine the users who belong to the group '%s'. You will not "
    "be allowed to proceed (error 0x%x)";
constexpr const char* kNoUserNameMessage =
    "An error occurred trying to determine the name of the current user. You will not be "
    "allowed to proceed (error 0x%x)";

// Whether the admin is in the service's users group, asked of the domain controller.
// Fails closed: membership that cannot be determined refuses (the library or one of its
// calls missing too), and names compare whole, without regard to case.
bool isGroupMember(VoskAdminApp& app, const std::string& group) {
  // The functions are looked up at run time, so a missing library shows up as null pointers and is
  // caught by the same test as a missing function.
  HMODULE library = LoadLibraryA("NetApi32.Dll");
  auto dcName = library ? reinterpret_cast<NetGetDCNameFn>(GetProcAddress(library, "NetGetDCName")) : nullptr;
  auto groupUsers = library ? reinterpret_cast<NetGroupGetUsersFn>(GetProcAddress(library, "NetGroupGetUsers")) : nullptr;
  auto bufferFree = library ? reinterpret_cast<NetApiBufferFreeFn>(GetProcAddress(library, "NetApiBufferFree")) : nullptr;
  auto userInfo = library ? reinterpret_cast<NetWkstaUserGetInfoFn>(GetProcAddress(library, "NetWkstaUserGetInfo")) : nullptr;
  auto anyDcName = library ? reinterpret_cast<NetGetDCNameFn>(GetProcAddress(library, "NetGetAnyDCName")) : nullptr;
  if (!dcName || !groupUsers || !bufferFree || !userInfo || !anyDcName) {
    app.ShowMessage(0, TRUE, kNoUserInfoMessage, static_cast<int>(ERROR_PROC_NOT_FOUND));
    return false;
  }
  LPBYTE buffer = nullptr;
  // Level 1 is asked for because it includes the logon server, which is where the search for the
  // domain controller begins.
  NET_API_STATUS status = userInfo(nullptr, 1, &buffer);
  if (status != 0 || !buffer) {
    app.ShowMessage(0, TRUE, kNoUserInfoMessage, static_cast<int>(status));
    return false;
  }
  // The server name comes without its prefix, so "DC1" becomes "\\DC1". It is copied here because
  // the buffer holding it is freed next.
  std::u16string logonServer = u"\\\\";
  if (const WCHAR* server = reinterpret_cast<WKSTA_USER_INFO_1*>(buffer)->wkui1_logon_server)
    logonServer += server;
  bufferFree(buffer);
  LPBYTE controller = nullptr;
  // The primary controller is preferred; any controller of the domain will do if that one cannot
  // be named.
  status = dcName(logonServer.c_str(), nullptr, &controller);
  if (status != 0)
    status = anyDcName(logonServer.c_str(), nullptr, &controller);
  if (status != 0 || !controller) {
    app.ShowMessage(0, TRUE, kNoPdcMessage, static_cast<unsigned>(status));
    return false;
  }
  // The group name from the settings file is ANSI while the network call takes UTF-16, so it is
  // converted by way of UTF-8.
  std::u16string wideGroup = platform::utf8ToUtf16(platform::ansiToUtf8(group));
  LPBYTE members = nullptr;
  DWORD read = 0, total = 0;
  // Level 0 returns names only, and the preferred length asks for the entire list in a single
  // call.
  status = groupUsers(reinterpret_cast<LPCWSTR>(controller), wideGroup.c_str(), 0, &members,
                      MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  // Freed before the status is looked at, so the failure path needs no release of its own.
  bufferFree(controller);
  if (status != 0) {
    app.ShowMessage(0, TRUE, kNoMembersMessage, group.c_str(), static_cast<unsigned>(status));
    return false;
  }
  // Windows refuses a name that does not fit, and that counts as a failure to determine the user.
  char user[100] = {};
  DWORD size = sizeof user;
  if (!GetUserNameA(user, &size)) {
    bufferFree(members);
    app.ShowMessage(0, TRUE, kNoUserNameMessage, static_cast<unsigned>(GetLastError()));
    return false;
  }
  bool member = false;
  auto* entries = reinterpret_cast<GROUP_USERS_INFO_0*>(members);
  // Stops at the first match and passes over entries without a name. A user "bob" matches "BOB"
  // but not "bobby", and an empty list leaves the answer at false.
  for (DWORD n = 0; n < read && !member; ++n)
    member = entries[n].grui0_name &&
             platform::iequals(platform::utf16ToUtf8(entries[n].grui0_name), user);
  bufferFree(members);
  if (!member)
    app.ShowMessage(0, TRUE, kNotMemberMessage, group.c_str());
  return member;
}

// The abort question after a failed connection: false when the admin aborts.
bool goOnDegraded(VoskAdminApp& app, int* degraded) {
  // Yes means abort. The close is posted rather than sent, so the check in progress returns before
  // the main window handles it.
  if (AskQuestion(kAbortQuestion)) {
    if (app.m_pMainWnd)
      PostMessageA(app.m_pMainWnd, WM_CLOSE, 0, 0);
    return false;
  }
  *degraded = 1;
  return true;
}

} // namespace

// Leading backslashes are allowed, then 1 to 255 letters, digits, hyphens or dots. "\\srv-01"
// passes, while "srv\data" and "srv 1" fail, so a name cannot add further parts to the network
// path built from it.
bool IsValidServerName(const char* name) {
  std::string text = name ? name : "";
  while (!text.empty() && text.front() == '\\')
    text.erase(0, 1);
  if (text.empty() || text.size() > 255)
    return false;
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for accented letters.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// Returns 1 when the server may be administered and 0 when it is refused or the admin aborts. The
// steps run in order: name, share, folder, settings file, group, service binding, then the two
// connections. Only a failed connection can be overridden, and a 1 may therefore come with the
// degraded flag set.
int CheckServer(const char* serverName, int* degradedOut) {
  VoskAdminApp* app = AdminApp();
  int ignored = 0;
  // Lets the rest of the code write the flag without testing for a null argument each time.
  int* degraded = degradedOut ? degradedOut : &ignored;
  if (!app)
    return 0;
  std::string server = serverName ? serverName : "";
  Trace(1, "CheckServer called for server '%s'", server.c_str());
  // The state of the previous server is dropped before the first test that can refuse, so an early
  // refusal does not leave its mailbox, site or access flags behind.
  app->m_currentServer.clear();
  CWaitCursor wait;
  Trace(2, "%s", kCheckingText);
  *degraded = 0;
  app->m_writable = 0;
  app->m_serverChecked = 0;
  app->m_mailboxDNKnown = 0;
  app->m_primaryMailboxName.clear();
  app->m_primaryMailboxDN.clear();
  app->m_siteDN.clear();
  if (!IsValidServerName(server.c_str())) {
    app->ShowMessage(0, TRUE, "%s", kNoShareMessage);
    return 0;
  }

  const std::string share = "\\\\" + server + "\\" + kAddinsShare;
  // Grows with the checks, from the share to the service folder and then to the settings file.
  // After a refusal it names the level that was reached.
  app->m_sharePath = share;
  if (!exists(share)) {
    app->ShowMessage(0, TRUE, "%s", kNoShareMessage);
    return 0;
  }
  app->m_sharePath += std::string("\\") + kServiceFolder;
  if (!exists(app->m_sharePath)) {
    // The exchange returns the old value, so only the first missing folder in a run shows the
    // message and tries to start the service. Creating the folder is tried each time.
    if (!gFolderMessageShown.exchange(true)) {
      app->ShowMessage(0, TRUE, "%s", kNoFolderMessage);
      if (!StartServerService(server.c_str()))
        app->ShowMessage(0, TRUE, "%s", kStartFailedMessage);
    }
    // The share itself is the model for the new folder's access rights.
    if (!CreateFolderLikeShare(share, app->m_sharePath)) {
      DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED)
        app->ShowMessage(0, TRUE, "%s", kCreateDeniedMessage);
      else
        app->ShowMessage(0, TRUE, kCreateFailedMessage, static_cast<int>(error));
      return 0;
    }
    // Provisional: creating the folder shows that writing works there, but the open of the
    // settings file below decides the final value.
    app->m_writable = 1;
  }
  app->m_sharePath += std::string("\\") + kSettingsFile;
  // Still checked after the folder was just created, since a new folder does not contain the file
  // until something writes it.
  if (!exists(app->m_sharePath)) {
    app->ShowMessage(0, TRUE, "%s", kNoFileMessage);
    return 0;
  }
  // Opened only to learn what access the user has; nothing is read through this handle. Sharing
  // both reads and writes keeps the probe from shutting out others that use the file.
  HANDLE file = CreateFileA(app->m_sharePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  bool writable = file != INVALID_HANDLE_VALUE;
  if (!writable) {
    DWORD error = GetLastError();
    // Only a denied access is worth a second try with read rights alone. Any other error would not
    // be cured by asking for less.
    if (error != ERROR_ACCESS_DENIED) {
      app->ShowMessage(0, TRUE, kAccessFailedMessage, static_cast<int>(error));
      return 0;
    }
    file = CreateFileA(app->m_sharePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error == ERROR_ACCESS_DENIED)
        app->ShowMessage(0, TRUE, "%s", kNoAccessMessage);
      else
        app->ShowMessage(0, TRUE, kReadFailedMessage, static_cast<int>(error));
      return 0;
    }
  }
  // Reached with a valid handle from either the first open or the read-only retry.
  CloseHandle(file);
  // A user who may only read can go on, with m_writable at 0.
  app->m_writable = writable ? 1 : 0;

  // Set only once the settings file has proved readable. The refusals further down leave it set,
  // so m_serverChecked is the flag that shows a completed check.
  app->m_currentServer = server;
  app->m_primaryMailboxName = app->ReadINIString("Server", "Mailbox Name");
  app->m_primaryMailboxDN = app->ReadINIString("Server", "Mailbox DN");
  app->m_siteDN = app->ReadINIString("Server", "SiteDN");
  app->m_mailboxDNKnown = app->m_primaryMailboxDN.empty() ? 0 : 1;
  // The mailbox name is the entry that must be present; a missing DN only leaves m_mailboxDNKnown
  // at 0.
  if (app->m_primaryMailboxName.empty()) {
    app->ShowMessage(0, TRUE, "%s", kNotUpToDateMessage);
    return 0;
  }

  std::string group = app->ReadINIString("Server", "Group name");
  // An empty group name means no restriction is configured. With a name present, membership must
  // be confirmed or the check ends.
  if (group.empty())
    Trace(1, "CheckServer found group blank so skipping group membership check");
  else if (!isGroupMember(*app, group))
    return 0;

  std::string machine = app->ReadINIString("Settings", "VoskServer");
  // A missing or malformed machine name skips the binding test instead of refusing.
  if (IsValidServerName(machine.c_str())) {
    std::string bound = serviceBinding(machine);
    // Refuses only on a known difference: for server "EX1" a binding of "EX2" stops here, while
    // "ex1" or an unreadable registry lets the check go on.
    if (!bound.empty() && !platform::iequals(bound, server)) {
      app->ShowMessage(0, TRUE, kBoundElsewhereMessage, server.c_str(), bound.c_str(),
                       server.c_str());
      return 0;
    }
  }

  // A failure here is the admin's decision. Choosing to go on still leads to the store logon
  // below, so two failures can bring two questions.
  HRESULT hr = app->EstablishServerConnection(server.c_str(), TRUE);
  if (FAILED(hr)) {
    app->ShowMessage(0, TRUE, kNoServiceMessage, machine.c_str(), static_cast<unsigned>(hr));
    if (!goOnDegraded(*app, degraded))
      return 0;
  }
  // Tried even after a failed service connection, since the mail store is reached separately.
  if (!app->InitaliseStore()) {
    app->ShowStoreLogonError();
    if (!goOnDegraded(*app, degraded))
      return 0;
  }
  // Set last, so it stays 0 after any refusal or abort; a degraded run that the admin accepted
  // also counts as checked.
  app->m_serverChecked = 1;
  return 1;
}

// webmail/service/PnOWAServiceModule.h - the web-mail service's module: state, settings, access
//
// CPnOWAServiceModule is the one module of the process (Module()). It holds what the
// start-up found and the message objects read: the Exchange server, the front-end list,
// the URL prefixes, the settings-file path, the attachment cache folder, the global
// MAPI session with the service's mailbox store and the public store. It reads and
// writes the service parameters (the key <section> below
// HKLM\SYSTEM\CurrentControlSet\Services\PnOWAService), logs the service's events,
// writes CriticalError.txt and TaskHistory.log on the first front end, and decides who
// may call the message object.
// Who may call: the RPC admits only the configured front-end accounts (`FrontEndAccounts`,
// a comma list), the administrators' group of the machine and the service's own
// account; a refused caller is logged (event 0x40020005, warning) with its name. The
// administrators alone may switch the trace (IsAdministrator).
// Failures: parameter reads give their defaults; a failed parameter write is logged as
// event 0x40020005 (warning) and traced; files on the share fail silently.
// Security: CriticalError.txt and TaskHistory.log are written to a new file beside them
//   and renamed into place (never through a link at their names).
// Security: trace and event texts from outside are passed as arguments, never as
//   formats; an event's text is cut at 400 bytes.
// Locking: mutex_ guards the session, the stores, the CompDB path, the trace switch,
//   the trace file and the table of message locks (each a leaf lock of its own, held by
//   one object's change of that message); the other state is written before the session is recorded (start-up) and
//   read only afterwards. Readers take references under the lock; no call is made
//   under it but AddRef/Release.
#pragma once

#include "platform/com/security.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kServiceName = "PnOWAService";
inline constexpr const char* kParametersSection = "Parameters";
inline constexpr const char* kServiceKeyPath = "SYSTEM\\CurrentControlSet\\Services\\PnOWAService";

// Parameter names and defaults.
inline constexpr const char* kVoskServerValue = "VoskServer";
inline constexpr const char* kFrontServerValue = "FrontServer";
inline constexpr const char* kLdapServerValue = "LDAPServer";
inline constexpr const char* kLdapPortValue = "LDAPPort";
inline constexpr const char* kTraceValue = "Trace";
inline constexpr const char* kTraceModeValue = "TraceMode";
inline constexpr const char* kDefaultTraceMode = "none";
inline constexpr const char* kTraceLevelValue = "TraceLevel";
inline constexpr const char* kTracePathValue = "TracePath";
inline constexpr const char* kUrlPrefixMailboxesValue = "URLPrefixMailboxes";
inline constexpr const char* kDefaultUrlPrefixMailboxes = "/exchange/";
inline constexpr const char* kUrlPrefixPublicFoldersValue = "URLPrefixPublicFolders";
inline constexpr const char* kProfileValue = "profile";
inline constexpr const char* kAutomaticModeValue = "Automatic Mode";
inline constexpr const char* kMailboxNameValue = "Mailbox Name";
inline constexpr const char* kGroupNameValue = "Group name";
inline constexpr const char* kFrontEndAccountsValue = "FrontEndAccounts";

// Event ids.
inline constexpr DWORD kEventStarted = 0x40020901;
inline constexpr DWORD kEventStopped = 0x40020902;
inline constexpr DWORD kEventFailure = 0x40020005;
inline constexpr DWORD kEventAddinsShare = 0xC002090D;
inline constexpr DWORD kEventNoStoreService = 0xC0020904;
inline constexpr DWORD kEventNoProfile = 0xC002091D;
inline constexpr DWORD kEventSettingsFile = 0xC0020920;
inline constexpr DWORD kNoOwnEventId = 0xFFFFFFFF; // "-1": the failure event with the text

inline constexpr const char* kAddinsShare = "Add-ins";
inline constexpr const char* kOwaFolder = "PnOwa";
inline constexpr const char* kSettingsFileName = "BxSettings.qarv";
inline constexpr const char* kCriticalErrorFile = "CriticalError.txt";
inline constexpr const char* kTaskHistoryFile = "TaskHistory.log";
inline constexpr const char* kLogsFolder = "logs";
inline constexpr const char* kTraceFileName = "PnOwaBackendTrace.log";
inline constexpr const char* kStartupTraceFileName = "PnOwaBackendStartupTrace.log";
inline constexpr const char* kFlushedTraceMode = "flushed";

// What the start-up discovery found in the directory (ServiceDiscovery.h).
struct OwaDirectoryResults {
  bool platinum = false; // the root entry has a configuration naming context
  std::string defaultNamingContext;
  std::string configurationNamingContext;
  std::string schemaNamingContext;
  std::string rootDomainNamingContext;
  std::string serverDn;       // the Exchange server's directory entry
  std::string adminGroupDn;   // serverDn without its first RDN (platinum: two)
  std::string organisationDn;
  std::string serverLegacyDn;
  std::string siteName;
  std::string siteDn;
  std::string mailboxName; // the service's own mailbox
  std::string mailboxDn;   // its legacy DN, once found
  std::string groupName;
  bool discoveryDone = false;
};

class CPnOWAServiceModule {
public:
  CPnOWAServiceModule() = default;
  CPnOWAServiceModule(const CPnOWAServiceModule&) = delete;
  CPnOWAServiceModule& operator=(const CPnOWAServiceModule&) = delete;

  // --- Service parameters -----------------------------------------------------------
  // A REG_SZ value that fits 500 bytes, else the default.
  static std::string GetProfileString(const char* section, const char* name,
                                      const std::string& defaultValue);
  // A REG_DWORD of exactly 4 bytes, else the default.
  static int GetProfileInt(const char* section, const char* name, int defaultValue);
  void WriteProfileString(const char* section, const char* name, const std::string& value);
  void WriteProfileInt(const char* section, const char* name, int value);

  // --- Events and files on the first front end --------------------------------------
  // Formats into 400 bytes (cut), traces "CPnOWAServiceModule::LogEvent %d '%s'" and
  // reports the event; no format: no insertion string.
  void LogEvent(DWORD id, WORD type, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Logs `text` (id kNoOwnEventId) or `id` with `insertion`, and rewrites CriticalError.txt.
  void ReportCriticalFailure(const std::string& text, DWORD id, const std::string& insertion = {});
  void ClearCriticalFailure();
  void AddToTaskHistory(const std::string& text);
  // \\<first front end>\Add-ins\PnOwa\ (with its separator).
  std::string FirstFrontEndFolder() const;
  // The folder of the running program, with its separator.
  static std::string ExecutableFolder();
  std::vector<std::string> FrontEnds() const;
  // The non-empty names of a comma list (the settings' list rules).
  static std::vector<std::string> SplitList(const std::string& list);

  // --- Who may call -----------------------------------------------------------------
  // The rule the RPC applies: the front-end accounts and the administrators' group.
  platform::com::AccessRule CallerRule() const;
  // The caller of the current call is root, the service's own account or an
  // administrator. True outside a call (in process).
  bool IsAdministrator() const;
  // The principal of the current call, "(in process)" outside one.
  static std::string CallerName();
  // Logs a refused call: event 0x40020005 (warning) and the trace, both with the caller.
  void LogRefusal(const std::string& caller, const std::string& what);

  // --- Start-up state (written before the session is recorded) ----------------------
  std::string exchangeServer;
  std::string frontEndList;
  std::string thisComputer;
  std::string urlPrefixMailboxes = kDefaultUrlPrefixMailboxes;
  std::string urlPrefixPublicFolders;
  std::string productVersion;
  std::string settingsFilePath;
  std::string cacheFolder; // the AttachmentCache folder
  std::vector<std::string> frontEndAccounts;
  std::string administratorsGroup;
  OwaDirectoryResults directory;

  // --- The global session and stores ------------------------------------------------
  void SetSession(platform::com::ComPtr<IMAPISession> session,
                  platform::com::ComPtr<IMsgStore> serviceStore,
                  platform::com::ComPtr<IMsgStore> publicStore);
  // Logs the stores off and drops the session.
  void ClearSession();
  bool HasSession() const;
  platform::com::ComPtr<IMAPISession> Session() const;
  platform::com::ComPtr<IMsgStore> ServiceStore() const;
  platform::com::ComPtr<IMsgStore> PublicStore() const;

  // --- What ServerForConfig changes -------------------------------------------------
  // The CompDB.qarv path (\\<server>\Add-ins\Tessaly\CompDB.qarv), empty before any.
  void SetCompDbPath(std::string path);
  std::string CompDbPath() const;
  // Sets the `Trace` parameter to `wanted` unless it holds it already; true when changed.
  bool SwitchTrace(int wanted);
  // Sets the trace up from the parameters: `Trace` 1 is "flushed" at level 3, else
  // `TraceMode` at `TraceLevel`; the file PnOwaBackendTrace.log (the last one kept as
  // .old) in `TracePath` or the executable's logs folder, or, for the share, in the
  // first front end's PnOwa\logs folder. Returns the file's path.
  std::string SetupTrace(bool onShare);
  std::string TraceFile() const;

  // --- Changes to one message -------------------------------------------------------
  // The lock that the service's objects changing the message `key` (mailbox and entry
  // id) take in turn; it lives while an object holds it.
  std::shared_ptr<std::mutex> MessageLock(const std::string& key);
  // Unless `Trace` is 1, a `TraceMode` of "none" still traces the start-up: "flushed" at
  // level 3 on the current file. keepContent keeps what the file holds (saved aside as
  // "<file>.tmp" and renamed back once the trace has started the file anew).
  void ApplyStartupTraceRule(bool keepContent);
  // Puts the text of the trace file `from` into the current trace file (written aside and
  // renamed into place), then applies the start-up rule keeping it.
  void CarryStartupTrace(const std::string& from);
  // Moves the current trace file to PnOwaBackendStartupTrace.log of the first front end
  // (the previous one kept as .old), then sets the trace from the parameters again on the
  // current path. File failures are ignored; a front-end name that is not a plain name
  // moves nothing.
  void FinishStartupTrace();

private:
  mutable std::mutex mutex_; // guards the members below
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IMsgStore> serviceStore_;
  platform::com::ComPtr<IMsgStore> publicStore_;
  std::string compDbPath_;
  std::string traceFile_;
  std::map<std::string, std::weak_ptr<std::mutex>> messageLocks_;
  std::mutex historyMutex_; // one task-history line replaced at a time
};

CPnOWAServiceModule& Module();

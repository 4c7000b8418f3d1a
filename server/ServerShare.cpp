// server/ServerShare.cpp - critical error, task history and the settings files on the share

#include "server/ServerShare.h"

#include "server/ServiceEvents.h"

#include "server/ServiceTimeText.h"
#include "server/TextFormat.h"

#include "common/ExecutionTrace.h"

#include "platform/base/format_message.h"
#include "platform/base/last_error.h"
#include "platform/win/handle.h"
#include "platform/win/file.h"
#include "platform/win/event_log.h"
#include "platform/win/file_stream.h"
#include "platform/win/profile.h"
#include "platform/win/temp.h"

#include <string>
#include <utility>

namespace {

// Keeps the service's folder on the share: makes the folders and files, writes settings values,
// and records critical failures and task history. The constructor fixes the paths once and the
// other methods build on them. CheckIniFileDir has to succeed before the files are made, because
// creating a file does not create its folder. UseShareSecurity, when used, comes before both,
// since it switches folder creation from plain local folders to the shared, permission-checked
// form. File creation and the start-up heartbeat report their failures through
// ReportCriticalFailure, which shares ReplaceFileWhole with the task history.
constexpr const char* kCriticalTrace = "ReportCriticalFailure:EventLogged %s";
constexpr const char* kCriticalFirstLine = "Critical error in the Plim Compression Service on server %s at %s";
constexpr const char* kCriticalLastLine =
    "The Plim Compression Service has stopped and will not be able to start successfully until "
    "this problem is resolved";
// Only the name in the first line of CriticalError.txt is cut to this length; the VoskServer value
// is written whole.
constexpr size_t kCriticalComputerNameChars = 50;
constexpr const char* kClearCriticalTrace = "ClearCriticalFailure clearing out old failure file, if any";
constexpr const char* kTaskHistoryTrace = "AddToTaskHistory: %s";
constexpr const char* kCreatedFileTrace = "CreateIfNotExist: Created File %s";
constexpr const char* kCreateFileFailedTrace = "CreateIfNotExist: Created File %s failed, reason '%s'";
constexpr const char* kCreateFileFailedText = "The service failed to create file '%s', reason='%s'";
constexpr const char* kCheckIniFileDirTrace = "CheckIniFileDir called with name '%s'";
constexpr const char* kCheckingAddinsTrace = "Checking for Add-ins";
constexpr const char* kAddinsWriteFailedTrace =
    "DoAddinsChecks: EventLogged can't write to ini file '%s=%s' in file %s";
constexpr const char* kIniWriteFailedText = "Service failed to write to ini file '%s' for value '%s=%s'";
constexpr const char* kIniWriteFailedInsertion = "Value: %s=%s, File %s";
constexpr size_t kMaxReasonChars = 1024;

// A missing path gives INVALID_FILE_ATTRIBUTES, which has every bit set, so it must be ruled out
// before the directory bit is tested or the path would pass as a folder.
bool isFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes `path` unless it is there; true when it is a folder afterwards.
bool ensureFolder(const std::string& path) {
  if (isFolder(path))
    return true;
  // CreateDirectoryA makes only the last part of the path, so the parent must exist. The second
  // isFolder turns the call's failure into success when another process made the folder after the
  // first test.
  return CreateDirectoryA(path.c_str(), nullptr) || isFolder(path);
}

// A file that cannot be opened reads as empty text, which is how AddToTaskHistory starts a history
// that does not exist yet.
std::string readWholeFile(const std::string& path) {
  platform::win::FileStream in;
  if (!in.open(path, platform::win::FileStream::Mode::Read))
    return {};
  std::string text;
  char buffer[8192];
  for (size_t n; (n = in.read(buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  return text;
}

// Call this straight after the failing call: any Win32 call in between may replace the thread's
// last error.
std::string lastErrorReason() {
  std::string reason = platform::errorText(GetLastError());
  if (reason.size() > kMaxReasonChars)
    reason.resize(kMaxReasonChars);
  return reason;
}

} // namespace

ServerShare::ServerShare(std::string addinsFolder, std::string computerName)
    : addinsFolder_(std::move(addinsFolder)), computerName_(std::move(computerName)) {
  // folder_ must be set before settingsFile_, because PathOf builds on it. "D:/Add-ins" gives
  // "D:/Add-ins/PlimServer", and the settings file lies directly inside that.
  folder_ = addinsFolder_ + "/" + kServerFolderName;
  settingsFile_ = PathOf(kSettingsFileName);
}

std::string ServerShare::PathOf(const char* fileName) const { return folder_ + "/" + fileName; }

// A non-empty server is the switch that CheckAddinsDir and ensureSecureFolder test; with an empty
// one both keep to plain local folders.
void ServerShare::UseShareSecurity(std::string server, std::string groupName) {
  server_ = std::move(server);
  groupName_ = std::move(groupName);
}

int ServerShare::CheckAddinsDir() {
  if (server_.empty())
    return ensureFolder(addinsFolder_) ? 1 : 0;
  // The leading :: selects the free function; the plain name would find this member, which takes
  // no arguments.
  return ::CheckAddinsDir(server_, kAddinsShareRemark, groupName_, "");
}

bool ServerShare::ensureSecureFolder(const char* name) {
  const std::string local = name ? PathOf(name) : folder_;
  // A folder that already exists is accepted as it stands; its permissions are not set again here.
  if (server_.empty() || isFolder(local))
    return ensureFolder(local);
  // Reached through the share, so the list names the server's own accounts. The
  // service's files are no one else's to read: Everyone gets no rights here.
  std::string unc = std::string("\\\\") + server_ + "\\" + kAddinsShareName + "\\" +
                    kServerFolderName;
  // For server "EX1" and name "logs" the path ends in "\PlimServer\logs" below the share on \\EX1;
  // a null name stops at PlimServer.
  if (name)
    unc += std::string("\\") + name;
  // Existence under the local path decides: a failed secure creation still counts as success when
  // the folder is there afterwards.
  return CreateSecureDirectory(unc, groupName_, false, "", true, true) || isFolder(local);
}

int ServerShare::CheckIniFileDir() {
  Trace(1, kCheckIniFileDirTrace, addinsFolder_.c_str());
  // The order follows the nesting: the share's folder, then PlimServer, then the folders inside
  // it.
  if (!CheckAddinsDir())
    return 0;
  if (!ensureSecureFolder(nullptr))
    return 0;
  // Their results are not tested: a run reports its own failure to write into them.
  ensureSecureFolder(kLogsFolderName);
  ensureSecureFolder(kAuditFolderName);
  return 1;
}

int ServerShare::CreateIfNotExist(const std::string& path, int* created) {
  if (created)
    *created = 0;
  // Sharing read, write and delete lets this probe open a file that another process holds open for
  // writing.
  HANDLE existing = CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    CloseHandle(existing);
    return 1;
  }
  // CREATE_NEW never truncates: a file that appears after the probe makes this call fail and keeps
  // its contents.
  HANDLE made = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE) {
    // The reason is taken before tracing and reporting, whose own calls could change the last
    // error.
    std::string reason = lastErrorReason();
    Trace(1, kCreateFileFailedTrace, path.c_str(), reason.c_str());
    ReportCriticalFailure(true, FormatText(kCreateFileFailedText, path.c_str(), reason.c_str()),
                          kEventFileCreateFailed, path);
    return 0;
  }
  CloseHandle(made);
  Trace(1, kCreatedFileTrace, path.c_str());
  if (created)
    *created = 1;
  return 1;
}

int ServerShare::CreateSettingsFiles() {
  for (const char* name : {kSettingsFileName, kMailboxListFileName, kBrowseFileName,
                           kCompressionFileName}) {
    // CreateIfNotExist has already reported the failure, so the loop just stops and the later
    // files are not tried.
    if (!CreateIfNotExist(PathOf(name)))
      return 0;
  }
  return 1;
}

bool ServerShare::WriteSettingsValue(const char* key, const std::string& value) {
  // An empty value still writes the key with nothing after it; only a null pointer would make the
  // profile call delete the key.
  return WritePrivateProfileStringA(kSettingsSection, key, value.c_str(), settingsFile_.c_str()) !=
         FALSE;
}

bool ServerShare::WriteVersion() { return WriteSettingsValue(kVersionKey, kSettingsVersion); }

bool ServerShare::WriteHeartbeat(std::int64_t unixSeconds) {
  return WriteSettingsValue(kServerAnyLastProcessedTimeKey, std::to_string(unixSeconds));
}

int ServerShare::WriteStartupHeartbeat(std::int64_t unixSeconds) {
  std::string value = std::to_string(unixSeconds);
  if (WriteHeartbeat(unixSeconds))
    return 1;
  // The full sentence goes to CriticalError.txt, while the event receives the shorter insertion
  // with value and file.
  ReportCriticalFailure(true,
                        FormatText(kIniWriteFailedText, settingsFile_.c_str(),
                               kServerAnyLastProcessedTimeKey, value.c_str()),
                        kEventIniWriteFailed,
                        FormatText(kIniWriteFailedInsertion, kServerAnyLastProcessedTimeKey,
                               value.c_str(), settingsFile_.c_str()));
  return 0;
}

int ServerShare::DoAddinsChecks() {
  Trace(1, kCheckingAddinsTrace);
  if (!WriteSettingsValue(kVoskServerKey, computerName_))
    Trace(1, kAddinsWriteFailedTrace, kVoskServerKey, computerName_.c_str(),
          settingsFile_.c_str());
  return 1;
}

void ServerShare::ReportCriticalFailure(bool writeFile, const std::string& text, DWORD eventId,
                                        const std::string& insertion) {
  Trace(1, kCriticalTrace, text.c_str());
  // With the sentinel id the event carries the text and the insertion is ignored. Otherwise the
  // event carries only the insertion: CreateIfNotExist passes the path there and the whole
  // sentence as text.
  if (eventId == kCriticalFailureOwnText)
    LogServiceEvent(kEventCriticalFailure, EVENTLOG_ERROR_TYPE, text);
  else
    LogServiceEvent(eventId, EVENTLOG_ERROR_TYPE, insertion);
  if (!writeFile)
    return;
  std::string name = computerName_.substr(0, kCriticalComputerNameChars);
  std::string contents = FormatText(kCriticalFirstLine, name.c_str(),
                                FormatLongLocalTime(CurrentLocalTime()).c_str()) +
                         "\n" + text + "\n" + kCriticalLastLine + "\n";
  ReplaceFileWhole(PathOf(kCriticalErrorFileName), contents);
}

void ServerShare::ClearCriticalFailure() {
  Trace(1, kClearCriticalTrace);
  // The result is ignored, because having no file to delete is the normal case.
  DeleteFileA(PathOf(kCriticalErrorFileName).c_str());
}

void ServerShare::AddToTaskHistory(const std::string& text) {
  Trace(1, kTaskHistoryTrace, text.c_str());
  std::string path = PathOf(kTaskHistoryFileName);
  // The lock must cover both the read and the replace: two callers reading the same contents would
  // each add one line, and the later replace would drop the other's.
  std::lock_guard lock(historyMutex_);
  std::string contents = readWholeFile(path);
  contents += FormatHistoryLocalTime(CurrentLocalTime()) + " " + text + "\n";
  ReplaceFileWhole(path, contents);
}

bool ReplaceFileWhole(const std::string& target, const std::string& contents) {
  size_t slash = target.find_last_of("/\\");
  // Either separator ends the folder part: "D:/x/TaskHistory.log" gives "D:/x", and a bare file
  // name gives ".". Staying in the target's folder keeps the final rename on one volume.
  std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
  auto aside = platform::win::TempFile::create(folder, "wr");
  if (!aside)
    return false;
  DWORD written = 0;
  // A short write counts as a failure, and the return comes before commit, so the target keeps its
  // old contents.
  if (!WriteFile(aside->handle(), contents.data(), static_cast<DWORD>(contents.size()), &written,
                 nullptr) ||
      written != contents.size())
    return false;
  return static_cast<bool>(aside->commit(target));
}

// server/ServerShare.h - what the compression service keeps in its folder on the share
//
// The folder PlimServer of the "Add-ins" share (the share's folder is given by the
// caller) holds the critical-error file, the task history, the logs folder and the
// settings files that the service shares with the administration console. Files the
// console reads while the service writes them (CriticalError.txt, TaskHistory.log) are
// written aside and renamed into place, so a reader sees the old file or the new one.
// Settings values go through the profile writer, which takes the file's lock and
// replaces the file whole: the heartbeat, the add-ins checks and the console's own
// writes land one after another and none is lost.
// Failures: folder and file creation report a critical failure (trace and
// CriticalError.txt) and answer 0; history and critical-file writes that fail are
// dropped (as the service drops them); settings writes answer false.
// Locking: one mutex per object serialises the task-history rewrite (read, add a line,
// replace); nothing else is held across a call.
#pragma once

#include "server/AddinsShare.h"
#include "server/AuditFolder.h"

#include "common/FolderIteratorDirectory.h"

#include "platform/base/types.h"

#include <cstdint>
#include <mutex>
#include <string>

// File names in the folder, each beside the section and keys the service writes there.
inline constexpr const char* kServerFolderName = "PlimServer";
inline constexpr const char* kLogsFolderName = "logs";
inline constexpr const char* kCriticalErrorFileName = "CriticalError.txt";
inline constexpr const char* kTaskHistoryFileName = "TaskHistory.log";
// BxSettings.qarv (kSettingsFileName) and BxMail.qarv (kMailboxListFileName) are named
// beside the walk that reads them.
inline constexpr const char* kBrowseFileName = "BxBrowse.qarv";
inline constexpr const char* kCompressionFileName = "BxComp.qarv";
inline constexpr const char* kScheduleFileName = "BxSched.qarv";
inline constexpr const char* kPolicyListFileName = "BxPolicy.qarv";
inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kVersionKey = "Version";
inline constexpr const char* kSettingsVersion = "3";
inline constexpr const char* kVoskServerKey = "VoskServer";
inline constexpr const char* kServerAnyLastProcessedTimeKey = "ServerAnyLastProcessedTime";
inline constexpr const char* kServerDailyLastProcessedTimeKey = "ServerDailyLastProcessedTime";

// Event identifiers of the reports made here.
inline constexpr DWORD kEventCriticalFailure = 0x40020005;
inline constexpr DWORD kEventShareAccessFailed = 0xC002020D;
inline constexpr DWORD kEventIniWriteFailed = 0xC002020E;
inline constexpr DWORD kEventFileCreateFailed = 0xC0020220;
// Passed as the event id: report under kEventCriticalFailure with the text as insertion.
inline constexpr DWORD kCriticalFailureOwnText = 0xFFFFFFFF;

// Writes `contents` beside `target` (in its folder) and renames it into place, so a
// reader sees the old file or the new one; false with the last error set on failure.
bool ReplaceFileWhole(const std::string& target, const std::string& contents);

class ServerShare {
public:
  // `addinsFolder`: the local folder of the "Add-ins" share; `computerName`: this
  // computer, as the files name it.
  ServerShare(std::string addinsFolder, std::string computerName);
  ServerShare(const ServerShare&) = delete;
  ServerShare& operator=(const ServerShare&) = delete;

  const std::string& AddinsFolder() const { return addinsFolder_; }
  // <Add-ins>/PlimServer, and a file in it.
  const std::string& Folder() const { return folder_; }
  std::string PathOf(const char* fileName) const;
  const std::string& SettingsFile() const { return settingsFile_; }

  // From here on the share is that of `server` (AddinsShare.h): made, shared and its
  // permissions checked for the users group `groupName`; PlimServer, logs and Audit
  // are made with the standard list, which gives Everyone nothing there.
  void UseShareSecurity(std::string server, std::string groupName);
  // The folder of the share itself: 1 when it exists or was created now, 0 when it is
  // missing and could not be made (nothing was created). Without UseShareSecurity only
  // the folder is made, not shared.
  int CheckAddinsDir();
  // CheckAddinsDir, then PlimServer and, made the same way inside it, logs and Audit;
  // 1 when PlimServer exists.
  int CheckIniFileDir();
  // 1 when `path` exists or was created empty (created set to 1); 0 after reporting
  // "The service failed to create file '%s', reason='%s'".
  int CreateIfNotExist(const std::string& path, int* created = nullptr);
  // The settings files the service creates when missing, in the service's order
  // (BxSettings, BxMail, BxBrowse, BxComp); 0 at the first that could not be made.
  int CreateSettingsFiles();

  // [Settings] values of BxSettings.qarv through the profile writer.
  bool WriteSettingsValue(const char* key, const std::string& value);
  bool WriteVersion();
  // `ServerAnyLastProcessedTime` = `unixSeconds`.
  bool WriteHeartbeat(std::int64_t unixSeconds);
  // The start-up form: a failed heartbeat is a critical failure; 1 when written.
  int WriteStartupHeartbeat(std::int64_t unixSeconds);
  // `VoskServer` = this computer; a failure is traced; always 1.
  int DoAddinsChecks();

  // Trace "ReportCriticalFailure:EventLogged %s" and, with `writeFile`, CriticalError.txt
  // replaced whole. The event goes to the service's event source (ServiceEvents.h);
  // an id of kCriticalFailureOwnText reports kEventCriticalFailure with the text.
  void ReportCriticalFailure(bool writeFile, const std::string& text, DWORD eventId,
                             const std::string& insertion = {});
  void ClearCriticalFailure();
  // One line "<%H:%M:%S %d/%m/%y> <text>" added to TaskHistory.log.
  void AddToTaskHistory(const std::string& text);

private:
  // Makes PlimServer (null) or a folder in it; true when it is a folder afterwards.
  bool ensureSecureFolder(const char* name);

  std::string addinsFolder_;
  std::string folder_;
  std::string settingsFile_;
  std::string computerName_;
  std::string server_;    // set by UseShareSecurity
  std::string groupName_; // the users group
  std::mutex historyMutex_; // guards the read-and-replace of TaskHistory.log
};

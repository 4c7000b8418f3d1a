// server/VoskReportFolderIterator.h - the walk that writes the day's Audit reports
//
// Walks the mailboxes and public folders of the collection's scope without changing
// anything, and writes two comma-separated report files into the Audit folder of the
// service's share: daily<yymmdd>.csv with one line per folder (message count and size,
// dates, unread count, replicas) and users<yymmdd>.csv with one line per store (owner
// details from the address book), each described in schema.ini beside it. Every text
// column is quoted with its quotes doubled, so a name holding a comma or a quote stays
// one column. The console reads the files over the share: both are written aside and
// renamed into place only when the walk ended well; a walk that failed or was stopped
// leaves neither file of the day.
// Failures: GenerateReport answers 0, with a level-1 trace, when the default store, the
// address book or a report file cannot be had, and when the walk ends with an error or
// a service stop; a store or folder whose properties cannot be read loses its line (or,
// for a mailbox whose home server cannot be parsed, its folders) and the walk goes on.
// Threads: runs on the run thread; only the service's stop flag is written elsewhere.
#pragma once

#include "common/FolderIterator.h"

#include "platform/base/types.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr const char* kDailyReportPrefix = "daily";
inline constexpr const char* kUsersReportPrefix = "users";
inline constexpr const char* kReportExtension = ".csv";
inline constexpr int kReportOptionMask = 4;
inline constexpr int kCustomColumnCount = 10;

class VoskReportFolderIterator : public FolderIterator {
public:
  // The walk of `processingScope` on `serverName` in `siteDN`, with option mask 4, the
  // mailbox scope given and the settings read from the server's share. `stopFlag` (not
  // owned, may be null) is the service's stop flag.
  VoskReportFolderIterator(int processingScope, const SString& serverName, const SString& siteDN,
                           int mailboxScope, const std::atomic<bool>* stopFlag);
  ~VoskReportFolderIterator() override;

  // Writes the reports of the day into <Add-ins of the server>\PlimServer\Audit: 1 when
  // both files were written completely and put in place, else 0. Blocks for the walk.
  int GenerateReport(LPMAPISESSION session);
  // The walk ended because the service is stopping.
  bool StoppedByShutdown() const { return stopped_; }

  using FolderIterator::FoundMessage;
  using FolderIterator::FoundStore;
  bool FoundStore(LPMDB store, const SString& name, bool isPublic) override;
  bool FoundFolder(LPMAPIFOLDER folder, const SString& name, const SString& parentPath) override;
  bool FoundMessage(LPMESSAGE message, LPMAPIFOLDER folder) override;
  bool ShouldIteratorAbort() override;
  bool PreFoundMailbox() override;

  // The ten custom columns' property tags from `entry`, asked once they are all known.
  void GetCustomProps(LPMAPIPROP entry);

private:
  class ReportFile;

  void writeMailboxLine(LPMAPIPROP owner, bool* walkFolders);

  std::unique_ptr<ReportFile> dailyFile_;
  std::unique_ptr<ReportFile> usersFile_;
  platform::com::ComPtr<IAddrBook> reportBook_; // held while GenerateReport walks
  const std::atomic<bool>* stopFlag_ = nullptr;  // not owned
  bool stopped_ = false;
  std::string storeName_;
  std::string reportDate_;
  std::string serverName_;
  int storeIndex_ = 0;
  bool publicPhase_ = false;
  std::string storeKey_; // of the current store, in hexadecimal text
  std::int64_t sizeSum_ = 0;
  FILETIME lastModified_{};
  FILETIME firstCreated_{};
  int unreadCount_ = 0;
  ULONG customTags_[kCustomColumnCount] = {};
  bool customTagsKnown_ = false;
};

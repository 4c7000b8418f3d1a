// gateway/sink/TempDirectories.h - the per-attachment work folders and their removal
//
// Every attachment the gateway zips or unzips gets a private folder of its own (0700,
// made exclusively) under the machine's temp path, holding its data under a fixed
// name. Afterwards the file is deleted and the folder removed; a folder that cannot be
// removed is recorded for the calling worker thread and tried once more at that
// thread's next message, and again when the sink is destroyed.
// Failures: nothing here fails its caller; every failed removal is traced with its
//   context number, its path and the system error code.
// Locking: `lock_` guards the map and the creation of its entries; it is never held
//   while folders are removed, and never together with the sink's other two locks.
//   An array is appended to and emptied only by its own thread, and by the sweep when
//   no message call is running.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"
#include "platform/win/sync.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Fixed names of the work files inside a work folder: names from a message or an
// archive never build a path.
inline constexpr const char kWorkZipName[] = "attachment.zip";
inline constexpr const char kWorkFolderPrefix[] = "qarv";

class QarvTempDirectories {
public:
  QarvTempDirectories();
  ~QarvTempDirectories();
  QarvTempDirectories(const QarvTempDirectories &) = delete;
  QarvTempDirectories &operator=(const QarvTempDirectories &) = delete;

  // A new private folder below `tempPath` (empty: the machine's temp path).
  static platform::Result<std::string> CreateWorkFolder(const std::string &tempPath);

  // Deletes the file (a failure is traced only), then DeleteQarvDirectory.
  void PerformCleanUp(const std::string &file, const std::string &directory, int context);
  // Removes the (empty) folder; on failure records it for the calling thread.
  void DeleteQarvDirectory(const std::string &directory, int context);
  // Tries each folder once and empties the array, whatever the results.
  static void RemoveTempDirectoriesForThisThread(std::vector<std::string> &directories);
  // The retry for the calling thread: its recorded folders, tried once more.
  void RetryForThisThread();
  // At destruction of the sink: every thread's folders tried once more; map emptied.
  void SweepAll();

  // The folders recorded for thread `threadId` (tests and traces).
  std::vector<std::string> RecordedFor(DWORD threadId);

private:
  std::vector<std::string> *arrayFor(DWORD threadId, bool create);

  CRITICAL_SECTION lock_;
  std::map<DWORD, std::unique_ptr<std::vector<std::string>>> map_; // guarded by lock_
};

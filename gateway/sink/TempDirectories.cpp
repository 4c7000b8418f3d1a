// gateway/sink/TempDirectories.cpp - work folders, their removal and the per-thread retry

#include "gateway/sink/TempDirectories.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/file.h"
#include "platform/win/temp.h"
#include "platform/win/thread.h"

namespace {

// Deletes an attachment's work file and then its folder, and keeps a list, per thread, of folders
// that would not go. PerformCleanUp leads into DeleteQarvDirectory, which appends a failed path to
// the calling thread's array in map_. RetryForThisThread later takes that same array through
// arrayFor and empties it, while SweepAll takes the whole map at once. A folder gets one further
// attempt after it is recorded; if that fails too, a trace is what remains of it.
constexpr char kTraceFileDeleted[] = "PerformCleanUp(%d): deleted '%s'";
constexpr char kTraceFileDeleteFailed[] = "PerformCleanUp(%d): DeleteFile('%s') failed, error %u";
constexpr char kTraceDirectoryRemoved[] = "DeleteQarvDirectory(%d): removed '%s'";
constexpr char kTraceDirectoryRemoveFailed[] =
    "DeleteQarvDirectory(%d): RemoveDirectory('%s') failed, error %u; kept for a retry";
constexpr char kTraceRetryRemoved[] = "RemoveTempDirectoriesForThisThread: removed '%s'";
constexpr char kTraceRetryFailed[] =
    "RemoveTempDirectoriesForThisThread: RemoveDirectory('%s') failed, error %u";
constexpr char kTraceNoArray[] =
    "RemoveTempDirectoriesForThisThread:: array of directories wasn't found thread %d";

} // namespace

QarvTempDirectories::QarvTempDirectories() { InitializeCriticalSection(&lock_); }

QarvTempDirectories::~QarvTempDirectories() { DeleteCriticalSection(&lock_); }

// The caller gets a bare path and with it the duty to clean up: after release() no object removes
// the folder when it goes out of scope.
platform::Result<std::string> QarvTempDirectories::CreateWorkFolder(const std::string &tempPath) {
  auto folder = platform::win::TempDirectory::create(tempPath, kWorkFolderPrefix);
  if (!folder)
    return folder.failure();
  // From here the folder is removed by PerformCleanUp, which records what it cannot.
  return folder->release();
}

// The pointer stays usable after the lock is released because each vector lives on the heap behind
// a unique_ptr, so later insertions for other threads do not move it. SweepAll ends its life. With
// create false, a thread without an entry yields null and the map stays unchanged.
std::vector<std::string> *QarvTempDirectories::arrayFor(DWORD threadId, bool create) {
  platform::win::CriticalSectionLock lock(lock_);
  auto it = map_.find(threadId);
  if (it != map_.end())
    return it->second.get();
  if (!create)
    return nullptr;
  auto inserted = map_.emplace(threadId, std::make_unique<std::vector<std::string>>());
  return inserted.first->second.get();
}

void QarvTempDirectories::PerformCleanUp(const std::string &file, const std::string &directory,
                                         int context) {
  // The file has to go first, since RemoveDirectoryA refuses a folder that still holds something.
  // A file that is already missing is not traced as an error.
  if (!file.empty()) {
    if (DeleteFileA(file.c_str()))
      Trace(3, kTraceFileDeleted, context, file.c_str());
    else if (GetLastError() != ERROR_FILE_NOT_FOUND)
      Trace(1, kTraceFileDeleteFailed, context, file.c_str(), GetLastError());
  }
  DeleteQarvDirectory(directory, context);
}

void QarvTempDirectories::DeleteQarvDirectory(const std::string &directory, int context) {
  if (directory.empty())
    return;
  if (RemoveDirectoryA(directory.c_str())) {
    Trace(3, kTraceDirectoryRemoved, context, directory.c_str());
    return;
  }
  // Read the code before calling Trace, which may itself change the thread's last error; the test
  // below depends on this value.
  DWORD error = GetLastError();
  Trace(1, kTraceDirectoryRemoveFailed, context, directory.c_str(), error);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return; // nothing left to retry
  // Only this thread appends to its own array, so it is used outside the lock.
  arrayFor(GetCurrentThreadId(), true)->push_back(directory);
}

void QarvTempDirectories::RemoveTempDirectoriesForThisThread(
    std::vector<std::string> &directories) {
  for (const std::string &directory : directories) {
    if (RemoveDirectoryA(directory.c_str()))
      Trace(3, kTraceRetryRemoved, directory.c_str());
    else
      Trace(1, kTraceRetryFailed, directory.c_str(), GetLastError());
  }
  // The emptied array stays in the map, so the thread's next failure reuses it and its next retry
  // finds it with nothing to do.
  directories.clear();
}

void QarvTempDirectories::RetryForThisThread() {
  DWORD thread = GetCurrentThreadId();
  std::vector<std::string> *directories = arrayFor(thread, false);
  if (!directories) {
    Trace(4, kTraceNoArray, static_cast<int>(thread));
    return;
  }
  RemoveTempDirectoriesForThisThread(*directories);
}

void QarvTempDirectories::SweepAll() {
  std::map<DWORD, std::unique_ptr<std::vector<std::string>>> entries;
  {
    // The swap leaves map_ empty under the lock, and the slow folder removals then run on the
    // local map without blocking arrayFor. The vectors die with that local map, so no thread may
    // still hold a pointer from arrayFor.
    platform::win::CriticalSectionLock lock(lock_);
    entries.swap(map_);
  }
  for (auto &[thread, directories] : entries)
    RemoveTempDirectoriesForThisThread(*directories);
}

std::vector<std::string> QarvTempDirectories::RecordedFor(DWORD threadId) {
  std::vector<std::string> *directories = arrayFor(threadId, false);
  return directories ? *directories : std::vector<std::string>();
}

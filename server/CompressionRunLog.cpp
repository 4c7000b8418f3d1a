// server/CompressionRunLog.cpp - layout and rewrites of compression.log

#include "server/CompressionRunLog.h"

#include "server/ServerShare.h"
#include "server/ServiceTimeText.h"
#include "server/TextFormat.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/sync.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace {

// The service's string table: the texts of the run log, by resource identifier.
constexpr const char* kInitialisingText = "Initialising compression, please wait...\n"; // 2202
constexpr const char* kHeaderText = "Compression of %s\nStarted at %s\n";                // 2200
constexpr const char* kAbortedText = "Compression results after aborting:\n";            // 2203
constexpr const char* kCompletedText = "Compression results on completion:\n";           // 2204
constexpr const char* kElapsedText = "The scan took %d seconds\n";                       // 2205
constexpr const char* kRunningText = "Compression intermediate results while running:\n"; // 2206
constexpr const char* kFolderText = "Currently processing folder '%s'\n";                // 2207
constexpr const char* kFolderInStoreText = "Currently processing folder '%s' in store '%s'\n"; // 2208
// The argument order in Format must match the placeholders of these texts, as they are filled in
// printf style.
constexpr const char* kSeenText = "Done processing of %d folders, %d messages, %d attachments\n"; // 2209
constexpr const char* kCompressedText =
    "Compressed %d attachments totaling %" PRId64 " bytes down to %" PRId64 " bytes\n"; // 2210
// The doubled percent sign prints a single one after the figure.
constexpr const char* kReducedText = "Compressed files were reduced to %d%% of original size\n"; // 2211
constexpr const char* kNothingText = "No files suitable for compression were found\n";   // 2212

// A store whose changes could not all be saved: the run failed there.
constexpr const char* kSaveFailedText =
    "Failed to save changes in store '%s': %d messages kept their attachments as they were "
    "(error 0x%08X)\n";

constexpr const char* kWriteFailedTrace = "Unable to write log file - errno=%d";

// A %d of the run log shows the low 32 bits of a 64-bit figure.
int low32(std::int64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

// The run-time error number the trace names, for the last errors a rewrite meets.
int runTimeErrorOf(DWORD lastError) {
  switch (lastError) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return 2; // ENOENT
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return 13; // EACCES
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return 28; // ENOSPC
  }
  // Any other error, even a last error of 0, becomes non-zero here. That matters because replace
  // uses 0 for success, so a failed write can't be taken for a good one.
  return 22; // EINVAL
}

} // namespace

// `bytesBefore` must not be 0; Format checks this before calling. Below 100 it multiplies first,
// so 50 and 20 give 40. From 100 up it divides first, which avoids a product that could overflow:
// 1000000 and 420000 give 420000 / 10000 = 42. The divisor is rounded down, so 250 and 100 give
// 100 / 2 = 50.
std::int64_t ReducedToPercent(std::int64_t bytesBefore, std::int64_t bytesAfter) {
  if (bytesBefore < 100)
    return bytesAfter * 100 / bytesBefore;
  return bytesAfter / (bytesBefore / 100);
}

CompressionRunLog::CompressionRunLog(std::string path, std::chrono::milliseconds retryPause,
                                     std::chrono::milliseconds interval)
    : path_(std::move(path)), retryPause_(retryPause), interval_(interval) {}

void CompressionRunLog::WriteInitialLog() {
  if (path_.empty())
    return;
  (void)replace(kInitialisingText); // the first form is best effort: no trace, no retry
}

void CompressionRunLog::StartStats(CompressionStatistics& statistics,
                                   const std::string& description) {
  // Must come before the header is built, since the header shows the start time set here.
  statistics.Start(CurrentUnixSeconds());
  statistics.header = FormatHeader(description, statistics.startTime);
  WriteLog(statistics, false);
}

void CompressionRunLog::WriteInitialLog(CompressionContext&) { WriteInitialLog(); }

// Unlike StartStats, this expects the counters reset and the start time taken already. It writes
// through the statistics overload, which ignores the interval, and then starts the interval so
// that the next running rewrite waits its full length.
void CompressionRunLog::StartLog(CompressionContext& context, const SString& description) {
  context.statistics.header = FormatHeader(description, context.statistics.startTime);
  WriteLog(context.statistics, false);
  lastRunning_ = std::chrono::steady_clock::now();
}

void CompressionRunLog::WriteLog(CompressionContext& context, bool final) {
  // Only running rewrites are held back; a final one is written at once. With an interval of 1000
  // ms, items at 200 and 900 ms after the last rewrite are dropped and one at 1000 ms is written.
  // An interval of 0 writes after every item. A dropped item loses nothing, because each rewrite
  // shows the current totals.
  if (!final) {
    const auto now = std::chrono::steady_clock::now();
    if (interval_.count() > 0 && now - lastRunning_ < interval_)
      return;
    lastRunning_ = now;
  }
  WriteLog(context.statistics, final);
}

std::string CompressionRunLog::FormatHeader(const std::string& description,
                                            std::int64_t startTime) {
  return FormatText(kHeaderText, description.c_str(),
                FormatLongLocalTime(LocalTimeOfValue(startTime)).c_str());
}

// Builds the whole log each time from the statistics and `now`: the state line, then elapsed time
// or current folder, then the header, counts, failed saves and sizes.
std::string CompressionRunLog::Format(const CompressionStatistics& statistics, bool final,
                                      std::int64_t now) {
  std::string text;
  if (!final)
    text = kRunningText;
  else
    text = statistics.aborted ? kAbortedText : kCompletedText;
  if (final)
    text += FormatText(kElapsedText, low32(now - statistics.startTime));
  else if (statistics.storeName.empty())
    text += FormatText(kFolderText, statistics.currentFolder.c_str());
  else
    text += FormatText(kFolderInStoreText, statistics.currentFolder.c_str(),
                   statistics.storeName.c_str());
  text += statistics.header;
  text += FormatText(kSeenText, statistics.foldersSeen, statistics.messagesSeen,
                 statistics.attachmentsSeen);
  // Placed before the early return below, so that failed saves are listed even when nothing was
  // compressed.
  for (const StoreSaveFailure& failure : statistics.saveFailures)
    text += FormatText(kSaveFailedText, failure.store.c_str(), static_cast<int>(failure.messages),
                       static_cast<unsigned>(failure.firstError));
  if (statistics.attachmentsCompressed <= 0)
    return text + kNothingText;
  text += FormatText(kCompressedText, statistics.attachmentsCompressed, statistics.bytesBefore,
                 statistics.bytesAfter);
  // Keeps a zero size away from the division in ReducedToPercent.
  if (statistics.bytesBefore > 0)
    text += FormatText(kReducedText,
                   low32(ReducedToPercent(statistics.bytesBefore, statistics.bytesAfter)));
  return text;
}

void CompressionRunLog::WriteLog(const CompressionStatistics& statistics, bool final) {
  if (path_.empty())
    return;
  // Formatted once, so that every attempt writes the same text.
  const std::string text = Format(statistics, final, CurrentUnixSeconds());
  int error = 0;
  for (int attempt = 1; attempt <= kRunLogAttempts; ++attempt) {
    error = replace(text);
    if (error == 0)
      return;
    // No pause after the last attempt. The pauses block the calling thread, and when all attempts
    // fail only a trace is left, so the caller carries on.
    if (attempt < kRunLogAttempts)
      Sleep(static_cast<DWORD>(retryPause_.count()));
  }
  Trace(1, kWriteFailedTrace, error);
}

int CompressionRunLog::replace(const std::string& text) {
  if (ReplaceFileWhole(path_, text))
    return 0;
  // Read directly after the failed call, before anything else can change the thread's last error.
  return runTimeErrorOf(GetLastError());
}

// server/CompressionRunLog.h - the run log of a batch compression (compression.log)
//
// While a batch compression runs, compression.log on the share shows what is being
// compressed, since when, the folder being processed, how many folders, messages and
// attachments were seen and how far the compressed attachments shrank. It is rewritten
// whole from the run's statistics after every item and once more with the final
// results; each store whose changes could not all be saved has a line of its own after
// the counts. The administration console reads it over the share while the run writes it,
// so each rewrite is written aside and renamed into place: a reader sees the previous
// form or the next, never half of one.
// Failures: a rewrite that cannot be made is tried again after a pause, three attempts
// in all; then "Unable to write log file - errno=%d" is traced (level 1) and the run
// goes on. An empty path switches the log off without a trace. Nothing throws.
// Threads: one run thread writes a log; nothing is shared.
#pragma once

#include "server/CompressionContext.h"
#include "server/CompressionStatistics.h"

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr const char* kRunLogFileName = "compression.log";
inline constexpr auto kRunLogRetryPause = std::chrono::milliseconds(1000);
inline constexpr int kRunLogAttempts = 3;
// The engine's running form is rewritten at most this often (its first and final forms
// always): a rewrite after every item cost the walk a fifth of its time.
inline constexpr auto kRunLogInterval = std::chrono::milliseconds(250);

// "Compressed files were reduced to %d%% of original size": the share of `bytesAfter`
// in `bytesBefore`, in whole percent. From 100 bytes on, after / (before / 100), as the
// console has always shown it; below, after * 100 / before, which has no zero divisor.
// Call only with `bytesBefore` above 0.
std::int64_t ReducedToPercent(std::int64_t bytesBefore, std::int64_t bytesAfter);

// The engine's run log: set as the context's sink, it is rewritten from the context's
// own statistics (no copy of them is kept here).
class CompressionRunLog final : public CompressionRunLogSink {
public:
  // `path`: the full path of the log; empty switches it off. `retryPause`: the wait
  // between attempts of a rewrite.
  // `interval`: the least time between two of the engine's running forms (0: every one).
  explicit CompressionRunLog(std::string path,
                             std::chrono::milliseconds retryPause = kRunLogRetryPause,
                             std::chrono::milliseconds interval = kRunLogInterval);

  const std::string& Path() const { return path_; }

  // The log holds only "Initialising compression, please wait..."; a log that cannot be
  // written is skipped silently. Blocks on the file system only.
  void WriteInitialLog();
  // Starts a statistics period: `statistics` started now (CompressionStatistics::Start),
  // the header made from `description` and the start time; then the running form is
  // written.
  void StartStats(CompressionStatistics& statistics, const std::string& description);
  // Rewrites the log from `statistics`: the running form, or with `final` the form of
  // a completed or aborted run. May block for the retry pauses (about 2 s in all).
  void WriteLog(const CompressionStatistics& statistics, bool final);

  // The engine's moments: the initial line; the header from `description` and the
  // period's start time, then the running form; a rewrite (a running form only when
  // the interval has passed since the last).
  void WriteInitialLog(CompressionContext& context) override;
  void StartLog(CompressionContext& context, const SString& description) override;
  void WriteLog(CompressionContext& context, bool final) override;

  // The text of a rewrite at `now` (seconds since 1970 UTC).
  static std::string Format(const CompressionStatistics& statistics, bool final,
                            std::int64_t now);
  // The two header lines for `description` started at `startTime`.
  static std::string FormatHeader(const std::string& description, std::int64_t startTime);

private:
  // Writes `text` aside and renames it over the log; the errno-style code on failure.
  int replace(const std::string& text);

  std::string path_;
  std::chrono::milliseconds retryPause_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point lastRunning_{}; // the engine's last running form
};

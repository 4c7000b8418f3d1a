// server/HistoricalLog.h - comp_historical.log: every run log of the service, newest first
//
// At the end of a batch compression (and when a run could not start) the run log is put
// on top of comp_historical.log in the same folder, followed by a line "****" and an
// empty line, line ends written as CR LF. The console reads the history over the share
// while the service writes it, so the new history is written aside
// (tmp_comp_historical.log) and renamed over the old one: a reader sees the previous
// history or the next, never half of one. A history that does not exist yet becomes a
// copy of the run log, without a separator.
// Failures: each failed step is traced with its text and leaves the history as it was;
// a history that cannot be read or replaced is tried again after a pause, three
// attempts in all. Nothing throws.
// Threads: written by the run thread only.
#pragma once

#include <chrono>
#include <string>

inline constexpr const char* kHistoricalLogFileName = "comp_historical.log";
inline constexpr const char* kHistoricalTempFileName = "tmp_comp_historical.log";
inline constexpr auto kHistoricalLogRetryPause = std::chrono::milliseconds(1000);
inline constexpr int kHistoricalLogAttempts = 3;

// Puts the run log `runLogPath` on top of the history in its folder. Blocks on the file
// system and for the retry pauses.
void AddToHistoricalLog(const std::string& runLogPath,
                        std::chrono::milliseconds retryPause = kHistoricalLogRetryPause);

// Replaces the run log with the current local time ("%#H:%M:%S on %A %#d %B, %Y"), an
// empty line and `text`, and adds it to the history; a log that cannot be written is
// left alone.
void WriteRunLogMessage(const std::string& runLogPath, const std::string& text);

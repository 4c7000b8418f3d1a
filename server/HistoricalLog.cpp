// server/HistoricalLog.cpp - putting a run log on top of comp_historical.log

#include "server/HistoricalLog.h"

#include "server/ServerShare.h"
#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/file.h"
#include "platform/win/file_stream.h"
#include "platform/win/sync.h"

#include <optional>

namespace {

constexpr const char* kSeparator = "\n****\n\n";
constexpr const char* kUsingTempTrace = "AddToHistoricalLog:Using temp file %s";
constexpr const char* kFirstCopyTrace = "AddToHistoricalLog:CopyFile when no current file failed %d";
constexpr const char* kOpenTempTrace = "AddToHistoricalLog:Open for temp file '%s' failed %d";
constexpr const char* kOpenRunLogTrace = "AddToHistoricalLog:Open for comp file '%s' failed %d";
constexpr const char* kCopyRunLogTrace =
    "AddToHistoricalLog:CopyFileData from comp file to temp file failed";
constexpr const char* kSeparatorTrace = "AddToHistoricalLog:Write for crlf failed %d";
constexpr const char* kCopyHistoryTrace =
    "AddToHistoricalLog:CopyFileData from historical file to temp file failed";
constexpr const char* kCloseTempTrace = "AddToHistoricalLog:Close temp_file failed %d";
constexpr const char* kReplaceTrace =
    "AddToHistoricalLog:CopyFile for final historical log from '%s' to '%s' failed %d";
constexpr const char* kWriteFailedTrace = "CopyFileData:Write failed %d";
constexpr size_t kCopyBlock = 1024;

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The whole file, read in blocks; nullopt with the last error set when it cannot be.
std::optional<std::string> readWhole(const std::string& path) {
  platform::win::FileStream file;
  if (!file.open(path, platform::win::FileStream::Mode::Read))
    return std::nullopt;
  std::string text;
  char block[kCopyBlock];
  for (size_t got; (got = file.read(block, sizeof block)) > 0;)
    text.append(block, got);
  return text;
}

// Text-mode line ends: each line feed not already after a carriage return gets one.
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

// Up to `attempts` tries of `step`, `pause` apart; the last error of the last try stays.
template <typename Step> bool retried(std::chrono::milliseconds pause, Step step) {
  for (int attempt = 1; attempt <= kHistoricalLogAttempts; ++attempt) {
    if (step())
      return true;
    if (attempt < kHistoricalLogAttempts) {
      DWORD error = GetLastError();
      Sleep(static_cast<DWORD>(pause.count()));
      SetLastError(error);
    }
  }
  return false;
}

// The run log, in text-mode line ends, moved into place as the first history; false
// (last error set) when it cannot be read or written, or a history exists.
bool firstHistory(const std::string& runLogPath, const std::string& temp,
                  const std::string& history) {
  std::optional<std::string> runLog = readWhole(runLogPath);
  if (!runLog)
    return false;
  platform::win::FileStream aside;
  if (!aside.open(temp, platform::win::FileStream::Mode::Truncate))
    return false;
  SetLastError(ERROR_SUCCESS);
  bool written = aside.write(withCrLf(*runLog));
  aside.close();
  if (written && GetLastError() == ERROR_SUCCESS && MoveFileA(temp.c_str(), history.c_str()))
    return true;
  DWORD error = GetLastError();
  DeleteFileA(temp.c_str());
  SetLastError(error);
  return false;
}

} // namespace

void AddToHistoricalLog(const std::string& runLogPath, std::chrono::milliseconds retryPause) {
  const std::string folder = folderOf(runLogPath);
  const std::string history = folder + "/" + kHistoricalLogFileName;
  const std::string temp = folder + "/" + kHistoricalTempFileName;

  std::optional<std::string> old;
  bool missing = false;
  retried(retryPause, [&] {
    old = readWhole(history);
    missing = !old && isMissing(GetLastError());
    return old.has_value() || missing;
  });
  if (!old) {
    // No history yet (or one that cannot be read): the run log becomes it, never
    // replacing a history that exists.
    if (!firstHistory(runLogPath, temp, history))
      Trace(1, kFirstCopyTrace, static_cast<int>(GetLastError()));
    return;
  }

  Trace(1, kUsingTempTrace, temp.c_str());
  platform::win::FileStream aside;
  if (!aside.open(temp, platform::win::FileStream::Mode::Truncate)) {
    Trace(1, kOpenTempTrace, temp.c_str(), static_cast<int>(GetLastError()));
    return;
  }
  // Whatever happens from here, the history stays as it was and the temp file goes.
  auto discard = [&] {
    aside.close();
    DeleteFileA(temp.c_str());
  };
  std::optional<std::string> runLog = readWhole(runLogPath);
  if (!runLog) {
    DWORD error = GetLastError();
    discard();
    Trace(1, kOpenRunLogTrace, runLogPath.c_str(), static_cast<int>(error));
    return;
  }
  if (!aside.write(withCrLf(*runLog))) {
    Trace(1, kWriteFailedTrace, static_cast<int>(GetLastError()));
    discard();
    Trace(1, kCopyRunLogTrace);
    return;
  }
  if (!aside.write(withCrLf(kSeparator))) {
    DWORD error = GetLastError();
    discard();
    Trace(1, kSeparatorTrace, static_cast<int>(error));
    return;
  }
  if (!aside.write(withCrLf(*old))) {
    Trace(1, kWriteFailedTrace, static_cast<int>(GetLastError()));
    discard();
    Trace(1, kCopyHistoryTrace);
    return;
  }
  SetLastError(ERROR_SUCCESS);
  aside.close();
  if (DWORD error = GetLastError(); error != ERROR_SUCCESS) {
    DeleteFileA(temp.c_str());
    Trace(1, kCloseTempTrace, static_cast<int>(error));
    return;
  }
  if (!retried(retryPause, [&] {
        return MoveFileExA(temp.c_str(), history.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
      })) {
    Trace(1, kReplaceTrace, temp.c_str(), history.c_str(), static_cast<int>(GetLastError()));
    DeleteFileA(temp.c_str());
  }
}

void WriteRunLogMessage(const std::string& runLogPath, const std::string& text) {
  if (!ReplaceFileWhole(runLogPath, FormatLongLocalTime(CurrentLocalTime()) + "\n\n" + text))
    return;
  AddToHistoricalLog(runLogPath);
}

// batchcompressor/VoskCompress.cpp - the outside batch compressor the mail-client extension starts
//
// Started by the extension's batch-compression command (at idle priority, no
// arguments), the compressor holds <temp>complock with every sharing denied for as long
// as it runs, so the extension can tell that a batch runs; reads its parameters from
// HKCU\...\BatchCompression\Settings (All, Silent, Hierarchy, UseExe, Store, Folder);
// and writes its progress as lines of text to <temp>compression.log, each line flushed
// as it is written so the extension's monitor sees it at once. With Silent 0 it tells
// the user at the end (a message box, answered before the lock goes).
// It does not compress attachments yet: it records what it was asked to do.
// Failures: exit 2 when another compressor holds the lock (the log is not touched),
//   3 without the Settings key, 4 when the log cannot be written; each with one line
//   on standard error.

#include "common/BatchCompressorContract.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/file.h"
#include "platform/win/file_hold.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct CompressorSettings {
  DWORD all = 0;
  DWORD silent = 1;
  DWORD hierarchy = 0;
  DWORD useExe = 0;
  std::vector<BYTE> store;
  std::vector<BYTE> folder;
};

DWORD readDword(HKEY key, const char *name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

std::vector<BYTE> readBinary(HKEY key, const char *name) {
  DWORD size = 0;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY)
    return {};
  std::vector<BYTE> data(size);
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return {};
  data.resize(size);
  return data;
}

bool readSettings(CompressorSettings *settings) {
  std::string path = std::string(kBatchCompressorKey) + "\\" + kBatchSettingsSubkey;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  settings->all = readDword(key, kBatchAllValue, 0);
  settings->silent = readDword(key, kBatchSilentValue, 1);
  settings->hierarchy = readDword(key, kBatchHierarchyValue, 0);
  settings->useExe = readDword(key, kBatchUseExeValue, 0);
  settings->store = readBinary(key, kBatchStoreValue);
  settings->folder = readBinary(key, kBatchFolderValue);
  RegCloseKey(key);
  return true;
}

std::string hexOf(const std::vector<BYTE> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// The progress log: one line at a time, written through at once.
class CompressorLog {
public:
  explicit CompressorLog(const std::string &path)
      : file_(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~CompressorLog() {
    if (file_ != INVALID_HANDLE_VALUE)
      CloseHandle(file_);
  }
  CompressorLog(const CompressorLog &) = delete;
  CompressorLog &operator=(const CompressorLog &) = delete;

  bool open() const { return file_ != INVALID_HANDLE_VALUE; }
  bool line(const std::string &text) {
    std::string out = text + "\r\n";
    DWORD written = 0;
    return WriteFile(file_, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
           FlushFileBuffers(file_);
  }

private:
  HANDLE file_;
};

} // namespace

int main() {
  char temp[MAX_PATH] = {};
  if (!GetTempPathA(sizeof temp, temp)) {
    std::fprintf(stderr, "VoskCompress: no temp folder (error %u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 4;
  }
  auto lock = platform::win::ExclusiveFileHold::take(std::string(temp) + kCompressorLockName, true);
  if (!lock) {
    std::fprintf(stderr, "VoskCompress: another batch compression is running (%s)\n",
                 lock.detail().c_str());
    return 2;
  }
  CompressorSettings settings;
  if (!readSettings(&settings)) {
    std::fprintf(stderr, "VoskCompress: no batch compression settings\n");
    return 3;
  }
  CompressorLog log(std::string(temp) + kCompressorLogName);
  if (!log.open()) {
    std::fprintf(stderr, "VoskCompress: cannot write the log (error %u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 4;
  }
  bool written = log.line("Batch compression started");
  if (settings.all)
    written = written && log.line("Target: every private folder of the profile");
  else
    written = written && log.line("Target: folder " + hexOf(settings.folder) + " of store " +
                                  hexOf(settings.store) +
                                  (settings.hierarchy ? " and its subfolders" : ""));
  written = written && log.line(settings.useExe
                                    ? "Output: self-extracting programs where appropriate"
                                    : "Output: ZIP archives");
  written = written && log.line("No attachment was compressed: this compressor records the "
                                "request only");
  written = written && log.line("Batch compression finished");
  if (!written) {
    std::fprintf(stderr, "VoskCompress: the log could not be written\n");
    return 4;
  }
  if (!settings.silent && platform::ui::startGui()) {
    platform::ui::installQtUserInterface();
    MessageBoxA(nullptr, "Batch compression has finished", "Plim Batch Compression",
                MB_OK | MB_ICONINFORMATION);
  }
  return 0;
}

// batchcompressor/VoskCompress.cpp - the outside batch compressor the mail-client extension starts
//
// Started by the extension's batch-compression command (at idle priority, no
// arguments), the compressor holds <temp>complock with every sharing denied for as long
// as it runs, so the extension can tell that a batch runs; reads its parameters from
// HKCU\...\BatchCompression\Settings (All, Silent, Hierarchy, UseExe, Store, Folder);
// and writes its progress as lines of text to <temp>compression.log, each line flushed
// as it is written so the extension's monitor sees it at once. With Silent 0 it tells
// the user at the end (a message box, answered before the lock goes).
// It logs on to the client's profile (Profile; without it the user's default profile),
// opens the store and folder whose entry ids it was given (with All: the profile's
// private store from the top of its folder tree) and compresses the suitable attachments of their messages, with the folder's
// subfolders when Hierarchy is set, as ZIP archives or self-extracting programs
// (UseExe), under the client's own compression settings (short file names, banned
// extensions, minimum size). Progress lines give the counts as it goes; the last line
// is "Batch compression finished: ..." or, when the profile, store or folder cannot be
// opened, "Batch compression stopped: ...".
// Failures: exit 2 when another compressor holds the lock (the log is not touched),
//   3 without the Settings key, 4 when the log cannot be written, 5 when the profile,
//   store or folder cannot be opened; each with one line on standard error.

#include "batchcompressor/BatchStoreCompressor.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientSettings.h"

#include "common/BatchCompressorContract.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/app.h"
#include "platform/zipkit/zipkit.h"
#include "platform/win/file.h"
#include "platform/win/file_hold.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::string profile; // the client's; empty: the default profile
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

std::string readText(HKEY key, const char *name) {
  char text[256] = {};
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return std::string(text, strnlen(text, size));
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
  settings->profile = readText(key, kBatchProfileValue);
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

using platform::com::ComPtr;

// The MAPI subsystem, a session of the client's profile, the store and the start folder.
class CompressorTarget {
public:
  CompressorTarget() : initialised_(SUCCEEDED(MAPIInitialize(nullptr))) {}
  ~CompressorTarget() {
    folder_.reset();
    store_.reset();
    if (session_)
      session_->Logoff(0, 0, 0);
    session_.reset();
    if (initialised_)
      MAPIUninitialize();
  }
  CompressorTarget(const CompressorTarget &) = delete;
  CompressorTarget &operator=(const CompressorTarget &) = delete;

  // Empty when everything opened, else why not.
  std::string open(const CompressorSettings &settings) {
    if (!initialised_)
      return "the mail subsystem could not be started";
    // The client's own profile when it named one: the stores and folders given are its.
    bool named = !settings.profile.empty();
    ULONG flags = MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL | (named ? 0 : MAPI_USE_DEFAULT);
    if (HRESULT hr = MAPILogonEx(0, named ? const_cast<LPSTR>(settings.profile.c_str()) : nullptr,
                                 nullptr, flags, session_.put());
        FAILED(hr))
      return (named ? "the profile " + settings.profile : std::string("the default profile")) +
             " could not be logged on to (" + errorText(hr) + ")";
    if (settings.all) {
      if (HRESULT hr = HrOpenExchangePrivateStore(session_.get(), store_.put()); FAILED(hr))
        return "the private store could not be opened (" + errorText(hr) + ")";
    } else if (HRESULT hr = session_->OpenMsgStore(
                   0, static_cast<ULONG>(settings.store.size()), entryOf(settings.store), nullptr,
                   MAPI_BEST_ACCESS | MDB_WRITE | MDB_NO_DIALOG, store_.put());
               FAILED(hr)) {
      return "the store could not be opened (" + errorText(hr) + ")";
    }
    std::vector<BYTE> folderId = settings.folder;
    if (settings.all) {
      platform::mapi::MapiBuffer<SPropValue> top;
      if (HRESULT hr = HrGetOneProp(store_.get(), PR_IPM_SUBTREE_ENTRYID, top.put()); FAILED(hr))
        return "the top of the store's folders could not be read (" + errorText(hr) + ")";
      folderId.assign(top->Value.bin.lpb, top->Value.bin.lpb + top->Value.bin.cb);
    }
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    if (HRESULT hr = store_->OpenEntry(static_cast<ULONG>(folderId.size()), entryOf(folderId),
                                       nullptr, MAPI_BEST_ACCESS, &type, opened.put());
        FAILED(hr) || FAILED(opened.as(folder_)))
      return "the folder could not be opened (" + errorText(hr) + ")";
    return {};
  }

  IMAPISession *session() const { return session_.get(); }
  IMsgStore *store() const { return store_.get(); }
  IMAPIFolder *folder() const { return folder_.get(); }

private:
  // MAPI takes entry ids as non-const pointers and does not write through them.
  static LPENTRYID entryOf(const std::vector<BYTE> &id) {
    return id.empty() ? nullptr : reinterpret_cast<LPENTRYID>(const_cast<BYTE *>(id.data()));
  }
  static std::string errorText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
  }

  bool initialised_;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> folder_;
};

// The extension's application profile, so the client settings read its keys.
class ClientProfileApp : public CWinApp {
public:
  ClientProfileApp() : CWinApp(kClientExtAppName) {
    SetRegistryKey(kClientExtRegistryKey);
    std::free(const_cast<char *>(m_pszProfileName));
    m_pszProfileName = strdup(kClientExtProfileName);
  }
};

// The ZIP engine's process start and end, as a library that compresses does them.
class ZipEngineHold {
public:
  ZipEngineHold() {
    platform::zipkit::zipProcessInit(nullptr);
    platform::zipkit::unzipProcessInit(nullptr);
  }
  ~ZipEngineHold() {
    platform::zipkit::unzipProcessEnd();
    platform::zipkit::zipProcessEnd();
  }
  ZipEngineHold(const ZipEngineHold &) = delete;
  ZipEngineHold &operator=(const ZipEngineHold &) = delete;
};

// The client's own settings, as its send path reads them.
CompressionSettings clientCompressionSettings() {
  CompressionSettings settings;
  settings.shortFilenames = GetShortFilenames();
  settings.bannedExtensions = GetBannedExtensions();
  settings.minSizeToCompress = GetMinSizeToCompress();
  return settings;
}

// The last line, the alert when asked for, and the exit code.
int finish(CompressorLog &log, const CompressorSettings &settings, const std::string &last,
           int code) {
  if (!log.line(last)) {
    std::fprintf(stderr, "VoskCompress: the log could not be written\n");
    return 4;
  }
  if (code != 0)
    std::fprintf(stderr, "VoskCompress: %s\n", last.c_str());
  if (!settings.silent && platform::ui::startGui()) {
    platform::ui::installQtUserInterface();
    MessageBoxA(nullptr, code == 0 ? "Batch compression has finished" : last.c_str(),
                "Plim Batch Compression", MB_OK | (code == 0 ? MB_ICONINFORMATION : MB_ICONERROR));
  }
  return code;
}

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
  if (!written) {
    std::fprintf(stderr, "VoskCompress: the log could not be written\n");
    return 4;
  }
  ClientProfileApp profileApp;
  ZipEngineHold zipEngine;
  CompressorTarget target;
  if (std::string failure = target.open(settings); !failure.empty())
    return finish(log, settings, "Batch compression stopped: " + failure, 5);
  BatchStoreCompressor compressor(settings.useExe != 0, clientCompressionSettings(),
                                  [&log](const std::string &text) { log.line(text); });
  if (settings.all || settings.hierarchy)
    compressor.CompressFolderTree(target.session(), target.store(), target.folder());
  else
    compressor.CompressFolderOnly(target.folder());
  std::string last = "Batch compression finished: " + compressor.CountsText();
  if (compressor.Counts().saveFailures)
    last += ", " + std::to_string(compressor.Counts().saveFailures) + " messages not saved";
  return finish(log, settings, last, 0);
}

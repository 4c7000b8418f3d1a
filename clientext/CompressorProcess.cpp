// clientext/CompressorProcess.cpp - the registry hand-over, the start at idle priority, the lock test

#include "clientext/CompressorProcess.h"

#include "clientext/BatchCompressionStrings.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"

#include "common/BatchCompressorContract.h"
#include "common/ExchangeEntryId.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/win/file_hold.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdio>

namespace {

// Runs batch compression in a separate program and tells whether one is running.
// StartCompressionApp writes the options, entry identifiers and profile name to a registry key
// first and only then creates the process, which gets no arguments, so the key has to be filled
// before the start. A failed registry write or start ends it with 0. IsCompressorRunning relies on
// no registry value and judges by a lock file in the temporary folder. The path helpers append
// file names directly, because GetTempPathA ends its result with a backslash; if that call fails,
// the zeroed buffer gives an empty prefix.
std::string tempPath() {
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  return temp;
}

// Closes the Settings key on every way out.
class OpenedKey {
public:
  OpenedKey() = default;
  ~OpenedKey() {
    // The key stays null when RegCreateKeyExA fails, and then there is nothing to close.
    if (key_)
      RegCloseKey(key_);
  }
  OpenedKey(const OpenedKey &) = delete;
  OpenedKey &operator=(const OpenedKey &) = delete;
  // For an empty holder only: a second call through this pointer would overwrite the first handle
  // without closing it.
  PHKEY put() { return &key_; }
  HKEY get() const { return key_; }

private:
  HKEY key_ = nullptr;
};

// Gives false after tracing, so callers can chain calls with || and stop at the first failure. The
// text goes through "%s" and is never itself read as a format.
bool setDword(HKEY key, const char *name, DWORD value, const char *failure) {
  if (RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                     sizeof value) == ERROR_SUCCESS)
    return true;
  Trace(1, "%s", failure);
  return false;
}

// The object's PR_ENTRYID as the value `name`.
bool storeEntryId(HKEY key, IMAPIProp *object, const char *name, const char *getFailure,
                  const char *setFailure) {
  // The property object ties id to PR_ENTRYID in the batch, so a successful Get leaves the
  // identifier in id. A null object, a failed Get and an empty identifier all count as the same
  // failure, and nothing is written then.
  ExchangeEntryId id;
  ExchangePropertyArray properties;
  ExchangeEntryIdProperty entryId(properties, PR_ENTRYID, id);
  if (!object || !properties.Get(object) || id.GetSize() == 0) {
    Trace(1, "%s", getFailure);
    return false;
  }
  if (RegSetValueExA(key, name, 0, REG_BINARY, id.GetBytes(), id.GetSize()) != ERROR_SUCCESS) {
    Trace(1, "%s", setFailure);
    return false;
  }
  return true;
}

// The profile name of the client's session ("" when it cannot be read).
std::string profileOf(IMAPISession *session) {
  // The section is released on every return. An empty result covers a null session, a section that
  // cannot be opened and a name that cannot be read; the caller treats them alike.
  platform::com::ComPtr<IProfSect> section;
  if (!session ||
      FAILED(session->OpenProfileSection(
          reinterpret_cast<LPMAPIUID>(const_cast<char *>(pbGlobalProfileSectionGuid)), nullptr, 0,
          section.put())))
    return {};
  SString name;
  ExchangePropertyArray properties;
  ExchangeStringProperty profileName(properties, PR_PROFILE_NAME, name);
  if (!properties.Get(section.get()))
    return {};
  return name.c_str();
}

} // namespace

std::string CompressorLogPath() { return tempPath() + kCompressorLogName; }
std::string CompressorLockPath() { return tempPath() + kCompressorLockName; }
std::string CompressorProgramPath() {
  return GetClientExtApp().m_installFolder + "/" + kCompressorProgramName;
}

int StartCompressionApp(LPMDB store, LPMAPIFOLDER folder, BOOL all, BOOL silent, BOOL hierarchy,
                        BOOL useExe, IMAPISession *session) {
  // Restored on every way out, the failures' too.
  CWaitCursor wait;
  OpenedKey key;
  std::string path = std::string(kBatchCompressorKey) + "\\" + kBatchSettingsSubkey;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    Trace(1, "StartCompressionApp:RegCreateKeyEx failed");
    return 0;
  }
  // Any nonzero BOOL is stored as exactly 1, so -1 becomes 1. The chain stops at the first failed
  // write, so with a failure at the silent value neither hierarchy nor use_exe is written.
  if (!setDword(key.get(), kBatchAllValue, all ? 1 : 0,
                "StartCompressionApp:RegSetValueEx for all failed!") ||
      !setDword(key.get(), kBatchSilentValue, silent ? 1 : 0,
                "StartCompressionApp:RegSetValueEx for silent failed!") ||
      !setDword(key.get(), kBatchHierarchyValue, hierarchy ? 1 : 0,
                "StartCompressionApp:RegSetValueEx for hierarchy failed!") ||
      !setDword(key.get(), kBatchUseExeValue, useExe ? 1 : 0,
                "StartCompressionApp:RegSetValueEx for use_exe failed!"))
    return 0;
  // The store is written before the folder, and a null store or folder ends the start here. With
  // all set neither is looked at, so both may then be null.
  if (!all && (!storeEntryId(key.get(), store, kBatchStoreValue,
                             "StartCompressionApp:Get for store failed",
                             "StartCompressionApp:RegSetValueEx for store failed!") ||
               !storeEntryId(key.get(), folder, kBatchFolderValue,
                             "StartCompressionApp:Get for folder failed",
                             "StartCompressionApp:RegSetValueEx for folder failed!")))
    return 0;
  std::string profile = profileOf(session);
  // The result of the delete is ignored because a value that was never there is no failure. A name
  // is stored with its terminating zero, as REG_SZ expects: 7 characters take 8 bytes.
  if (profile.empty()) {
    RegDeleteValueA(key.get(), kBatchProfileValue); // no earlier client's profile either
  } else if (RegSetValueExA(key.get(), kBatchProfileValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE *>(profile.c_str()),
                            static_cast<DWORD>(profile.size() + 1)) != ERROR_SUCCESS) {
    Trace(1, "StartCompressionApp:RegSetValueEx for profile failed!");
    return 0;
  }
  std::string program = CompressorProgramPath();
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // lpTitle is a pointer to non-const characters, so the title sits in a local array and not in a
  // string literal.
  char title[] = "Plim Batch Compression";
  startup.lpTitle = title;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(program.c_str(), nullptr, nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &started)) {
    // Read before anything else, since the calls below may replace the thread's last error.
    int error = static_cast<int>(GetLastError());
    RegisterBatchCompressionStrings();
    char text[512];
    std::snprintf(text, sizeof text, LoadClientExtString(IDS_BATCH_START_FAILED).c_str(), error);
    Trace(0, "%s", text);
    return 0;
  }
  // Closing the handles does not end the program; it only gives up this process's hold on it. The
  // ids in the structure remain usable below.
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  // The ids exist only after the start, so the program is already running when they are written. A
  // 0 from this step therefore does not mean that nothing was started.
  if (!setDword(key.get(), kBatchProcessIdValue, started.dwProcessId,
                "StartCompressionApp:RegSetValueEx for process id failed!") ||
      !setDword(key.get(), kBatchThreadIdValue, started.dwThreadId,
                "StartCompressionApp:RegSetValueEx for thread id failed!"))
    return 0;
  return 1;
}

int IsCompressorRunning() {
  auto hold = platform::win::ExclusiveFileHold::take(CompressorLockPath(), false);
  if (hold)
    return 0; // let go again at once
  // Only a sharing violation proves that another holder has the file open. Any other error, such
  // as a missing file, counts as not running.
  return hold.code() == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ? 1 : 0;
}

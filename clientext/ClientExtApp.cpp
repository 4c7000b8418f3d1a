// clientext/ClientExtApp.cpp - start-up of the extension library and its registration check

#include "clientext/ClientExtApp.h"

#include "clientext/ClientExtLanguage.h"
#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"

#include "common/ExecutionTrace.h"
#include "common/SString.h"

#include "platform/base/format_message.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/unknown.h"
#include "platform/win/file.h"
#include "platform/win/registry.h"
#include "platform/win/shell_folder.h"
#include "platform/win/string_resource.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/win/version.h"
#include "platform/ui/ui_help.h"
#include "platform/zipkit/zipkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Starts the extension library's application object, reconciles its entries in the mail client's
// machine-wide extension list, and holds state shared by the whole process. The first
// GetClientExtApp call makes the object and runs InitInstance, which binds the user's registry
// profile, chooses the language catalogue, starts the trace and ends with CheckRegistry.
// CheckRegistry reads the list, may rewrite it, and leaves its verdict in the object's flags. When
// it changes the list it also deletes the client's cache and raises the install sequence numbers,
// so that other users notice at their next start. The resource module, start-up decision and
// submitted search key sit behind one mutex in a single static object.
constexpr char kHelpIndexTopic[] = "index.htm";
constexpr char kHelpBatchCompressionTopic[] = "a6batchcompression.htm";

struct ProcessState {
  std::mutex mutex; // guards every field
  StartupDecision decision = StartupDecision::NotTaken;
  ExchangeEntryId submittedSearchKey;
  HINSTANCE resourceModule = nullptr;
};

// Built on first use, so it is ready however early an accessor is called; the language runs the
// construction once even when threads race for it.
ProcessState& processState() {
  static ProcessState state;
  return state;
}

// "%s%sThat was error code 0x%x" with the system's text of the code.
void TraceErrorText(int level, const char* prefix, DWORD code) {
  Trace(level, "%s%sThat was error code 0x%x", prefix, platform::errorText(code).c_str(),
        static_cast<unsigned>(code));
}

// A value of the extension list as CheckRegistry keeps it.
struct ListValue {
  std::string name;
  std::string data;
  DWORD type = REG_SZ;
  DWORD index = 0;
  bool found = false;
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// A text value written with its terminating zero, as the client reads REG_SZ.
LONG WriteText(HKEY key, const std::string& name, const std::string& data, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1));
}

// The framework's help file of the module at `modulePath`: its name with ".chm".
std::string DefaultHelpPath(const std::string& modulePath) {
  // A dot counts as the extension only when it comes after the last slash: "C:\x\ext.dll" gives
  // "C:\x\ext.chm", while "C:\a.b\ext" keeps its folder and gives "C:\a.b\ext.chm".
  size_t slash = modulePath.find_last_of("/\\");
  size_t dot = modulePath.find_last_of('.');
  if (modulePath.empty())
    return {};
  std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                         ? modulePath.substr(0, dot)
                         : modulePath;
  return stem + ".chm";
}

// An item-id list the shell allocated, freed with the task allocator.
struct ItemIdListFree {
  void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using UniqueItemIdList = std::unique_ptr<ITEMIDLIST, ItemIdListFree>;

void ShowMessageWithError(UINT id, DWORD code) {
  std::string text = LoadClientExtString(id) + platform::errorText(code);
  // The text goes through "%s" because a percent sign in a catalogue or system message would
  // otherwise be read as a format.
  Trace(0, "%s", text.c_str());
}

} // namespace

CPlimClientExtApp::CPlimClientExtApp() : CWinApp(kClientExtAppName) {}

BOOL CPlimClientExtApp::InitInstance() {
  SetRegistryKey(kClientExtRegistryKey);
  // The profile name is a heap string owned by the application object, so the old one is freed and
  // the new one is made with strdup. This must come before the first GetProfile call below, which
  // reads under that name.
  std::free(const_cast<char*>(m_pszProfileName));
  m_pszProfileName = strdup(kClientExtProfileName);

  char module[MAX_PATH] = {};
  // The address of a function in this library stands for its module; a null module would ask for
  // the client program's executable instead.
  GetModuleFileNameA(reinterpret_cast<HMODULE>(&GetClientExtApp), module, sizeof module);
  m_installFolder = module;
  size_t slash = m_installFolder.find_last_of("/\\");
  // The folder is kept without its trailing slash. A path with no slash leaves it empty, and the
  // catalogue search then skips it.
  m_installFolder = slash == std::string::npos ? std::string() : m_installFolder.substr(0, slash);

  RegisterClientExtStrings();
  std::string languageMessage;
  // An empty LanguageCode lets the thread's locale decide. The call also fills m_helpFile and a
  // message, which is traced only further down, once the trace has been set up from the profile.
  SetClientExtResourceModule(SetCorrectLanguageResource(
      m_installFolder, GetProfileStringA(kSettingsSection, kLanguageCodeSetting, ""),
      DefaultHelpPath(module), m_helpFile, languageMessage));
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  m_disabledUntilRestart = false;
  m_encryptionIsEntrust = false;
  // Must run before InitTraceFromProfile, so that the previous trace.log is moved aside before the
  // new trace is set up.
  KeepOlderTraceFile();
  std::free(const_cast<char*>(m_pszAppName));
  m_pszAppName = strdup(kClientExtAppName);
  InitTraceFromProfile(this);
  Trace(1, "Plim Compression version: %s built %s %s", GetProductVersion().c_str(), __DATE__,
        __TIME__);
  Trace(1, "%s", languageMessage.c_str());
  CheckRegistry();
  return TRUE;
}

// With Log above 0, trace.log of the temp folder is kept as tracePnNNNNNN.log.
void CPlimClientExtApp::KeepOlderTraceFile() {
  // Log is both the switch and the next file number. With Log at 7 the old trace becomes
  // tracePn000007.log and Log becomes 8. The cast lets a negative setting count as off.
  int log = static_cast<int>(GetProfileIntA(kSettingsSection, kLogSetting, 0));
  if (log <= 0)
    return;
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  // GetTempPathA ends the folder with a backslash, so the file name is appended directly.
  std::string current = std::string(temp) + kTraceFileName;
  if (GetFileAttributesA(current.c_str()) == INVALID_FILE_ATTRIBUTES)
    return;
  char kept[MAX_PATH + 32];
  std::snprintf(kept, sizeof kept, "%stracePn%06d.log", temp, log);
  MoveFileA(current.c_str(), kept);
  // After 999999 the number returns to 1, not 0, because 0 would switch the keeping off. It
  // advances even when the move failed, so a number whose file already exists does not block the
  // next start.
  WriteProfileInt(kSettingsSection, kLogSetting, log >= 999999 ? 1 : log + 1);
}

std::string CPlimClientExtApp::GetProductVersion() {
  char module[MAX_PATH] = {};
  GetModuleFileNameA(reinterpret_cast<HMODULE>(&GetClientExtApp), module, sizeof module);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(module, &handle);
  std::vector<char> block(size);
  void* found = nullptr;
  UINT length = 0;
  // The size test comes first, so an empty block is not queried. Four bytes are needed because the
  // translation is a pair of 16-bit words, language and code page.
  if (size == 0 || !GetFileVersionInfoA(module, handle, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &found, &length) || length < 4)
    return "Unknown";
  const WORD* translation = static_cast<const WORD*>(found);
  char query[64];
  // The version strings are filed under that pair in hex: 0x0409 and 0x04b0 give
  // "\StringFileInfo\040904b0\ProductVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", translation[0],
                translation[1]);
  if (!VerQueryValueA(block.data(), query, &found, &length) || length == 0)
    return "Unknown";
  // `found` points into `block`, so the text is copied into the returned string before the block
  // goes away.
  return ReplaceAll(static_cast<const char*>(found), ", ", ".");
}

BOOL CPlimClientExtApp::HelpRequest(HWND window, DWORD_PTR id, UINT) {
  // The trace shows identifier 3 as 0, as the help of the framework always has.
  constexpr DWORD_PTR kUnshownId = 3;
  Trace(1, "Request help cmd=%d id=%lu from '%s'", id == kHelpCloseAllId ? 2 : 1,
        static_cast<unsigned long>(id == kUnshownId ? 0 : id), m_helpFile.c_str());
  if (id == kHelpCloseAllId) {
    HtmlHelpA(window, nullptr, HH_CLOSE_ALL, 0);
    return TRUE;
  }
  const char* topic = id == kHelpBatchCompressionId ? kHelpBatchCompressionTopic : kHelpIndexTopic;
  // The form "file.chm::/index.htm" names one page inside a compiled help file.
  HtmlHelpA(window, (m_helpFile + "::/" + topic).c_str(), HH_DISPLAY_TOPIC, 0);
  return TRUE;
}

// A value that is not exactly four bytes long counts as missing. The -1 equals the default
// CheckRegistry uses for the user's number, so when neither number exists the two agree and no
// restart is asked for.
int CPlimClientExtApp::ReadMachineInstallSequenceNumber() {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return -1;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), kInstallSequenceValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      size != sizeof value)
    return -1;
  return static_cast<int>(value);
}

// Called after the extension list was changed. With both numbers at 4, this user and the machine
// go to 5; another user still at 4 finds the difference in CheckRegistry, takes over 5 and is
// asked to restart.
void CPlimClientExtApp::RaiseInstallSequenceNumber() {
  int user = static_cast<int>(GetProfileIntA("settings", kInstallSequenceValue, 0));
  WriteProfileInt("settings", kInstallSequenceValue, user + 1);
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS)
    return;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_DWORD;
  LONG read = RegQueryValueExA(key.get(), kInstallSequenceValue, nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size);
  if (read != ERROR_SUCCESS || size != sizeof value) {
    type = REG_DWORD;
    // A missing or odd-sized machine value starts at 0xFFFFFFFF, so the addition below wraps it to
    // 0.
    value = static_cast<DWORD>(-1);
  }
  value += 1;
  RegSetValueExA(key.get(), kInstallSequenceValue, 0, type, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
}

// Reads the whole list first, then decides. Without an encryption product a second entry of ours
// is removed. With one, the user's sequence number must match the machine's, and our two entries
// must stand on either side of the product's. If they do not, the list is rebuilt in that order.
// Each path that changes the list ends with the extension disabled until the client restarts.
void CPlimClientExtApp::CheckRegistry() {
  platform::win::UniqueKey key;
  LONG code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, KEY_READ, key.put());
  if (code != ERROR_SUCCESS) {
    TraceErrorText(1, "CheckRegistry unable to open reg key: ", static_cast<DWORD>(code));
    return;
  }
  ListValue first, second, encryption, setup;
  int encryptionCount = 0;
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Both lengths are set again on each pass, because RegEnumValueA overwrites them with the
    // sizes it found.
    DWORD nameLength = sizeof name;
    BYTE data[256];
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    code = RegEnumValueA(key.get(), index, name, &nameLength, nullptr, &type, data, &dataLength);
    if (code == ERROR_NO_MORE_ITEMS)
      break;
    if (code == ERROR_MORE_DATA)
      continue; // longer than the client's entries can be
    if (code != ERROR_SUCCESS) {
      TraceErrorText(1, "CheckRegistry unable to enumerate values: ", static_cast<DWORD>(code));
      m_disabledUntilRestart = true;
      return;
    }
    // Registry data need not end in a zero, so the text stops at the first zero or at the length
    // read, whichever comes first.
    std::string text(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), dataLength));
    std::string valueName(name, nameLength);
    // Both of our value names begin with this text, so the entries are told apart by position: the
    // one enumerated first is `first`, a later one `second`. The data of `first` is brought to its
    // ";1;" form, so "a;2;b" is kept as "a;1;b" and the rebuild can derive both entries from it.
    if (StartsWithIgnoringCase(valueName, kFirstInstanceValue)) {
      if (!first.found)
        first = {valueName, ReplaceAll(text, ";2;", ";1;"), type, index, true};
      else
        second = {valueName, text, type, index, true};
    } else if (strcasecmp(valueName.c_str(), kPgpValue) == 0 || valueName == kEntrustValue) {
      Trace(1, "CheckRegistry found '%s' in registry", valueName.c_str());
      encryption = {valueName, text, type, index, true};
      ++encryptionCount;
      if (valueName == kEntrustValue)
        m_encryptionIsEntrust = true;
    } else if (valueName == kOutlookSetupValue) {
      setup = {valueName, text, type, index, true};
    }
  }
  // The check does not stop here; it goes on with `encryption` holding the product entry that was
  // read last.
  if (encryptionCount > 1) {
    Trace(0, "%s", LoadClientExtString(IDS_TWO_ENCRYPTION_PRODUCTS).c_str());
    m_disabledUntilRestart = true;
  }
  // With no encryption product to surround, one entry is enough. If there is no second entry,
  // nothing is written and the flags stay as they are.
  if (encryptionCount == 0) {
    if (!second.found)
      return;
    platform::win::UniqueKey writable;
    code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, KEY_ALL_ACCESS, writable.put());
    if (code != ERROR_SUCCESS) {
      TraceErrorText(1, "Check Registry failed to open key for all access: ",
                     static_cast<DWORD>(code));
      m_disabledUntilRestart = true;
      return;
    }
    code = RegDeleteValueA(writable.get(), kSecondInstanceValue);
    if (code != ERROR_SUCCESS) {
      m_disabledUntilRestart = true;
      ShowMessageWithError(IDS_REGISTRY_UPDATE_FAILED, static_cast<DWORD>(code));
      return;
    }
    // Reached only once the value is gone, so a failed delete neither drops the cache nor raises
    // the numbers.
    DeleteExtendDat();
    RaiseInstallSequenceNumber();
    m_disabledUntilRestart = true;
    Trace(0, "%s", LoadClientExtString(IDS_RESTART_CLIENT).c_str());
    m_compatibilityMode = true;
    return;
  }

  int user = static_cast<int>(GetProfileIntA(kSettingsSection, kInstallSequenceValue, -1));
  int machine = ReadMachineInstallSequenceNumber();
  Trace(1, "CheckRegistry found user setting %x global setting %x", static_cast<unsigned>(user),
        static_cast<unsigned>(machine));
  // The list was changed since this user's last start. With the user at 3 and the machine at 4, 4
  // is stored, the user's cache is dropped and a restart is asked for; at the next start the
  // numbers agree and the check goes on to the order of the entries.
  if (user != machine) {
    WriteProfileInt(kSettingsSection, kInstallSequenceValue, machine);
    DeleteExtendDat();
    Trace(0, "%s", LoadClientExtString(IDS_RESTART_CLIENT).c_str());
    m_disabledUntilRestart = true;
    m_compatibilityMode = true;
    return;
  }
  // The enumeration index is taken as an entry's place in the list. Indexes 2, 5 and 6 for ours,
  // the product's and ours pass, and nothing is written.
  if (first.found && second.found && first.index < encryption.index &&
      encryption.index < second.index) {
    Trace(1, "Plim Compression running in Compatibility Mode");
    m_compatibilityMode = true;
    return;
  }
  if (!first.found) {
    // Registered under a name of its own: there is no entry of ours to place around the
    // encryption product's, and rebuilding the list would write empty entries into it.
    // It stays as it is; beside the encryption product the client keeps the data.
    Trace(1, "CheckRegistry found no '%s' entry - the list is left as it is",
          kFirstInstanceValue);
    m_compatibilityMode = true;
    return;
  }

  platform::win::UniqueKey writable;
  code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, KEY_ALL_ACCESS, writable.put());
  if (code != ERROR_SUCCESS) {
    TraceErrorText(1, "Check Registry failed to open key for all access: ", static_cast<DWORD>(code));
    m_disabledUntilRestart = true;
    return;
  }
  Trace(1, "CheckRegistry reconfiguring registry section");
  // Our second entry is the first one's data with its number changed: "a;1;b" becomes "a;2;b".
  std::string secondData = ReplaceAll(first.data, ";1;", ";2;");
  // The entries are deleted and then written back one by one, because their order is what matters
  // and replacing data in place would not set it. A failure here disables the extension but does
  // not stop the rebuild, since the same value is written again below.
  code = RegDeleteValueA(writable.get(), kFirstInstanceValue);
  if (code != ERROR_SUCCESS) {
    m_disabledUntilRestart = true;
    TraceErrorText(1, "CheckRegistry", static_cast<DWORD>(code));
  }
  // From here on a failure leaves the list half rebuilt: the user is told.
  auto failed = [&](LONG result) {
    m_disabledUntilRestart = true;
    ShowMessageWithError(IDS_REGISTRY_UPDATE_FAILED, static_cast<DWORD>(result));
  };
  // Until it is written back below, the encryption product's entry exists only in `encryption`;
  // the same holds for `setup` after its delete. Keep nothing between the deletes and the writes
  // that could leave early without reporting through `failed`.
  if ((code = RegDeleteValueA(writable.get(), encryption.name.c_str())) != ERROR_SUCCESS)
    return failed(code);
  // Fails also when there was no second entry, which is a normal case here.
  if (RegDeleteValueA(writable.get(), kSecondInstanceValue) != ERROR_SUCCESS)
    Trace(1, "CheckRegistry failed to delete '%s' (not critical)", kSecondInstanceValue);
  // The client's own setup entry goes after ours again, with the data it had.
  if (setup.found)
    RegDeleteValueA(writable.get(), kOutlookSetupValue);
  if ((code = WriteText(writable.get(), kFirstInstanceValue, first.data)) != ERROR_SUCCESS)
    return failed(code);
  if ((code = WriteText(writable.get(), encryption.name, encryption.data, encryption.type)) !=
      ERROR_SUCCESS)
    return failed(code);
  if ((code = WriteText(writable.get(), kSecondInstanceValue, secondData)) != ERROR_SUCCESS)
    return failed(code);
  if (setup.found &&
      (code = WriteText(writable.get(), kOutlookSetupValue, setup.data, setup.type)) != ERROR_SUCCESS)
    return failed(code);
  // The list is flushed and its key closed before the cache is dropped and the numbers raised, so
  // those steps follow only a completely written list.
  if ((code = RegFlushKey(writable.get())) != ERROR_SUCCESS)
    return failed(code);
  writable.reset();
  DeleteExtendDat();
  RaiseInstallSequenceNumber();
  m_disabledUntilRestart = true;
  Trace(0, "%s", LoadClientExtString(IDS_RESTART_CLIENT).c_str());
}

// The client rebuilds its extension cache when the files are missing, so that a changed
// extension list takes effect at its next start.
void CPlimClientExtApp::DeleteExtendDat() {
  char windows[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(windows, sizeof windows);
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer size means there is no usable path.
  if (length > 0 && length < sizeof windows) {
    std::string cache = std::string(windows) + "\\" + kExtendDatName;
    if (GetFileAttributesA(cache.c_str()) != INVALID_FILE_ATTRIBUTES)
      DeleteFileA(cache.c_str());
  }

  PIDLIST_ABSOLUTE found = nullptr;
  HRESULT hr = SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &found);
  // Takes ownership before the result is tested, so every return below frees the list.
  UniqueItemIdList list(found);
  if (FAILED(hr)) {
    Trace(1, "CPlimClientExtApp::DeleteExtendDat SHGetSpecialFolderLocation failed %x",
          static_cast<unsigned>(hr));
    return;
  }
  char appData[MAX_PATH] = {};
  if (!SHGetPathFromIDList(list.get(), appData)) {
    Trace(1, "CPlimClientExtApp::DeleteExtendDat SHGetPathFromIDList failed");
    return;
  }
  Trace(1, "CPlimClientExtApp::DeleteExtendDat got folder locaiton '%s'", appData);
  std::string profile = appData;
  size_t slash = profile.find_last_of('\\');
  profile = slash == std::string::npos ? std::string() : profile.substr(0, slash);

  const struct {
    const char* below;
    const char* failure;
  } caches[] = {
      {"\\Application Data\\microsoft\\outlook\\extend.dat",
       "Attempt to delete extend.dat in app data failed (not critical): "},
      {"\\Local Settings\\Application Data\\microsoft\\outlook\\extend.dat",
       "Attempt to delete extend.dat in local settings app data failed (not critical): "},
  };
  for (const auto& cache : caches) {
    std::string path = profile + cache.below;
    Trace(1, "trying delete file on '%s'", path.c_str());
    // A file that does not exist also lands here and is only traced; the second path is tried
    // either way.
    if (!DeleteFileA(path.c_str()))
      TraceErrorText(1, cache.failure, GetLastError());
  }
}

// The static's initialiser runs once, and other threads wait for it to finish. Nothing that
// InitInstance calls may call GetClientExtApp, because that would re-enter the initialiser;
// InitInstance itself only takes the function's address.
CPlimClientExtApp& GetClientExtApp() {
  static CPlimClientExtApp* app = [] {
    auto* made = new CPlimClientExtApp(); // lives to the end of the client process
    made->InitInstance();
    return made;
  }();
  return *app;
}

// Null is valid and selects the built-in resources. The handle replaced here is not released.
void SetClientExtResourceModule(HINSTANCE module) {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  state.resourceModule = module;
}

HINSTANCE GetClientExtResourceModule() {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  // The built-in resources by the library's real handle: the client's copy of the
  // window layer is given it with the options page and finds the page's template by it.
  return state.resourceModule ? state.resourceModule : AfxGetResourceHandle();
}

// Each accessor takes the lock for itself, so reading the decision and then setting it is not one
// atomic step.
StartupDecision GetStartupDecision() {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  return state.decision;
}

void SetStartupDecision(StartupDecision decision) {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  state.decision = decision;
}

// Returns a copy made while the lock is held, so a later submit cannot change the key the caller
// holds.
ExchangeEntryId GetSubmittedSearchKey() {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  return state.submittedSearchKey;
}

void SetSubmittedSearchKey(const ExchangeEntryId& key) {
  auto& state = processState();
  std::lock_guard lock(state.mutex);
  state.submittedSearchKey = key;
}

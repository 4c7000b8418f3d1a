// admin/VoskAdminApp.cpp - the console's application object

#include "admin/VoskAdminApp.h"

#include "admin/CheckServer.h"
#include "admin/LogoWindow.h"
#include "admin/ProfileStringList.h"

#include "common/ExchangeProfile.h"
#include "common/MapiAppConfig.h"
#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/base/codepage.h"
#include "platform/com/activation.h"
#include "platform/com/rpc.h"
#include "platform/com/security.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/win/registry.h"
#include "platform/win/version.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/file_stream.h"
#include "platform/win/handle.h"
#include "platform/win/thread.h"
#include "platform/win/profile.h"
#include "platform/win/profile_commit.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <vector>

namespace {

// Holds what the console's pages share: the current server, the settings files on its share, the
// access levels to them, the admin's Exchange session and the connection to the compression
// service. InitInstance starts tracing, COM and MAPI, takes the last server of the history and
// runs the main window; ExitInstance lets the session and the service go before it ends COM. The
// settings calls find their file from the section name and m_currentServer, so a server must be
// chosen first. Code that needs Exchange calls InitaliseStore, which keeps a live session or makes
// a new one.
constexpr const char* kReadStringTrace = "VoskAdminApp::ReadINIString '%s' '%s' from '%s'";
constexpr const char* kReadStringResultTrace = "VoskAdminApp::ReadINIString '%s' '%s' returning '%s'";
constexpr const char* kReadIntTrace = "VoskAdminApp::ReadINIInt %s %s %d from %s";
constexpr const char* kReadIntResultTrace = "VoskAdminApp::ReadINIInt %s %s %d returning %d";
constexpr const char* kNoFileTrace = "VoskAdminApp: section '%s' has no settings file yet";
constexpr const char* kWriteFailedTrace = "VoskAdminApp::WriteINIString '%s' '%s' to '%s' failed, error %u";
constexpr const char* kTempProfileTrace = "CreateTempProfileName created '%s'";

constexpr const char* kWriteListTrace = "WriteMailboxList called for section %s";
constexpr const char* kWriteListFailedTrace = "VoskAdminApp::WriteMailboxList: %s";
constexpr const char* kReadListTrace = "ReadMailboxList called for section %s";
constexpr const char* kReadListDoneTrace = "Mailbox list read successfully %d items";
constexpr const char* kMailboxesHeader = "[Mailboxes]\r\n";
constexpr const char* kCountKey = "Count";
constexpr size_t kHeaderLineChars = 1024;

constexpr const char* kHelpFileName = "PlimServer.chm";

constexpr const char* kSettingsSection = "Settings";
constexpr const char* kServerSection = "Server";
constexpr const char* kTraceKey = "trace";
constexpr const char* kTraceModeKey = "TraceMode";
constexpr const char* kTraceLevelKey = "TraceLevel";
constexpr const char* kTracePathKey = "TracePath";
constexpr const char* kTraceFolder = "logs";
constexpr const char* kTraceFile = "trace.log";
constexpr const char* kServiceMachineKey = "VoskServer";
constexpr const char* kMailboxNameKey = "Mailbox Name";
constexpr const char* kPlatinumKey = "Platinum";
constexpr const char* kServersSection = "Servers";
constexpr const char* kServerValuePrefix = "Name";

constexpr const char* kConnectingText = "Connecting to Plim Compression Service: Please Wait";
constexpr const char* kDisconnectingText = "Disconnecting from Plim Compression Service: Please Wait";
constexpr const char* kStoreLogonError =
    "Failed to initialise connection to the Exchange Server. This may be due to your current NT "
    "user not being allowed to use Plim Compression Server. You do not have permission to log "
    "into the '%s' mailbox, or you are not a member of a group who has that permission.";

constexpr DWORD kFirstBuffer = 300;
constexpr DWORD kBufferStep = 100;

struct SectionFile {
  const char* section;
  const char* file;
};
// Several sections may share one file, as "Settings" and "Server" do. A section not listed here is
// looked up in m_sharePath instead.
constexpr SectionFile kSectionFiles[] = {
    {"Settings", kSettingsFile}, {"Server", kSettingsFile}, {"Compression", kCompressionFile},
    {"Mailboxes", kMailboxFile}, {"Policy", kPolicyFile},   {"Defrag", kMaintenanceFile},
    {"Schedule", kScheduleFile},
};

} // namespace

// The address book came from the MAPI session, so it is released before the logoff.
VoskAdminApp::~VoskAdminApp() {
  m_compServer.reset();
  m_addressBook.reset();
  m_adminStore.Logoff();
}

VoskAdminApp::VoskAdminApp() : CWinApp("PlimAdmin") {
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string folder(program, length);
  // The last separator is kept, so "C:\Plim\Admin.exe" gives the folder "C:\Plim\" and the help
  // file name can simply be appended. Without a separator the name stands alone.
  if (size_t slash = folder.find_last_of("/\\"); slash != std::string::npos)
    folder.erase(slash + 1);
  else
    folder.clear();
  m_helpFile = folder + kHelpFileName;
}

// Help is opened by context number in `data`; the command argument is not used.
void VoskAdminApp::WinHelp(DWORD_PTR data, UINT) {
  HtmlHelpA(m_pMainWnd, m_helpFile.c_str(), HH_HELP_CONTEXT, data);
}

// Null when there is no application object or it is of another class, so callers test the result.
VoskAdminApp* AdminApp() { return dynamic_cast<VoskAdminApp*>(AfxGetApp()); }

// Null either without an application or after a failed logon; only the second shows the logon
// error.
VoskAdminApp* AdminStoreSession() {
  VoskAdminApp* app = AdminApp();
  if (app && !app->InitaliseStore()) {
    app->ShowStoreLogonError();
    return nullptr;
  }
  return app;
}

LPMDB AdminPublicStore(const char* missingTrace) {
  VoskAdminApp* app = AdminStoreSession();
  if (!app)
    return nullptr;
  LPMDB store = app->AdminStore().PublicStore();
  // A failed logon has already been reported by AdminStoreSession, so only a session without a
  // public store is traced here, with the caller's own words.
  if (!store)
    Trace(1, "%s", missingTrace);
  return store;
}

// The result ends in a backslash so that a file name can follow. With no current server it is
// empty, which callers take as "no file" and not as a relative path.
std::string VoskAdminApp::SettingsFolder() const {
  if (m_currentServer.empty())
    return {};
  return "\\\\" + m_currentServer + "\\" + kAddinsShare + "\\" + kServiceFolder + "\\";
}

// A listed section gives an empty name while no server is chosen. An unlisted one gives
// m_sharePath whether or not there is a server.
std::string VoskAdminApp::SectionFileName(const char* section) const {
  for (const SectionFile& entry : kSectionFiles)
    if (std::strcmp(entry.section, section) == 0) {
      std::string folder = SettingsFolder();
      return folder.empty() ? std::string() : folder + entry.file;
    }
  return m_sharePath;
}

std::string VoskAdminApp::ReadINIString(const char* section, const char* key) {
  std::string file = SectionFileName(section);
  Trace(4, kReadStringTrace, section, key, file.c_str());
  if (file.empty()) {
    Trace(4, kNoFileTrace, section);
    return {};
  }
  // A value that fills the buffer may have been cut: read again with more room.
  std::vector<char> buffer(kFirstBuffer);
  DWORD got = 0;
  for (;;) {
    // A missing key and a key with an empty value both come back as an empty string, so callers
    // cannot tell them apart.
    got = GetPrivateProfileStringA(section, key, "", buffer.data(),
                                   static_cast<DWORD>(buffer.size()), file.c_str());
    // The call returns at most the buffer size less one. With 300 bytes, 299 means the value may
    // be cut, so the next try has 400 bytes, then 500, until the value leaves room.
    if (got != buffer.size() - 1)
      break;
    buffer.resize(buffer.size() + kBufferStep);
  }
  std::string value(buffer.data(), got);
  Trace(4, kReadStringResultTrace, section, key, value.c_str());
  return value;
}

int VoskAdminApp::ReadINIInt(const char* section, const char* key, int defaultValue) {
  std::string file = SectionFileName(section);
  Trace(4, kReadIntTrace, section, key, defaultValue, file.c_str());
  // With no file to ask, the caller's default is the answer, the same as for a missing key.
  if (file.empty()) {
    Trace(4, kNoFileTrace, section);
    return defaultValue;
  }
  int value = static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, file.c_str()));
  Trace(4, kReadIntResultTrace, section, key, defaultValue, value);
  return value;
}

// As with the Win32 call beneath it, a null value removes the key and a null key removes the whole
// section, which is why the failure trace guards against a null key. The section itself must not
// be null, since it is compared by strcmp.
BOOL VoskAdminApp::WriteINIString(const char* section, const char* key, const char* value) {
  std::string file = SectionFileName(section);
  if (file.empty()) {
    Trace(1, kNoFileTrace, section);
    return FALSE;
  }
  if (WritePrivateProfileStringA(section, key, value, file.c_str()))
    return TRUE;
  Trace(1, kWriteFailedTrace, section, key ? key : "", file.c_str(),
        static_cast<unsigned>(GetLastError()));
  return FALSE;
}

BOOL VoskAdminApp::WriteINIInt(const char* section, const char* key, int value) {
  // The longest int, "-2147483648", takes 11 characters and the terminator, so 16 are enough.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return WriteINIString(section, key, text);
}

// Finds the access by really opening the file, which takes share and file rights into account
// together. OPEN_EXISTING means that the test neither creates nor empties anything.
int VoskAdminApp::GetAccessLevel(const char* fileName) {
  std::string folder = SettingsFolder();
  if (folder.empty())
    return kNoAccess;
  std::string path = folder + fileName;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return kReadWrite;
  }
  // Only a refusal leads to the read-only try. A missing file or an unreachable share counts as no
  // access at once, without a second wait on the network.
  if (GetLastError() != ERROR_ACCESS_DENIED)
    return kNoAccess;
  file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return kNoAccess;
  CloseHandle(file);
  return kReadOnly;
}

// Each level is probed on the current server's share, so m_currentServer must be set before the
// call. The folder options have no file of their own tested here and are read-write throughout.
void VoskAdminApp::SetAccessPermissions() {
  m_access.folderOptions = kReadWrite;
  m_access.settings = GetAccessLevel(kSettingsFile);
  if (m_access.settings != kReadWrite)
    m_writable = 0;
  m_access.permissions = GetAccessLevel(kPermissionsFile);
  m_access.browse = GetAccessLevel(kBrowseFile);
  m_access.mailboxes = GetAccessLevel(kMailboxFile);
  m_access.compression = GetAccessLevel(kCompressionFile);
  m_access.policy = GetAccessLevel(kPolicyFile);
  m_access.schedule = GetAccessLevel(kScheduleFile);
}

void VoskAdminApp::ShowMessage(int level, BOOL disable, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf only measures the text and uses up its argument list, so the second, which
  // writes it, needs a copy made beforehand.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  // The main windows stay disabled for as long as the Trace call lasts, so they take no input
  // meanwhile.
  if (disable)
    EnableMainWindows(FALSE);
  Trace(level, "%s", text.c_str());
  if (disable)
    EnableMainWindows(TRUE);
}

void VoskAdminApp::EnableMainWindows(BOOL enable) {
  // The frame, when there is one, switches its windows itself; otherwise just the main window is
  // switched, and with neither nothing happens.
  if (m_frame)
    m_frame->EnableAll(enable);
  else if (m_pMainWnd)
    EnableWindow(m_pMainWnd, enable);
}

std::string VoskAdminApp::JoinUserNames(const ExtendedUserIdArray& list) {
  std::string joined;
  for (const auto& entry : list) {
    // The separator goes before each name but the first, so two entries give "A; B" and an empty
    // list gives an empty string.
    if (!joined.empty())
      joined += "; ";
    joined += entry->GetName();
  }
  return joined;
}

std::string VoskAdminApp::CreateTempProfileName(const char* prefix) {
  char suffix[64];
  // Time, process id and a counter, all in hex, keep names apart between runs, between processes
  // and within one second. In process 500, with the counter at 2, the name ends in "_1f4_3".
  std::snprintf(suffix, sizeof suffix, "%x_%x_%x",
                static_cast<unsigned>(static_cast<unsigned long long>(std::time(nullptr))),
                static_cast<unsigned>(GetCurrentProcessId()), ++m_profileNames);
  m_tempProfileName = std::string(prefix) + suffix;
  Trace(1, kTempProfileTrace, m_tempProfileName.c_str());
  return m_tempProfileName;
}

// A name that is not set counts as empty, so the path can be built even before SetRegistryKey was
// called.
std::string VoskAdminApp::ProfileKeyPath() const {
  return std::string("Software\\") + (m_pszRegistryKey ? m_pszRegistryKey : "") + "\\" +
         (m_pszProfileName ? m_pszProfileName : "");
}

BOOL VoskAdminApp::WriteMailboxList(const char* section, const ExtendedUserIdArray& list,
                                    BOOL registry, BOOL skip, int skipValue) {
  Trace(1, kWriteListTrace, section);
  if (registry) {
    std::string base = ProfileKeyPath();
    // Entries are numbered as they are written, not by their place in the list. With options 1, 2,
    // 1 and a skipValue of 2, the first and third entries become 0 and 1 and Count is 2, so a
    // reader finds no gaps.
    int written = 0;
    for (const auto& entry : list) {
      if (skip && entry->Options == skipValue)
        continue;
      if (!entry->WriteToRegistry(section, written, base.c_str()))
        return FALSE;
      ++written;
    }
    // Count is written after the entries, so it never announces an entry that has not been stored
    // by this call.
    return WriteProfileInt(section, kCountKey, written);
  }
  std::string file = SectionFileName(section);
  if (file.empty()) {
    Trace(1, kWriteListFailedTrace, section);
    return FALSE;
  }
  // Prepared beside the list, then put in place whole.
  char suffix[32];
  // The process id in the name keeps two consoles on one machine from preparing the same file.
  std::snprintf(suffix, sizeof suffix, ".%x.new", static_cast<unsigned>(GetCurrentProcessId()));
  std::string prepared = file + suffix;
  platform::win::FileStream out;
  if (!out.open(prepared, platform::win::FileStream::Mode::Truncate)) {
    Trace(1, kWriteListFailedTrace, file.c_str());
    return FALSE;
  }
  // `whole` carries the first failed write through to the end: the loop stops, the count is not
  // written and the prepared file is thrown away.
  bool whole = out.write(std::string_view(kMailboxesHeader));
  int written = 0;
  for (const auto& entry : list) {
    if (!whole)
      break;
    if (skip && entry->Options == skipValue)
      continue;
    whole = entry->WriteToFile(written, out);
    ++written;
  }
  char count[32];
  std::snprintf(count, sizeof count, "%s=%d\r\n", kCountKey, written);
  whole = whole && out.write(std::string_view(count)) && out.flush();
  out.close();
  // The stream is flushed and closed before the replacement, so the list itself is touched only
  // once its successor is complete. On failure the prepared file is deleted, so that none is left
  // on the share.
  if (!whole || !platform::win::replaceProfileFileWith(file.c_str(), prepared.c_str())) {
    DeleteFileA(prepared.c_str());
    Trace(1, kWriteListFailedTrace, file.c_str());
    return FALSE;
  }
  return TRUE;
}

void VoskAdminApp::ReadMailboxList(const char* section, ExtendedUserIdArray& list,
                                   BOOL registry, int defaultOptions) {
  Trace(1, kReadListTrace, section);
  // Emptied before anything is read, so a missing server, file or header leaves an empty list and
  // not the caller's old one.
  list.clear();
  if (registry) {
    std::string base = ProfileKeyPath();
    // In the registry Count decides how many entries are read. The file branch does not look at
    // Count but reads until an entry cannot be read.
    int count = static_cast<int>(GetProfileIntA(section, kCountKey, 0));
    for (int n = 0; n < count; ++n) {
      auto entry = std::make_unique<ExtendedUserId>();
      entry->ReadFromRegistry(section, n, base.c_str(), defaultOptions);
      list.push_back(std::move(entry));
    }
    // Entries kept before their home stores were: the address book gives them, and the
    // list is kept with them from then on.
    bool storesMissing = std::any_of(list.begin(), list.end(),
                                     [](const auto& entry) { return entry->StoreDN.empty(); });
    if (!storesMissing)
      return;
    // Without a logon the entries are still returned, with their stores missing, and nothing is
    // written back, so the next read tries again.
    if (!InitaliseStore()) {
      ShowStoreLogonError();
      return;
    }
    RefreshUserList(m_addressBook.get(), list);
    // Written with skipping off, so that every entry that was read is kept.
    WriteMailboxList(section, list, registry, FALSE, 0);
    return;
  }
  std::string file = SectionFileName(section);
  if (file.empty())
    return;
  platform::win::FileStream in;
  if (!in.open(file, platform::win::FileStream::Mode::Read))
    return;
  std::string header;
  // The first line is the section header that WriteMailboxList puts there; it is read only to get
  // past it.
  if (!in.readLine(header, kHeaderLineChars))
    return;
  for (;;) {
    auto entry = std::make_unique<ExtendedUserId>();
    // The default options are set before the read, so they hold unless ReadFromFile sets others.
    entry->Options = defaultOptions;
    if (!entry->ReadFromFile(in))
      break;
    list.push_back(std::move(entry));
  }
  Trace(1, kReadListDoneTrace, static_cast<int>(list.size()));
}

// ================================================================================
// Trace, start and end

namespace {

// Gives the folder with its closing separator, or an empty string when the path has none.
std::string programFolder() {
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string folder(program, length);
  size_t slash = folder.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

std::string programBaseName() {
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string name(program, length);
  // The folders are cut off before the dot is looked for, so a dot in a folder name cannot shorten
  // the result. "C:\Plim.2\Admin.exe" gives "Admin".
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    name.erase(dot);
  return name;
}

// Reads the version text from the program's own version resource; any step that fails gives an
// empty string, which InitInstance merely traces.
std::string readProductVersion() {
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string path(program, length);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0)
    return {};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()))
    return {};
  LPVOID translation = nullptr;
  UINT got = 0;
  // At least four bytes are needed, because the language and the code page are read from them as
  // two 16-bit words.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &got) || got < 4)
    return {};
  const WORD* words = static_cast<const WORD*>(translation);
  char query[64];
  // The two words name the string table to ask: 0x0409 and 0x04b0 give
  // "\StringFileInfo\040904b0\ProductVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", words[0],
                words[1]);
  LPVOID value = nullptr;
  if (!VerQueryValueA(block.data(), query, &value, &got) || !value)
    return {};
  std::string version = static_cast<const char*>(value);
  for (size_t at = version.find(", "); at != std::string::npos; at = version.find(", ", at))
    version.replace(at, 2, ".");
  return version;
}

// One registry value of the service's client-side entries: written unless it already
// holds `data` (an installation, made as root, leaves nothing for an admin to write).
bool ensureClassesValue(const std::string& key, const char* name, const std::string& data) {
  platform::win::UniqueKey opened;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS) {
    char buffer[1024] = {};
    // One byte of the zeroed buffer is held back, so the comparison finds a terminator even if the
    // stored value has none. A value too long for the buffer fails the query and is simply written
    // anew.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    if (RegQueryValueExA(opened.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ && data == buffer)
      return true;
  }
  platform::win::UniqueKey made;
  // Reached only when the value is missing or different, so write access to the classes is not
  // needed on a machine that is already set up.
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, made.put(),
                      nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(made.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>(data.size() + 1)) != ERROR_SUCCESS) {
    Trace(1, "RegCreateKeyEx for %s failed %x", key.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  return true;
}

constexpr const char* kCompServerClsid = "{EABB2E8E-188E-443C-B06A-56EE7B88B5D3}";
constexpr const char* kCompServerAppId = "{C624E628-5DCC-499B-8F55-5DA544304E39}";
constexpr const char* kCompServerLibId = "{C80A97A1-491C-45F9-A919-9C77D1F4F066}";
constexpr const char* kCompServerIid = "{55AEA73E-857B-4705-B762-56FCF5D9B7A8}";
constexpr const char* kDispatchProxyStub = "{00020424-0000-0000-C000-000000000046}";

// The client-side entries of CompServer.CompServer (its registration script).
bool registerCompServerClass() {
  const std::string clsid = std::string("CLSID\\") + kCompServerClsid;
  const std::string appId = std::string("AppID\\") + kCompServerAppId;
  bool ok = ensureClassesValue(kCompServerProgId, nullptr, "CompServer Class");
  // The call stands before "&& ok" so that it is made even after an earlier failure. Every entry
  // is tried, and one failure is enough to make the result false.
  ok = ensureClassesValue(std::string(kCompServerProgId) + "\\CLSID", nullptr, kCompServerClsid) && ok;
  ok = ensureClassesValue(kCompServerVersionIndependentProgId, nullptr, "CompServer Class") && ok;
  ok = ensureClassesValue(std::string(kCompServerVersionIndependentProgId) + "\\CLSID", nullptr,
                          kCompServerClsid) && ok;
  ok = ensureClassesValue(std::string(kCompServerVersionIndependentProgId) + "\\CurVer", nullptr,
                          kCompServerProgId) && ok;
  ok = ensureClassesValue(clsid, nullptr, "CompServer Class") && ok;
  ok = ensureClassesValue(clsid, "AppID", kCompServerAppId) && ok;
  ok = ensureClassesValue(clsid + "\\ProgID", nullptr, kCompServerProgId) && ok;
  ok = ensureClassesValue(clsid + "\\VersionIndependentProgID", nullptr,
                          kCompServerVersionIndependentProgId) && ok;
  ok = ensureClassesValue(clsid + "\\TypeLib", nullptr, kCompServerLibId) && ok;
  ok = ensureClassesValue(appId, nullptr, "CompServer") && ok;
  ok = ensureClassesValue("AppID\\PlimServer.EXE", "AppID", kCompServerAppId) && ok;
  return ok;
}

// The interface for type-library marshalling; a failing key is traced, the rest goes on.
void RegisterCompServerInterface() {
  const std::string iface = std::string("Interface\\") + kCompServerIid;
  const std::string lib = std::string("TypeLib\\") + kCompServerLibId + "\\1.0";
  ensureClassesValue(iface, nullptr, "ICompServer");
  ensureClassesValue(iface + "\\ProxyStubClsid", nullptr, kDispatchProxyStub);
  ensureClassesValue(iface + "\\ProxyStubClsid32", nullptr, kDispatchProxyStub);
  ensureClassesValue(iface + "\\TypeLib", nullptr, kCompServerLibId);
  ensureClassesValue(iface + "\\TypeLib", "Version", "1.0");
  ensureClassesValue(lib, nullptr, "CompServer 1.0 Type Library");
  ensureClassesValue(lib + "\\FLAGS", nullptr, "0");
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  // The running program itself is named as the file that holds the type library.
  ensureClassesValue(lib + "\\0\\win32", nullptr, std::string(program, length));
}

} // namespace

// Can be called again at any time to apply changed settings, as SetTrace does. It reads the
// console's own profile, so InitInstance calls it only after SetRegistryKey.
void VoskAdminApp::InitTrace() {
  std::string mode;
  int level = 0;
  // The value 1 overrides the mode and level kept in the profile. Any other value uses those two
  // and is put back to 0, so a stored 5 acts as 0 and reads as 0 afterwards.
  if (GetProfileIntA(kSettingsSection, kTraceKey, 0) == 1) {
    mode = "flushed";
    level = 3;
  } else {
    mode = GetProfileStringA(kSettingsSection, kTraceModeKey, "none");
    level = static_cast<int>(GetProfileIntA(kSettingsSection, kTraceLevelKey, 0));
    WriteProfileInt(kSettingsSection, kTraceKey, 0);
  }
  std::string folder = programFolder() + kTraceFolder + "/";
  // The result is not looked at, because the folder normally exists from an earlier start.
  CreateDirectoryA(folder.c_str(), nullptr);
  // The path is written for others to read; it is worked out from the program's folder each time
  // and not taken from the profile.
  WriteProfileString(kSettingsSection, kTracePathKey, folder.c_str());
  std::string file = folder + kTraceFile;
  SetTraceMode(mode.c_str(), level, file.c_str());
}

void VoskAdminApp::SetTrace(int value) {
  // The value is stored first, because InitTrace takes it from the profile.
  WriteProfileInt(kSettingsSection, kTraceKey, value);
  InitTrace();
}

BOOL VoskAdminApp::InitInstance(const std::function<void()>& runMainWindow) {
  CWaitCursor wait;
  // The profile's key is taken from the program's name before the name changes.
  SetRegistryKey(kAdminRegistryKey);
  // The application class keeps its name in memory from the C allocator, so the old one goes
  // through free and the new one comes from strdup.
  std::free(const_cast<char*>(m_pszAppName));
  m_pszAppName = strdup(kAdminAppName);
  m_ntFlag = 1;
  m_productVersion = readProductVersion();
  InitTrace();
  Trace(1, "Plim Compression Admin version %s built %s %s", m_productVersion.c_str(), __DATE__,
        __TIME__);
  // The splash closes itself; a console without a window system shows none.
  new LogoWindow(nullptr, LogoWindow::RegisterWindowClass(), IDB_LOGO, kLogoSeconds);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    Trace(0, "Unable to initiaise COM, so cannot run - error 0x%x", static_cast<unsigned>(hr));
    CoUninitialize();
    return FALSE;
  }
  // The flags note what has been started, so that ExitInstance ends just that.
  m_comStarted = true;
  // Calls to the service are encrypted and both ends authenticated.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (!registerCompServerClass()) {
    Trace(0, "Unable to initiaise Corvane interface, so cannot run - error 0x%x",
          static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
    // COM is ended here and its flag cleared, so that a later ExitInstance does not end it a
    // second time.
    CoUninitialize();
    m_comStarted = false;
    return FALSE;
  }
  // Unlike the class entries above, a failure among these does not stop the start.
  RegisterCompServerInterface();
  platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
  Vosk_ConfigureAppForMAPI((programBaseName() + ".EXE").c_str());
  hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    Trace(0, "Unable to initiaise MAPI, so cannot run - error 0x%x", static_cast<unsigned>(hr));
    CoUninitialize();
    m_comStarted = false;
    return FALSE;
  }
  m_mapiStarted = true;

  ProfileStringList(kServersSection).Read(kServerValuePrefix, m_serverHistory);
  // Without a history there is no share to probe, so the access levels go back to their defaults,
  // with just the settings opened for writing.
  if (m_serverHistory.empty()) {
    m_currentServer.clear();
    m_access = AccessLevels{};
    m_access.settings = kReadWrite;
  } else {
    m_lastServer = m_serverHistory.back();
    // Both the access test and the settings read below build their paths from the current server,
    // so it is set before them.
    m_currentServer = m_lastServer;
    SetAccessPermissions();
    m_exchange2000 = ReadINIInt(kServerSection, kPlatinumKey, 0);
  }
  // The main window runs inside InitInstance, after all the rest is ready; an empty function
  // starts the application without one.
  if (runMainWindow)
    runMainWindow();
  return TRUE;
}

int VoskAdminApp::ExitInstance() {
  // The Exchange session and the service pointer are COM objects, so they are released while COM
  // is still running. The cleared flags make a second call end nothing twice.
  DeinitialiseStore();
  if (m_comStarted)
    CoUninitialize();
  m_comStarted = false;
  if (m_mapiStarted)
    MAPIUninitialize();
  m_mapiStarted = false;
  return 0;
}

INT_PTR VoskAdminApp::SafeDoModal(const std::function<INT_PTR(HWND)>& modal) {
  Trace(1, "VoskAdminApp::SafeDoModal in");
  // The main windows are disabled before the dialog opens and enabled once it has closed; the main
  // window is passed on to be its owner, and the dialog's result is handed back unchanged.
  EnableMainWindows(FALSE);
  INT_PTR result = modal(m_pMainWnd);
  EnableMainWindows(TRUE);
  Trace(1, "VoskAdminApp::SafeDoModal out");
  return result;
}

// ================================================================================
// The compression service

void VoskAdminApp::ClearServerConnection(BOOL showWait) {
  Trace(1, "ClearServerConnection called");
  if (showWait)
    Trace(2, "%s", kDisconnectingText);
  // Releases the service pointer; with no connection open it changes nothing.
  m_compServer.reset();
}

// Drops the old connection first, so after a failure the console has none, not a stale one. The
// machine comes from the settings file on the current server's share, so m_currentServer must be
// set; the `server` argument appears only in the trace.
HRESULT VoskAdminApp::EstablishServerConnection(const char* server, BOOL showWait) {
  Trace(1, "EstablishServerConnection called for server '%s'", server ? server : "");
  ClearServerConnection(showWait);
  CWaitCursor wait;
  if (showWait)
    Trace(2, "%s", kConnectingText);
  // The share file names the machine: it must be a machine name, nothing else.
  std::string machine = ReadINIString(kSettingsSection, kServiceMachineKey);
  if (!machine.empty() && !IsValidServerName(machine.c_str())) {
    Trace(1, "EstablishServerConnection:CoCreateInstanceEx failed %x",
          static_cast<unsigned>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  // The settings text is ANSI while COM wants UTF-16. The string must live until the call below
  // has returned, because the server info only points into it.
  std::u16string wide = platform::utf8ToUtf16(platform::ansiToUtf8(machine));
  COSERVERINFO info{};
  info.pwszName = wide.data();
  MULTI_QI qi{&IID_ICompServer, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(CLSID_CompServer, nullptr, 0x17, &info, 1, &qi);
  Trace(1, "VoskAdminApp::EstablishServerConnection returned result = %x, qi.hr = %x, interface "
           "pointer %p",
        static_cast<unsigned>(hr), static_cast<unsigned>(qi.hr), static_cast<void*>(qi.pItf));
  // The call as a whole and the request for the interface each have a result, and either may fail.
  // The interface's own error is preferred, as it is the more exact one.
  if (FAILED(hr) || FAILED(qi.hr)) {
    HRESULT failure = FAILED(qi.hr) ? qi.hr : hr;
    if (qi.pItf)
      qi.pItf->Release();
    Trace(1, "EstablishServerConnection:CoCreateInstanceEx failed %x", static_cast<unsigned>(failure));
    return failure;
  }
  m_compServer.reset();
  *m_compServer.put() = static_cast<ICompServer*>(qi.pItf);
  return S_OK;
}

// ================================================================================
// The admin's MAPI session

int VoskAdminApp::InitaliseStore() {
  // Returns 1 with a session and an address book ready, 0 otherwise. It can be called before each
  // use: a live session is kept, a dead one is cleared away and a new logon is tried in the same
  // call.
  Trace(1, "InitaliseStore called");
  const char* waitText = "Connecting to Exchange Server: Please Wait";
  if (m_loggedOn && m_adminStore.Session()) {
    LPMAPISESSION session = m_adminStore.Session();
    ULONG size = 0;
    LPENTRYID id = nullptr;
    platform::com::ComPtr<IMsgStore> store;
    platform::com::ComPtr<IMsgStore> privateStore;
    // A session object can outlast its link to Exchange, so a pointer alone proves nothing.
    // Opening the default store and the private store makes the server answer; both are released
    // again when the block ends.
    bool alive = SUCCEEDED(HrMAPIFindDefaultMsgStore(session, &size, &id)) &&
                 SUCCEEDED(session->OpenMsgStore(0, size, id, nullptr,
                                                 MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.put())) &&
                 SUCCEEDED(HrOpenExchangePrivateStore(session, privateStore.put()));
    if (id)
      MAPIFreeBuffer(id);
    if (alive)
      return 1;
    // The dead session is cleared fully, address book first, before the logon below fills the same
    // members again.
    m_addressBook.reset();
    m_adminStore.Logoff();
    m_loggedOn = 0;
    waitText = "Attempting to reconnect to Exchange Server: Please Wait";
  }
  CWaitCursor wait;
  Trace(2, "%s", waitText);
  std::string profile = CreateTempProfileName(kAdminProfilePrefix);
  // The part of the mailbox's directory name after the site's: site "/o=Org/ou=Site" and mailbox
  // "/o=Org/ou=Site/cn=Recipients/cn=Svc" give "/cn=Recipients/cn=Svc". The cut goes by length
  // alone, so the site's name must be the start of the mailbox's.
  std::string commonName =
      m_primaryMailboxDN.size() > m_siteDN.size() ? m_primaryMailboxDN.substr(m_siteDN.size()) : "";
  // The mailbox is resolved exactly ("=" and its directory name), as the service
  // resolves its own: a display name may be ambiguous, the name that was read is not.
  const std::string& mailbox = m_primaryMailboxDN.empty() ? m_primaryMailboxName : m_primaryMailboxDN;
  HRESULT hr = VoskCommon::CreateExchangeProfile(profile, m_currentServer, m_siteDN, commonName,
                                                 mailbox);
  if (FAILED(hr)) {
    Trace(1, "Failed to log into mailbox - the mailbox may be invalid. Error 0x0%x",
          static_cast<unsigned>(hr));
    return 0;
  }
  m_loggedOn = m_adminStore.Login(profile.c_str(), true, true, true, false) ? 1 : 0;
  // The profile serves this one logon and is removed whether or not it worked, so that temporary
  // profiles do not pile up.
  Vosk_RemoveProfile(profile);
  if (!m_loggedOn) {
    Trace(1, "InitaliseStore Failed to log on");
    m_adminStore.Logoff();
    return 0;
  }
  if (!m_adminStore.Session()) {
    Trace(0, "Login succeeded but session is NULL!");
    m_loggedOn = 0;
    return 0;
  }
  // Name lookups and the mailbox count work through this address book, so a session that cannot
  // open one is logged off and counts as a failed logon.
  hr = m_adminStore.Session()->OpenAddressBook(0, nullptr, AB_NO_DIALOG, m_addressBook.put());
  if (FAILED(hr)) {
    Trace(1, "InitaliseStore Failed to open addressbook - Error 0x0%x", static_cast<unsigned>(hr));
    m_addressBook.reset();
    m_loggedOn = 0;
    m_adminStore.Logoff();
  }
  m_exchange2000 = ReadINIInt(kServerSection, kPlatinumKey, 0);
  return m_loggedOn;
}

void VoskAdminApp::DeinitialiseStore() {
  CWaitCursor wait;
  Trace(1, "DeinitialiseStore called");
  // The store part is skipped when nobody is logged on, but the service connection below is
  // dropped in either case.
  if (m_loggedOn) {
    Trace(2, "Disconnecting from Exchange Server: Please Wait");
    m_addressBook.reset();
    m_adminStore.Logoff();
    m_loggedOn = 0;
  }
  ClearServerConnection(TRUE);
}

void VoskAdminApp::ShowStoreLogonError() {
  // The mailbox name is read afresh from the current server's settings, so the message names the
  // mailbox set there.
  std::string mailbox = ReadINIString(kServerSection, kMailboxNameKey);
  ShowMessage(0, TRUE, kStoreLogonError, mailbox.c_str());
}

void VoskAdminApp::MakeLongTermMailboxList(ExtendedUserIdArray& list) {
  Trace(1, "MakeLongTermMailboxList called");
  // If the logon fails, the error is shown and the list stays as it was; otherwise the address
  // book is open by the time the list is refreshed.
  if (!InitaliseStore()) {
    ShowStoreLogonError();
    return;
  }
  RefreshUserList(m_addressBook.get(), list);
}

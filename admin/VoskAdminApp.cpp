// admin/VoskAdminApp.cpp - the console's application object

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"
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

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <vector>

namespace {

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
constexpr const char* kMailboxesHeader = "[Mailboxes]\n";
constexpr const char* kCountKey = "Count";
constexpr size_t kHeaderLineChars = 1024;

constexpr const char* kHelpFileName = "PlimServer.chm";

constexpr DWORD kFirstBuffer = 300;
constexpr DWORD kBufferStep = 100;

struct SectionFile {
  const char* section;
  const char* file;
};
constexpr SectionFile kSectionFiles[] = {
    {"Settings", kSettingsFile}, {"Server", kSettingsFile}, {"Compression", kCompressionFile},
    {"Mailboxes", kMailboxFile}, {"Policy", kPolicyFile},   {"Defrag", kMaintenanceFile},
    {"Schedule", kScheduleFile},
};

} // namespace

VoskAdminApp::VoskAdminApp() : CWinApp("PlimAdmin") {
  char program[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string folder(program, length);
  if (size_t slash = folder.find_last_of("/\\"); slash != std::string::npos)
    folder.erase(slash + 1);
  else
    folder.clear();
  m_helpFile = folder + kHelpFileName;
}

void VoskAdminApp::WinHelp(DWORD_PTR data, UINT) {
  HtmlHelpA(m_pMainWnd, m_helpFile.c_str(), HH_HELP_CONTEXT, data);
}

VoskAdminApp* AdminApp() { return dynamic_cast<VoskAdminApp*>(AfxGetApp()); }

std::string VoskAdminApp::SettingsFolder() const {
  if (m_currentServer.empty())
    return {};
  return "\\\\" + m_currentServer + "\\" + kAddinsShare + "\\" + kServiceFolder + "\\";
}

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
    got = GetPrivateProfileStringA(section, key, "", buffer.data(),
                                   static_cast<DWORD>(buffer.size()), file.c_str());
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
  if (file.empty()) {
    Trace(4, kNoFileTrace, section);
    return defaultValue;
  }
  int value = static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, file.c_str()));
  Trace(4, kReadIntResultTrace, section, key, defaultValue, value);
  return value;
}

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
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return WriteINIString(section, key, text);
}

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
  if (GetLastError() != ERROR_ACCESS_DENIED)
    return kNoAccess;
  file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return kNoAccess;
  CloseHandle(file);
  return kReadOnly;
}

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
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (disable)
    EnableMainWindows(FALSE);
  Trace(level, "%s", text.c_str());
  if (disable)
    EnableMainWindows(TRUE);
}

void VoskAdminApp::EnableMainWindows(BOOL enable) {
  if (m_pMainWnd)
    EnableWindow(m_pMainWnd, enable);
}

std::string VoskAdminApp::JoinUserNames(const ExtendedUserIdArray& list) {
  std::string joined;
  for (const auto& entry : list) {
    if (!joined.empty())
      joined += "; ";
    joined += entry->GetName();
  }
  return joined;
}

std::string VoskAdminApp::CreateTempProfileName(const char* prefix) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%x_%x_%x",
                static_cast<unsigned>(static_cast<unsigned long long>(std::time(nullptr))),
                static_cast<unsigned>(GetCurrentProcessId()), ++m_profileNames);
  m_tempProfileName = std::string(prefix) + suffix;
  Trace(1, kTempProfileTrace, m_tempProfileName.c_str());
  return m_tempProfileName;
}

std::string VoskAdminApp::ProfileKeyPath() const {
  return std::string("Software\\") + (m_pszRegistryKey ? m_pszRegistryKey : "") + "\\" +
         (m_pszProfileName ? m_pszProfileName : "");
}

BOOL VoskAdminApp::WriteMailboxList(const char* section, const ExtendedUserIdArray& list,
                                    BOOL registry, BOOL skip, int skipValue) {
  Trace(1, kWriteListTrace, section);
  if (registry) {
    std::string base = ProfileKeyPath();
    int written = 0;
    for (const auto& entry : list) {
      if (skip && entry->Options == skipValue)
        continue;
      if (!entry->WriteToRegistry(section, written, base.c_str()))
        return FALSE;
      ++written;
    }
    return WriteProfileInt(section, kCountKey, written);
  }
  std::string file = SectionFileName(section);
  if (file.empty()) {
    Trace(1, kWriteListFailedTrace, section);
    return FALSE;
  }
  // Prepared beside the list, then put in place whole.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%x.new", static_cast<unsigned>(GetCurrentProcessId()));
  std::string prepared = file + suffix;
  platform::win::FileStream out;
  if (!out.open(prepared, platform::win::FileStream::Mode::Truncate)) {
    Trace(1, kWriteListFailedTrace, file.c_str());
    return FALSE;
  }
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
  std::snprintf(count, sizeof count, "%s=%d\n", kCountKey, written);
  whole = whole && out.write(std::string_view(count)) && out.flush();
  out.close();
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
  list.clear();
  if (registry) {
    std::string base = ProfileKeyPath();
    int count = static_cast<int>(GetProfileIntA(section, kCountKey, 0));
    for (int n = 0; n < count; ++n) {
      auto entry = std::make_unique<ExtendedUserId>();
      entry->ReadFromRegistry(section, n, base.c_str(), defaultOptions);
      list.push_back(std::move(entry));
    }
    return;
  }
  std::string file = SectionFileName(section);
  if (file.empty())
    return;
  platform::win::FileStream in;
  if (!in.open(file, platform::win::FileStream::Mode::Read))
    return;
  std::string header;
  if (!in.readLine(header, kHeaderLineChars))
    return;
  for (;;) {
    auto entry = std::make_unique<ExtendedUserId>();
    entry->Options = defaultOptions;
    if (!entry->ReadFromFile(in))
      break;
    list.push_back(std::move(entry));
  }
  Trace(1, kReadListDoneTrace, static_cast<int>(list.size()));
}

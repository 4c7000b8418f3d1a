// platform/win/app.cpp - the current application object and its profile calls
//
// Beneath: /proc/self/exe for the program's name.

#include "platform/win/app.h"

#include "platform/base/win_error.h"
#include "platform/win/profile.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Keeps one process-wide pointer to the current application object and routes its profile calls to
// one of two stores. Each read or write tests m_pszRegistryKey first: while it is null the call
// goes to the INI functions with m_pszProfileName, afterwards to a registry key that GetSectionKey
// opens below GetAppRegistryKey's. SetRegistryKey must therefore run before the first profile call
// if all settings are to land in one store.
constexpr const char* kSoftwareKey = "Software";
constexpr const char* kProfileExtension = ".INI";
constexpr DWORD kProfileStringChars = 4096; // the framework's read buffer
constexpr const char* kUnknownProgram = "app";

std::atomic<CWinApp*> gCurrentApp{nullptr};

// The program's file name without folder and extension.
std::string programName() {
  // readlink writes no terminating NUL, so the text is built from the returned length; -1 or 0
  // gives the fixed name instead.
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return kUnknownProgram;
  std::string name(path, static_cast<size_t>(length));
  name = name.substr(name.find_last_of('/') + 1);
  // Only the last extension goes, and a leading dot stays: "tool.v2.bin" gives "tool.v2", ".tool"
  // remains ".tool".
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0)
    name.resize(dot);
  return name.empty() ? kUnknownProgram : name;
}

char* duplicate(const std::string& text) { return ::strdup(text.c_str()); }

void release(const char*& text) {
  std::free(const_cast<char*>(text));
  text = nullptr;
}

} // namespace

CWinApp::CWinApp(LPCSTR lpszAppName) {
  std::string name = lpszAppName ? lpszAppName : programName();
  m_pszAppName = duplicate(name);
  m_pszProfileName = duplicate(name + kProfileExtension);
  CWinApp* none = nullptr;
  // Succeeds only while no object is registered, so a second one never displaces the first. With
  // NDEBUG the assert vanishes and the second object simply stays unregistered.
  bool registered = gCurrentApp.compare_exchange_strong(none, this);
  assert(registered && "one application object per process");
  (void)registered;
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the pointer only if it still names this object, so destroying an unregistered one
  // leaves the current application in place.
  gCurrentApp.compare_exchange_strong(self, nullptr);
  release(m_pszAppName);
  release(m_pszRegistryKey);
  release(m_pszProfileName);
}

CWinApp* AfxGetApp() { return gCurrentApp.load(); }

// The profile name loses its extension because it becomes the last part of the key path:
// "Tool.INI" turns into "Tool". A null argument changes nothing.
void CWinApp::SetRegistryKey(LPCSTR lpszRegistryKey) {
  if (!lpszRegistryKey)
    return;
  release(m_pszRegistryKey);
  m_pszRegistryKey = duplicate(lpszRegistryKey);
  release(m_pszProfileName);
  m_pszProfileName = duplicate(m_pszAppName ? m_pszAppName : "");
}

HKEY CWinApp::GetAppRegistryKey() {
  if (!m_pszRegistryKey || !m_pszProfileName)
    return nullptr;
  // Windows always has HKCU\Software; a fresh user here does not, so it is made.
  std::string path = std::string(kSoftwareKey) + "\\" + m_pszRegistryKey + "\\" + m_pszProfileName;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_READ, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// UniqueKey closes the application key on return, while the section key passes to the caller.
// Registry reads come through here too, so asking for a value in a missing section creates that
// section.
HKEY CWinApp::GetSectionKey(LPCSTR lpszSection) {
  platform::win::UniqueKey app(GetAppRegistryKey());
  if (!app || !lpszSection)
    return nullptr;
  HKEY key = nullptr;
  if (RegCreateKeyExA(app.get(), lpszSection, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_READ, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

UINT CWinApp::GetProfileIntA(LPCSTR lpszSection, LPCSTR lpszEntry, int nDefault) {
  if (!m_pszRegistryKey)
    return GetPrivateProfileIntA(lpszSection, lpszEntry, nDefault, m_pszProfileName);
  platform::win::UniqueKey section(GetSectionKey(lpszSection));
  if (!section)
    return static_cast<UINT>(nDefault);
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  // size goes in as the buffer's capacity and comes back as the stored length. The type check
  // matters even when the length fits: a REG_SZ "123" also takes 4 bytes with its NUL.
  if (RegQueryValueExA(section.get(), lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return static_cast<UINT>(nDefault);
  return value;
}

std::string CWinApp::GetProfileStringA(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszDefault) {
  std::string fallback = lpszDefault ? lpszDefault : "";
  if (!m_pszRegistryKey) {
    std::string text(kProfileStringChars, '\0');
    DWORD count = GetPrivateProfileStringA(lpszSection, lpszEntry, fallback.c_str(), text.data(),
                                           kProfileStringChars, m_pszProfileName);
    text.resize(count);
    return text;
  }
  platform::win::UniqueKey section(GetSectionKey(lpszSection));
  if (!section)
    return fallback;
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query passes no buffer and learns only type and size; the second fetches the data.
  // The value may change in between, so status and type are checked again.
  if (RegQueryValueExA(section.get(), lpszEntry, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return fallback;
  std::string text(size, '\0');
  if (RegQueryValueExA(section.get(), lpszEntry, nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return fallback;
  // size now holds the bytes delivered, perhaps fewer than first reported. Without a stored NUL,
  // find gives npos and substr keeps the whole text.
  text.resize(std::min<size_t>(size, text.size()));
  return text.substr(0, text.find('\0'));
}

BOOL CWinApp::WriteProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nValue) {
  if (!m_pszRegistryKey)
    return WritePrivateProfileStringA(lpszSection, lpszEntry, std::to_string(nValue).c_str(),
                                      m_pszProfileName);
  platform::win::UniqueKey section(GetSectionKey(lpszSection));
  if (!section)
    return FALSE;
  DWORD value = static_cast<DWORD>(nValue);
  return RegSetValueExA(section.get(), lpszEntry, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

BOOL CWinApp::WriteProfileString(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszValue) {
  if (!m_pszRegistryKey)
    return WritePrivateProfileStringA(lpszSection, lpszEntry, lpszValue, m_pszProfileName);
  // Handled before GetSectionKey, which would create the very section that is to be deleted.
  if (!lpszEntry) {
    platform::win::UniqueKey app(GetAppRegistryKey());
    return app && lpszSection && RegDeleteKeyA(app.get(), lpszSection) == ERROR_SUCCESS;
  }
  platform::win::UniqueKey section(GetSectionKey(lpszSection));
  if (!section)
    return FALSE;
  if (!lpszValue)
    return RegDeleteValueA(section.get(), lpszEntry) == ERROR_SUCCESS;
  // The + 1 stores the terminating NUL: "abc" is written as 4 bytes.
  return RegSetValueExA(section.get(), lpszEntry, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(lpszValue),
                        static_cast<DWORD>(std::strlen(lpszValue) + 1)) == ERROR_SUCCESS;
}

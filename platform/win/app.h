// platform/win/app.h - the framework's application object and its profile calls
//
// One CWinApp is the process's current application from its constructor to its
// destructor; AfxGetApp returns it, or nullptr when there is none. Its profile calls
// go to the registry once SetRegistryKey was called (keys made as needed below
// HKEY_CURRENT_USER\Software\<key>\<profile name>\<section>), and otherwise to the INI file named
// m_pszProfileName (a bare name is a file in the current folder), as the framework does.
// m_pszAppName defaults to the program's file name without extension, m_pszProfileName
// to that name with ".INI". The texts are owned by the object: allocated with malloc
// (strdup) and freed with free, so a program may replace one the way framework programs
// do (free the old text, assign a strdup'ed one). Set them up before other threads use
// the object; the profile calls themselves may run on several threads.
// Failures: reads give the default; writes return FALSE (see registry.h and profile.h).
#pragma once

#include "platform/base/types.h"
#include "platform/win/registry.h"

#include <string>

class CWinApp {
public:
  // lpszAppName NULL: the program's file name without extension.
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;
  virtual ~CWinApp();

  // Profile in the registry under HKCU\Software\<lpszRegistryKey>; the profile name
  // becomes the application name.
  void SetRegistryKey(LPCSTR lpszRegistryKey);

  // A REG_DWORD of 4 bytes (registry) or GetPrivateProfileInt's number (INI file);
  // nDefault otherwise.
  UINT GetProfileIntA(LPCSTR lpszSection, LPCSTR lpszEntry, int nDefault);
  // A REG_SZ value up to its first NUL (registry) or the INI value (at most 4095
  // characters); the default (NULL: "") otherwise.
  std::string GetProfileStringA(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszDefault = nullptr);
  BOOL WriteProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nValue);
  // lpszEntry NULL deletes the section (registry: the section key, which must have no
  // subkeys); lpszValue NULL deletes the entry.
  BOOL WriteProfileString(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszValue);

  // HKCU\Software\<key>\<profile name>, made when missing; the caller closes it.
  // nullptr without a registry key or when it cannot be made.
  HKEY GetAppRegistryKey();
  // The section's key below GetAppRegistryKey(), made when missing; the caller closes it.
  HKEY GetSectionKey(LPCSTR lpszSection);

  const char* m_pszAppName = nullptr;
  const char* m_pszRegistryKey = nullptr;
  const char* m_pszProfileName = nullptr;
  HWND m_pMainWnd = nullptr; // set by the window model once the program has a main window
};

// The current application object, or nullptr.
CWinApp* AfxGetApp();

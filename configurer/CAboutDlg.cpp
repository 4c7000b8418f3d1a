// configurer/CAboutDlg.cpp - the About box

#include "configurer/CAboutDlg.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/ProgramImages.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/system_info.h"
#include "platform/win/version.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Shows a modal box whose version line is read from the running program's own version resource.
// DoModal registers the template under IDD_ABOUTBOX and loads the icon before the dialog is
// created; dialogProc then fills the empty version text at WM_INITDIALOG. That text passes from
// programPath through ProductVersionText to productVersion, where a failed lookup gives "Unknown"
// instead of an error.
constexpr char kVersionFormat[] = "Version: %s";
constexpr char kUnknownVersion[] = "Unknown";

platform::ui::DialogTemplate aboutTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "About Plim Compression Configurer";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 235;
  t.cy = 55;
  t.items = {
      {IDC_ABOUT_ICON, "Static", "#128", SS_ICON, 0, 11, 17, 20, 20},
      {0, "Static", "Plim Compression Configurer", SS_LEFT, 0, 40, 10, 130, 8},
      {IDC_VERSION, "Static", "", SS_LEFT, 0, 40, 25, 130, 8},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 178, 7, 50, 14},
  };
  return t;
}

std::string programPath() {
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path - 1);
  return std::string(path, length);
}

std::string productVersion(const std::string &path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0)
    return kUnknownVersion;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()))
    return kUnknownVersion;
  LPVOID translation = nullptr;
  UINT length = 0;
  // One language and code page pair takes two WORDs, so fewer than 4 bytes cannot hold one. Only
  // the first pair is used.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) ||
      length < 4)
    return kUnknownVersion;
  const WORD *words = static_cast<const WORD *>(translation);
  char query[64];
  // The string table is named by both words in four hex digits each: 0x0409 and 0x04b0 give
  // "\StringFileInfo\040904b0\ProductVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", words[0],
                words[1]);
  LPVOID value = nullptr;
  if (!VerQueryValueA(block.data(), query, &value, &length) || !value)
    return kUnknownVersion;
  std::string version = static_cast<const char *>(value);
  for (std::size_t at = version.find(", "); at != std::string::npos; at = version.find(", ", at))
    version.replace(at, 2, ".");
  return version;
}

} // namespace

std::string ProductVersionText(const std::string &path) {
  char text[128];
  // A long version is cut to fit: at most 127 characters, the prefix included.
  std::snprintf(text, sizeof text, kVersionFormat, productVersion(path).c_str());
  return text;
}

INT_PTR CAboutDlg::DoModal(HWND parent) {
  static std::once_flag once;
  std::call_once(once,
                 [] { platform::ui::addDialogTemplate(nullptr, IDD_ABOUTBOX, aboutTemplate()); });
  LoadProgramIcon(); // the template's icon static names it
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_ABOUTBOX), parent, dialogProc, 0);
}

INT_PTR CAboutDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    SetDlgItemTextA(hwnd, IDC_VERSION, ProductVersionText(programPath()).c_str());
    return TRUE;
  }
  // The template has no Cancel button, but Esc and the close box arrive as IDCANCEL.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hwnd, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// admin/ScopeDialog.cpp - the processing-scope dialog

#include "admin/ScopeDialog.h"

#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <mutex>

namespace {

// Asks how the work is shared out and stores the answer in the server's settings. DoModal
// registers the template and runs the dialog; a choice goes from dialogProc to choose, whose
// result ends the dialog and becomes DoModal's return value.
constexpr char kTitle[] = "Folder Processing Scope";
constexpr char kQuestion[] =
    "Plim Compression Server has not yet been told how its work is shared out. Choose whether "
    "one Plim Compression Service processes the whole site or administrative group, or one "
    "Plim Compression Service runs on each Exchange Server.";
constexpr char kSiteButton[] = "One Service for the whole &site or administrative group";
constexpr char kServerButton[] = "One Service per Exchange &Server";
constexpr int IDC_SCOPE_QUESTION = 1300;

platform::ui::DialogTemplate scopeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 300;
  t.cy = 120;
  t.items = {
      {IDC_SCOPE_QUESTION, "Static", kQuestion, SS_LEFT, 0, 10, 8, 280, 40},
      {IDC_SCOPE_SITE, "Button", kSiteButton, BS_PUSHBUTTON | WS_TABSTOP, 0, 10, 54, 280, 16},
      {IDC_SCOPE_SERVER, "Button", kServerButton, BS_PUSHBUTTON | WS_TABSTOP, 0, 10, 76, 280, 16},
      {IDC_SCOPE_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 240, 98, 50, 14},
  };
  return t;
}

// Both keys, kept equal as the service reads either.
INT_PTR choose(int scope) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return IDABORT;
  BOOL written = app->WriteINIInt("Settings", "ProcessingScope", scope);
  // The call stands left of && so that the second key is written even when the first write failed.
  // If only one of the two succeeds, the result is still IDABORT.
  written = app->WriteINIInt("Settings", "AllMboxesMeansSite", scope) && written;
  return written ? IDOK : IDABORT;
}

} // namespace

INT_PTR ScopeDialog::DoModal(HWND parent) {
  static std::once_flag once;
  // The template is registered once for the whole process, however often the dialog is opened.
  std::call_once(once,
                 [] { platform::ui::addDialogTemplate(nullptr, IDD_SCOPE_DIALOG, scopeTemplate()); });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_SCOPE_DIALOG), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR ScopeDialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
  case WM_INITDIALOG: return TRUE;
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case IDC_SCOPE_SITE: EndDialog(hwnd, choose(1)); return TRUE;
    case IDC_SCOPE_SERVER: EndDialog(hwnd, choose(0)); return TRUE;
    case IDC_SCOPE_HELP:
      if (VoskAdminApp* app = AdminApp())
        app->WinHelp(IDD_SCOPE_DIALOG);
      // Help leaves the dialog open, as no EndDialog is called.
      return TRUE;
    // The template has no Cancel button: Esc and the close box of the caption arrive as this
    // command.
    case IDCANCEL: EndDialog(hwnd, IDCANCEL); return TRUE;
    default: return FALSE;
    }
  default: return FALSE;
  }
}

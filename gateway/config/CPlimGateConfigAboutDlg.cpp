// gateway/config/CPlimGateConfigAboutDlg.cpp - the About box

#include "gateway/config/CPlimGateConfigAboutDlg.h"

#include "gateway/config/PlimGateConfigIds.h"
#include "gateway/config/ProgramIcon.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

// Builds the About box as an in-memory template, registers it under its dialog id on first use and
// runs it modally. The dialog procedure keeps no state, so no object pointer is passed in.
constexpr char kAboutTitle[] = "About PlimGateConfig";
constexpr char kAboutVersion[] = "PlimGateConfig Version 5.4.2.1170";

platform::ui::DialogTemplate aboutTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kAboutTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 235;
  t.cy = 55;
  t.items = {
      {0, "Static", kAboutVersion, SS_LEFT, 0, 40, 10, 119, 8},
      {IDC_ABOUT_ICON, "Static", "#128", SS_ICON, 0, 11, 17, 20, 20},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 178, 7, 50, 14},
  };
  return t;
}

} // namespace

INT_PTR CPlimGateConfigAboutDlg::DoModal(HWND parent) {
  static std::once_flag once;
  // Registration happens once per process; opening the box again reuses the same template.
  std::call_once(once,
                 [] { platform::ui::addDialogTemplate(nullptr, IDD_ABOUTBOX, aboutTemplate()); });
  LoadProgramIcon(); // the template's icon static names it
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_ABOUTBOX), parent, dialogProc, 0);
}

INT_PTR CPlimGateConfigAboutDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG)
    return TRUE;
  // IDCANCEL is handled although the template has no such button, because Esc and the title bar's
  // close box arrive as that command.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hwnd, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// gateway/config/GatewayExplanationDlg.cpp - the notice dialog

#include "gateway/config/GatewayExplanationDlg.h"

#include "gateway/config/PlimGateConfigIds.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

// Runs a small modal notice whose wording depends on m_afterBinding. Both texts are in the one
// registered template, and OnInitDialog hides what does not apply before the dialog is shown.
constexpr char kNoticeTitle[] = "Notice";
constexpr char kNoticeDone[] = "Process has completed successfully.";
constexpr char kNoticeConfigure[] =
    "Messages processed by the newly registered SMTP Virtual Server(s) will not be processed by "
    "the Plim Compression Gateway until these SMTP Virtual Server(s) have been configured.";

platform::ui::DialogTemplate noticeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kNoticeTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 301;
  t.cy = 95;
  // OK and Cancel share the same rectangle (126, 72, 50 by 14), so the template relies on
  // OnInitDialog hiding Cancel.
  t.items = {
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 126, 72, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON, 0, 126, 72, 50, 14},
      {IDC_NOTICE_DONE, "Static", kNoticeDone, SS_LEFT, 0, 14, 12, 273, 12},
      {IDC_NOTICE_CONFIGURE, "Static", kNoticeConfigure, SS_LEFT, 0, 14, 30, 273, 34},
  };
  return t;
}

} // namespace

INT_PTR GatewayExplanationDlg::DoModal(HWND parent) {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_GATEWAY_EXPLANATION, noticeTemplate());
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_GATEWAY_EXPLANATION), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

void GatewayExplanationDlg::OnInitDialog(HWND hwnd) {
  ShowWindow(GetDlgItem(hwnd, IDCANCEL), SW_HIDE);
  // The reminder to configure the server makes sense only after a binding; otherwise just the
  // completion line stays visible.
  if (!m_afterBinding)
    ShowWindow(GetDlgItem(hwnd, IDC_NOTICE_CONFIGURE), SW_HIDE);
}

INT_PTR GatewayExplanationDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG:
    // The object is needed only for this message, so its pointer is not stored in the window as a
    // dialog with later state would need.
    reinterpret_cast<GatewayExplanationDlg *>(lParam)->OnInitDialog(hwnd);
    return TRUE;
  case WM_COMMAND:
    // Either command closes the notice, and its id becomes DoModal's result.
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
      EndDialog(hwnd, LOWORD(wParam));
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

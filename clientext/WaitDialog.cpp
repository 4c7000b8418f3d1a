// clientext/WaitDialog.cpp - the wait window of slow steps

#include "clientext/WaitDialog.h"

#include "clientext/ClientExtApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

platform::ui::DialogTemplate waitTemplate() {
  platform::ui::DialogTemplate t;
  t.style = WS_POPUP | WS_BORDER | DS_CENTER;
  t.cx = 223;
  t.cy = 94;
  t.items = {
      {0, "Button", "", BS_GROUPBOX, 0, 7, 7, 209, 80},
      {IDC_WAIT_TEXT, "Static", "", SS_CENTER, 0, 14, 36, 195, 20},
  };
  return t;
}

INT_PTR waitDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

} // namespace

WaitDialog::WaitDialog(HWND parent, const std::string &message) : m_message(message) {
  Trace(1, "WaitDialog called with message %s", message.c_str());
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(GetClientExtResourceModule(), IDD_WAIT, waitTemplate());
  });
  m_hwnd = CreateDialogParamA(GetClientExtResourceModule(), MAKEINTRESOURCEA(IDD_WAIT), parent,
                              waitDialogProc, 0);
  if (!m_hwnd)
    return;
  SetDlgItemTextA(m_hwnd, IDC_WAIT_TEXT, m_message.c_str());
  ShowWindow(m_hwnd, SW_SHOW);
  UpdateWindow(m_hwnd);
}

WaitDialog::~WaitDialog() {
  Trace(1, "WaitDialog destroying");
  if (m_hwnd)
    DestroyWindow(m_hwnd);
}

void WaitDialog::SetText(const std::string &text) {
  m_message = text;
  if (!m_hwnd)
    return;
  SetDlgItemTextA(m_hwnd, IDC_WAIT_TEXT, m_message.c_str());
  UpdateWindow(m_hwnd);
}

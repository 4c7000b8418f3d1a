// clientext/WaitDialog.cpp - the wait window of slow steps

#include "clientext/WaitDialog.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtForms.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

// Shows a modeless window with a message for as long as a WaitDialog object lives. The constructor
// registers the form, then creates and paints the window; the destructor removes it.
constexpr char kWaitForm[] = "WaitDialog.ui";

INT_PTR waitDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

} // namespace

WaitDialog::WaitDialog(HWND parent, const std::string &message) : m_message(message) {
  Trace(1, "WaitDialog called with message %s", message.c_str());
  static std::once_flag once;
  // The form has to be registered before the first CreateDialogParamA, and once is enough.
  std::call_once(once, [] { AddClientExtForm(IDD_WAIT, kWaitForm); });
  m_hwnd = CreateDialogParamA(GetClientExtResourceModule(), MAKEINTRESOURCEA(IDD_WAIT), parent,
                              waitDialogProc, 0);
  // Without a window the object stays usable; the other methods test the handle.
  if (!m_hwnd)
    return;
  SetDlgItemTextA(m_hwnd, IDC_WAIT_TEXT, m_message.c_str());
  ShowWindow(m_hwnd, SW_SHOW);
  // Paints at once, without waiting for a message loop.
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

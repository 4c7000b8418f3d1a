// gateway/config/GatewayExplanationDlg.h - the notice after a server was bound or unbound
//
// Template 132 ("Notice"): "Process has completed successfully." and, after a binding
// only, the reminder that a newly bound server needs its configuration before the
// gateway works on its mail. Its Cancel button is never shown.
// Failures: DoModal gives -1 when the dialog cannot be made.
#pragma once

#include "platform/base/types.h"

class GatewayExplanationDlg {
public:
  // afterBinding: 1 after a binding, 0 after an unbinding.
  explicit GatewayExplanationDlg(int afterBinding) : m_afterBinding(afterBinding) {}

  // Runs the notice modally over `parent`; blocks until it is closed.
  INT_PTR DoModal(HWND parent);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND hwnd);

  int m_afterBinding = 0;
};

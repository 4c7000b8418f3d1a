// gateway/config/CPlimGateConfigAboutDlg.h - the binding program's About box
//
// Template 100 ("About PlimGateConfig"): the program icon, the program's name and
// version and an OK button; opened from the item the binding dialog appends to its system menu.
// Failures: DoModal gives -1 when the dialog cannot be made.
#pragma once

#include "platform/base/types.h"

class CPlimGateConfigAboutDlg {
public:
  // Runs the box modally over `parent`; blocks until it is closed.
  INT_PTR DoModal(HWND parent);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

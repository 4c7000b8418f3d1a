// platform/ui/ui_status_bar.h - the status bar control ("msctls_statusbar32") over QStatusBar
//
// A status bar is a child window that sits along the bottom of its parent, as wide as
// the parent, whatever place it was made with, and keeps there when the parent is
// resized. It shows one text: SetWindowTextA, or SB_SETTEXTA for part 0, set it;
// GetWindowTextA reads it (SB_GETTEXTA, which writes to a buffer of no stated size, is
// left out; SB_GETTEXTLENGTHA gives the length). Only the simple one-part bar is kept:
// other parts answer FALSE.
// Failures: NULL from CreateStatusWindowA with the window layer's last error; SB_SETTEXTA
//   of a part other than 0 gives FALSE.
#pragma once

#include "platform/ui/ui_types.h"

#define STATUSCLASSNAMEA "msctls_statusbar32"

#define SB_SETTEXTA (WM_USER + 1)
#define SB_GETTEXTLENGTHA (WM_USER + 3)

// CreateWindowExA of STATUSCLASSNAMEA with `style` (WS_CHILD is added), `text`, `parent`
// and control id `id`.
HWND CreateStatusWindowA(LONG style, LPCSTR text, HWND parent, UINT id);

namespace platform::ui {

// The class procedure of STATUSCLASSNAMEA (a predefined class of the window layer).
LRESULT statusBarClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace platform::ui

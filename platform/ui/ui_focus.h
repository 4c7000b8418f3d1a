// platform/ui/ui_focus.h - the keyboard focus: SetFocus and GetFocus
//
// SetFocus gives the focus to a window (an edit keeps its text as it is) and returns
// the window that had it. GetFocus gives the window that has the focus: the focus
// control of the active window, or, where nothing is active (no display), of the
// newest visible top-level window that has given the focus to one of its controls.
// Failures: NULL with ERROR_INVALID_WINDOW_HANDLE for an unknown handle; GetFocus NULL
//   when no window of this layer has the focus.
#pragma once

#include "platform/ui/ui_types.h"

HWND SetFocus(HWND hwnd);
HWND GetFocus();

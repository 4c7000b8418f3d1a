// platform/ui/ui_spin_control.h - the up-down (spin) control beside an edit, its buddy
//
// The predefined class "msctls_updown32": two arrow buttons (child windows of the
// control with the ids below) that step a position inside a range, and, with
// UDS_SETBUDDYINT, read the position from the buddy edit's text and write it back.
// Windows rules kept: what the user types into the buddy is not limited by the range,
// so an out-of-range or non-numeric text stays there until the dialog's data exchange
// refuses it; an arrow starts from the typed number when it reads as one (brought
// into the range), else from the last position; UDS_WRAP goes round at the ends.
// UDS_AUTOBUDDY takes the sibling made just before the control. The range may run
// downwards (minimum above maximum): the up arrow then lowers the number. Without
// UDM_SETRANGE32 the range is 0 to 100. The control is placed by its template; it does
// not move itself to the buddy's edge (UDS_ALIGNRIGHT is accepted and changes nothing).
// Failures: UDM_GETPOS32 sets *lParam (a BOOL) TRUE when the buddy's text is not a
//   number inside the range, and answers the last position.
#pragma once

#include "platform/ui/ui_types.h"

#define UPDOWN_CLASSA "msctls_updown32"

#define UDS_WRAP 0x0001u
#define UDS_SETBUDDYINT 0x0002u
#define UDS_ALIGNRIGHT 0x0004u
#define UDS_AUTOBUDDY 0x0010u

#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)

namespace platform::ui {

// The arrow buttons inside the control, for a test driver's clicks.
inline constexpr int kUpDownUpArrowId = 1;
inline constexpr int kUpDownDownArrowId = 2;

// The class procedure (kept by the window table as a predefined class).
LRESULT upDownClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace platform::ui

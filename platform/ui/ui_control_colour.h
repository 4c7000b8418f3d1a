// platform/ui/ui_control_colour.h - the colours a control asks of its parent before it draws
//
// Windows rules kept:
// - Each time it draws, an enabled, writable one-line edit sends WM_CTLCOLOREDIT, and a
//   list box (a combo box's drop-down list too) WM_CTLCOLORLISTBOX, to its parent:
//   wParam a device context (ui_gdi.h) lent for the message, lParam the control. The
//   answer is a brush (GetSysColorBrush, CreateSolidBrush): the control fills its inside
//   with it and draws its text in the context's text colour (SetTextColor). 0, or no
//   brush, gives the desktop's colours.
// - A combo box's edit field and list are its own children (ui_combo_box.h): they ask
//   the combo box, which passes the message to its parent and gives back the answer.
// - A dialog procedure answers with the brush as its return value (not DWLP_MSGRESULT).
// Not kept: the text's own background (SetBkColor) is the brush's colour; read-only
//   and disabled edits, whose message would be WM_CTLCOLORSTATIC, ask nothing.
#pragma once

#include "platform/ui/ui_gdi.h"

#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u

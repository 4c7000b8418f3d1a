// platform/ui/ui_combo_box.h - a combo box's edit field and drop-down list as windows
//
// Windows rules kept:
// - A combo box made with CBS_DROPDOWN has an edit field, a child window of class
//   "Edit" with control id 1001; every combo box has a drop-down list, a window of class
//   "ComboLBox" with id 1000 whose parent is the combo box. Both live and go with the
//   combo box; GetComboBoxInfo gives their handles (hwndItem null without an edit field).
// - The edit field is an edit control: WM_GETTEXT/WM_SETTEXT read and set the combo
//   box's text, EM_GETSEL/EM_SETSEL (ui_edit.h) its selection and caret. While the
//   combo box has the focus, GetFocus gives its edit field.
// - The list answers LB_GETCOUNT, LB_GETTEXT, LB_GETTEXTLEN, LB_GETITEMDATA over the
//   combo box's items, LB_GETCURSEL the item it shows chosen (while it is down, the
//   one the user has moved to), and LB_SETCURSEL moves to an item without choosing it.
// - Either can be subclassed (SetWindowLongPtrA GWLP_WNDPROC): messages sent to it reach
//   the new procedure first. Their control-colour messages: ui_control_colour.h.
// Not kept: the edit field sends no EN_* notifications (the combo box reports the
//   user's typing as CBN_EDITCHANGE itself); typing and clicks reach the widgets, not
//   the procedures.
// Failures: GetComboBoxInfo FALSE with ERROR_INVALID_WINDOW_HANDLE (no combo box) or
//   ERROR_INVALID_PARAMETER (cbSize not set); LB_ERR for an index out of range.
#pragma once

#include "platform/ui/ui_types.h"

#define STATE_SYSTEM_PRESSED 0x00000008u

struct COMBOBOXINFO {
  DWORD cbSize;
  RECT rcItem;   // the edit field (or the shown item), in the combo box's coordinates
  RECT rcButton; // the drop-down button
  DWORD stateButton; // STATE_SYSTEM_PRESSED while the list is down
  HWND hwndCombo;
  HWND hwndItem;
  HWND hwndList;
};
using PCOMBOBOXINFO = COMBOBOXINFO *;

BOOL GetComboBoxInfo(HWND combo, PCOMBOBOXINFO info);

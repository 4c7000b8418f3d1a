// platform/ui/ui_list_box.h - a list box's multiple selection
//
// The "ListBox" class's LBS_MULTIPLESEL (a click or the space bar turns an item's
// selection on or off) and LBS_EXTENDEDSEL (a click selects one item, Ctrl adds or
// removes one, Shift a range) and the messages that read and set such a selection.
// Windows rules kept:
// - LB_GETSEL works on any list box: positive for a selected item, 0 for one that is not.
// - LB_SETSEL (wParam TRUE selects, FALSE deselects; lParam the index, -1 every item),
//   LB_GETSELCOUNT and LB_GETSELITEMS (at most wParam indexes, in index order, into the
//   int array at lParam; the count copied) answer LB_ERR on a single-selection list.
//   LB_SETSEL tells the parent nothing.
// - On a multiple-selection list LB_SETCURSEL answers LB_ERR and changes nothing, and
//   LB_GETCURSEL answers the item with the focus (LB_GETCARETINDEX).
// - Deleting an item keeps the other items' selection.
// - LB_GETCARETINDEX answers the item with the focus; here LB_ERR while no item has it.
// Failures: LB_ERR for an index out of range.
#pragma once

#include "platform/ui/ui_types.h"
#include "platform/ui/ui_window.h" // SendMessageA

#define LBS_MULTIPLESEL 0x0008u
#define LBS_EXTENDEDSEL 0x0800u

#define LB_SETSEL 0x0185u
#define LB_GETSEL 0x0187u
#define LB_GETSELCOUNT 0x0190u
#define LB_GETSELITEMS 0x0191u
#define LB_GETCARETINDEX 0x019Fu

// The windowsx.h helpers over the messages above.
inline int ListBox_GetSel(HWND list, int index) {
  return static_cast<int>(SendMessageA(list, LB_GETSEL, static_cast<WPARAM>(index), 0));
}
inline int ListBox_SetSel(HWND list, BOOL select, int index) {
  return static_cast<int>(
      SendMessageA(list, LB_SETSEL, static_cast<WPARAM>(select), static_cast<LPARAM>(index)));
}
inline int ListBox_GetSelCount(HWND list) {
  return static_cast<int>(SendMessageA(list, LB_GETSELCOUNT, 0, 0));
}
inline int ListBox_GetSelItems(HWND list, int max, int *items) {
  return static_cast<int>(SendMessageA(list, LB_GETSELITEMS, static_cast<WPARAM>(max),
                                       reinterpret_cast<LPARAM>(items)));
}
inline int ListBox_GetCaretIndex(HWND list) {
  return static_cast<int>(SendMessageA(list, LB_GETCARETINDEX, 0, 0));
}

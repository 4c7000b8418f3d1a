// platform/ui/ui_tab_control.h - the tab control ("SysTabControl32") over QTabBar
//
// A row of tabs along the top of the control, each with a text and a data word, and the
// display area below it where the caller lays what the selected tab shows. Windows
// rules kept:
// - Indexes run from 0. TCM_INSERTITEMA inserts before the tab at the index (an index
//   past the end appends) and answers the new tab's index; the first tab inserted into an
//   empty control becomes the selected one. TCM_DELETEITEM of the selected tab leaves no
//   tab selected (TCM_GETCURSEL answers -1); deleting one before it moves the selection
//   down with its tab. TCM_DELETEALLITEMS leaves -1.
// - TCM_SETCURSEL selects without telling the parent and answers the index selected
//   before (-1 for an index out of range, which changes nothing).
// - A user's choice (a click on a tab, the Left, Right, Home and End keys) asks the
//   parent first: WM_NOTIFY TCN_SELCHANGING while the old tab is still selected, whose
//   answer TRUE keeps it; otherwise the new tab is selected and TCN_SELCHANGE follows.
//   Choosing the tab that is already selected sends nothing.
// - TCM_GETITEMA copies at most cchTextMax-1 bytes of the text and a NUL (TCIF_TEXT) and
//   the data word (TCIF_PARAM). TCM_GETITEMRECT gives a tab's place in the control's
//   client coordinates; TCM_ADJUSTRECT turns a window rectangle into its display area
//   (fLarger FALSE) or back (TRUE), in the same coordinates the caller used.
// Failures: -1 or FALSE for an index out of range, as Windows answers.
#pragma once

#include "platform/ui/ui_property_sheet.h" // NMHDR
#include "platform/ui/ui_types.h"
#include "platform/ui/ui_window.h" // SendMessageA

#define WC_TABCONTROLA "SysTabControl32"

#define TCS_TABS 0x0000u
#define TCS_SINGLELINE 0x0000u
#define TCS_FOCUSNEVER 0x8000u

#define TCM_FIRST 0x1300u
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMA (TCM_FIRST + 5)
#define TCM_SETITEMA (TCM_FIRST + 6)
#define TCM_INSERTITEMA (TCM_FIRST + 7)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETITEMRECT (TCM_FIRST + 10)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_ADJUSTRECT (TCM_FIRST + 40)
#define TCM_GETROWCOUNT (TCM_FIRST + 44)

#define TCIF_TEXT 0x0001u
#define TCIF_IMAGE 0x0002u
#define TCIF_PARAM 0x0008u

#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
#define TCN_SELCHANGING (TCN_FIRST - 2)

struct TCITEMA {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};
using LPTCITEMA = TCITEMA *;

// The commctrl.h helpers over the messages above.
inline int TabCtrl_GetItemCount(HWND tab) {
  return static_cast<int>(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0));
}
inline BOOL TabCtrl_GetItem(HWND tab, int i, TCITEMA *item) {
  return static_cast<BOOL>(
      SendMessageA(tab, TCM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item)));
}
inline BOOL TabCtrl_SetItem(HWND tab, int i, TCITEMA *item) {
  return static_cast<BOOL>(
      SendMessageA(tab, TCM_SETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item)));
}
inline int TabCtrl_InsertItem(HWND tab, int i, const TCITEMA *item) {
  return static_cast<int>(
      SendMessageA(tab, TCM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item)));
}
inline BOOL TabCtrl_DeleteItem(HWND tab, int i) {
  return static_cast<BOOL>(SendMessageA(tab, TCM_DELETEITEM, static_cast<WPARAM>(i), 0));
}
inline BOOL TabCtrl_DeleteAllItems(HWND tab) {
  return static_cast<BOOL>(SendMessageA(tab, TCM_DELETEALLITEMS, 0, 0));
}
inline BOOL TabCtrl_GetItemRect(HWND tab, int i, RECT *rect) {
  return static_cast<BOOL>(
      SendMessageA(tab, TCM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(rect)));
}
inline int TabCtrl_GetCurSel(HWND tab) {
  return static_cast<int>(SendMessageA(tab, TCM_GETCURSEL, 0, 0));
}
inline int TabCtrl_SetCurSel(HWND tab, int i) {
  return static_cast<int>(SendMessageA(tab, TCM_SETCURSEL, static_cast<WPARAM>(i), 0));
}
inline void TabCtrl_AdjustRect(HWND tab, BOOL larger, RECT *rect) {
  SendMessageA(tab, TCM_ADJUSTRECT, static_cast<WPARAM>(larger), reinterpret_cast<LPARAM>(rect));
}

namespace platform::ui {

// The class procedure of WC_TABCONTROLA (a predefined class of the window layer).
LRESULT tabControlClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace platform::ui

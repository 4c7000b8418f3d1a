// platform/ui/ui_owner_draw.h - controls whose owner draws their items (WM_DRAWITEM, WM_MEASUREITEM)
//
// A control made owner-drawn (LVS_OWNERDRAWFIXED for the list view) asks its parent for
// each item's picture. Windows rules kept:
// - WM_MEASUREITEM (wParam: the control's id) reaches the parent once, before the
//   control first lays its items out; the parent sets itemHeight (the control's line
//   height in its font until then), which every item then has.
// - WM_DRAWITEM (wParam: the control's id) reaches the parent each time an item is
//   drawn: itemID is the item's index, itemData its data word, rcItem its rectangle in
//   the control's client coordinates (for a list view the whole line, all columns),
//   itemState ODS_SELECTED while it is selected and ODS_FOCUS while it has the focus
//   in a focused control, and hDC a device context (ui_gdi.h) lent for the message.
//   The control draws nothing of the item itself: what the parent does not draw shows
//   the control's background.
#pragma once

#include "platform/ui/ui_gdi.h"
#include "platform/ui/ui_types.h"

#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu

#define ODT_MENU 1u
#define ODT_LISTBOX 2u
#define ODT_COMBOBOX 3u
#define ODT_BUTTON 4u
#define ODT_STATIC 5u
#define ODT_LISTVIEW 102u

#define ODA_DRAWENTIRE 0x0001u
#define ODA_SELECT 0x0002u
#define ODA_FOCUS 0x0004u

#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u
#define ODS_FOCUS 0x0010u

struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT *;

struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
};
using LPMEASUREITEMSTRUCT = MEASUREITEMSTRUCT *;

// platform/ui/ui_list_view.h - the list-view control ("SysListView32") in report view
//
// The messages, structures and notifications a dialog uses with a list of rows under
// column headers. Windows rules kept:
// - Every view style shows as the report view: rows of items, each with one text per
//   column (sub-item), a 32-bit item data word and a state (LVIS_SELECTED,
//   LVIS_FOCUSED, and the state image in LVIS_STATEIMAGEMASK: with LVS_EX_CHECKBOXES,
//   image 1 is unchecked and 2 checked; a new item starts unchecked).
// - LVM_GETITEMTEXTA copies at most cchTextMax-1 bytes and a NUL; LVM_GETNEXTITEM
//   searches after `start` (-1: from the first item).
// - The parent gets WM_NOTIFY: LVN_ITEMCHANGED after each change of an item's state
//   (selection, focus, check box; made by the user or by a message), LVN_COLUMNCLICK
//   when a header is clicked (unless LVS_NOSORTHEADER), NM_DBLCLK on a double click,
//   NM_CLICK when the left button is released over the list and NM_RCLICK when the right
//   one is pressed (after the row under it was picked, before the WM_CONTEXTMENU that
//   follows), each an NMITEMACTIVATE with the row (-1 below the rows) and the point.
//   LVS_NOCOLUMNHEADER shows the rows without the header.
// - LVM_SORTITEMS orders the items by a compare callback over their data words; the
//   selection moves with its items. The header click itself sorts nothing.
// - LVS_OWNERDATA (a virtual list) keeps no items: LVM_SETITEMCOUNT gives the count and
//   the parent answers LVN_GETDISPINFOA for each text (and, with check boxes, the state
//   image; with a small image list, the image) when the list needs it; selection and
//   focus are the list's own.
// - Images (ui_image_list.h): LVM_SETIMAGELIST gives the list of LVSIL_NORMAL, LVSIL_SMALL
//   or LVSIL_STATE and answers the one it had; the report view shows each item's image
//   (LVIF_IMAGE, iImage; 0 when an insert names none; I_IMAGENONE shows none,
//   I_IMAGECALLBACK asks the parent by LVN_GETDISPINFOA) from the small list, before its
//   first column's text. The normal and state lists are kept and answered, not shown
//   (check boxes are drawn by the control). The control destroys its lists with itself
//   unless LVS_SHAREIMAGELISTS.
// - LVS_OWNERDRAWFIXED: the parent draws each whole line (WM_DRAWITEM, ui_owner_draw.h),
//   every line as high as its answer to WM_MEASUREITEM; the list draws no line itself.
// Failures: -1 or FALSE for an index out of range, as Windows answers.
#pragma once

#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_property_sheet.h" // NMHDR
#include "platform/ui/ui_types.h"

#define WC_LISTVIEWA "SysListView32"

// Styles.
#define LVS_ICON 0x0000u
#define LVS_REPORT 0x0001u
#define LVS_SMALLICON 0x0002u
#define LVS_LIST 0x0003u
#define LVS_TYPEMASK 0x0003u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_SHAREIMAGELISTS 0x0040u
#define LVS_OWNERDRAWFIXED 0x0400u
#define LVS_OWNERDATA 0x1000u
#define LVS_NOCOLUMNHEADER 0x4000u
#define LVS_NOSORTHEADER 0x8000u
#define LVS_EX_GRIDLINES 0x00000001u
#define LVS_EX_CHECKBOXES 0x00000004u
#define LVS_EX_FULLROWSELECT 0x00000020u

// Messages.
#define LVM_FIRST 0x1000u
#define LVM_GETIMAGELIST (LVM_FIRST + 2)
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETITEMA (LVM_FIRST + 5)
#define LVM_SETITEMA (LVM_FIRST + 6)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_GETCOLUMNA (LVM_FIRST + 25)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVM_SETITEMCOUNT (LVM_FIRST + 47)
#define LVM_SORTITEMS (LVM_FIRST + 48)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)

// Item and column fields.
#define LVIF_TEXT 0x0001u
#define LVIF_IMAGE 0x0002u
#define LVIF_PARAM 0x0004u
#define LVIF_STATE 0x0008u
#define I_IMAGECALLBACK (-1)
#define I_IMAGENONE (-2)
#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1
#define LVSIL_STATE 2
#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVIS_STATEIMAGEMASK 0xF000u
#define INDEXTOSTATEIMAGEMASK(i) (static_cast<UINT>(i) << 12)
#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u
#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCF_SUBITEM 0x0008u
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002

// Notifications.
#define NM_FIRST (0U - 0U)
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)
#define NM_RCLICK (NM_FIRST - 5)
#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_COLUMNCLICK (LVN_FIRST - 8)
#define LVN_GETDISPINFOA (LVN_FIRST - 50)

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
using LPLVITEMA = LVITEMA *;

struct LVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
};
using LPLVCOLUMNA = LVCOLUMNA *;

struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
using LPNMLISTVIEW = NMLISTVIEW *;

struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};
using LPNMITEMACTIVATE = NMITEMACTIVATE *;

// LVN_GETDISPINFOA: the parent fills `item` for the fields in item.mask (the text into
// item.pszText, at most item.cchTextMax bytes with the NUL).
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};

using PFNLVCOMPARE = int (*)(LPARAM first, LPARAM second, LPARAM sortParam);

// The check box of item `i` (TRUE: checked), over LVM_GETITEMSTATE / LVM_SETITEMSTATE.
BOOL ListView_GetCheckState(HWND list, int i);
void ListView_SetCheckState(HWND list, int i, BOOL checked);

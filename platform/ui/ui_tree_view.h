// platform/ui/ui_tree_view.h - the tree-view control ("SysTreeView32")
//
// The messages, structures and notifications a dialog uses with a tree of items, each
// with a text and a data word. Windows rules kept:
// - TVM_INSERTITEMA places the new item first, last, sorted by text (no regard to
//   case) or after a given sibling, under a parent or TVI_ROOT; its handle stays valid
//   until the item (or an ancestor) is deleted.
// - An item shows an expand button while it has children or its cChildren says it has
//   some; I_CHILDRENCALLBACK asks the parent (TVN_GETDISPINFOA with TVIF_CHILDREN) when
//   the tree needs to know. Children can thus be filled when the item is first expanded.
// - The parent gets WM_NOTIFY: TVN_ITEMEXPANDINGA before an item opens or closes
//   (answering TRUE keeps it as it is), TVN_ITEMEXPANDEDA after, TVN_SELCHANGEDA after
//   the selection moves. A user's expansion always notifies; TVM_EXPAND notifies only
//   until the item has been expanded once (TVIS_EXPANDEDONCE).
// - Images (ui_image_list.h): TVM_SETIMAGELIST gives the list of TVSIL_NORMAL (or
//   TVSIL_STATE, kept and answered, not shown) and answers the one it had; the tree never
//   destroys a list. An item shows its image (TVIF_IMAGE, iImage) and, while selected,
//   its selected image (TVIF_SELECTEDIMAGE, iSelectedImage); both are 0 when an insert
//   names none, and I_IMAGECALLBACK asks the parent by TVN_GETDISPINFOA.
// Failures: NULL or FALSE for an unknown item handle.
#pragma once

#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_property_sheet.h" // NMHDR
#include "platform/ui/ui_types.h"

#define WC_TREEVIEWA "SysTreeView32"

struct TreeItemHandle; // opaque
using HTREEITEM = TreeItemHandle *;

#define TVS_HASBUTTONS 0x0001u
#define TVS_HASLINES 0x0002u
#define TVS_LINESATROOT 0x0004u
#define TVS_SHOWSELALWAYS 0x0020u

#define TV_FIRST 0x1100u
#define TVM_INSERTITEMA (TV_FIRST + 0)
#define TVM_DELETEITEM (TV_FIRST + 1)
#define TVM_EXPAND (TV_FIRST + 2)
#define TVM_GETCOUNT (TV_FIRST + 5)
#define TVM_GETIMAGELIST (TV_FIRST + 8)
#define TVM_SETIMAGELIST (TV_FIRST + 9)
#define TVM_GETNEXTITEM (TV_FIRST + 10)
#define TVM_SELECTITEM (TV_FIRST + 11)
#define TVM_GETITEMA (TV_FIRST + 12)
#define TVM_SETITEMA (TV_FIRST + 13)

#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x10000)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFF)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFE)))
#define TVI_SORT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFD)))

#define TVGN_ROOT 0x0000u
#define TVGN_NEXT 0x0001u
#define TVGN_PREVIOUS 0x0002u
#define TVGN_PARENT 0x0003u
#define TVGN_CHILD 0x0004u
#define TVGN_CARET 0x0009u

#define TVE_COLLAPSE 0x0001u
#define TVE_EXPAND 0x0002u
#define TVE_TOGGLE 0x0003u

#define TVSIL_NORMAL 0
#define TVSIL_STATE 2

#define TVIF_TEXT 0x0001u
#define TVIF_IMAGE 0x0002u
#define TVIF_PARAM 0x0004u
#define TVIF_STATE 0x0008u
#define TVIF_HANDLE 0x0010u
#define TVIF_SELECTEDIMAGE 0x0020u
#define TVIF_CHILDREN 0x0040u
#define TVIS_SELECTED 0x0002u
#define TVIS_EXPANDED 0x0020u
#define TVIS_EXPANDEDONCE 0x0040u
#define I_CHILDRENCALLBACK (-1)
#ifndef I_IMAGECALLBACK
#define I_IMAGECALLBACK (-1)
#endif

#define TVC_UNKNOWN 0x0000u
#define TVC_BYMOUSE 0x0001u

#define TVN_FIRST (0U - 400U)
#define TVN_SELCHANGEDA (TVN_FIRST - 2)
#define TVN_GETDISPINFOA (TVN_FIRST - 3)
#define TVN_ITEMEXPANDINGA (TVN_FIRST - 5)
#define TVN_ITEMEXPANDEDA (TVN_FIRST - 6)

struct TVITEMA {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
};
using LPTVITEMA = TVITEMA *;

struct TVINSERTSTRUCTA {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  TVITEMA item;
};
using LPTVINSERTSTRUCTA = TVINSERTSTRUCTA *;

// TVN_ITEMEXPANDINGA / TVN_ITEMEXPANDEDA: action is TVE_EXPAND or TVE_COLLAPSE and
// itemNew the item (hItem, state, lParam). TVN_SELCHANGEDA: itemOld and itemNew.
struct NMTREEVIEWA {
  NMHDR hdr;
  UINT action;
  TVITEMA itemOld;
  TVITEMA itemNew;
  POINT ptDrag;
};
using LPNMTREEVIEWA = NMTREEVIEWA *;

struct NMTVDISPINFOA {
  NMHDR hdr;
  TVITEMA item;
};

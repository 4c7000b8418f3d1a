// platform/ui/ui_view_test_driver.h - driving list-view and tree-view controls in tests
//
// What a user does to the item-view controls, with real mouse and key events on the
// widgets: pick a row, tick its check box, click a column header, double-click a row,
// open a tree item by its expand button and pick a tree item. A disabled or hidden
// control ignores it, as it ignores a user.
// Beneath: QTest mouse and key events on the item view's viewport and header.
// Failures: false for an unknown handle, a row or item that does not exist, or a control
//   that does not take the input.
#pragma once

#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_types.h"

namespace platform::ui {

class ViewTestDriver {
public:
  // A click on row `row` (Ctrl held: adds to or takes from the selection).
  bool selectListItem(HWND list, int row, bool addToSelection = false);
  // Focuses the row and presses Space, which ticks or clears its check box.
  bool tickListItem(HWND list, int row);
  bool clickListHeader(HWND list, int column);
  bool doubleClickListItem(HWND list, int row);
  // A click on the item's expand button (opens a closed item, closes an open one).
  bool clickTreeButton(HWND tree, HTREEITEM item);
  bool selectTreeItem(HWND tree, HTREEITEM item);
  // Whether the tree shows the item open (as the user sees it).
  bool isTreeItemOpen(HWND tree, HTREEITEM item) const;
};

} // namespace platform::ui

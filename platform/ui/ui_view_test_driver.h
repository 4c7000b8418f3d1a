// platform/ui/ui_view_test_driver.h - driving list-view and tree-view controls in tests
//
// What a user does to the item-view controls, with real mouse and key events on the
// widgets: pick a row, tick its check box, click a column header, double-click a row,
// open a tree item by its expand button and pick a tree item. A disabled or hidden
// control ignores it, as it ignores a user. What an item shows of its image list: the
// picture drawn beside its text, and what the view draws as a whole.
// Beneath: QTest mouse and key events on the item view's viewport and header.
// Failures: false for an unknown handle, a row or item that does not exist, or a control
//   that does not take the input.
#pragma once

#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::ui {

// A picture as an item shows it: its size and pixels row by row (0xAARRGGBB; alpha 0 is
// transparent). Empty when the item shows none.
struct ItemPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  bool empty() const { return pixels.empty(); }
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

class ViewTestDriver {
public:
  // A click on row `row` (Ctrl held: adds to or takes from the selection).
  bool selectListItem(HWND list, int row, bool addToSelection = false);
  // Focuses the row and presses Space, which ticks or clears its check box.
  bool tickListItem(HWND list, int row);
  bool clickListHeader(HWND list, int column);
  bool doubleClickListItem(HWND list, int row);
  // A right click on row `row`, with the context-menu request the desktop makes of it.
  bool rightClickListItem(HWND list, int row);
  // A click on the item's expand button (opens a closed item, closes an open one).
  bool clickTreeButton(HWND tree, HTREEITEM item);
  bool selectTreeItem(HWND tree, HTREEITEM item);
  // The texts of a list's rows in `column`, first row first.
  std::vector<std::string> listTexts(HWND list, int column = 0) const;
  // The first row whose text in column 0 is `text`, or -1.
  int listRowOf(HWND list, const std::string &text) const;
  // Whether the tree shows the item open (as the user sees it).
  bool isTreeItemOpen(HWND tree, HTREEITEM item) const;
  // The image a list row or a tree item shows now (a tree item: its selected image while
  // it is the selected one).
  ItemPicture listItemPicture(HWND list, int row) const;
  ItemPicture treeItemPicture(HWND tree, HTREEITEM item) const;
  // The area below a list's header (or a tree's whole inside) as it draws now, in the
  // coordinates its items' rectangles have.
  ItemPicture viewPicture(HWND view) const;
};

} // namespace platform::ui

// platform/ui/ui_test_driver_check_list.h - ticking and reading a check-list box in tests
//
// What a user does with the boxes of a check-list box (ui_check_list_box.h) and sees of
// them: a left click on an item's check box, and the state the box shows.
// Beneath: QTest mouse events on the list's viewport, at the check box the style draws.
// Failures: false / -1 for an unknown handle, a list without boxes, an index out of
//   range, or (clicks) a list that is disabled or hidden, as a user could not click it.
#pragma once

#include "platform/ui/ui_types.h"

namespace platform::ui {

// Clicks the check box of item `index`, scrolling it into view first.
bool clickItemCheckBox(HWND list, int index);

// BST_CHECKED, BST_UNCHECKED or BST_INDETERMINATE as the item's box shows, else -1.
int itemCheckShown(HWND list, int index);

} // namespace platform::ui

// platform/ui/ui_combo_test_driver.h - driving a combo box's drop-down list in tests
//
// What a user does to the list: drops it with a click on the combo box's button, moves
// through it with the arrow keys and picks the item with Enter (what it draws:
// ViewTestDriver::windowPicture).
// Beneath: QTest mouse and key events on the combo box and its list.
// Failures: false for an unknown handle, a disabled or hidden combo
//   box, a list that is not down or an item that does not exist.
#pragma once

#include "platform/ui/ui_types.h"

namespace platform::ui {

class ComboTestDriver {
public:
  // A click on the button; true once the list shows.
  bool dropDown(HWND combo);
  // With the list down: arrow keys to item `index`, then Enter.
  bool pickFromList(HWND combo, int index);
};

} // namespace platform::ui

// platform/ui/ui_test_driver_pickers.h - choosing list items and dates in tests
//
// What a user does to a multiple-selection list box (ui_list_box.h) and to a date and
// time picker (ui_date_time_picker.h), and what the picker shows.
// Beneath: QTest mouse events on the list's viewport; the picker's QDateTimeEdit set as
//   its calendar popup sets it when the user picks a day.
// Failures: false / "" for an unknown handle, an index out of range, an impossible date
//   or (user actions) a control that is disabled or hidden, as a user could not use it.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

namespace platform::ui {

// A left click on item `index`, with Ctrl and/or Shift held; the item is scrolled into
// view first.
bool clickListItem(HWND list, int index, bool control = false, bool shift = false);

// The user picks `year`-`month`-`day` in the picker's calendar.
bool pickDate(HWND picker, int year, int month, int day);

// The text the picker shows.
std::string pickerShownText(HWND picker);

} // namespace platform::ui

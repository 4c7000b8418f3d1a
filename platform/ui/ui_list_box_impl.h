// platform/ui/ui_list_box_impl.h - a list box's multiple selection inside platform/ui
//
// What the list box of ui_controls.cpp asks of ui_list_box_selection.cpp: the Qt
// selection mode of a new list, and the selection messages (ui_list_box.h).
#pragma once

#include "platform/ui/ui_window_impl.h"

class QListWidget;

namespace platform::ui {

// Single, multiple (LBS_MULTIPLESEL) or extended (LBS_EXTENDEDSEL) selection.
void setListSelectionMode(QListWidget *list, DWORD style);

// Answers a selection message, or a message whose meaning a multiple selection changes,
// into `result`; false leaves the message to the list box's other handling.
bool listSelectionMessage(const WindowRecord &record, QListWidget *list, UINT message,
                          WPARAM wParam, LPARAM lParam, LRESULT &result);

} // namespace platform::ui

// platform/ui/ui_menu_impl.h - what the menu calls share with the window layer and the driver
//
// The Qt widget behind a menu handle, the command id an item carries, and the default
// handling of WM_SYSCOMMAND that DefWindowProcA gives.
#pragma once

#include "platform/ui/ui_types.h"

#include <QString>

class QAction;
class QWidget;

namespace platform::ui {

// The QMenuBar or QMenu of a live menu handle, or nullptr.
QWidget *menuWidget(HMENU menu);
// The menu bar set on the window, and its system menu when one was made.
HMENU windowMenuBar(HWND hwnd);
HMENU windowSystemMenu(HWND hwnd);
// The command id of a command item; false for a separator, a popup or another action.
bool menuCommandId(const QAction *action, UINT *id);
// An item's text as a user reads it: without "&" marks and the shortcut after "\t".
QString menuItemShownText(const QAction *action);

// SC_CLOSE, SC_MINIMIZE, SC_MAXIMIZE and SC_RESTORE; 0 for everything.
LRESULT defaultSystemCommand(HWND hwnd, WPARAM command);

} // namespace platform::ui

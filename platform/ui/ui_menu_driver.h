// platform/ui/ui_menu_driver.h - driving menus in tests as a user does
//
// Opens a window's menu bar popups and its system menu with mouse clicks on the real
// QMenuBar and QMenu (each popup first sends WM_INITMENUPOPUP to the window), clicks an
// item found by its shown text (without "&" marks and shortcut text) or by command id,
// and reads an item's text, enabled and checked states. A disabled item or popup cannot
// be clicked, as for a user. A click returns after the command's message has run.
// Beneath: QTest mouse events on QMenuBar/QMenu.
// Failures: false, or an Item with found false, for an unknown window, a missing item
//   or one a user could not reach.
#pragma once

#include "platform/ui/ui_types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class MenuDriver {
public:
  struct Item {
    bool found = false;
    bool enabled = false;
    bool checked = false;
    std::string text; // as shown
  };

  // Opens the popups along `path` from the window's menu bar; they stay open.
  bool open(HWND window, const std::vector<std::string> &path);
  // Opens the popups along `path` but the last and moves the mouse onto the last item.
  bool hover(HWND window, const std::vector<std::string> &path);
  // Presses F1 on the item `hover` went to last.
  bool pressHelp(HWND window);
  // Opens the popups along `path` and clicks its last item.
  bool click(HWND window, const std::vector<std::string> &path);
  // Opens the popups that lead to the item with this command id and clicks it.
  bool click(HWND window, UINT id);
  // The same for the window's system menu.
  bool clickSystem(HWND window, UINT id);
  // Closes every open popup.
  void closeAll();
  // Waits (up to 5 s, on the GUI thread's events) for the next popup menu to show, as
  // TrackPopupMenu shows it, and clicks its item with command id `id` (0: presses
  // Escape). Returns at once; the click happens while the popup's own loop runs.
  void choosePopupItem(UINT id);
  // Whether the last choosePopupItem found its popup and item.
  bool popupItemChosen() const;

  // An item of the window's menu bar (at any depth) or of its system menu.
  Item item(HWND window, UINT id) const;
  Item systemItem(HWND window, UINT id) const;

private:
  std::shared_ptr<bool> popupChosen_ = std::make_shared<bool>(false); // GUI thread only
};

} // namespace platform::ui

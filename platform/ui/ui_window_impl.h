// platform/ui/ui_window_impl.h - the window table shared by the files of platform/ui
//
// One record per live window handle: its widget and Windows attributes. The table is
// touched on the GUI thread only; its mutex still guards it so that a lookup never
// races a destruction. Procedures are called without the lock held.
#pragma once

#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_types.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QTimer;

namespace platform::ui {

// What kind of Qt widget stands for a window.
enum class WidgetKind {
  Generic,
  Dialog,
  PushButton,
  CheckBox,
  RadioButton,
  GroupBox,
  Edit,
  MultiLineEdit,
  Static,
  ComboBox,
  ListBox,
  Progress,
  ListView,
  TreeView,
};

struct WindowRecord {
  HWND handle = nullptr;
  QPointer<QWidget> widget;
  WidgetKind kind = WidgetKind::Generic;
  std::string className;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  HWND parent = nullptr;
  DWORD threadId = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR userData = 0;
  // Dialogs: the dialog procedure, its DWLP_MSGRESULT and DWLP_USER words, and the
  // modal loop's end (set by EndDialog).
  DLGPROC dialogProc = nullptr;
  LONG_PTR messageResult = 0;
  LONG_PTR dialogUser = 0;
  bool dialogEnded = false;
  INT_PTR dialogResult = 0;
  std::function<void()> onDialogEnd;
  std::map<UINT_PTR, QTimer *> timers;
  // WM_SETICON's icons, and the icon an SS_ICON static shows.
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  HICON shownIcon = nullptr;
  bool destroying = false;
  // The widget is part of its parent's (a combo box's edit field and list): the handle
  // goes without it, and it goes with the parent's widget.
  bool innerWidget = false;
};

std::shared_ptr<WindowRecord> findWindow(HWND hwnd);
// The record of a widget that stands for a window, or nullptr.
std::shared_ptr<WindowRecord> findWindowOf(const QWidget *widget);
QWidget *widgetOf(HWND hwnd);

// Gives `widget`, a part of the widget of window `owner`, a handle of its own: a child
// window of `owner` of class `className` (registered) with `style` and control id `id`.
// Null when the class is unknown.
HWND addInnerWindow(const WindowRecord &owner, QWidget *widget, const char *className, DWORD style,
                    int id);

// Sends through the window's current procedure, on the GUI thread.
LRESULT sendToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Sends WM_COMMAND (id, code) from control `control` to its parent.
void notifyParent(HWND control, WORD code);

// Delivers one tick of the window's timer now; false when it has no such timer.
bool fireWindowTimer(HWND hwnd, UINT_PTR idEvent);

// Shows a made dialog modally and runs its loop until EndDialog (or its end); then
// destroys it and returns EndDialog's result (-1 when it ended otherwise).
INT_PTR runModalDialog(HWND hwnd, HWND parent);

// The procedure of the predefined dialog class (ui_dialog.cpp).
LRESULT dialogClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Runs `body` on the GUI thread and gives its result; `failure` (last error
// ERROR_TIMEOUT) when it could not run. The GUI thread's last error reaches the caller.
template <typename T, typename Body> T onGui(T failure, Body &&body);

bool runOnGuiCarryingError(const std::function<void()> &work, bool waitsForUser);

template <typename T, typename Body> T onGui(T failure, Body &&body) {
  T result = failure;
  if (!runOnGuiCarryingError([&] { result = body(); }, false))
    return failure;
  return result;
}

} // namespace platform::ui

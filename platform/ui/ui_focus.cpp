// platform/ui/ui_focus.cpp - SetFocus and GetFocus over Qt's focus widget
//
// Beneath: QWidget::setFocus, QApplication::focusWidget and activeWindow.

#include "platform/ui/ui_focus.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QApplication>

namespace {

// The window of `widget`, or of the nearest of its parents that stands for one.
HWND windowOfWidget(QWidget *widget) {
  // Focus often sits on an inner widget that has no handle of its own, so the climb goes on until
  // a record stands for exactly the widget at hand; a record found for a different widget does not
  // end it.
  for (; widget; widget = widget->parentWidget())
    if (auto record = platform::ui::findWindowOf(widget); record && record->widget == widget)
      return record->handle;
  return nullptr;
}

// Tries Qt's focus widget, then the active window's remembered one, then the remembered one of a
// visible top-level window, so an answer exists even when no window is active.
QWidget *focusedWidget() {
  if (QWidget *widget = QApplication::focusWidget())
    return widget;
  if (QWidget *active = QApplication::activeWindow())
    if (QWidget *widget = active->focusWidget())
      return widget;
  auto windows = platform::ui::topLevelWindows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    QWidget *top = platform::ui::widgetOf(*it);
    if (top && top->isVisible() && top->focusWidget())
      return top->focusWidget();
  }
  return nullptr;
}

} // namespace

HWND GetFocus() {
  return platform::ui::onGui<HWND>(nullptr, [] { return windowOfWidget(focusedWidget()); });
}

HWND SetFocus(HWND hwnd) {
  return platform::ui::onGui<HWND>(nullptr, [hwnd]() -> HWND {
    QWidget *widget = platform::ui::widgetOf(hwnd);
    if (!widget) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // Read before setFocus changes the answer. It may be null on success too, when nothing had the
    // focus; only an unknown handle sets the last error here.
    HWND before = windowOfWidget(focusedWidget());
    widget->setFocus(Qt::OtherFocusReason);
    return before;
  });
}

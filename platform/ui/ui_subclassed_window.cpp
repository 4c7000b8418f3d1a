// platform/ui/ui_subclassed_window.cpp - objects attached to windows by their procedure
//
// The window's widget names its object (a property), so one procedure serves them all.
// Beneath: SetWindowLongPtrA(GWLP_WNDPROC), CallWindowProcA.
// Failures: see ui_subclassed_window.h.

#include "platform/ui/ui_subclassed_window.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QVariant>

namespace platform::ui {

namespace {

// Lets an object take over an existing window's messages and give them back later. SubclassWindow
// stores the object's address in this property of the window's widget, swaps in the shared static
// Procedure and keeps the former one. Procedure reads the property to find the object and calls
// its WindowProc, whose base version goes through Default to the former procedure.
// UnsubclassWindow undoes both steps, and WM_NCDESTROY detaches the object too.
constexpr char kObjectProperty[] = "plimSubclassedWindow";

} // namespace

SubclassedWindow::~SubclassedWindow() {
  if (m_hWnd)
    UnsubclassWindow();
}

BOOL SubclassedWindow::SubclassWindow(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(hwnd);
    if (!record || !record->widget || record->destroying) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // The first test means that this object already has a window, the second that this window
    // already carries an object.
    if (m_hWnd || record->widget->property(kObjectProperty).isValid()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    record->widget->setProperty(kObjectProperty,
                                QVariant::fromValue<qulonglong>(reinterpret_cast<UINT_PTR>(this)));
    m_previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Procedure)));
    m_hWnd = hwnd;
    return TRUE;
  });
}

BOOL SubclassedWindow::SubclassDlgItem(UINT id, HWND parent) {
  HWND control = GetDlgItem(parent, static_cast<int>(id));
  return control ? SubclassWindow(control) : FALSE;
}

HWND SubclassedWindow::UnsubclassWindow() {
  return onGui<HWND>(nullptr, [&]() -> HWND {
    HWND hwnd = m_hWnd;
    if (!hwnd)
      return nullptr;
    // When the window is no longer known there is nothing to restore, and only the object's own
    // fields are reset.
    if (auto record = findWindow(hwnd)) {
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previous));
      if (record->widget)
        record->widget->setProperty(kObjectProperty, QVariant());
    }
    m_hWnd = nullptr;
    m_previous = nullptr;
    return hwnd;
  });
}

LRESULT SubclassedWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return Default(message, wParam, lParam);
}

LRESULT SubclassedWindow::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  if (!m_hWnd)
    return 0;
  return m_previous ? CallWindowProcA(m_previous, m_hWnd, message, wParam, lParam)
                    : DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT SubclassedWindow::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget *widget = widgetOf(hwnd);
  QVariant object = widget ? widget->property(kObjectProperty) : QVariant();
  // A missing property converts to 0, hence a null pointer, and the message gets default handling.
  auto *self = reinterpret_cast<SubclassedWindow *>(static_cast<UINT_PTR>(object.toULongLong()));
  if (!self || self->m_hWnd != hwnd)
    return DefWindowProcA(hwnd, message, wParam, lParam);
  LRESULT result = self->WindowProc(message, wParam, lParam);
  // Detaching waits until WindowProc has run, since Default needs m_hWnd and m_previous to pass
  // WM_NCDESTROY on. The handle is compared again because the handler may have called
  // UnsubclassWindow itself.
  if (message == WM_NCDESTROY && self->m_hWnd == hwnd) {
    // The handle ends here: the object is free for another window.
    widget->setProperty(kObjectProperty, QVariant());
    self->m_hWnd = nullptr;
    self->m_previous = nullptr;
  }
  return result;
}

} // namespace platform::ui

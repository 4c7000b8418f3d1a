// platform/ui/ui_subclassed_window.h - an object that takes over a window it did not make
//
// The framework's SubclassWindow: once attached, every message sent to the window
// reaches the object's WindowProc first, and Default passes it on to the procedure the
// window had. Rules kept:
// - A window takes one such object at a time, and an object one window.
// - UnsubclassWindow gives the window its procedure back and the object lets go of it.
//   A window destroyed while attached lets go of the object after WM_NCDESTROY; an
//   object destroyed while attached first gives the window back.
// Failures: SubclassWindow FALSE for an unknown handle (ERROR_INVALID_WINDOW_HANDLE), a
//   window another object has taken or an object already attached
//   (ERROR_INVALID_PARAMETER); UnsubclassWindow null when nothing is attached.
#pragma once

#include "platform/ui/ui_types.h"

namespace platform::ui {

class SubclassedWindow {
public:
  SubclassedWindow() = default;
  SubclassedWindow(const SubclassedWindow &) = delete;
  SubclassedWindow &operator=(const SubclassedWindow &) = delete;
  virtual ~SubclassedWindow();

  BOOL SubclassWindow(HWND hwnd);
  BOOL SubclassDlgItem(UINT id, HWND parent);
  // The window let go of, or null.
  HWND UnsubclassWindow();
  HWND GetSafeHwnd() const { return m_hWnd; }

protected:
  // Every message of the attached window; the base passes it on (Default).
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The message as the window's procedure before the object handles it.
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWnd = nullptr;

private:
  static LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  WNDPROC m_previous = nullptr;
};

} // namespace platform::ui

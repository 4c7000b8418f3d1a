// admin/SuperCombo.cpp - the combo box that takes over its edit field and list

#include "admin/SuperCombo.h"

#include "platform/ui/ui_control_colour.h"

// Subclasses the edit field and the list when their first colour messages bring their window
// handles in lParam. Every message, WM_DESTROY included once the members have let go, ends in the
// default handling.
LRESULT SuperCombo::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  auto part = reinterpret_cast<HWND>(lParam);
  switch (message) {
  case WM_CTLCOLOREDIT:
    if (!m_edit.GetSafeHwnd())
      m_edit.SubclassWindow(part);
    break;
  case WM_CTLCOLORLISTBOX:
    if (!m_listbox.GetSafeHwnd())
      m_listbox.SubclassWindow(part);
    break;
  case WM_DESTROY:
    if (m_edit.GetSafeHwnd())
      m_edit.UnsubclassWindow();
    if (m_listbox.GetSafeHwnd())
      m_listbox.UnsubclassWindow();
    break;
  default: break;
  }
  return Default(message, wParam, lParam);
}

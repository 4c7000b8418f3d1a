// clientext/WaitDialog.h - one line of text shown while a slow step runs on the same thread
//
// A WaitDialog lives on the stack of the operation it covers: built before the slow
// call, destroyed after it on every path out. It shows a borderless window without a
// title (template 143, 223 x 94 dialog units: a frame and the centred text 1033) with
// the wait cursor on, and takes it all away again when it goes.
// Failures: a window that cannot be made leaves only the wait cursor; traces at level 1
//   ("WaitDialog called with message %s", "WaitDialog destroying").
#pragma once

#include "platform/ui/ui_types.h"
#include "platform/ui/ui_wait_cursor.h"

#include <string>

inline constexpr int IDD_WAIT = 143;
inline constexpr int IDC_WAIT_TEXT = 1033;

class WaitDialog {
public:
  WaitDialog(HWND parent, const std::string &message);
  ~WaitDialog();
  WaitDialog(const WaitDialog &) = delete;
  WaitDialog &operator=(const WaitDialog &) = delete;

  // Replaces the message and shows it at once.
  void SetText(const std::string &text);
  HWND GetSafeHwnd() const { return m_hwnd; }

private:
  CWaitCursor m_cursor;
  std::string m_message;
  HWND m_hwnd = nullptr;
};

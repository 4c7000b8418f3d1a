// platform/ui/ui_wait_cursor.h - the wait cursor while a slow step runs
//
// CWaitCursor shows the wait cursor over all of the program's windows from its
// constructor to its destructor; Restore shows it again after something (a message
// box) put the normal cursor back. Nested ones stack. isWaitCursorShown tells tests.
// Beneath: QApplication's override cursor, on the GUI thread.
// Failures: none; without a GUI thread nothing is shown.
#pragma once

class CWaitCursor {
public:
  CWaitCursor();
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor &) = delete;
  CWaitCursor &operator=(const CWaitCursor &) = delete;
  void Restore();
};

namespace platform::ui {

bool isWaitCursorShown();

} // namespace platform::ui

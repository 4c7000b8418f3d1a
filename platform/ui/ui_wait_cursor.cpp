// platform/ui/ui_wait_cursor.cpp - CWaitCursor over Qt's override cursor
//
// Beneath: QGuiApplication::setOverrideCursor / restoreOverrideCursor.

#include "platform/ui/ui_wait_cursor.h"

#include "platform/ui/ui_gui_thread.h"

#include <QCursor>
#include <QGuiApplication>

CWaitCursor::CWaitCursor() {
  platform::ui::runOnGui([] { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); });
}

CWaitCursor::~CWaitCursor() {
  platform::ui::runOnGui([] { QGuiApplication::restoreOverrideCursor(); });
}

void CWaitCursor::Restore() {
  platform::ui::runOnGui([] {
    // Replaces the top of the stack: one CWaitCursor, one entry.
    QGuiApplication::changeOverrideCursor(QCursor(Qt::WaitCursor));
  });
}

namespace platform::ui {

bool isWaitCursorShown() {
  bool shown = false;
  runOnGui([&] {
    const QCursor *cursor = QGuiApplication::overrideCursor();
    shown = cursor && cursor->shape() == Qt::WaitCursor;
  });
  return shown;
}

} // namespace platform::ui

// platform/ui/ui_status_bar.cpp - the status bar class: a QStatusBar along the parent's bottom
//
// Beneath: Qt 6 Widgets (QStatusBar with one QLabel).
// Failures: see ui_status_bar.h.

#include "platform/ui/ui_status_bar.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QStatusBar>

namespace platform::ui {

namespace {

// Shows a one-part status bar by putting a QStatusBar with a single QLabel inside the control's
// own widget. WM_CREATE builds these and a StatusBarPlacer, whose event filter on the bar and its
// parent puts both back in place after a resize. Text messages find the label by this object name
// and update it, then go on to the default procedure, which also answers the length query.
constexpr char kTextName[] = "plimStatusText";

// Keeps the bar along its parent's bottom and its QStatusBar filling it.
class StatusBarPlacer : public QObject {
public:
  StatusBarPlacer(QWidget *bar, QStatusBar *inner) : QObject(bar), bar_(bar), inner_(inner) {
    bar->installEventFilter(this);
    if (bar->parentWidget())
      bar->parentWidget()->installEventFilter(this);
  }
  ~StatusBarPlacer() override {
    if (bar_ && bar_->parentWidget())
      bar_->parentWidget()->removeEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize)
      place();
    (void)watched;
    return false;
  }
  void place() {
    if (!bar_ || !inner_)
      return;
    QWidget *parent = bar_->parentWidget();
    int height = inner_->sizeHint().height();
    // Resizing the bar comes back here through eventFilter, and the comparison ends that loop once
    // the place is right. A 400 by 300 parent and a height hint of 22 put the bar at y 278, 400
    // wide.
    if (parent && (bar_->width() != parent->width() || bar_->height() != height ||
                   bar_->y() != parent->height() - height))
      bar_->setGeometry(0, parent->height() - height, parent->width(), height);
    inner_->setGeometry(0, 0, bar_->width(), bar_->height());
  }

private:
  // QPointer reads null once its widget is gone, so a late event or the destructor does not touch
  // a dead widget.
  QPointer<QWidget> bar_;
  QPointer<QStatusBar> inner_;
};

QLabel *textOf(HWND hwnd) {
  QWidget *widget = widgetOf(hwnd);
  return widget ? widget->findChild<QLabel *>(kTextName) : nullptr;
}

} // namespace

LRESULT statusBarClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_CREATE: {
    QWidget *widget = widgetOf(hwnd);
    if (!widget)
      return -1;
    auto *inner = new QStatusBar(widget);
    auto *label = new QLabel(inner);
    label->setObjectName(kTextName);
    inner->addWidget(label, 1);
    auto *placer = new StatusBarPlacer(widget, inner);
    placer->place();
    inner->show();
    // The text given at creation was set before this window had its label.
    if (auto *create = reinterpret_cast<const CREATESTRUCTA *>(lParam); create && create->lpszName)
      label->setText(QString::fromUtf8(create->lpszName));
    return 0;
  }
  case WM_SETTEXT:
    if (QLabel *label = textOf(hwnd))
      label->setText(QString::fromUtf8(lParam ? reinterpret_cast<LPCSTR>(lParam) : ""));
    return DefWindowProcA(hwnd, message, wParam, lParam);
  case SB_SETTEXTA:
    // The low byte is the part number, so 0x0100 still means part 0 while 0x0001 is refused.
    if ((wParam & 0xFF) != 0)
      return FALSE;
    return statusBarClassProc(hwnd, WM_SETTEXT, 0, lParam);
  case SB_GETTEXTLENGTHA:
    if ((wParam & 0xFF) != 0)
      return 0;
    return DefWindowProcA(hwnd, WM_GETTEXTLENGTH, 0, 0);
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

} // namespace platform::ui

HWND CreateStatusWindowA(LONG style, LPCSTR text, HWND parent, UINT id) {
  // Zero place and size are enough: the placer sets the real ones during WM_CREATE.
  return CreateWindowExA(0, STATUSCLASSNAMEA, text, static_cast<DWORD>(style) | WS_CHILD, 0, 0, 0,
                         0, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr,
                         nullptr);
}

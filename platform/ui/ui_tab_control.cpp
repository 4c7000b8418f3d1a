// platform/ui/ui_tab_control.cpp - the tab control class: a QTabBar over a framed display area
//
// Beneath: Qt 6 Widgets (QTabBar for the row, QFrame for the display area's border).
// Qt keeps a current tab whenever there are tabs, while Windows may have none selected;
// the control's own selection is kept beside the bar and the bar only shows it. Any
// change the bar makes by itself (click, keys, mnemonic) is put back and offered to the
// parent as a user's choice.
// Failures: see ui_tab_control.h.

#include "platform/ui/ui_tab_control.h"

#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include <QEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QTabBar>
#include <QWheelEvent>

#include <algorithm>

namespace platform::ui {

namespace {

constexpr char kRowName[] = "plimTabRow";
constexpr char kPaneName[] = "plimTabPane";
constexpr char kSelectedName[] = "plimTabSelected";
constexpr int kPaneInset = 2; // pixels of the display area's border

int selectedOf(const QTabBar *row) {
  QVariant value = row->property(kSelectedName);
  return value.isValid() ? value.toInt() : -1;
}

// Shows `selected` as the bar's current tab without the bar telling anyone.
void setSelected(QTabBar *row, int selected) {
  row->setProperty(kSelectedName, selected);
  if (selected >= 0 && selected < row->count() && row->currentIndex() != selected) {
    QSignalBlocker block(row);
    row->setCurrentIndex(selected);
  }
}

HWND handleOfRow(const QTabBar *row) {
  QWidget *control = row->parentWidget();
  return control ? handleOfViewWidget(control) : nullptr;
}

// The parent is asked before the selection moves, and told after.
void chooseByUser(QTabBar *row, int index) {
  if (index < 0 || index >= row->count() || index == selectedOf(row))
    return;
  QPointer<QTabBar> alive(row);
  HWND hwnd = handleOfRow(row);
  NMHDR asking{};
  if (sendControlNotify(hwnd, TCN_SELCHANGING, &asking) != FALSE)
    return;
  // The parent may have changed the tabs, or destroyed the control, while it was asked.
  if (!alive || index >= row->count())
    return;
  setSelected(row, index);
  NMHDR told{};
  sendControlNotify(hwnd, TCN_SELCHANGE, &told);
}

class TabRow : public QTabBar {
public:
  explicit TabRow(QWidget *parent) : QTabBar(parent) {
    setObjectName(kRowName);
    setExpanding(false);
    setDrawBase(false);
    setProperty(kSelectedName, -1);
    connect(this, &QTabBar::currentChanged, this, [this](int index) {
      // The bar moved by itself: show the control's selection again, then let the
      // parent decide.
      setSelected(this, selectedOf(this));
      chooseByUser(this, index);
    });
  }

protected:
  void mousePressEvent(QMouseEvent *event) override {
    // With nothing selected the bar still shows a current tab, which a click on it would
    // not change: that click chooses it.
    if (event->button() == Qt::LeftButton) {
      int index = tabAt(event->position().toPoint());
      if (index >= 0 && index == currentIndex() && selectedOf(this) != index) {
        chooseByUser(this, index);
        event->accept();
        return;
      }
    }
    QTabBar::mousePressEvent(event);
  }
  // The Windows control does not change tabs by the wheel.
  void wheelEvent(QWheelEvent *event) override { event->ignore(); }
};

// An empty row still takes a row's height, as the display area is placed below it.
int rowHeight(const QTabBar *row) {
  return std::max(row->sizeHint().height(), row->fontMetrics().height() + 10);
}

// Lays the row along the control's top and the display area's border below it.
void placeParts(QWidget *control) {
  auto *row = control->findChild<QTabBar *>(kRowName, Qt::FindDirectChildrenOnly);
  auto *pane = control->findChild<QFrame *>(kPaneName, Qt::FindDirectChildrenOnly);
  if (!row || !pane)
    return;
  int height = rowHeight(row);
  row->setGeometry(0, 0, control->width(), height);
  pane->setGeometry(0, height, control->width(), std::max(0, control->height() - height));
}

// Keeps the parts placed as the control is sized.
class TabControlPlacer : public QObject {
public:
  explicit TabControlPlacer(QWidget *control) : QObject(control) {
    control->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize)
      if (auto *control = qobject_cast<QWidget *>(watched))
        placeParts(control);
    return false;
  }
};

QTabBar *rowOf(HWND hwnd) {
  QWidget *widget = widgetOf(hwnd);
  return widget ? widget->findChild<QTabBar *>(kRowName, Qt::FindDirectChildrenOnly) : nullptr;
}

bool isTab(const QTabBar *row, WPARAM index) {
  return static_cast<int>(index) >= 0 && static_cast<int>(index) < row->count();
}

LRESULT getItem(QTabBar *row, WPARAM index, TCITEMA *item) {
  if (!item || !isTab(row, index))
    return FALSE;
  int i = static_cast<int>(index);
  if (item->mask & TCIF_TEXT)
    copyTextToBuffer(row->tabText(i), item->pszText, item->cchTextMax);
  if (item->mask & TCIF_PARAM)
    item->lParam = static_cast<LPARAM>(row->tabData(i).toLongLong());
  if (item->mask & TCIF_IMAGE)
    item->iImage = -1;
  return TRUE;
}

void setItem(QTabBar *row, int i, const TCITEMA &item) {
  if ((item.mask & TCIF_TEXT) && item.pszText)
    row->setTabText(i, QString::fromUtf8(item.pszText));
  if (item.mask & TCIF_PARAM)
    row->setTabData(i, QVariant::fromValue<qlonglong>(item.lParam));
}

LRESULT insertItem(QTabBar *row, WPARAM index, const TCITEMA *item) {
  if (!item || static_cast<int>(index) < 0)
    return -1;
  int at = std::min(static_cast<int>(index), row->count());
  int selected = selectedOf(row);
  {
    QSignalBlocker block(row);
    row->insertTab(at, QString());
  }
  setItem(row, at, *item);
  if (row->count() == 1)
    selected = 0;
  else if (selected >= at)
    ++selected;
  setSelected(row, selected);
  placeParts(row->parentWidget());
  return at;
}

LRESULT deleteItem(QTabBar *row, WPARAM index) {
  if (!isTab(row, index))
    return FALSE;
  int at = static_cast<int>(index);
  int selected = selectedOf(row);
  {
    QSignalBlocker block(row);
    row->removeTab(at);
  }
  if (selected == at)
    selected = -1;
  else if (selected > at)
    --selected;
  setSelected(row, selected);
  return TRUE;
}

// TCM_ADJUSTRECT: the display area lies below the row, inside the border.
void adjustRect(QTabBar *row, BOOL larger, RECT *rect) {
  if (!rect)
    return;
  int top = rowHeight(row) + kPaneInset;
  int sign = larger ? -1 : 1;
  rect->left += sign * kPaneInset;
  rect->right -= sign * kPaneInset;
  rect->top += sign * top;
  rect->bottom -= sign * kPaneInset;
}

} // namespace

LRESULT tabControlClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto record = findWindow(hwnd);
    QWidget *widget = record ? record->widget.data() : nullptr;
    if (!widget)
      return -1;
    auto *pane = new QFrame(widget);
    pane->setObjectName(kPaneName);
    pane->setFrameShape(QFrame::StyledPanel);
    auto *row = new TabRow(widget);
    row->setFocusPolicy((record->style & TCS_FOCUSNEVER) ? Qt::NoFocus : Qt::TabFocus);
    new TabControlPlacer(widget);
    placeParts(widget);
    pane->show();
    row->show();
    return 0;
  }
  QTabBar *row = rowOf(hwnd);
  if (!row)
    return DefWindowProcA(hwnd, message, wParam, lParam);
  switch (message) {
  case TCM_GETITEMCOUNT: return row->count();
  case TCM_GETITEMA: return getItem(row, wParam, reinterpret_cast<TCITEMA *>(lParam));
  case TCM_SETITEMA: {
    auto *item = reinterpret_cast<const TCITEMA *>(lParam);
    if (!item || !isTab(row, wParam))
      return FALSE;
    setItem(row, static_cast<int>(wParam), *item);
    return TRUE;
  }
  case TCM_INSERTITEMA:
    return insertItem(row, wParam, reinterpret_cast<const TCITEMA *>(lParam));
  case TCM_DELETEITEM: return deleteItem(row, wParam);
  case TCM_DELETEALLITEMS: {
    QSignalBlocker block(row);
    while (row->count() > 0)
      row->removeTab(0);
    row->setProperty(kSelectedName, -1);
    return TRUE;
  }
  case TCM_GETITEMRECT: {
    auto *rect = reinterpret_cast<RECT *>(lParam);
    if (!rect || !isTab(row, wParam))
      return FALSE;
    QRect r = row->tabRect(static_cast<int>(wParam)).translated(row->pos());
    *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return TRUE;
  }
  case TCM_GETCURSEL: return selectedOf(row);
  case TCM_SETCURSEL: {
    if (!isTab(row, wParam))
      return -1;
    int before = selectedOf(row);
    setSelected(row, static_cast<int>(wParam));
    return before;
  }
  case TCM_ADJUSTRECT:
    adjustRect(row, static_cast<BOOL>(wParam), reinterpret_cast<RECT *>(lParam));
    return 0;
  case TCM_GETROWCOUNT: return row->count() > 0 ? 1 : 0;
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

} // namespace platform::ui

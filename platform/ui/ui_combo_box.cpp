// platform/ui/ui_combo_box.cpp - the edit field and drop-down list of a combo box as windows
//
// The handles name the widgets the QComboBox is made of: its line edit and the item view
// of its popup. The list's item messages are the combo box's own (CB_*), sent to it.
// Beneath: QComboBox::lineEdit, QComboBox::view, the style's combo-box sub-controls.
// Failures: see ui_combo_box.h.

#include "platform/ui/ui_combo_box.h"

#include "platform/ui/ui_control_colour.h"
#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_window.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace platform::ui {

namespace {

// Gives the line edit and popup view inside a QComboBox window handles of their own.
// addComboBoxParts registers both as inner windows of the combo box and hooks up their colour
// requests. comboListClassProc then answers the list's messages: item queries go on to the parent
// combo box, while the selection is read from or moved in the view. GetComboBoxInfo finds the same
// handles again by class name, so it relies on the parts having been added.
constexpr int kEditId = 1001;
constexpr int kListId = 1000;

// RECT edges are exclusive, but QRect::right() is left + width - 1. A rectangle at x 10 and 20
// wide must give right 30, not 29.
RECT rectOf(const QRect &r) { return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

HWND comboOfList(HWND list) {
  auto record = findWindow(list);
  return record ? record->parent : nullptr;
}

} // namespace

void addComboBoxParts(const WindowRecord &combo) {
  auto *box = qobject_cast<QComboBox *>(combo.widget.data());
  if (!box)
    return;
  // Only an editable combo box has a line edit; the others get just the list window.
  if (QLineEdit *edit = box->lineEdit()) {
    addInnerWindow(combo, edit, "Edit", WS_CHILD | WS_VISIBLE | ES_LEFT | ES_AUTOHSCROLL, kEditId);
    askControlColours(*edit, *edit, WM_CTLCOLOREDIT);
  }
  QAbstractItemView *list = box->view();
  addInnerWindow(combo, list, kComboListClass, WS_CHILD | WS_BORDER | WS_VSCROLL, kListId);
  // An item view paints on its viewport, so the filter watches that, while the view stays the
  // control that asks.
  askControlColours(*list->viewport(), *list, WM_CTLCOLORLISTBOX);
}

LRESULT comboListClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto record = findWindow(hwnd);
  auto *list = record ? qobject_cast<QAbstractItemView *>(record->widget.data()) : nullptr;
  if (!list)
    return 0;
  HWND combo = comboOfList(hwnd);
  int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  switch (message) {
  case LB_GETCOUNT: return SendMessageA(combo, CB_GETCOUNT, 0, 0);
  case LB_GETTEXT: return SendMessageA(combo, CB_GETLBTEXT, wParam, lParam);
  case LB_GETTEXTLEN: return SendMessageA(combo, CB_GETLBTEXTLEN, wParam, lParam);
  case LB_GETITEMDATA: return SendMessageA(combo, CB_GETITEMDATA, wParam, lParam);
  case LB_GETCURSEL: {
    // While the list is up its highlight may differ from the chosen item, so the view's row counts
    // only then; otherwise the combo box's choice does.
    if (!list->isVisible())
      return SendMessageA(combo, CB_GETCURSEL, 0, 0);
    QModelIndex current = list->currentIndex();
    return current.isValid() ? current.row() : LB_ERR;
  }
  case LB_SETCURSEL: {
    // The model returns an invalid index for a negative or too large row, which serves as the
    // range check.
    QModelIndex at = list->model()->index(index, 0, list->rootIndex());
    if (!at.isValid())
      return LB_ERR;
    // Only the view's current row moves; the combo box keeps its chosen item.
    list->setCurrentIndex(at);
    list->scrollTo(at);
    return index;
  }
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

} // namespace platform::ui

using namespace platform::ui;

BOOL GetComboBoxInfo(HWND combo, PCOMBOBOXINFO info) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(combo);
    auto *box = record ? qobject_cast<QComboBox *>(record->widget.data()) : nullptr;
    if (!box || record->kind != WidgetKind::ComboBox) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Checked before the first write, so a refused call leaves the caller's structure untouched.
    if (!info || info->cbSize != sizeof(COMBOBOXINFO)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    option.frame = box->hasFrame();
    option.subControls = QStyle::SC_All;
    QStyle *style = box->style();
    // The line edit is a child of the combo box, so its geometry is already in the coordinates the
    // style uses for the sub-controls.
    info->rcItem = rectOf(box->lineEdit()
                              ? box->lineEdit()->geometry()
                              : style->subControlRect(QStyle::CC_ComboBox, &option,
                                                      QStyle::SC_ComboBoxEditField, box));
    info->rcButton =
        rectOf(style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, box));
    info->stateButton = box->view()->isVisible() ? STATE_SYSTEM_PRESSED : 0;
    info->hwndCombo = combo;
    info->hwndItem = box->lineEdit() ? FindWindowExA(combo, nullptr, "Edit", nullptr) : nullptr;
    info->hwndList = FindWindowExA(combo, nullptr, kComboListClass, nullptr);
    return TRUE;
  });
}

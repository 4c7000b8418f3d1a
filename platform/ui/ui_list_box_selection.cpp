// platform/ui/ui_list_box_selection.cpp - a list box's multiple selection over QListWidget
//
// Beneath: QListWidget's MultiSelection and ExtendedSelection modes and its selection
// model. The caller blocks the list's signals, so nothing here tells the parent.
// Failures: see ui_list_box.h.

#include "platform/ui/ui_list_box.h"
#include "platform/ui/ui_list_box_impl.h"

#include <QItemSelectionModel>
#include <QListWidget>

#include <vector>

namespace platform::ui {

namespace {

// Either style bit is enough; LB_SETSEL, LB_GETSELCOUNT and LB_GETSELITEMS answer LB_ERR when
// neither is set.
bool isMultiple(DWORD style) { return (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }

bool isItem(const QListWidget *list, int index) { return index >= 0 && index < list->count(); }

std::vector<int> selectedRows(const QListWidget *list) {
  std::vector<int> rows;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected())
      rows.push_back(i);
  return rows;
}

// currentRow() is -1 while no item has the focus; isItem refuses that, so LB_ERR comes back
// instead of a row.
int caretOf(const QListWidget *list) {
  int row = list->currentRow();
  return isItem(list, row) ? row : LB_ERR;
}

// Goes through the selection model with no Clear flag, so the other rows keep their selection and
// the focus stays where it is.
void setSelected(QListWidget *list, int row, bool selected) {
  list->selectionModel()->select(list->model()->index(row, 0),
                                 selected ? QItemSelectionModel::Select
                                          : QItemSelectionModel::Deselect);
}

} // namespace

// When both bits are set the extended mode wins, since it is tested first. With neither, the list
// keeps the mode QListWidget starts with.
void setListSelectionMode(QListWidget *list, DWORD style) {
  if (style & LBS_EXTENDEDSEL)
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  else if (style & LBS_MULTIPLESEL)
    list->setSelectionMode(QAbstractItemView::MultiSelection);
}

// Works in two steps: the first switch answers messages for either kind of list, the second those
// whose meaning changes with a multiple selection. `result` is set exactly when the answer is
// true.
bool listSelectionMessage(const WindowRecord &record, QListWidget *list, UINT message,
                          WPARAM wParam, LPARAM lParam, LRESULT &result) {
  const bool multiple = isMultiple(record.style);
  // The cast through INT_PTR keeps a wParam of -1 negative, so isItem rejects it.
  const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  switch (message) {
  case LB_GETSEL:
    result = !isItem(list, index) ? LB_ERR : list->item(index)->isSelected() ? 1 : 0;
    return true;
  case LB_GETCARETINDEX: result = caretOf(list); return true;
  case LB_SETSEL: {
    // Here the index travels in lParam and wParam is the on/off flag, so `index` above has no
    // meaning for this message.
    const int at = static_cast<int>(lParam);
    if (!multiple || (at != -1 && !isItem(list, at))) {
      result = LB_ERR;
      return true;
    }
    if (at == -1) {
      for (int i = 0; i < list->count(); ++i)
        setSelected(list, i, wParam != FALSE);
    } else {
      setSelected(list, at, wParam != FALSE);
      list->scrollToItem(list->item(at));
    }
    result = 0;
    return true;
  }
  case LB_GETSELCOUNT:
    result = multiple ? static_cast<LRESULT>(selectedRows(list).size()) : LB_ERR;
    return true;
  case LB_GETSELITEMS: {
    auto *items = reinterpret_cast<int *>(lParam);
    // A null array is accepted only with room for 0 indexes; the loop then writes nothing and the
    // answer is 0.
    if (!multiple || (!items && wParam > 0)) {
      result = LB_ERR;
      return true;
    }
    const std::vector<int> rows = selectedRows(list);
    size_t copied = 0;
    // With rows 1, 4 and 6 selected and wParam 2, the array gets 1 and 4 and the answer is 2.
    for (; copied < rows.size() && copied < static_cast<size_t>(wParam); ++copied)
      items[copied] = rows[copied];
    result = static_cast<LRESULT>(copied);
    return true;
  }
  default: break;
  }
  if (!multiple)
    return false;
  switch (message) {
  case LB_SETCURSEL: result = LB_ERR; return true;
  case LB_GETCURSEL: result = caretOf(list); return true;
  case LB_DELETESTRING: {
    if (!isItem(list, index)) {
      result = LB_ERR;
      return true;
    }
    // Qt may move the selection onto a neighbour; the others' stays as it was.
    std::vector<int> keep = selectedRows(list);
    // Read before the item goes, because taking it out can move the current row.
    const int caret = list->currentRow();
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete list->takeItem(index);
    // Starts from an empty selection, then restores the kept rows at their new places: with 1, 3
    // and 5 selected, deleting 3 leaves 1 and 4 selected.
    list->selectionModel()->clearSelection();
    for (int row : keep)
      if (row != index)
        setSelected(list, row > index ? row - 1 : row, true);
    // The focus follows its item up one row, from 5 to 4 when row 3 goes. NoUpdate keeps this from
    // touching the selection just restored.
    if (caret > index)
      list->selectionModel()->setCurrentIndex(list->model()->index(caret - 1, 0),
                                              QItemSelectionModel::NoUpdate);
    result = list->count();
    return true;
  }
  default: return false;
  }
}

} // namespace platform::ui

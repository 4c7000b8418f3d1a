// platform/ui/ui_check_list_box.cpp - check boxes on the items of a list box

#include "platform/ui/ui_check_list_box.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QAbstractItemModel>
#include <QListWidget>

namespace {

// The mark that SubclassDlgItem sets on a list widget. It lives on the widget, so any
// CCheckListBox object or plain handle leads to the same answer.
constexpr char kCheckListProperty[] = "plimCheckList";

// List items are user-checkable by default, yet show no box until they have a state.
void makeCheckable(QListWidgetItem *item) {
  // An item that already has a state is left alone, so its check is not reset.
  if (!item || item->data(Qt::CheckStateRole).isValid())
    return;
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
}

// The attached list's widget, on the GUI thread.
QListWidget *checkList(HWND hwnd) {
  // Gives null for an unknown window, another kind of control, or a list that was never attached;
  // callers treat these alike.
  auto *list = qobject_cast<QListWidget *>(platform::ui::widgetOf(hwnd));
  return list && list->property(kCheckListProperty).toBool() ? list : nullptr;
}

// Values other than the two named ones count as unchecked, so a stray 7 clears the box.
Qt::CheckState qtState(int check) {
  return check == BST_CHECKED         ? Qt::Checked
         : check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                      : Qt::Unchecked;
}

int windowsState(Qt::CheckState state) {
  switch (state) {
  case Qt::Checked: return BST_CHECKED;
  case Qt::PartiallyChecked: return BST_INDETERMINATE;
  case Qt::Unchecked: return BST_UNCHECKED;
  }
  return BST_UNCHECKED;
}

} // namespace

namespace platform::ui {

bool isCheckListBox(HWND list) {
  return onGui<bool>(false, [&] { return checkList(list) != nullptr; });
}

} // namespace platform::ui

// Turns an existing list control into a check list. m_hWnd is set only once that has worked; on
// failure it keeps its former value.
BOOL CCheckListBox::SubclassDlgItem(UINT id, HWND parent) {
  HWND control = GetDlgItem(parent, static_cast<int>(id));
  if (!control)
    return FALSE;
  bool attached = platform::ui::onGui<bool>(false, [&] {
    auto *list = qobject_cast<QListWidget *>(platform::ui::widgetOf(control));
    if (!list)
      return false;
    // A second attach succeeds without connecting again, otherwise each new row would be handled
    // twice.
    if (list->property(kCheckListProperty).toBool())
      return true;
    list->setProperty(kCheckListProperty, true);
    // Items that were in the list before the attach get their boxes here, since the signal below
    // reports only later rows.
    for (int i = 0; i < list->count(); ++i)
      makeCheckable(list->item(i));
    // Items added later by any caller get their box as they arrive.
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list,
                     [list](const QModelIndex &, int first, int last) {
                       // Both ends of the range are included: first 2 and last 4 means rows 2, 3
                       // and 4.
                       for (int row = first; row <= last; ++row)
                         makeCheckable(list->item(row));
                     });
    return true;
  });
  if (!attached) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  m_hWnd = control;
  return TRUE;
}

// The new item gets its unchecked box from the rowsInserted handler, so nothing more is done here.
int CCheckListBox::AddString(LPCSTR text) {
  return static_cast<int>(SendMessageA(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}

int CCheckListBox::GetCount() const {
  return m_hWnd ? static_cast<int>(SendMessageA(m_hWnd, LB_GETCOUNT, 0, 0)) : LB_ERR;
}

int CCheckListBox::GetText(int index, std::string &text) const {
  LRESULT length = SendMessageA(m_hWnd, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
  // Tested before the length is used as a size; on failure the caller's text is left as it was.
  if (!m_hWnd || length == LB_ERR)
    return LB_ERR;
  // One byte more than the text, because LB_GETTEXT also writes a terminator: 3 letters need 4
  // bytes. The resize below takes it off again.
  std::string buffer(static_cast<size_t>(length) + 1, '\0');
  SendMessageA(m_hWnd, LB_GETTEXT, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(buffer.data()));
  buffer.resize(static_cast<size_t>(length));
  text = std::move(buffer);
  return static_cast<int>(length);
}

// An LB_ERR answer comes back as the all-ones value and cannot be told from an item that stores
// that same number.
DWORD_PTR CCheckListBox::GetItemData(int index) const {
  return static_cast<DWORD_PTR>(SendMessageA(m_hWnd, LB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

int CCheckListBox::SetItemData(int index, DWORD_PTR data) {
  return static_cast<int>(SendMessageA(m_hWnd, LB_SETITEMDATA, static_cast<WPARAM>(index),
                                       static_cast<LPARAM>(data)));
}

void CCheckListBox::SetCheck(int index, int check) {
  platform::ui::onGui<bool>(false, [&] {
    QListWidget *list = checkList(m_hWnd);
    // An index outside the list, or a list that is not attached, is ignored without an error;
    // GetCheck answers LB_ERR in the same cases.
    if (!list || index < 0 || index >= list->count())
      return false;
    list->item(index)->setCheckState(qtState(check));
    return true;
  });
}

int CCheckListBox::GetCheck(int index) const {
  return platform::ui::onGui<int>(LB_ERR, [&] {
    QListWidget *list = checkList(m_hWnd);
    if (!list || index < 0 || index >= list->count())
      return LB_ERR;
    return windowsState(list->item(index)->checkState());
  });
}

// platform/ui/ui_test_driver_check_list.cpp - clicks on the boxes of a check-list box

#include "platform/ui/ui_test_driver_check_list.h"

#include "platform/ui/ui_check_list_box.h"
#include "platform/ui/ui_window_impl.h"

#include <QListWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

namespace platform::ui {

namespace {

// Checks the handle, the index and the presence of a box for both functions below. `*widget` is
// written only on success, so callers must test the returned item before they use the view.
QListWidgetItem *checkItem(HWND list, int index, QListWidget **widget) {
  auto *view = qobject_cast<QListWidget *>(widgetOf(list));
  if (!view || index < 0 || index >= view->count())
    return nullptr;
  QListWidgetItem *item = view->item(index);
  // A box shows only where the item has a check state.
  if (!(item->flags() & Qt::ItemIsUserCheckable) || !item->data(Qt::CheckStateRole).isValid())
    return nullptr;
  *widget = view;
  return item;
}

} // namespace

bool clickItemCheckBox(HWND list, int index) {
  return onGui<bool>(false, [&] {
    QListWidget *view = nullptr;
    QListWidgetItem *item = checkItem(list, index, &view);
    if (!item || !view->isEnabled() || !view->isVisible())
      return false;
    // Must come before the rectangle is taken, which follows the scroll position.
    view->scrollToItem(item);
    // Where the item's delegate looks for a click on the box.
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.rect = view->visualItemRect(item);
    // The style leaves room for a check box only when this feature is set; without it the
    // rectangle to click would be wrong.
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = item->text();
    option.font = view->font();
    // The result is in viewport coordinates, as option.rect is, so its centre can be clicked
    // directly.
    QRect box = view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    return true;
  });
}

// Only reads, so unlike the click it also answers for a disabled or hidden list.
int itemCheckShown(HWND list, int index) {
  return onGui<int>(-1, [&] {
    QListWidget *view = nullptr;
    QListWidgetItem *item = checkItem(list, index, &view);
    if (!item)
      return -1;
    switch (item->checkState()) {
    case Qt::Checked: return BST_CHECKED;
    case Qt::PartiallyChecked: return BST_INDETERMINATE;
    case Qt::Unchecked: return BST_UNCHECKED;
    }
    return -1;
  });
}

} // namespace platform::ui

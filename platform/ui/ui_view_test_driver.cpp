// platform/ui/ui_view_test_driver.cpp - user input on the item-view controls

#include "platform/ui/ui_view_test_driver.h"

#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window.h"

#include <algorithm>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QTreeView>

namespace platform::ui {

namespace {

// Plays a user's mouse and keyboard on list and tree controls through QTest, and reads back what
// those controls show. The input methods turn a handle into an enabled, visible QTreeView with
// usableView, find the model index of the row or item, work out a point on it and send the events
// there. The reading methods skip usableView and so also answer for hidden or disabled controls. A
// true result says that the input was sent, not that the control changed.
QTreeView *usableView(HWND hwnd) {
  auto *view = qobject_cast<QTreeView *>(itemViewOf(hwnd));
  // Both tests give Qt's effective state, so a control inside a hidden or disabled parent is
  // turned away as well.
  if (!view || !view->isEnabled() || !view->isVisible())
    return nullptr;
  return view;
}

// A point inside the row's first cell, clear of its check box.
bool rowPoint(QTreeView *view, const QModelIndex &index, QPoint &point) {
  if (!index.isValid())
    return false;
  // Scrolling comes first because visualRect is in viewport coordinates and changes with the
  // scroll position.
  view->scrollTo(index);
  QRect rect = view->visualRect(index);
  if (rect.isEmpty())
    return false;
  // Three quarters across the cell: one that starts at 0 and is 200 wide is hit at x = 150.
  point = QPoint(rect.left() + rect.width() * 3 / 4, rect.center().y());
  return true;
}

ItemPicture pictureOf(const QImage &picture) {
  ItemPicture out;
  // One fixed format makes pixel() give plain 0xAARRGGBB values, whatever format the source had.
  QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  out.width = image.width();
  out.height = image.height();
  // Rows are the outer loop, so the order fits ItemPicture::at: in a picture 3 wide, pixel (1, 1)
  // is entry 1 * 3 + 1 = 4.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      out.pixels.push_back(image.pixel(x, y));
  return out;
}

ItemPicture pictureOf(const QModelIndex &index) {
  ItemPicture out;
  if (!index.isValid())
    return out;
  // The decoration may be an image, a pixmap or an icon. An icon is used only if it lists a size,
  // since first() needs one; anything else leaves the picture empty.
  QVariant shown = index.data(Qt::DecorationRole);
  QImage image;
  if (shown.canConvert<QImage>())
    image = shown.value<QImage>();
  else if (shown.canConvert<QPixmap>())
    image = shown.value<QPixmap>().toImage();
  else if (shown.canConvert<QIcon>() && !shown.value<QIcon>().availableSizes().isEmpty())
    image = shown.value<QIcon>().pixmap(shown.value<QIcon>().availableSizes().first()).toImage();
  if (image.isNull())
    return out;
  return pictureOf(image);
}

} // namespace

bool ViewTestDriver::selectListItem(HWND list, int row, bool addToSelection) {
  QTreeView *view = usableView(list);
  QPoint at;
  if (!view || !rowPoint(view, listViewIndex(list, row, 0), at))
    return false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton,
                    addToSelection ? Qt::ControlModifier : Qt::NoModifier, at);
  return true;
}

bool ViewTestDriver::tickListItem(HWND list, int row) {
  QTreeView *view = usableView(list);
  QModelIndex index = listViewIndex(list, row, 0);
  if (!view || !index.isValid() || !(index.flags() & Qt::ItemIsUserCheckable))
    return false;
  view->setFocus();
  // Space acts on the current index, so the row is made current first; NoUpdate leaves the
  // selection as it was.
  view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  QTest::keyClick(view, Qt::Key_Space);
  return true;
}

bool ViewTestDriver::clickListHeader(HWND list, int column) {
  QTreeView *view = usableView(list);
  if (!view || column < 0 || column >= view->header()->count())
    return false;
  QHeaderView *header = view->header();
  // The section's position already allows for horizontal scrolling. A section at 120 that is 80
  // wide is clicked at x = 160.
  QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
            header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

bool ViewTestDriver::doubleClickListItem(HWND list, int row) {
  QTreeView *view = usableView(list);
  QPoint at;
  if (!view || !rowPoint(view, listViewIndex(list, row, 0), at))
    return false;
  // The view takes a double click only on the row its first press went to, as a
  // user's press-release-press-double-click gives.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

std::vector<std::string> ViewTestDriver::listTexts(HWND list, int column) const {
  std::vector<std::string> texts;
  // An unknown handle gives a count of 0 and so an empty result.
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    // A fresh zeroed buffer for each row, so a row whose text is not filled in reads as empty and
    // not as the row before.
    char text[1024] = {};
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    texts.push_back(text);
  }
  return texts;
}

int ViewTestDriver::listRowOf(HWND list, const std::string &text) const {
  std::vector<std::string> texts = listTexts(list);
  // The whole text must match, case included.
  auto found = std::find(texts.begin(), texts.end(), text);
  return found == texts.end() ? -1 : static_cast<int>(found - texts.begin());
}

bool ViewTestDriver::rightClickListItem(HWND list, int row) {
  QTreeView *view = usableView(list);
  QPoint at;
  if (!view || !rowPoint(view, listViewIndex(list, row, 0), at))
    return false;
  QTest::mousePress(view->viewport(), Qt::RightButton, Qt::NoModifier, at);
  QTest::mouseRelease(view->viewport(), Qt::RightButton, Qt::NoModifier, at);
  // The request goes to the view and not its viewport, so the point is moved into the view's
  // coordinates, which the header shifts.
  QPoint inView = view->viewport()->mapTo(view, at);
  QContextMenuEvent request(QContextMenuEvent::Mouse, inView, view->mapToGlobal(inView));
  QApplication::sendEvent(view, &request);
  return true;
}

bool ViewTestDriver::clickTreeButton(HWND tree, HTREEITEM item) {
  QTreeView *view = usableView(tree);
  QModelIndex index = treeViewIndex(tree, item);
  if (!view || !index.isValid())
    return false;
  // QTreeView's scrollTo also expands closed parents, so a nested item has a rectangle to aim at.
  view->scrollTo(index);
  QRect rect = view->visualRect(index);
  // The expand button sits in the indentation just left of the item's text.
  QPoint at(rect.left() - view->indentation() / 2, rect.center().y());
  // With an indentation of 20 and text starting at 40, the click lands at x = 30. It is sent even
  // when the item has no children to open.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

bool ViewTestDriver::selectTreeItem(HWND tree, HTREEITEM item) {
  QTreeView *view = usableView(tree);
  QModelIndex index = treeViewIndex(tree, item);
  if (!view || !index.isValid())
    return false;
  view->scrollTo(index);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                    view->visualRect(index).center());
  return true;
}

bool ViewTestDriver::isTreeItemOpen(HWND tree, HTREEITEM item) const {
  auto *view = qobject_cast<QTreeView *>(itemViewOf(tree));
  QModelIndex index = treeViewIndex(tree, item);
  return view && index.isValid() && view->isExpanded(index);
}

ItemPicture ViewTestDriver::listItemPicture(HWND list, int row) const {
  return pictureOf(listViewIndex(list, row, 0));
}

ItemPicture ViewTestDriver::treeItemPicture(HWND tree, HTREEITEM item) const {
  return pictureOf(treeViewIndex(tree, item));
}

ItemPicture ViewTestDriver::viewPicture(HWND view) const {
  QAbstractItemView *widget = itemViewOf(view);
  if (!widget)
    return {};
  // Only the viewport is grabbed, which leaves the header out.
  return pictureOf(widget->viewport()->grab().toImage());
}

} // namespace platform::ui

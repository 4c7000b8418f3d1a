// platform/ui/ui_combo_test_driver.cpp - user input on a combo box's drop-down list

#include "platform/ui/ui_combo_test_driver.h"

#include "platform/ui/ui_combo_box.h"
#include "platform/ui/ui_window_impl.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>

namespace platform::ui {

namespace {

// Acts as the user of a combo box's drop-down list by sending QTest events to the widgets. Both
// methods accept only an enabled, visible combo box. The list has to be down before pickFromList
// is called, which dropDown sees to.
QComboBox *usableCombo(HWND hwnd) {
  auto *combo = qobject_cast<QComboBox *>(widgetOf(hwnd));
  return combo && combo->isEnabled() && combo->isVisible() ? combo : nullptr;
}

} // namespace

bool ComboTestDriver::dropDown(HWND combo) {
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  QComboBox *box = usableCombo(combo);
  if (!box || !GetComboBoxInfo(combo, &info))
    return false;
  QPoint button((info.rcButton.left + info.rcButton.right) / 2,
                (info.rcButton.top + info.rcButton.bottom) / 2);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, button);
  // The popup may show late, so this waits up to two seconds.
  return QTest::qWaitFor([box] { return box->view()->isVisible(); }, 2000);
}

bool ComboTestDriver::pickFromList(HWND combo, int index) {
  QComboBox *box = usableCombo(combo);
  QAbstractItemView *list = box ? box->view() : nullptr;
  if (!list || !list->isVisible() || index < 0 || index >= box->count())
    return false;
  int at = list->currentIndex().isValid() ? list->currentIndex().row() : -1;
  // With no current row, Home sets a known start for counting.
  if (at < 0) {
    QTest::keyClick(list, Qt::Key_Home);
    at = 0;
  }
  // At most one loop runs: from row 1 to index 3 it presses Down twice.
  for (; at < index; ++at)
    QTest::keyClick(list, Qt::Key_Down);
  for (; at > index; --at)
    QTest::keyClick(list, Qt::Key_Up);
  QTest::keyClick(list, Qt::Key_Return);
  return !list->isVisible();
}

} // namespace platform::ui

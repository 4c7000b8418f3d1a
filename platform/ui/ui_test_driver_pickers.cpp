// platform/ui/ui_test_driver_pickers.cpp - clicks on list items, days picked in a picker

#include "platform/ui/ui_test_driver_pickers.h"

#include "platform/ui/ui_window_impl.h"

#include <QDateTimeEdit>
#include <QListWidget>
#include <QTest>

namespace platform::ui {

namespace {

// The handle belongs to an outer widget, and the date edit is its direct child. Null for an
// unknown handle or a control without such a child.
QDateTimeEdit *pickerEdit(HWND picker) {
  QWidget *widget = widgetOf(picker);
  return widget ? widget->findChild<QDateTimeEdit *>(QString(), Qt::FindDirectChildrenOnly)
                : nullptr;
}

// isVisible is also false when a parent window is hidden.
bool usable(const QWidget *widget) { return widget->isEnabled() && widget->isVisible(); }

} // namespace

bool clickListItem(HWND list, int index, bool control, bool shift) {
  return onGui<bool>(false, [&] {
    auto *view = qobject_cast<QListWidget *>(widgetOf(list));
    if (!view || !usable(view) || index < 0 || index >= view->count())
      return false;
    QListWidgetItem *item = view->item(index);
    view->scrollToItem(item);
    // Starts empty; with both flags set the click carries Ctrl and Shift together.
    Qt::KeyboardModifiers modifiers;
    if (control)
      modifiers |= Qt::ControlModifier;
    if (shift)
      modifiers |= Qt::ShiftModifier;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers,
                      view->visualItemRect(item).center());
    return true;
  });
}

bool pickDate(HWND picker, int year, int month, int day) {
  return onGui<bool>(false, [&] {
    QDateTimeEdit *edit = pickerEdit(picker);
    // An impossible day, such as 2023-02-29, makes an invalid QDate and is refused below. The
    // picker's minimum and maximum are themselves allowed.
    QDate date(year, month, day);
    if (!edit || !usable(edit) || !widgetOf(picker)->isEnabled() || !date.isValid() ||
        date < edit->minimumDate() || date > edit->maximumDate())
      return false;
    // Only the date changes; the time of day stays.
    edit->setDate(date);
    return true;
  });
}

// Reads the edit's text as formatted for display, also when the picker is disabled.
std::string pickerShownText(HWND picker) {
  return onGui<std::string>({}, [&] {
    QDateTimeEdit *edit = pickerEdit(picker);
    return edit ? edit->text().toStdString() : std::string();
  });
}

} // namespace platform::ui

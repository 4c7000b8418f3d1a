// platform/ui/ui_menu_driver.cpp - menu clicks in tests over QTest
//
// Beneath: QTest::mouseClick on QMenuBar and QMenu at the item's place; a popup Qt did
// not open from a click (a submenu opens on hover after a delay) is shown at that place.
// Failures: see ui_menu_driver.h.

#include "platform/ui/ui_menu_driver.h"

#include "platform/ui/ui_menu_impl.h"
#include "platform/ui/ui_window_impl.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <functional>

namespace platform::ui {

namespace {

// The first match in this one menu wins; submenus are not searched. A null `menu` gives nullptr,
// so callers can pass the result of barOf or action->menu() unchecked.
QAction *actionShown(QWidget *menu, const std::string &text) {
  if (!menu)
    return nullptr;
  for (QAction *action : menu->actions())
    if (!action->isSeparator() && menuItemShownText(action).toStdString() == text)
      return action;
  return nullptr;
}

// The rectangle is in the menu's own coordinates, which the mouse events take. A null or other
// widget gives an empty one, which clickAction refuses.
QRect placeOf(QWidget *menu, QAction *action) {
  if (auto *bar = qobject_cast<QMenuBar *>(menu))
    return bar->actionGeometry(action);
  if (auto *popup = qobject_cast<QMenu *>(menu))
    return popup->actionGeometry(action);
  return {};
}

void settle() {
  // Twice: a command posted while the first round ran is run by the second.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Clicks `action` in the shown `menu`; a popup item's submenu is then open.
bool clickAction(QWidget *menu, QAction *action) {
  // Synthetic events don't stop at what a user could reach, so hidden or disabled items are
  // refused here.
  if (!menu || !action || !menu->isVisible() || !action->isEnabled() || !action->isVisible())
    return false;
  QRect place = placeOf(menu, action);
  if (place.isEmpty())
    return false;
  QTest::mouseMove(menu, place.center());
  if (QMenu *sub = action->menu()) {
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, place.center());
    // The submenu may still be closed after the click. It is then shown where it would open: under
    // an item of a bar, beside an item of a popup.
    if (!sub->isVisible())
      sub->popup(menu->mapToGlobal(qobject_cast<QMenuBar *>(menu) ? place.bottomLeft()
                                                                  : place.topRight()));
    return sub->isVisible();
  }
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, place.center());
  // The chosen command is posted, not sent, so events are run here for its handler to finish
  // before the caller goes on.
  settle();
  return true;
}

// Gives nullptr for an unknown or hidden window, which actionShown and pathTo take as nothing
// found.
QWidget *barOf(HWND window) {
  QWidget *widget = widgetOf(window);
  if (!widget || !widget->isVisible())
    return nullptr;
  return menuWidget(windowMenuBar(window));
}

// The chain of actions from `menu` down to the command `id`.
bool pathTo(QWidget *menu, UINT id, std::vector<QAction *> &path, int depth = 0) {
  // The depth limit ends the recursion even if menus were nested in a circle.
  if (!menu || depth > 32)
    return false;
  for (QAction *action : menu->actions()) {
    path.push_back(action);
    UINT itemId = 0;
    // Depth first, in item order: of two items with the same id the first one met is taken. With
    // File holding Open (100) and Exit (101), a search for 101 pushes File, pushes and pops Open,
    // then pushes Exit, leaving File, Exit.
    if (menuCommandId(action, &itemId) && itemId == id)
      return true;
    if (action->menu() && pathTo(action->menu(), id, path, depth + 1))
      return true;
    // Dropping the dead end keeps `path` as it was on entry when nothing is found.
    path.pop_back();
  }
  return false;
}

// Every action but the last must have a submenu, which becomes the menu for the next click. An
// empty chain clicks nothing and gives true; hover relies on this for an item of the bar itself.
bool clickChain(QWidget *menu, const std::vector<QAction *> &chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!clickAction(menu, chain[i]))
      return false;
    // The last click's command may have destroyed the menus.
    if (i + 1 < chain.size())
      menu = chain[i]->menu();
  }
  return true;
}

// Only reads: no popup is opened, so disabled items and items in closed menus are described too.
MenuDriver::Item describe(QWidget *menu, UINT id) {
  std::vector<QAction *> chain;
  if (!pathTo(menu, id, chain))
    return {};
  QAction *action = chain.back();
  return {true, action->isEnabled(), action->isChecked(), menuItemShownText(action).toStdString()};
}

} // namespace

bool MenuDriver::open(HWND window, const std::vector<std::string> &path) {
  return onGui<bool>(false, [&] {
    QWidget *menu = barOf(window);
    for (const std::string &text : path) {
      QAction *action = actionShown(menu, text);
      // The submenu is checked before the click, so a command named in `path` is not triggered by
      // accident. Each text is looked up after its parent popup has opened, and so sees items
      // changed by WM_INITMENUPOPUP.
      if (!action || !action->menu() || !clickAction(menu, action))
        return false;
      menu = action->menu();
    }
    return true;
  });
}

namespace {

// The items along `path` from the window's menu bar; empty when one is missing.
std::vector<QAction *> chainOf(HWND window, const std::vector<std::string> &path) {
  // Looks the items up without clicking, so a missing one fails before any popup opens. Items are
  // taken as they stand at that moment. A command in the middle of `path` has no menu, so the next
  // text is not found.
  QWidget *menu = barOf(window);
  std::vector<QAction *> chain;
  for (const std::string &text : path) {
    QAction *action = actionShown(menu, text);
    if (!action)
      return {};
    chain.push_back(action);
    menu = action->menu();
  }
  return chain;
}

} // namespace

bool MenuDriver::hover(HWND window, const std::vector<std::string> &path) {
  return onGui<bool>(false, [&] {
    std::vector<QAction *> chain = chainOf(window, path);
    if (chain.empty())
      return false;
    QAction *last = chain.back();
    // The last item is taken off the chain because it is only pointed at; the rest are clicked
    // open.
    chain.pop_back();
    QWidget *menu = barOf(window);
    if (!clickChain(menu, chain))
      return false;
    if (!chain.empty())
      menu = chain.back()->menu();
    if (!menu->isVisible())
      return false;
    QTest::mouseMove(menu, placeOf(menu, last).center());
    if (auto *popup = qobject_cast<QMenu *>(menu); popup && popup->activeAction() != last)
      popup->setActiveAction(last); // as the hover would
    return true;
  });
}

bool MenuDriver::pressHelp(HWND window) {
  return onGui<bool>(false, [&] {
    // The key goes to whichever popup is active; `window` only has to be a known window.
    auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!popup || !widgetOf(window))
      return false;
    QTest::keyClick(popup, Qt::Key_F1);
    return true;
  });
}

bool MenuDriver::click(HWND window, const std::vector<std::string> &path) {
  return onGui<bool>(false, [&] {
    std::vector<QAction *> chain = chainOf(window, path);
    // A path that ends in a popup is refused; open is the call for that.
    return !chain.empty() && !chain.back()->menu() && clickChain(barOf(window), chain);
  });
}

bool MenuDriver::click(HWND window, UINT id) {
  return onGui<bool>(false, [&] {
    std::vector<QAction *> chain;
    QWidget *bar = barOf(window);
    return pathTo(bar, id, chain) && clickChain(bar, chain);
  });
}

bool MenuDriver::clickSystem(HWND window, UINT id) {
  return onGui<bool>(false, [&] {
    QWidget *widget = widgetOf(window);
    // Needs a system menu that has already been made; without one the result is false.
    auto *menu = qobject_cast<QMenu *>(menuWidget(windowSystemMenu(window)));
    if (!widget || !widget->isVisible() || !menu)
      return false;
    std::vector<QAction *> chain;
    // Searched before the popup is shown, so an unknown id leaves the menu closed.
    if (!pathTo(menu, id, chain))
      return false;
    // Where the title bar's icon opens it.
    menu->popup(widget->mapToGlobal(QPoint(0, 0)));
    return clickChain(menu, chain);
  });
}

void MenuDriver::closeAll() {
  onGui<bool>(false, [] {
    // Closing one popup makes the one beneath it active, so the loop works down until none is
    // left.
    while (QWidget *popup = QApplication::activePopupWidget())
      popup->close();
    return true;
  });
}

// Asks for the bar directly, not through barOf, so a hidden window's items can be read as well.
MenuDriver::Item MenuDriver::item(HWND window, UINT id) const {
  return onGui<Item>({}, [&] { return describe(menuWidget(windowMenuBar(window)), id); });
}

MenuDriver::Item MenuDriver::systemItem(HWND window, UINT id) const {
  return onGui<Item>({}, [&] { return describe(menuWidget(windowSystemMenu(window)), id); });
}

void MenuDriver::choosePopupItem(UINT id) {
  // The timer shares ownership of the flag, so it can still write to it if the driver is destroyed
  // first.
  std::shared_ptr<bool> chosen = popupChosen_;
  onGui<bool>(false, [id, chosen] {
    *chosen = false;
    auto *poll = new QTimer(QCoreApplication::instance());
    auto *waited = new QElapsedTimer;
    waited->start();
    QObject::connect(poll, &QTimer::timeout, [poll, waited, id, chosen] {
      auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
      // Past 5000 ms the polling ends, though a popup found on that same tick is still handled.
      bool done = waited->elapsed() > 5000;
      if (popup && popup->isVisible()) {
        done = true;
        if (id == 0) {
          QTest::keyClick(popup, Qt::Key_Escape);
          *chosen = true;
        } else {
          std::vector<QAction *> chain;
          *chosen = pathTo(popup, id, chain) && clickChain(popup, chain);
          // An item that is missing or can't be clicked must not leave the popup open, since the
          // caller of TrackPopupMenu waits until it closes.
          if (!*chosen)
            popup->close();
        }
      }
      if (done) {
        poll->stop();
        // This runs inside the timer's own signal, so the timer may only be deleted later.
        poll->deleteLater();
        delete waited;
      }
    });
    poll->start(10);
    return true;
  });
}

// Also false while the wait is still running, so ask after the popup has closed.
bool MenuDriver::popupItemChosen() const {
  return onGui<bool>(false, [this] { return *popupChosen_; });
}

} // namespace platform::ui

// platform/ui/ui_menu.cpp - menu handles over QMenuBar, QMenu and QAction
//
// Beneath: Qt 6 Widgets (QMenuBar, QMenu, QAction); commands reach the window through
// a queued call on the GUI thread.
// Failures: see ui_menu.h.

#include "platform/ui/ui_menu.h"

#include "platform/ui/ui_menu_impl.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/win/process_shared.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::ui {

namespace {

// These dynamic properties link Qt objects back to the menu tables: the handle sits on the
// QMenuBar or QMenu, the command id and the grey bits on the QAction. An item without the id
// property has no command.
constexpr char kMenuHandleProperty[] = "plimHmenu";
constexpr char kItemIdProperty[] = "plimMenuId";
constexpr char kItemStateProperty[] = "plimMenuState"; // MF_GRAYED | MF_DISABLED
// Set on a popup while TrackPopupMenu shows it with TPM_RETURNCMD or TPM_NONOTIFY.
constexpr char kKeepCommandsProperty[] = "plimKeepCommands";

// One menu. The record can outlive its widget, which Qt may delete together with a window, so the
// widget has to be tested before use. The window is set at the root of a chain, and submenus reach
// it through parentMenu; TrackPopupMenu also lends a popup its window while it is shown.
struct MenuRecord {
  HMENU handle = nullptr;
  bool bar = false;
  bool system = false;
  QPointer<QWidget> widget; // QMenuBar or QMenu
  HWND window = nullptr;    // the window of a set bar or of a system menu
  int barHeight = 0;        // what SetMenu added to the window
  // Set by makeItem when the popup is attached to another menu; null marks the root of a chain.
  // Being a handle and not a pointer, it simply finds nothing once the parent is gone.
  HMENU parentMenu = nullptr;
};

// The process's menus; touched on the GUI thread, the mutex only keeps lookups safe.
struct MenuTable {
  // Not recursive: findMenu, windowMenuBar and forgetWindowMenu take it themselves, so none of
  // them may be called while it is held.
  std::mutex mutex;
  std::map<UINT_PTR, std::shared_ptr<MenuRecord>> menus;
  std::map<HWND, HMENU> bars;
  std::map<HWND, HMENU> systemMenus;
  // Handles count up by 4 (0x20010, 0x20014, ...) and are not given out again, so a stale handle
  // finds nothing instead of naming a newer menu.
  UINT_PTR nextHandle = 0x20010;
};

// One table per process, as for windows (ui_window.cpp): a client extension's own copy
// of this layer uses the program's, so the menu handles the client gives it mean the
// same there.
MenuTable &menuTable() { return platform::win::processShared<MenuTable>("platform.ui.menus/1"); }

// Answers a shared pointer copied under the lock, so the record stays valid for the caller even if
// the menu is destroyed in the meantime. A null or unknown handle gives null and leaves the last
// error alone.
std::shared_ptr<MenuRecord> findMenu(HMENU menu) {
  std::lock_guard<std::mutex> lock(menuTable().mutex);
  auto it = menuTable().menus.find(reinterpret_cast<UINT_PTR>(menu));
  return it == menuTable().menus.end() ? nullptr : it->second;
}

// The lookup for handles that come from a caller: a record whose widget is already deleted counts
// as invalid too, and the last error is set.
std::shared_ptr<MenuRecord> checkedMenu(HMENU menu) {
  auto record = findMenu(menu);
  if (!record || !record->widget) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return record;
}

// Null for a widget that never was a menu here, and for one whose property destroyMenuRecord has
// cleared while it waits for deletion.
HMENU handleOfMenuWidget(const QWidget *widget) {
  if (!widget)
    return nullptr;
  QVariant handle = widget->property(kMenuHandleProperty);
  return handle.isValid() ? reinterpret_cast<HMENU>(static_cast<UINT_PTR>(handle.toULongLong()))
                          : nullptr;
}

HMENU submenuOf(const QAction *action) {
  return action->menu() ? handleOfMenuWidget(action->menu()) : nullptr;
}

// The window a menu's commands go to, and whether it is the system menu.
std::pair<HWND, bool> ownerOf(HMENU menu) {
  // Climbs parentMenu until a record has a window. For a popup inside a popup of a set bar, the
  // first two records have none and the bar's record supplies it. The limit of 64 steps ends the
  // walk even if the links formed a loop.
  for (int depth = 0; menu && depth < 64; ++depth) {
    auto record = findMenu(menu);
    if (!record)
      break;
    if (record->window)
      return {record->window, record->system};
    menu = record->parentMenu;
  }
  return {nullptr, false};
}

void sendInitMenuPopup(HMENU menu) {
  auto record = findMenu(menu);
  if (!record)
    return;
  auto [window, system] = ownerOf(menu);
  if (!window)
    return;
  // The item's index in the parent menu; a popup without a parent reports 0. The std::max below
  // turns the -1 of a failed indexOf into 0 as well, so the low word stays a valid position.
  int position = 0;
  if (auto parent = findMenu(record->parentMenu); parent && parent->widget && record->widget)
    position = static_cast<int>(
        parent->widget->actions().indexOf(static_cast<QMenu *>(record->widget.data())->menuAction()));
  sendToWindow(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
               MAKELPARAM(std::max(0, position), system ? 1 : 0));
}

UINT stateOf(const QAction *action);

void sendMenuSelect(HMENU menu, QAction *action) {
  auto [window, system] = ownerOf(menu);
  QWidget *widget = menuWidget(menu);
  if (!window || !widget || !action || action->isSeparator())
    return;
  UINT item = 0;
  // A popup item has no command id, so it is reported by its position in this menu, as Windows
  // does for WM_MENUSELECT.
  if (!menuCommandId(action, &item))
    item = static_cast<UINT>(widget->actions().indexOf(action));
  UINT flags = stateOf(action) | (system ? 0x2000u : 0u); // MF_SYSMENU
  sendToWindow(window, WM_MENUSELECT, MAKEWPARAM(item, flags), reinterpret_cast<LPARAM>(menu));
}

// With bar > File > Recent, hiding Recent sends nothing, because its parent is a popup, while
// hiding File sends the message. Flags of 0xFFFF with a null menu are how Windows says that the
// menu has closed.
void sendMenuClosed(HMENU menu) {
  auto record = findMenu(menu);
  // Only when the last popup of the chain goes.
  if (!record)
    return;
  if (auto parent = findMenu(record->parentMenu); parent && !parent->bar)
    return;
  if (auto [window, system] = ownerOf(menu); window)
    sendToWindow(window, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
}

// F1 on a highlighted command asks its window for help, as Windows does in menus.
class MenuHelpKey : public QObject {
public:
  // Made a child of the menu, so Qt deletes the filter together with it and menu_ cannot dangle.
  MenuHelpKey(QMenu *menu, HMENU handle) : QObject(menu), menu_(menu), handle_(handle) {
    menu->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched != menu_ || event->type() != QEvent::KeyPress ||
        static_cast<QKeyEvent *>(event)->key() != Qt::Key_F1)
      return false;
    UINT id = 0;
    auto [window, system] = ownerOf(handle_);
    // F1 is consumed even when no command is highlighted or no window owns the menu, so QMenu does
    // not handle the key itself.
    if (!window || !menuCommandId(menu_->activeAction(), &id))
      return true;
    QPoint at = QCursor::pos();
    HELPINFO info{sizeof(HELPINFO), HELPINFO_MENUITEM, static_cast<int>(id), handle_, 0,
                  POINT{at.x(), at.y()}};
    sendToWindow(window, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    (void)system;
    return true;
  }

private:
  QMenu *menu_;
  HMENU handle_;
};

// Registers a new widget under a fresh handle and, for a popup, connects the signals that become
// menu messages. Whoever needs a bar, system or window link sets it on the returned record
// afterwards.
std::shared_ptr<MenuRecord> addMenu(QWidget *widget, bool bar) {
  auto record = std::make_shared<MenuRecord>();
  record->bar = bar;
  record->widget = widget;
  {
    std::lock_guard<std::mutex> lock(menuTable().mutex);
    record->handle = reinterpret_cast<HMENU>(menuTable().nextHandle);
    menuTable().nextHandle += 4;
    menuTable().menus[reinterpret_cast<UINT_PTR>(record->handle)] = record;
  }
  HMENU handle = record->handle;
  widget->setProperty(kMenuHandleProperty,
                      QVariant::fromValue<qulonglong>(reinterpret_cast<UINT_PTR>(handle)));
  if (auto *menu = qobject_cast<QMenu *>(widget)) {
    // The handlers capture the handle and look the record up when they run, so a signal that
    // arrives after the menu was destroyed finds nothing and sends nothing. Capturing the record
    // would keep it alive as long as the widget.
    QObject::connect(menu, &QMenu::aboutToShow, [handle] { sendInitMenuPopup(handle); });
    QObject::connect(menu, &QMenu::hovered, [handle](QAction *a) { sendMenuSelect(handle, a); });
    QObject::connect(menu, &QMenu::aboutToHide, [handle] { sendMenuClosed(handle); });
    new MenuHelpKey(menu, handle);
  }
  return record;
}

QMenu *makePopupWidget(QWidget *parent) {
  auto *menu = new QMenu(parent);
  // A command goes to the window once, from the item's own signal.
  menu->setSeparatorsCollapsible(false);
  return menu;
}

// Erases the entry only while it still names this menu, so dropping an old menu cannot unregister
// one that has taken its place.
void forgetWindowMenu(const MenuRecord &record) {
  std::lock_guard<std::mutex> lock(menuTable().mutex);
  auto &map = record.system ? menuTable().systemMenus : menuTable().bars;
  auto it = map.find(record.window);
  if (it != map.end() && it->second == record.handle)
    map.erase(it);
}

// Forgets the menu and its submenus and deletes their widgets.
void destroyMenuRecord(const std::shared_ptr<MenuRecord> &record) {
  {
    std::lock_guard<std::mutex> lock(menuTable().mutex);
    // Leaving the table comes first and makes the function safe to enter twice: a second call for
    // the same menu, for instance from a destroyed handler, erases nothing and returns.
    if (!menuTable().menus.erase(reinterpret_cast<UINT_PTR>(record->handle)))
      return; // already on its way
  }
  if (record->window)
    forgetWindowMenu(*record);
  // The submenus are collected under the lock but destroyed after it is released, since the
  // recursive call locks the same mutex.
  std::vector<std::shared_ptr<MenuRecord>> submenus;
  {
    std::lock_guard<std::mutex> lock(menuTable().mutex);
    for (auto &[key, r] : menuTable().menus)
      if (r->parentMenu == record->handle)
        submenus.push_back(r);
  }
  for (auto &sub : submenus)
    destroyMenuRecord(sub);
  QWidget *widget = record->widget;
  if (!widget)
    return; // deleted with its window
  // deleteLater keeps the widget alive until the event loop runs again. Clearing the property
  // stops it from leading back to a dead handle until then.
  widget->setProperty(kMenuHandleProperty, QVariant());
  widget->hide();
  widget->deleteLater();
}

QList<QAction *> itemsOf(const MenuRecord &record) {
  return record.widget ? record.widget->actions() : QList<QAction *>();
}

// The menu is the one that directly holds the action, which can be a submenu of the one searched.
// A null action means that nothing was found.
struct FoundItem {
  std::shared_ptr<MenuRecord> menu;
  QAction *action = nullptr;
};

// Searches depth first in item order, so the first match wins when an id occurs twice. A popup
// item is entered but never matched itself, because it has no command id.
FoundItem findCommand(const std::shared_ptr<MenuRecord> &menu, UINT id, int depth = 0) {
  if (depth > 64)
    return {};
  for (QAction *action : itemsOf(*menu)) {
    if (HMENU sub = submenuOf(action)) {
      if (auto subRecord = findMenu(sub); subRecord && subRecord->widget)
        if (FoundItem found = findCommand(subRecord, id, depth + 1); found.action)
          return found;
      continue;
    }
    UINT itemId = 0;
    if (menuCommandId(action, &itemId) && itemId == id)
      return {menu, action};
  }
  return {};
}

// A position counts in this menu alone, while a command id is searched through its submenus too.
// MF_BYCOMMAND is 0, so the absence of MF_BYPOSITION selects the command search.
FoundItem findItem(const std::shared_ptr<MenuRecord> &menu, UINT item, UINT flags) {
  if (flags & MF_BYPOSITION) {
    auto items = itemsOf(*menu);
    if (item < static_cast<UINT>(items.size()))
      return {menu, items[static_cast<qsizetype>(item)]};
    return {};
  }
  return findCommand(menu, item);
}

// An item by position or command; ERROR_MENU_ITEM_NOT_FOUND when there is none.
FoundItem locate(HMENU menu, UINT item, UINT flags) {
  auto record = checkedMenu(menu);
  if (!record)
    return {};
  FoundItem found = findItem(record, item, flags);
  if (!found.action)
    SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
  return found;
}

// The grey bits come from the stored property, the rest from the action as it is now. A plain
// enabled, unchecked command gives 0.
UINT stateOf(const QAction *action) {
  UINT state = action->property(kItemStateProperty).toUInt();
  if (action->isChecked())
    state |= MF_CHECKED;
  if (action->menu())
    state |= MF_POPUP;
  if (action->isSeparator())
    state |= MF_SEPARATOR;
  return state;
}

// QAction has a single enabled flag, so the property remembers which of MF_GRAYED and MF_DISABLED
// was asked for; either one disables the item. Other bits in the argument are dropped, which lets
// callers pass their whole flags.
void setEnabledState(QAction *action, UINT state) {
  state &= (MF_GRAYED | MF_DISABLED);
  action->setProperty(kItemStateProperty, state);
  action->setEnabled(state == 0);
}

void setCheckedState(QAction *action, bool checked) {
  // Must come before setChecked, which has no effect on an action that is not checkable.
  // Unchecking leaves the action checkable.
  action->setCheckable(checked || action->isCheckable());
  action->setChecked(checked);
}

// Whether the menu's chain is tracked for TrackPopupMenu without notices.
bool commandsKept(HMENU menu) {
  // TrackPopupMenu marks just the popup it shows, so a command in a submenu climbs to the root of
  // the chain to read the mark.
  for (int depth = 0; menu && depth < 64; ++depth) {
    auto record = findMenu(menu);
    if (!record || !record->widget)
      return false;
    if (!record->parentMenu)
      return record->widget->property(kKeepCommandsProperty).toBool();
    menu = record->parentMenu;
  }
  return false;
}

// Turns a triggered item into WM_COMMAND or, for a system menu, WM_SYSCOMMAND. The owner is
// resolved at once because TrackPopupMenu takes the window off the popup again when exec returns;
// the queued call carries plain values, so the action may be gone by the time it runs.
void postCommand(QAction *action) {
  UINT id = 0;
  if (!menuCommandId(action, &id))
    return;
  // makeItem gives a command action its menu's widget as parent, which is the way back to the
  // menu.
  HMENU menu = handleOfMenuWidget(qobject_cast<QWidget *>(action->parent()));
  auto [window, system] = ownerOf(menu);
  if (!window || commandsKept(menu))
    return;
  // After the menu has closed, as Windows posts it.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [window, system, id] {
        if (system)
          sendToWindow(window, WM_SYSCOMMAND, id, 0);
        else
          sendToWindow(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
      },
      Qt::QueuedConnection);
}

// Makes the item for AppendMenuA/InsertMenuA, or nullptr (last error set).
QAction *makeItem(const std::shared_ptr<MenuRecord> &menu, UINT flags, UINT_PTR idNewItem,
                  LPCSTR text) {
  QWidget *owner = menu->widget;
  QString label = QString::fromUtf8(text ? text : "");
  QAction *action = nullptr;
  if (flags & MF_SEPARATOR) {
    action = new QAction(owner);
    action->setSeparator(true);
    return action;
  }
  if (flags & MF_POPUP) {
    auto sub = findMenu(reinterpret_cast<HMENU>(idNewItem));
    // Only a free popup can be attached: a bar, a system menu, a popup that already has a parent
    // and the menu itself are refused. That keeps one parent per menu, on which the upward walks
    // rely.
    if (!sub || !sub->widget || sub->bar || sub->system || sub->parentMenu ||
        sub->handle == menu->handle) {
      SetLastError(sub ? ERROR_INVALID_PARAMETER : ERROR_INVALID_MENU_HANDLE);
      return nullptr;
    }
    auto *popup = static_cast<QMenu *>(sub->widget.data());
    // The item of a submenu is the popup's own menuAction, so its label is set as the popup's
    // title. The action belongs to the QMenu and goes with it, unlike the actions created here.
    popup->setTitle(label);
    sub->parentMenu = menu->handle;
    action = popup->menuAction();
  } else {
    action = new QAction(label, owner);
    action->setProperty(kItemIdProperty, static_cast<qulonglong>(static_cast<UINT>(idNewItem)));
    QObject::connect(action, &QAction::triggered, [action] { postCommand(action); });
  }
  setEnabledState(action, flags);
  if (flags & MF_CHECKED)
    setCheckedState(action, true);
  return action;
}

// Inserts ahead of an action, or appends when there is none. With three items, position 1 goes
// before the second, while 3 or 0xFFFFFFFF is past the end and appends.
BOOL insertItem(HMENU menu, QAction *before, bool byPosition, UINT position, UINT flags,
                UINT_PTR idNewItem, LPCSTR text) {
  auto record = checkedMenu(menu);
  if (!record)
    return FALSE;
  if (byPosition) {
    auto items = itemsOf(*record);
    before = position < static_cast<UINT>(items.size()) ? items[static_cast<qsizetype>(position)]
                                                        : nullptr;
  }
  QAction *action = makeItem(record, flags, idNewItem, text);
  if (!action)
    return FALSE;
  record->widget->insertAction(before, action);
  return TRUE;
}

// Makes room by growing the window instead of shrinking the client area. With a bar 22 high, a 400
// by 300 window becomes 400 by 322 and a control at y 10 moves to y 32.
void placeBar(MenuRecord &bar, QWidget *window) {
  auto *menuBar = static_cast<QMenuBar *>(bar.widget.data());
  menuBar->setParent(window);
  int height = menuBar->sizeHint().height();
  menuBar->setGeometry(0, 0, window->width(), height);
  // The controls keep their place in the client area, which now starts under the bar.
  for (QObject *object : window->children()) {
    auto *child = qobject_cast<QWidget *>(object);
    auto record = child ? findWindowOf(child) : nullptr;
    if (record && (record->style & WS_CHILD))
      child->move(child->x(), child->y() + height);
  }
  window->resize(window->width(), window->height() + height);
  // Kept so that takeBarOff moves everything back by exactly this amount, even if the bar's size
  // hint has changed since.
  bar.barHeight = height;
  menuBar->show();
  menuBar->raise();
}

// Undoes placeBar and leaves the bar usable for another SetMenu. The stored height is 0 when no
// bar was placed, and then neither the controls nor the window move.
void takeBarOff(MenuRecord &bar) {
  auto *menuBar = static_cast<QMenuBar *>(bar.widget.data());
  QWidget *window = menuBar ? menuBar->parentWidget() : nullptr;
  if (window && bar.barHeight) {
    for (QObject *object : window->children()) {
      auto *child = qobject_cast<QWidget *>(object);
      auto record = child ? findWindowOf(child) : nullptr;
      if (record && (record->style & WS_CHILD))
        child->move(child->x(), child->y() - bar.barHeight);
    }
    window->resize(window->width(), std::max(0, window->height() - bar.barHeight));
  }
  if (menuBar) {
    menuBar->hide();
    // Without a parent the bar is no longer deleted with the window.
    menuBar->setParent(nullptr);
  }
  // Has to run before the window is cleared, because it finds the table entry by that window.
  forgetWindowMenu(bar);
  bar.window = nullptr;
  bar.barHeight = 0;
}

// Keeps a set bar as wide as its window.
class MenuBarSizer : public QObject {
public:
  MenuBarSizer(QMenuBar *bar, QWidget *window) : QObject(bar), bar_(bar), window_(window) {
    window->installEventFilter(this);
  }
  ~MenuBarSizer() override {
    if (window_)
      window_->removeEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    // The parent test makes the filter idle once the bar has been taken off the window, since the
    // filter itself lives as long as the bar.
    if (watched == window_ && event->type() == QEvent::Resize && bar_ &&
        bar_->parentWidget() == window_)
      bar_->resize(window_->width(), bar_->height());
    return false;
  }

private:
  QPointer<QMenuBar> bar_;
  QPointer<QWidget> window_;
};

// Fills a system menu according to the window's style. A window with none of the sizing styles
// gets Move, a separator and Close.
void addSystemItems(const std::shared_ptr<MenuRecord> &menu, DWORD style) {
  struct Item {
    UINT id;
    const char *text;
    bool shown;
  };
  bool sizable = (style & WS_THICKFRAME) != 0;
  // WS_MINIMIZEBOX and WS_MAXIMIZEBOX share their bits with WS_GROUP and WS_TABSTOP, which is what
  // those bits mean on a child window, so children are excluded.
  bool minimizes = (style & WS_MINIMIZEBOX) != 0 && !(style & WS_CHILD);
  bool maximizes = (style & WS_MAXIMIZEBOX) != 0 && !(style & WS_CHILD);
  const Item items[] = {
      {SC_RESTORE, "&Restore", minimizes || maximizes},
      {SC_MOVE, "&Move", true},
      {SC_SIZE, "&Size", sizable},
      {SC_MINIMIZE, "Mi&nimize", minimizes},
      {SC_MAXIMIZE, "Ma&ximize", maximizes},
      {0, nullptr, true},
      {SC_CLOSE, "&Close\tAlt+F4", true},
  };
  for (const Item &item : items) {
    if (!item.shown)
      continue;
    // The entry without text becomes the separator.
    QAction *action = makeItem(menu, item.text ? MF_STRING : MF_SEPARATOR, item.id, item.text);
    menu->widget->addAction(action);
  }
}

} // namespace

QWidget *menuWidget(HMENU menu) {
  auto record = findMenu(menu);
  return record ? record->widget.data() : nullptr;
}

HMENU windowMenuBar(HWND hwnd) {
  std::lock_guard<std::mutex> lock(menuTable().mutex);
  auto it = menuTable().bars.find(hwnd);
  return it == menuTable().bars.end() ? nullptr : it->second;
}

HMENU windowSystemMenu(HWND hwnd) {
  std::lock_guard<std::mutex> lock(menuTable().mutex);
  auto it = menuTable().systemMenus.find(hwnd);
  return it == menuTable().systemMenus.end() ? nullptr : it->second;
}

// False for a null action, a separator, a popup item or an action without the id property; *id is
// then left as it was. A null id pointer just asks whether the item is a command.
bool menuCommandId(const QAction *action, UINT *id) {
  if (!action || action->isSeparator() || action->menu())
    return false;
  QVariant value = action->property(kItemIdProperty);
  if (!value.isValid())
    return false;
  if (id)
    *id = static_cast<UINT>(value.toULongLong());
  return true;
}

// The text as drawn, without the shortcut part after the tab and without mnemonic marks: "&Save
// &&As\tCtrl+S" gives "Save &As". A single "&" at the very end has nothing to mark and is kept.
QString menuItemShownText(const QAction *action) {
  QString text = action->text();
  if (qsizetype tab = text.indexOf('\t'); tab >= 0)
    text.truncate(tab);
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size())
      ++i; // "&&" shows one "&"
    shown += text[i];
  }
  return shown;
}

LRESULT defaultSystemCommand(HWND hwnd, WPARAM command) {
  // Windows uses the low four bits of a system command internally, so they are masked off first:
  // 0xF061 is handled as SC_CLOSE, 0xF060. SC_MOVE and SC_SIZE fall to the default and do nothing.
  switch (static_cast<UINT>(command) & 0xFFF0u) {
  case SC_CLOSE: sendToWindow(hwnd, WM_CLOSE, 0, 0); break;
  case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
  case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
  case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
  default: break;
  }
  return 0;
}

} // namespace platform::ui

using namespace platform::ui;

HMENU CreateMenu() {
  return onGui<HMENU>(nullptr, []() -> HMENU {
    auto *bar = new QMenuBar;
    bar->setNativeMenuBar(false); // drawn in the window, offscreen too
    return addMenu(bar, true)->handle;
  });
}

HMENU CreatePopupMenu() {
  return onGui<HMENU>(nullptr, []() -> HMENU { return addMenu(makePopupWidget(nullptr), false)->handle; });
}

BOOL DestroyMenu(HMENU menu) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checkedMenu(menu);
    if (!record)
      return FALSE;
    // A bar that is still set is taken off first, so the window's controls return to their places
    // before the widget goes.
    if (record->bar && record->window)
      takeBarOff(*record);
    // The parent's item is removed while the popup's widget is still there to name it.
    if (auto parent = findMenu(record->parentMenu); parent && parent->widget && record->widget)
      parent->widget->removeAction(static_cast<QMenu *>(record->widget.data())->menuAction());
    destroyMenuRecord(record);
    return TRUE;
  });
}

BOOL IsMenu(HMENU menu) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findMenu(menu);
    return record && record->widget ? TRUE : FALSE;
  });
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    return insertItem(menu, nullptr, false, 0, flags, idNewItem, text);
  });
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    if (flags & MF_BYPOSITION)
      return insertItem(menu, nullptr, true, position, flags & ~MF_BYPOSITION, idNewItem, text);
    // The id may be found in a submenu; the new item then goes into that submenu, before the found
    // item, and not into the menu passed in.
    FoundItem found = locate(menu, position, MF_BYCOMMAND);
    if (!found.action)
      return FALSE;
    return insertItem(found.menu->handle, found.action, false, 0, flags, idNewItem, text);
  });
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    FoundItem found = locate(menu, position, flags);
    if (!found.action)
      return FALSE;
    found.menu->widget->removeAction(found.action);
    // A popup item's action belongs to its QMenu, so destroying the submenu disposes of both. A
    // command or separator was created by makeItem and is deleted on its own.
    if (auto sub = findMenu(submenuOf(found.action)))
      destroyMenuRecord(sub);
    else
      found.action->deleteLater();
    return TRUE;
  });
}

HMENU GetSubMenu(HMENU menu, int position) {
  return onGui<HMENU>(nullptr, [&]() -> HMENU {
    auto record = checkedMenu(menu);
    if (!record || position < 0)
      return nullptr;
    auto items = itemsOf(*record);
    return position < items.size() ? submenuOf(items[position]) : nullptr;
  });
}

int GetMenuItemCount(HMENU menu) {
  return onGui<int>(-1, [&]() -> int {
    auto record = checkedMenu(menu);
    return record ? static_cast<int>(itemsOf(*record).size()) : -1;
  });
}

UINT GetMenuItemID(HMENU menu, int position) {
  return onGui<UINT>(static_cast<UINT>(-1), [&]() -> UINT {
    auto record = checkedMenu(menu);
    if (!record || position < 0)
      return static_cast<UINT>(-1);
    auto items = itemsOf(*record);
    if (position >= items.size() || items[position]->menu())
      return static_cast<UINT>(-1);
    // Stays 0 for a separator, whereas a popup item or a position out of range answers -1.
    UINT id = 0;
    menuCommandId(items[position], &id);
    return id;
  });
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int maxCount, UINT flags) {
  // Done before any lookup, so the caller has an empty string on every failure.
  if (buffer && maxCount > 0)
    buffer[0] = '\0';
  return onGui<int>(0, [&]() -> int {
    FoundItem found = locate(menu, item, flags);
    if (!found.action)
      return 0;
    std::string text = found.action->text().toStdString();
    if (!buffer)
      return static_cast<int>(text.size());
    if (maxCount <= 0)
      return 0;
    // Lengths are in UTF-8 bytes and one is kept for the NUL: "&Open" with maxCount 4 copies "&Op"
    // and answers 3. A null buffer asks for the full length, here 5.
    int n = std::min<int>(static_cast<int>(text.size()), maxCount - 1);
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
  });
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  return onGui<UINT>(static_cast<UINT>(-1), [&]() -> UINT {
    FoundItem found = locate(menu, item, flags);
    return found.action ? stateOf(found.action) : static_cast<UINT>(-1);
  });
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  return onGui<BOOL>(-1, [&]() -> BOOL {
    FoundItem found = locate(menu, item, enable & MF_BYPOSITION);
    if (!found.action)
      return -1;
    // Read before the change, because the caller gets the earlier grey bits: 0 means it was
    // enabled, and -1 that there is no such item.
    UINT before = stateOf(found.action) & (MF_GRAYED | MF_DISABLED);
    setEnabledState(found.action, enable);
    return static_cast<BOOL>(before);
  });
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  return onGui<DWORD>(static_cast<DWORD>(-1), [&]() -> DWORD {
    FoundItem found = locate(menu, item, check & MF_BYPOSITION);
    if (!found.action)
      return static_cast<DWORD>(-1);
    // The earlier state is taken before it is overwritten, as the function answers it.
    DWORD before = found.action->isChecked() ? MF_CHECKED : MF_UNCHECKED;
    setCheckedState(found.action, (check & MF_CHECKED) != 0);
    return before;
  });
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto window = findWindow(hwnd);
    if (!window || !window->widget) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    std::shared_ptr<MenuRecord> bar;
    if (menu) {
      bar = checkedMenu(menu);
      if (!bar)
        return FALSE;
      // Refuses a popup, a bar that another window is using, and a child window, which cannot have
      // a menu bar.
      if (!bar->bar || (bar->window && bar->window != hwnd) || (window->style & WS_CHILD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // Setting the same bar again must not reach placeBar, which would shift the controls and
      // grow the window a second time.
      if (bar->window == hwnd)
        return TRUE;
    }
    // The old bar comes off before the new one is placed, so the new offset starts from the
    // controls' original positions. A null menu stops after this step.
    if (auto old = findMenu(windowMenuBar(hwnd)))
      takeBarOff(*old); // the old bar stays the caller's
    if (!bar)
      return TRUE;
    bar->window = hwnd;
    placeBar(*bar, window->widget);
    new MenuBarSizer(static_cast<QMenuBar *>(bar->widget.data()), window->widget);
    // Destroyed with its window (a child widget).
    QObject::connect(bar->widget, &QObject::destroyed, [handle = bar->handle] {
      if (auto record = findMenu(handle))
        destroyMenuRecord(record);
    });
    std::lock_guard<std::mutex> lock(menuTable().mutex);
    menuTable().bars[hwnd] = bar->handle;
    return TRUE;
  });
}

HMENU GetMenu(HWND hwnd) {
  return onGui<HMENU>(nullptr, [&]() -> HMENU {
    if (!findWindow(hwnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    return windowMenuBar(hwnd);
  });
}

// The system menu is built on first request and then reused. With revert set, the current one is
// destroyed, a fresh one is built from the window's style and null is answered, so handles
// obtained earlier stop working.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  return onGui<HMENU>(nullptr, [&]() -> HMENU {
    auto window = findWindow(hwnd);
    if (!window || !window->widget) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    auto menu = findMenu(windowSystemMenu(hwnd));
    if (menu && revert) {
      destroyMenuRecord(menu);
      menu = nullptr;
    }
    if (!menu) {
      menu = addMenu(makePopupWidget(window->widget), false);
      menu->system = true;
      menu->window = hwnd;
      addSystemItems(menu, window->style);
      QObject::connect(menu->widget, &QObject::destroyed, [handle = menu->handle] {
        if (auto record = findMenu(handle))
          destroyMenuRecord(record);
      });
      std::lock_guard<std::mutex> lock(menuTable().mutex);
      menuTable().systemMenus[hwnd] = menu->handle;
    }
    return revert ? nullptr : menu->handle;
  });
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int /*reserved*/, HWND hwnd,
                    const RECT * /*rect*/) {
  // Stays FALSE on each early return in the lambda below.
  BOOL result = FALSE;
  bool ran = runOnGuiCarryingError(
      [&] {
        auto record = checkedMenu(menu);
        if (!record)
          return;
        auto *popup = qobject_cast<QMenu *>(record->widget.data());
        // Only a popup at the root of its own chain can be tracked, because its window and mark
        // are set on this record and submenus climb to it.
        if (!popup || record->bar || record->system || record->parentMenu) {
          SetLastError(ERROR_INVALID_MENU_HANDLE);
          return;
        }
        if (!findWindow(hwnd)) {
          SetLastError(ERROR_INVALID_WINDOW_HANDLE);
          return;
        }
        // The window owns the popup while it is shown: its notices and commands go there.
        HWND before = record->window;
        record->window = hwnd;
        bool keep = (flags & (TPM_RETURNCMD | TPM_NONOTIFY)) != 0;
        popup->setProperty(kKeepCommandsProperty, keep);
        // exec runs an event loop until the menu closes, and the program's handlers may delete
        // items meanwhile; the QPointer then turns null instead of dangling.
        QPointer<QAction> chosen = popup->exec(QPoint(x, y));
        // Looked up again because the menu may have been destroyed while it was shown. The earlier
        // window is put back and the mark cleared, so a later use starts clean.
        if (auto still = findMenu(menu)) {
          still->window = before;
          if (still->widget)
            still->widget->setProperty(kKeepCommandsProperty, false);
        }
        UINT id = 0;
        bool command = chosen && menuCommandId(chosen, &id);
        // With TPM_RETURNCMD the answer is the chosen id, or 0 when the menu was dismissed.
        // Without it the answer is TRUE either way, and the command arrives as a message.
        result = (flags & TPM_RETURNCMD) ? static_cast<BOOL>(command ? id : 0) : TRUE;
      },
      true);
  return ran ? result : FALSE;
}

BOOL DrawMenuBar(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    if (!findWindow(hwnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // A window without a bar has nothing to redraw and still counts as success.
    if (QWidget *bar = menuWidget(windowMenuBar(hwnd)))
      bar->update();
    return TRUE;
  });
}

// platform/ui/ui_window.cpp - window handles, classes, messages and timers over Qt widgets
//
// Beneath: Qt 6 Widgets; one event filter per process turns Qt events into messages;
// QTimer for window timers.
// Failures: see ui_window.h.

#include "platform/ui/ui_window.h"

#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_date_time_picker.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_menu_impl.h"
#include "platform/ui/ui_status_bar.h"
#include "platform/ui/ui_tab_control.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/win/process_shared.h"
#include "platform/win/thread.h"
#include "platform/win/window_timers.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/base/win_error.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QPainter>
#include <QPixmap>
#include <QCoreApplication>
#include <QVariant>
#include <QDialog>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unistd.h>

namespace platform::ui {

namespace {

// Implements the Win32 window calls over Qt widgets, with a process-wide table that maps numeric
// handles to window records. CreateWindowExA finds the class, makes the widget, enters the record
// and sends WM_CREATE; after that the event filter and the API calls reach the window's procedure
// through sendToWindow. Widget work is moved to the GUI thread with onGui, while table lookups
// hold the mutex briefly and hand out shared pointers. Window timers run on QTimers but come due
// by the process's clock. destroyRecord takes down a window with its children and retires the
// handle.
struct WindowClass {
  std::string name;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  // Stays zeroed for the predefined classes; UnregisterClassA knows them by the null lpfnWndProc
  // in here.
  WNDCLASSA info{};
};

// The process's windows, classes and registered messages. `mutex` is never held while a
// procedure runs.
struct WindowTable {
  std::mutex mutex;
  std::map<UINT_PTR, std::shared_ptr<WindowRecord>> windows; // by handle value: creation order
  // Goes up by 4 with each window and is not wound back, so handles run 0x10010, 0x10014, 0x10018
  // and a destroyed window's value does not come to mean a later one.
  UINT_PTR nextHandle = 0x10010;
  std::vector<WindowClass> classes;
  // A message's number is its index here plus 0xC000, so entries must not be removed or reordered.
  std::vector<std::string> messages; // registered messages, from 0xC000
};

// One table per process even where a library carries its own copy of this layer (a
// client extension binds to its own platform), so FindWindow, handles, classes and
// registered messages mean the same in all of them.
WindowTable &table() { return platform::win::processShared<WindowTable>("platform.ui.windows/1"); }

// Used for class names and registered message names, which ignore case: "EDIT" finds "Edit".
// Window titles are compared exactly, in matches.
bool sameName(std::string_view a, std::string_view b) { return platform::iequals(a, b); }

// The caller holds the table's mutex, which is not recursive and so is not taken here. The pointer
// leads into the vector and is good only until a class is added or removed, so use it before
// letting go of the lock.
WindowClass *classNamed(std::string_view name) {
  for (auto &c : table().classes)
    if (sameName(c.name, name))
      return &c;
  return nullptr;
}

// Called under the mutex by the functions that look at classes, so the predefined ones exist
// before the first lookup. They cannot be unregistered, so the list does not become empty again
// and they are added once.
void addPredefinedClasses() {
  if (!table().classes.empty())
    return;
  for (const char *name : {"Button", "Edit", "Static", "ComboBox", "ListBox", PROGRESS_CLASSA,
                           WC_LISTVIEWA, WC_TREEVIEWA})
    table().classes.push_back({name, controlClassProc, nullptr, {}});
  table().classes.push_back({WC_DIALOG, dialogClassProc, nullptr, {}});
  table().classes.push_back({UPDOWN_CLASSA, upDownClassProc, nullptr, {}});
  table().classes.push_back({STATUSCLASSNAMEA, statusBarClassProc, nullptr, {}});
  table().classes.push_back({WC_TABCONTROLA, tabControlClassProc, nullptr, {}});
  table().classes.push_back({DATETIMEPICK_CLASSA, dateTimePickerClassProc, nullptr, {}});
}

// Turns the Qt events of a window's widget into messages to its procedure.
class WindowEventFilter : public QObject {
public:
  // Returning true stops the event before the widget sees it; false lets Qt handle it as usual
  // after the procedure was told.
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *widget = qobject_cast<QWidget *>(watched);
    auto record = widget ? findWindowOf(widget) : nullptr;
    // A window being destroyed gets no further messages from Qt events; destroyRecord sends it the
    // last ones itself.
    if (!record || record->widget != widget || record->destroying)
      return false;
    switch (event->type()) {
    case QEvent::Close:
      // The window decides: WM_CLOSE's default destroys it.
      event->ignore();
      sendToWindow(record->handle, WM_CLOSE, 0, 0);
      // The ignored and stopped event keeps Qt from hiding the widget, so a procedure that does
      // not pass WM_CLOSE on keeps its window open.
      return true;
    case QEvent::Resize: {
      auto *resize = static_cast<QResizeEvent *>(event);
      // The width goes in the low word and the height in the high word: 640 by 480 gives
      // 0x01E00280.
      sendToWindow(record->handle, WM_SIZE, SIZE_RESTORED,
                   MAKELPARAM(resize->size().width(), resize->size().height()));
      return false;
    }
    case QEvent::ContextMenu: {
      // An edit control shows its own menu; other windows are told, and a child's
      // default passes it to its parent.
      if (record->kind == WidgetKind::Edit || record->kind == WidgetKind::MultiLineEdit)
        return false;
      auto *menu = static_cast<QContextMenuEvent *>(event);
      // A request from the keyboard has no mouse position; Windows marks it with -1, -1, so both
      // words are 0xFFFF.
      QPoint at = menu->reason() == QContextMenuEvent::Keyboard ? QPoint(-1, -1) : menu->globalPos();
      sendToWindow(record->handle, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(record->handle),
                   MAKELPARAM(at.x(), at.y()));
      return true;
    }
    case QEvent::Move: {
      auto *move = static_cast<QMoveEvent *>(event);
      sendToWindow(record->handle, WM_MOVE, 0, MAKELPARAM(move->pos().x(), move->pos().y()));
      return false;
    }
    default: return false;
    }
  }
};

// One object serves all windows, since it finds the record from the watched widget and keeps
// nothing itself. Qt wants a filter and the object it watches in the same thread, so the first
// call, which creates it, must be on the GUI thread too.
WindowEventFilter *eventFilter() {
  static auto *filter = new WindowEventFilter; // lives with the process, GUI thread only
  return filter;
}

// Chooses the sort of widget from the class name and, for buttons and edits, the style. A class
// not named here, such as one the program registered itself, becomes Generic.
WidgetKind kindFor(std::string_view className, DWORD style) {
  if (sameName(className, WC_DIALOG))
    return WidgetKind::Dialog;
  if (sameName(className, "Button")) {
    // Button types are numbers in the low bits, not separate flags: BS_AUTOCHECKBOX (3) contains
    // the bit of BS_DEFPUSHBUTTON (1). So the masked value is compared whole.
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE: return WidgetKind::CheckBox;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: return WidgetKind::RadioButton;
    case BS_GROUPBOX: return WidgetKind::GroupBox;
    default: return WidgetKind::PushButton;
    }
  }
  if (sameName(className, "Edit"))
    return (style & ES_MULTILINE) ? WidgetKind::MultiLineEdit : WidgetKind::Edit;
  if (sameName(className, "Static"))
    return WidgetKind::Static;
  if (sameName(className, "ComboBox"))
    return WidgetKind::ComboBox;
  if (sameName(className, "ListBox"))
    return WidgetKind::ListBox;
  if (sameName(className, PROGRESS_CLASSA))
    return WidgetKind::Progress;
  if (sameName(className, WC_LISTVIEWA))
    return WidgetKind::ListView;
  if (sameName(className, WC_TREEVIEWA))
    return WidgetKind::TreeView;
  return WidgetKind::Generic;
}

// Screen coordinates in both cases; a top-level window's rectangle includes its frame.
QRect screenRectOf(const QWidget *widget) {
  if (widget->isWindow())
    return widget->frameGeometry();
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// x and y are screen coordinates for a top-level window and relative to the parent for a child.
// Negative sizes become 0.
void placeWindow(QWidget *widget, int x, int y, int width, int height) {
  if (widget->isWindow()) {
    // Windows sizes include the frame; Qt sizes the inside.
    QSize frameExtra = widget->frameGeometry().size() - widget->geometry().size();
    widget->move(x, y);
    // With a frame that adds 16 to the width and 39 to the height, a request for 300 by 200 gives
    // an inside of 284 by 161.
    widget->resize(std::max(0, width - frameExtra.width()),
                   std::max(0, height - frameExtra.height()));
    return;
  }
  widget->setGeometry(x, y, std::max(0, width), std::max(0, height));
}

void setTopmost(WindowRecord &record, bool topmost) {
  QWidget *widget = record.widget;
  // Read before the flag changes, because afterwards isVisible would already say no.
  bool wasVisible = widget->isVisible();
  widget->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
  if (topmost)
    record.exStyle |= WS_EX_TOPMOST;
  else
    record.exStyle &= ~WS_EX_TOPMOST;
  // Changing a window flag hides the window.
  if (wasVisible)
    widget->show();
}

void setFrameless(WindowRecord &record, bool frameless) {
  QWidget *widget = record.widget;
  bool wasVisible = widget->isVisible();
  // The position is noted as well and set again after the flag change, so the window comes back
  // where it was.
  QPoint at = widget->pos();
  widget->setWindowFlag(Qt::FramelessWindowHint, frameless);
  widget->move(at);
  // Changing a window flag hides the window.
  if (wasVisible)
    widget->show();
}

// findWindow for API calls that report failure: it also sets the last error. The result keeps the
// record alive but not the widget, which Qt may delete on its own, so callers test record->widget
// separately.
std::shared_ptr<WindowRecord> checked(HWND hwnd) {
  auto record = findWindow(hwnd);
  if (!record)
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return record;
}

// Copies at most maxCount - 1 bytes and a NUL, and returns the bytes without the NUL: "Hello" into
// a buffer of 4 gives "Hel" and 3. With no buffer or no room it writes nothing.
int copyText(const std::string &text, LPSTR buffer, int maxCount) {
  if (!buffer || maxCount <= 0)
    return 0;
  int n = std::min<int>(static_cast<int>(text.size()), maxCount - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

void destroyRecord(const std::shared_ptr<WindowRecord> &record);

// A copy of the list, in creation order, so callers can run procedures and destroy windows once
// the mutex is free. It also holds owned top-level windows, whose parent field names their owner;
// callers that want real children must test WS_CHILD.
std::vector<std::shared_ptr<WindowRecord>> childrenOf(HWND parent) {
  std::vector<std::shared_ptr<WindowRecord>> children;
  std::lock_guard<std::mutex> lock(table().mutex);
  for (auto &[key, r] : table().windows)
    if (r->parent == parent)
      children.push_back(r);
  return children;
}

void destroyRecord(const std::shared_ptr<WindowRecord> &record) {
  // A procedure may call DestroyWindow on its own window while it handles WM_DESTROY; the flag,
  // set before the first message, makes that second call return here.
  if (record->destroying)
    return;
  record->destroying = true;
  {
    WNDPROC proc = record->proc;
    if (proc)
      proc(record->handle, WM_DESTROY, 0, 0);
  }
  // Children go after their parent's WM_DESTROY and before its WM_NCDESTROY, so the parent can
  // still reach its controls in the first and has none left in the second.
  for (auto &child : childrenOf(record->handle))
    destroyRecord(child);
  for (auto &[id, timer] : record->timers) {
    timer->stop();
    // Not deleted at once, because the window may be destroyed from inside this very timer's tick.
    timer->deleteLater();
  }
  record->timers.clear();
  // The procedure is read again, since handling WM_DESTROY may have replaced it through
  // SetWindowLongPtrA.
  if (WNDPROC proc = record->proc)
    proc(record->handle, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> lock(table().mutex);
    // The handle is given up only after WM_NCDESTROY, so the procedure can still look up its own
    // window during both messages.
    table().windows.erase(reinterpret_cast<UINT_PTR>(record->handle));
  }
  if (QWidget *widget = record->widget) {
    widget->removeEventFilter(eventFilter());
    widget->hide();
    // Later: the window may be destroyed from inside one of its own signals.
    widget->deleteLater();
  }
}

// SetTimer/KillTimer for windows, installed with the first window. A timer is due when
// the process's clock (platform/base/clock.h) has reached its time; its QTimer only
// looks. So a test that holds a ManualClock steps the ticks (fireDueWindowTimers) and
// real time passing fires nothing, while on the system clock the QTimer fires on time.
std::uint64_t clockNow() { return platform::currentClock().monotonicNanoseconds(); }

// Starts the single-shot QTimer for its next look at the clock; whether the timer fires is decided
// in takeWhenDue.
void armLook(QTimer *timer) {
  std::uint64_t due = timer->property("plimDue").toULongLong();
  std::uint64_t now = clockNow();
  // Nanoseconds are rounded up to whole milliseconds so the look does not come early: 1,500,000
  // gives 2. An overdue timer gives 0.
  std::uint64_t wait = due > now ? (due - now + 999999) / 1000000 : 0;
  // A clock that stands still is looked at again after one period.
  UINT period = timer->property("plimPeriod").toUInt();
  // At least 1 ms and at most one period. With a period of 50, a timer due in 20.4 ms is looked at
  // after 21, an overdue one after 1.
  timer->start(static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(wait, 1), period)));
}

// Fires the timer when due; the next period starts when it is taken.
bool takeWhenDue(HWND hwnd, UINT_PTR idEvent) {
  auto record = findWindow(hwnd);
  if (!record)
    return false;
  auto it = record->timers.find(idEvent);
  if (it == record->timers.end())
    return false;
  QTimer *timer = it->second;
  std::uint64_t now = clockNow();
  if (now < timer->property("plimDue").toULongLong()) {
    // The QTimer is single-shot, so without starting it again an early look would be the last.
    armLook(timer);
    return false;
  }
  // The next due time counts from now and not from the old due time, so missed periods are not
  // made up: with a period of 100 ms, a tick due at 1000 and taken at 1350 is followed by one at
  // 1450.
  timer->setProperty("plimDue", QVariant::fromValue<qulonglong>(
                                    now + timer->property("plimPeriod").toULongLong() * 1000000));
  // Started again before the tick runs, because the tick may kill this timer or destroy the
  // window; the pointer must not be used after fireWindowTimer.
  armLook(timer);
  fireWindowTimer(hwnd, idEvent);
  return true;
}

class QtWindowTimers : public platform::win::WindowTimers {
public:
  // Setting an id that the window already has restarts that timer with the new procedure, period
  // and due time. A handle without a window fails with 0.
  UINT_PTR setTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc) override {
    return onGui<UINT_PTR>(0, [&]() -> UINT_PTR {
      auto record = checked(hwnd);
      if (!record)
        return 0;
      // An elapse of 0 becomes USER_TIMER_MINIMUM, so a timer cannot keep the event loop busy
      // without a pause.
      UINT period = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
      // A reference to the map's slot: a new id adds an empty one, and the QTimer made below is
      // stored through it.
      QTimer *&timer = record->timers[idEvent];
      if (!timer) {
        // The widget is the parent, so the QTimer also goes when Qt deletes the widget without
        // destroyRecord.
        timer = new QTimer(record->widget);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        // Captures the handle and id, not the record, so a look that comes after the window or
        // timer is gone finds nothing and does nothing.
        QObject::connect(timer, &QTimer::timeout, [hwnd, idEvent] { takeWhenDue(hwnd, idEvent); });
      }
      // The procedure, period and due time live as properties on the QTimer, where armLook,
      // takeWhenDue and fireWindowTimer read them.
      timer->setProperty("plimTimerProc",
                         QVariant::fromValue<qulonglong>(reinterpret_cast<qulonglong>(timerFunc)));
      timer->setProperty("plimPeriod", QVariant::fromValue<uint>(std::min<UINT>(period, 0x7FFFFFFF)));
      timer->setProperty("plimDue",
                         QVariant::fromValue<qulonglong>(clockNow() + std::uint64_t{period} * 1000000));
      armLook(timer);
      return idEvent;
    });
  }
  BOOL killTimer(HWND hwnd, UINT_PTR idEvent) override {
    return onGui<BOOL>(FALSE, [&]() -> BOOL {
      auto record = checked(hwnd);
      if (!record)
        return FALSE;
      auto it = record->timers.find(idEvent);
      if (it == record->timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      it->second->stop();
      // Deleted later because a timer often kills itself from its own tick.
      it->second->deleteLater();
      record->timers.erase(it);
      return TRUE;
    });
  }
};

// Runs for each window made and sets the same static object again.
void installWindowTimers() {
  static QtWindowTimers timers; // no state of its own
  platform::win::setWindowTimers(&timers);
}

} // namespace

bool saveWindowImage(HWND hwnd, const std::string &path) {
  return onGui<bool>(false, [&]() -> bool {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return false;
    QPixmap picture = record->widget->grab();
    // Owned windows shown over it (a modeless sheet laid on a dialog) are part of what
    // a person sees of it.
    QPainter painter(&picture);
    // Owned windows are drawn relative to the inside's top-left corner: with this one at (100,
    // 100), a sheet at (130, 150) is drawn at (30, 50).
    QPoint origin = record->widget->mapToGlobal(QPoint(0, 0));
    // Gathered under the mutex and painted after it is released, since grabbing a widget runs its
    // paint code, which may look up windows. The list is in creation order, so a newer window is
    // drawn over an older one.
    std::vector<std::shared_ptr<WindowRecord>> owned;
    {
      std::lock_guard<std::mutex> lock(table().mutex);
      for (auto &[key, r] : table().windows)
        if (r->parent == hwnd && !(r->style & WS_CHILD) && r->widget && r->widget->isVisible())
          owned.push_back(r);
    }
    for (auto &r : owned)
      painter.drawPixmap(r->widget->mapToGlobal(QPoint(0, 0)) - origin, r->widget->grab());
    // Painting must be finished before the pixmap is saved.
    painter.end();
    return picture.save(QString::fromStdString(path), "PNG");
  });
}

// Returns how many timers fired. Each is tried once per call, so a clock stepped over several
// periods still gives one tick for each timer.
int fireDueWindowTimers() {
  return onGui<int>(0, [] {
    // Handles and ids are noted first and fired without the mutex, which findWindow takes again
    // during each tick.
    std::vector<std::pair<HWND, UINT_PTR>> timers;
    {
      std::lock_guard<std::mutex> lock(table().mutex);
      for (auto &[key, record] : table().windows)
        for (auto &[id, timer] : record->timers)
          timers.emplace_back(record->handle, id);
    }
    // A tick may kill timers or destroy windows: each is looked up again.
    int fired = 0;
    for (auto [hwnd, id] : timers)
      fired += takeWhenDue(hwnd, id) ? 1 : 0;
    return fired;
  });
}

// Delivers a tick without asking whether it is due; takeWhenDue makes that check before it calls
// this.
bool fireWindowTimer(HWND hwnd, UINT_PTR idEvent) {
  auto record = findWindow(hwnd);
  if (!record)
    return false;
  auto it = record->timers.find(idEvent);
  if (it == record->timers.end())
    return false;
  auto proc = reinterpret_cast<TIMERPROC>(it->second->property("plimTimerProc").toULongLong());
  // A timer procedure takes the place of the message: the window gets WM_TIMER only when SetTimer
  // was given none.
  if (proc)
    proc(hwnd, WM_TIMER, idEvent, GetTickCount());
  else
    sendToWindow(hwnd, WM_TIMER, idEvent, 0);
  return true;
}

// Runs work on the GUI thread and brings its last error back, because each thread has its own and
// the caller would not see one set over there.
bool runOnGuiCarryingError(const std::function<void()> &work, bool waitsForUser) {
  if (isGuiThread()) {
    work();
    return true;
  }
  DWORD error = 0;
  bool ran = runOnGui(
      [&] {
        // Cleared first, so an error left on the GUI thread by earlier work is not taken for this
        // call's.
        SetLastError(ERROR_SUCCESS);
        work();
        error = GetLastError();
      },
      waitsForUser);
  if (!ran) {
    // The work did not run: a timeout if the GUI thread is there, otherwise there can be no window
    // behind the handle.
    SetLastError(guiRunning() ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // On success the caller's own last error stays as it was.
  if (error != ERROR_SUCCESS)
    SetLastError(error);
  return true;
}

// The returned pointer is taken under the mutex and shares ownership, so the record stays usable
// even if the window is destroyed meanwhile. An unknown handle gives null and sets no error.
std::shared_ptr<WindowRecord> findWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(table().mutex);
  auto it = table().windows.find(reinterpret_cast<UINT_PTR>(hwnd));
  return it == table().windows.end() ? nullptr : it->second;
}

// Goes by the handle that CreateWindowExA stores on the widget. Widgets without it, such as ones
// Qt makes inside a control, belong to no window here.
std::shared_ptr<WindowRecord> findWindowOf(const QWidget *widget) {
  if (!widget)
    return nullptr;
  QVariant handle = widget->property("plimHwnd");
  if (!handle.isValid())
    return nullptr;
  return findWindow(reinterpret_cast<HWND>(static_cast<UINT_PTR>(handle.toULongLong())));
}

QWidget *widgetOf(HWND hwnd) {
  auto record = findWindow(hwnd);
  return record ? record->widget.data() : nullptr;
}

// Calls the procedure on the current thread, so callers must already be on the GUI thread;
// SendMessageA is the entry for other threads. The local record keeps itself alive if the
// procedure destroys the window. No window or no procedure gives 0.
LRESULT sendToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto record = findWindow(hwnd);
  if (!record || !record->proc)
    return 0;
  return record->proc(hwnd, message, wParam, lParam);
}

void notifyParent(HWND control, WORD code) {
  auto record = findWindow(control);
  if (!record || !record->parent || record->destroying)
    return;
  // The id is the low word and the code the high word: id 5 with code 3 gives 0x00030005.
  sendToWindow(record->parent, WM_COMMAND, MAKEWPARAM(record->id, code),
               reinterpret_cast<LPARAM>(control));
}

// Reads the control's text directly, while GetWindowTextA sends WM_GETTEXT and takes whatever the
// window's procedure answers.
std::string windowText(HWND hwnd) {
  return onGui<std::string>({}, [&]() -> std::string {
    auto record = findWindow(hwnd);
    if (!record || !record->widget)
      return {};
    return controlText(*record).toStdString();
  });
}

// In creation order. Owned windows count as well, as they lack WS_CHILD.
std::vector<HWND> topLevelWindows() {
  std::vector<HWND> windows;
  std::lock_guard<std::mutex> lock(table().mutex);
  for (auto &[key, r] : table().windows)
    if (!(r->style & WS_CHILD))
      windows.push_back(r->handle);
  return windows;
}

} // namespace platform::ui

using namespace platform::ui;

ATOM RegisterClassA(const WNDCLASSA *wndClass) {
  if (!wndClass || !wndClass->lpszClassName || !*wndClass->lpszClassName ||
      !wndClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(table().mutex);
  addPredefinedClasses();
  if (classNamed(wndClass->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  table().classes.push_back(
      {wndClass->lpszClassName, wndClass->lpfnWndProc, wndClass->hInstance, *wndClass});
  table().classes.back().info.lpszClassName = table().classes.back().name.c_str();
  table().classes.back().info.lpszMenuName = nullptr;
  // The number follows from the entry's place: with the 13 predefined classes at 0 to 12, the
  // first class registered gets 0xC00D.
  return static_cast<ATOM>(0xC000 + table().classes.size() - 1);
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(table().mutex);
  addPredefinedClasses();
  auto it = std::find_if(table().classes.begin(), table().classes.end(),
                         [&](const WindowClass &c) { return sameName(c.name, className); });
  // A predefined class has no procedure in its info and is answered as if it did not exist, so it
  // cannot be removed.
  if (it == table().classes.end() || !it->info.lpfnWndProc) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // A class is kept while one of its windows exists, as a name lookup might still see it.
  for (auto &[key, r] : table().windows)
    if (sameName(r->className, className)) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  table().classes.erase(it);
  return TRUE;
}

BOOL GetClassInfoA(HINSTANCE, LPCSTR className, WNDCLASSA *wndClass) {
  if (!className || !wndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(table().mutex);
  addPredefinedClasses();
  auto *c = classNamed(className);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wndClass = c->info;
  // For a predefined class info is all zero, so the procedure and name are taken from the entry
  // itself.
  wndClass->lpfnWndProc = c->proc;
  wndClass->lpszClassName = c->name.c_str();
  return TRUE;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  // Read before the switch to the GUI thread, so GetWindowThreadProcessId names the thread that
  // asked for the window.
  DWORD creator = GetCurrentThreadId();
  return onGui<HWND>(nullptr, [&]() -> HWND {
    if (!className) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto record = std::make_shared<WindowRecord>();
    {
      // The name and procedure are copied out while the lock is held. Making the widget and
      // sending messages must come after it is released.
      std::lock_guard<std::mutex> lock(table().mutex);
      addPredefinedClasses();
      auto *c = classNamed(className);
      if (!c) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
      }
      record->className = c->name;
      record->proc = c->proc;
    }
    QWidget *parentWidget = nullptr;
    if (parent) {
      auto parentRecord = findWindow(parent);
      if (!parentRecord || !parentRecord->widget) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      parentWidget = parentRecord->widget;
    } else if (style & WS_CHILD) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    record->kind = kindFor(record->className, style);
    // Visible and disabled are not stored, because the widget holds their live state;
    // GetWindowLongPtrA adds them back when asked.
    record->style = style & ~(WS_VISIBLE | WS_DISABLED);
    record->exStyle = exStyle;
    record->parent = parent;
    record->threadId = creator;
    record->instance = instance;
    // For a child window the menu argument carries the control id, as in Windows.
    record->id = (style & WS_CHILD) ? static_cast<int>(reinterpret_cast<UINT_PTR>(menu)) : 0;
    // Only a child is made inside the parent's widget; an owned window is attached just below,
    // with Qt::Window to keep it a window of its own.
    QWidget *widget = makeControlWidget(*record, (style & WS_CHILD) ? parentWidget : nullptr);
    if (!(style & WS_CHILD) && parentWidget) {
      // An owned window: above its owner, outside it.
      widget->setParent(parentWidget, widget->windowFlags() | Qt::Window);
    }
    if (exStyle & WS_EX_TOPMOST)
      widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    record->widget = widget;
    {
      std::lock_guard<std::mutex> lock(table().mutex);
      record->handle = reinterpret_cast<HWND>(table().nextHandle);
      table().nextHandle += 4;
      table().windows[reinterpret_cast<UINT_PTR>(record->handle)] = record;
    }
    HWND hwnd = record->handle;
    // The event filter finds the record through this property, so it must be set before the filter
    // is installed.
    widget->setProperty("plimHwnd",
                        QVariant::fromValue<qulonglong>(reinterpret_cast<UINT_PTR>(hwnd)));
    QObject::connect(widget, &QObject::destroyed, [hwnd] {
      // Deleted by Qt (its parent went, or the application ended): forget the handle.
      std::lock_guard<std::mutex> lock(table().mutex);
      // After DestroyWindow the entry is already gone, and one still being destroyed is left for
      // destroyRecord to erase.
      auto it = table().windows.find(reinterpret_cast<UINT_PTR>(hwnd));
      if (it != table().windows.end() && !it->second->destroying)
        table().windows.erase(it);
    });
    installWindowTimers();
    // The first text is set straight on the control, without a WM_SETTEXT to the procedure.
    setControlText(*record, QString::fromUtf8(windowName ? windowName : ""));
    // With CW_USEDEFAULT for x the place and size are left to Qt; with it only for the width the
    // window is moved but keeps its own size.
    if (x != CW_USEDEFAULT && width != CW_USEDEFAULT)
      placeWindow(widget, x, y, width, height);
    else if (x != CW_USEDEFAULT)
      widget->move(x, y);
    if (style & WS_DISABLED)
      widget->setEnabled(false);
    // Installed after the window is placed, so that step does not send WM_MOVE or WM_SIZE to a
    // procedure that has not had WM_CREATE.
    widget->installEventFilter(eventFilter());
    CREATESTRUCTA create{
        param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
        windowName, className, exStyle};
    // A procedure refuses the window with -1. It is then destroyed the usual way, so the procedure
    // still gets WM_DESTROY and WM_NCDESTROY.
    if (sendToWindow(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
      destroyRecord(record);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The procedure may have destroyed the window during WM_CREATE, and showing it sends further
    // messages, so the handle is looked up before each use.
    if ((style & WS_VISIBLE) && findWindow(hwnd))
      widget->show();
    return findWindow(hwnd) ? hwnd : nullptr;
  });
}

BOOL DestroyWindow(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record)
      return FALSE;
    destroyRecord(record);
    return TRUE;
  });
}

// Stays TRUE while a window is being destroyed, until its entry is erased after WM_NCDESTROY.
BOOL IsWindow(HWND hwnd) { return findWindow(hwnd) ? TRUE : FALSE; }

// Gives 0 for an index not listed here and when there is no primary screen. The full-screen sizes
// leave out what the desktop reserves, such as a task bar.
int GetSystemMetrics(int index) {
  return onGui<int>(0, [&]() -> int {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
      return 0;
    switch (index) {
    case SM_CXSCREEN: return screen->geometry().width();
    case SM_CYSCREEN: return screen->geometry().height();
    case SM_CXFULLSCREEN: return screen->availableGeometry().width();
    case SM_CYFULLSCREEN: return screen->availableGeometry().height();
    default: return 0;
    }
  });
}

namespace {

// A null class or window name matches anything. It reads the text from the widget, so it runs on
// the GUI thread.
bool matches(const WindowRecord &r, LPCSTR className, LPCSTR windowName) {
  if (r.destroying || !r.widget)
    return false;
  if (className && !sameName(r.className, className))
    return false;
  if (windowName && controlText(r) != QString::fromUtf8(windowName))
    return false;
  return true;
}

// A copy, so that matches can read each control's text without the mutex held.
std::vector<std::shared_ptr<WindowRecord>> allWindows() {
  std::vector<std::shared_ptr<WindowRecord>> all;
  std::lock_guard<std::mutex> lock(table().mutex);
  for (auto &[key, r] : table().windows)
    all.push_back(r);
  return all;
}

} // namespace

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  return onGui<HWND>(nullptr, [&]() -> HWND {
    // Goes in creation order, so of several matching windows the oldest is found.
    for (auto &r : allWindows())
      if (!(r->style & WS_CHILD) && matches(*r, className, windowName))
        return r->handle;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  });
}

HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName) {
  return onGui<HWND>(nullptr, [&]() -> HWND {
    // Without childAfter the search starts at the first window; otherwise it starts just past it:
    // with A, B and C and childAfter B, only C is tried. If childAfter is not in the list, nothing
    // is found.
    bool started = childAfter == nullptr;
    for (auto &r : childrenOf(parent)) {
      if (!started) {
        started = r->handle == childAfter;
        continue;
      }
      if (matches(*r, className, windowName))
        return r->handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  });
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int maxCount) {
  // Emptied before the switch to the GUI thread, so the caller has a valid empty string even when
  // the call fails.
  if (buffer && maxCount > 0)
    buffer[0] = '\0';
  return onGui<int>(0, [&]() -> int {
    if (!checked(hwnd))
      return 0;
    return static_cast<int>(sendToWindow(hwnd, WM_GETTEXT,
                                         static_cast<WPARAM>(std::max(0, maxCount)),
                                         reinterpret_cast<LPARAM>(buffer)));
  });
}

int GetWindowTextLengthA(HWND hwnd) {
  return onGui<int>(0, [&]() -> int {
    if (!checked(hwnd))
      return 0;
    return static_cast<int>(sendToWindow(hwnd, WM_GETTEXTLENGTH, 0, 0));
  });
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    if (!checked(hwnd))
      return FALSE;
    return sendToWindow(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
  });
}

// Gives the name as the class was registered, which may differ in case from the one passed to
// CreateWindowExA.
int GetClassNameA(HWND hwnd, LPSTR buffer, int maxCount) {
  auto record = checked(hwnd);
  if (!record)
    return 0;
  return copyText(record->className, buffer, maxCount);
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    if (!rect) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // RECT's right and bottom lie just past the window, while QRect::right() is the last column
    // inside, so they are computed: left 10 and width 100 give 110.
    QRect r = screenRectOf(record->widget);
    *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return TRUE;
  });
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    if (!rect) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *rect = RECT{0, 0, record->widget->width(), record->widget->height()};
    return TRUE;
  });
}

// Goes through SetWindowPos, so the procedure gets WM_WINDOWPOSCHANGING here too.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    // The window's procedure may change the place, size or z-order before it applies.
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    sendToWindow(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    // Looked up again because the procedure may have destroyed the window while handling the
    // message.
    record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    // Takes over what the procedure left in the structure; from here on the caller's own values no
    // longer count.
    std::tie(insertAfter, x, y, cx, cy, flags) =
        std::tie(pos.hwndInsertAfter, pos.x, pos.y, pos.cx, pos.cy, pos.flags);
    QWidget *widget = record->widget;
    if (!(flags & SWP_NOZORDER)) {
      if (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)
        setTopmost(*record, insertAfter == HWND_TOPMOST);
      else if (insertAfter == HWND_BOTTOM)
        widget->lower();
      else
        widget->raise();
    }
    QRect current = screenRectOf(widget);
    // screenRectOf gives screen coordinates, but placeWindow wants a child's position within its
    // parent. Without this a child resized with SWP_NOMOVE would jump.
    if (!widget->isWindow())
      current.moveTopLeft(widget->pos());
    int newX = (flags & SWP_NOMOVE) ? current.x() : x;
    int newY = (flags & SWP_NOMOVE) ? current.y() : y;
    int newW = (flags & SWP_NOSIZE) ? current.width() : cx;
    int newH = (flags & SWP_NOSIZE) ? current.height() : cy;
    // Placing sets position and size together, so the part that must stay is filled in from the
    // current rectangle; with both flags set it is skipped.
    if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE))
      placeWindow(widget, newX, newY, newW, newH);
    if (flags & SWP_SHOWWINDOW)
      widget->show();
    if (flags & SWP_HIDEWINDOW)
      widget->hide();
    return TRUE;
  });
}

// Returns whether the window was visible before, not whether the call worked. Commands not listed
// simply show it.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    QWidget *widget = record->widget;
    BOOL wasVisible = widget->isVisible() ? TRUE : FALSE;
    switch (cmdShow) {
    case SW_HIDE: widget->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE: widget->showMinimized(); break;
    case SW_SHOWMAXIMIZED: widget->showMaximized(); break;
    case SW_RESTORE: widget->showNormal(); break;
    default: widget->show(); break;
    }
    return wasVisible;
  });
}

BOOL IsWindowVisible(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(hwnd);
    return record && record->widget && record->widget->isVisible() ? TRUE : FALSE;
  });
}

BOOL UpdateWindow(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    if (record->widget->isVisible())
      record->widget->repaint(); // at once, not when the loop next runs
    return TRUE;
  });
}

// Returns whether the window was disabled before, so FALSE is also the answer when an enabled
// window is changed.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return FALSE;
    BOOL wasDisabled = record->widget->isEnabled() ? FALSE : TRUE;
    record->widget->setEnabled(enable != FALSE);
    return wasDisabled;
  });
}

BOOL IsWindowEnabled(HWND hwnd) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(hwnd);
    // Windows reads the window's own disabled style, not its parent's.
    return record && record->widget && record->widget->isEnabledTo(record->widget->parentWidget())
               ? TRUE
               : FALSE;
  });
}

// For an owned window this is its owner, since both relations share the one field.
HWND GetParent(HWND hwnd) {
  auto record = checked(hwnd);
  return record ? record->parent : nullptr;
}

// Looks at direct children only; if two share an id, the one created first is found. The WS_CHILD
// test drops the owned windows childrenOf also lists.
HWND GetDlgItem(HWND dialog, int id) {
  if (!checked(dialog))
    return nullptr;
  for (auto &r : childrenOf(dialog))
    if ((r->style & WS_CHILD) && r->id == id && !r->destroying)
      return r->handle;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  auto record = checked(hwnd);
  return record ? record->id : 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  auto record = checked(hwnd);
  if (!record)
    return 0;
  if (processId)
    *processId = static_cast<DWORD>(getpid());
  return record->threadId;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  return onGui<LONG_PTR>(0, [&]() -> LONG_PTR {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return 0;
    bool dialog = record->kind == WidgetKind::Dialog;
    // The dialog slots are tested first and only for dialogs; on another window these indexes end
    // as ERROR_INVALID_INDEX.
    if (dialog && index == DWLP_MSGRESULT)
      return record->messageResult;
    if (dialog && index == DWLP_USER)
      return record->dialogUser;
    switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(record->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(record->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(record->parent);
    case GWLP_ID: return record->id;
    case GWLP_USERDATA: return record->userData;
    case GWL_STYLE: {
      DWORD style = record->style;
      if (record->widget->isVisible())
        style |= WS_VISIBLE;
      if (!record->widget->isEnabledTo(record->widget->parentWidget()))
        style |= WS_DISABLED;
      return static_cast<LONG_PTR>(style);
    }
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(record->exStyle);
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
  });
}

// Returns the value before the change, so 0 can mean a failure or an old value of 0.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  return onGui<LONG_PTR>(0, [&]() -> LONG_PTR {
    auto record = checked(hwnd);
    if (!record || !record->widget)
      return 0;
    bool dialog = record->kind == WidgetKind::Dialog;
    if (dialog && index == DWLP_MSGRESULT)
      return std::exchange(record->messageResult, value);
    if (dialog && index == DWLP_USER)
      return std::exchange(record->dialogUser, value);
    switch (index) {
    case GWLP_WNDPROC: {
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      // The old procedure goes back to the caller, who can hand messages on to it with
      // CallWindowProcA.
      return reinterpret_cast<LONG_PTR>(
          std::exchange(record->proc, reinterpret_cast<WNDPROC>(value)));
    }
    case GWLP_ID: return std::exchange(record->id, static_cast<int>(value));
    case GWLP_USERDATA: return std::exchange(record->userData, value);
    case GWL_STYLE: {
      LONG_PTR before = static_cast<LONG_PTR>(record->style);
      // The visible and disabled bits are dropped, so setting a style neither shows nor disables a
      // window; ShowWindow and EnableWindow do that.
      record->style = static_cast<DWORD>(value) & ~(WS_VISIBLE | WS_DISABLED);
      // A top-level window's caption comes and goes with WS_CAPTION.
      bool hadCaption = (static_cast<DWORD>(before) & WS_CAPTION) == WS_CAPTION;
      // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared: a window
      // with only WS_BORDER has no caption.
      bool hasCaption = (record->style & WS_CAPTION) == WS_CAPTION;
      if (!(record->style & WS_CHILD) && hadCaption != hasCaption)
        setFrameless(*record, !hasCaption);
      return before;
    }
    case GWL_EXSTYLE: {
      // Saved before setTopmost, which already changes exStyle.
      LONG_PTR before = static_cast<LONG_PTR>(record->exStyle);
      setTopmost(*record, (static_cast<DWORD>(value) & WS_EX_TOPMOST) != 0);
      record->exStyle = static_cast<DWORD>(value);
      return before;
    }
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
  });
}

// Runs the given procedure and not the window's current one, so a replacement procedure can pass a
// message on without calling itself.
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!proc)
    return 0;
  return onGui<LRESULT>(0, [&] { return proc(hwnd, message, wParam, lParam); });
}

// What a window does with messages its procedure leaves alone. Messages not listed give 0, as does
// a window without a widget.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return onGui<LRESULT>(0, [&]() -> LRESULT {
    auto record = findWindow(hwnd);
    if (!record || !record->widget)
      return 0;
    switch (message) {
    case WM_SETTEXT:
      setControlText(*record, QString::fromUtf8(lParam ? reinterpret_cast<LPCSTR>(lParam) : ""));
      return TRUE;
    case WM_GETTEXT:
      return copyText(controlText(*record).toStdString(), reinterpret_cast<LPSTR>(lParam),
                      static_cast<int>(wParam));
    // Counts UTF-8 bytes and not characters, to fit what WM_GETTEXT copies: "é" counts as 2.
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(controlText(*record).toUtf8().size());
    case WM_GETICON:
    case WM_SETICON: return windowIconMessage(*record, message, wParam, lParam);
    case WM_CLOSE: destroyRecord(record); return 0;
    case WM_SYSCOMMAND: return defaultSystemCommand(hwnd, wParam);
    case WM_CONTEXTMENU:
      // Climbs from child to parent until a procedure handles it or a top-level window is reached;
      // wParam still names the window where it began.
      if ((record->style & WS_CHILD) && record->parent)
        return sendToWindow(record->parent, WM_CONTEXTMENU, wParam, lParam);
      return 0;
    default: return 0;
    }
  });
}

// Returns only when the procedure is done, with its answer; for an unknown handle it sets the last
// error and gives 0.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return onGui<LRESULT>(0, [&]() -> LRESULT {
    if (!checked(hwnd))
      return 0;
    return sendToWindow(hwnd, message, wParam, lParam);
  });
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!findWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto *app = QCoreApplication::instance();
  if (!app) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Queued even when called on the GUI thread, so the procedure runs after the current work
  // returns. The parameters are kept as plain numbers, so memory they point to must still exist
  // then. A window gone by that time is simply not found.
  QMetaObject::invokeMethod(
      app, [hwnd, message, wParam, lParam] { sendToWindow(hwnd, message, wParam, lParam); },
      Qt::QueuedConnection);
  return TRUE;
}

UINT RegisterWindowMessageA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(table().mutex);
  // The same name gives the same number to all who ask: the third name registered gets 0xC002 each
  // time.
  for (size_t i = 0; i < table().messages.size(); ++i)
    if (sameName(table().messages[i], name))
      return static_cast<UINT>(0xC000 + i);
  // The numbers 0xC000 to 0xFFFF leave room for 0x4000 names.
  if (table().messages.size() >= 0x4000) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  table().messages.emplace_back(name);
  return static_cast<UINT>(0xC000 + table().messages.size() - 1);
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int maxCount) {
  // Emptied here too, because with no such control GetWindowTextA is not reached.
  if (buffer && maxCount > 0)
    buffer[0] = '\0';
  HWND item = GetDlgItem(dialog, id);
  return item ? static_cast<UINT>(GetWindowTextA(item, buffer, maxCount)) : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowTextA(item, text) : FALSE;
}

// Gives 0, the same as unchecked, when the dialog has no such control.
UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item ? static_cast<UINT>(SendMessageA(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND item = GetDlgItem(dialog, id);
  if (!item)
    return FALSE;
  SendMessageA(item, BM_SETCHECK, check, 0);
  return TRUE;
}

BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
  if (!checked(dialog))
    return FALSE;
  // Ids in the range without a control are skipped. With 10 to 12 and checkId 11, 10 and 12 are
  // cleared and 11 is set; a checkId outside the range clears them all.
  for (int id = firstId; id <= lastId; ++id)
    if (HWND item = GetDlgItem(dialog, id))
      SendMessageA(item, BM_SETCHECK, id == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageA(item, message, wParam, lParam) : 0;
}

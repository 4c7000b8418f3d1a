// platform/ui/ui_test_driver.cpp - the test driver over QTest and the modal watcher
//
// Beneath: QTest's mouse and key events on the real widgets; a 10 ms QTimer on the GUI
// thread that answers modal windows as they appear.
// Failures: see ui_test_driver.h.

#include "platform/ui/ui_test_driver.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::ui {

// The driver and the timer callback meet in this record: the public calls queue actions and
// answers here, and watchModal takes them from the front and writes back the boxes it saw and the
// failures. TestDriver holds the owning pointer; the callbacks hold weak ones, so a late tick or a
// posted action finds the state gone instead of using it after the driver's end.
struct TestDriver::State {
  int modalTimeoutMs = 5000;
  // Used up from the front, one action for one dialog, so the order of the whenDialogShows calls
  // is the order in which dialogs must appear.
  std::deque<std::function<void(HWND)>> dialogActions;
  std::deque<int> boxAnswers;
  std::vector<SeenBox> boxes;
  std::vector<std::string> failures;
  QPointer<QWidget> pendingModal; // the modal window seen without an answer yet
  // Modal windows given a dialog action, each taking one until a message box is answered.
  std::vector<QPointer<QWidget>> actedOn;
  // Modal windows whose action is running: the test is answering them.
  std::vector<QPointer<QWidget>> acting;
  // Means something only while pendingModal is set; it restarts whenever another window takes that
  // place.
  QElapsedTimer pendingSince;
  QTimer *watcher = nullptr;
};

namespace {

// The two newer ids share a button with their older counterparts. An id outside the list gives
// NoButton, for which the box has no button, and watchModal then writes a failure line.
QMessageBox::StandardButton buttonFor(int answer) {
  switch (answer) {
  case IDOK: return QMessageBox::Ok;
  case IDCANCEL: return QMessageBox::Cancel;
  case IDABORT: return QMessageBox::Abort;
  case IDRETRY:
  case IDTRYAGAIN: return QMessageBox::Retry;
  case IDIGNORE:
  case IDCONTINUE: return QMessageBox::Ignore;
  case IDYES: return QMessageBox::Yes;
  case IDNO: return QMessageBox::No;
  default: return QMessageBox::NoButton;
  }
}

// The text a label or box draws for `text` in `format`: markup becomes what it shows.
std::string drawnText(const QString &text, Qt::TextFormat format) {
  // AutoText is judged by Qt's own guess: "<b>Saved</b>" comes back as "Saved" under AutoText or
  // RichText, but unchanged under PlainText.
  bool markup = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  return (markup ? QTextDocumentFragment::fromHtml(text).toPlainText() : text).toStdString();
}

void clickWidget(QWidget *widget) {
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

// One look at the modal window on top, answering it when the test said how.
void watchModal(const std::shared_ptr<TestDriver::State> &shared) {
  // The cases are tried in order: a message box with a queued answer, a dialog with a queued
  // action, a window whose action still runs, and last the timeout. Only the top modal window is
  // looked at, so those beneath it wait until it has closed.
  TestDriver::State &state = *shared;
  QWidget *modal = QApplication::activeModalWidget();
  if (!modal || !modal->isVisible()) {
    // Forgetting the window here gives the next modal window a full timeout of its own.
    state.pendingModal = nullptr;
    return;
  }
  if (auto *box = qobject_cast<QMessageBox *>(modal)) {
    // With no answer queued the box goes on to the timeout steps below, so an answer queued before
    // the time is up still reaches it.
    if (!state.boxAnswers.empty()) {
      // The answer is taken and the box recorded before the button is looked up, so an answer that
      // fits no button is used up too.
      int answer = state.boxAnswers.front();
      state.boxAnswers.pop_front();
      state.boxes.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                             drawnText(box->text(), box->textFormat()), answer});
      if (QAbstractButton *button = box->button(buttonFor(answer))) {
        state.pendingModal = nullptr;
        // A window below raised this box, so its action has had its effect: when it
        // stays open after the box, it takes the next action.
        state.actedOn.clear();
        // The click runs the button's handlers before it returns, so the queues and lists must be
        // up to date by now.
        clickWidget(button);
        return;
      }
      state.failures.push_back("message box \"" + box->text().toStdString() +
                               "\" has no button for answer " + std::to_string(answer));
    }
  } else if (auto record = findWindowOf(modal);
             record && !state.dialogActions.empty() &&
             std::find(state.actedOn.begin(), state.actedOn.end(), modal) == state.actedOn.end()) {
    // Moved out before the pop, which destroys the queue's element.
    auto action = std::move(state.dialogActions.front());
    state.dialogActions.pop_front();
    state.pendingModal = nullptr;
    // A dialog still open under one its action opened must not take that one's action.
    std::erase_if(state.actedOn, [](const QPointer<QWidget> &seen) { return seen.isNull(); });
    state.actedOn.push_back(modal);
    // From the event loop, not from this timer: Qt holds a timer back while its own
    // slot runs, so a message box the action opens could not be answered otherwise.
    std::weak_ptr<TestDriver::State> weak = shared;
    // The modal window is the timer's context object: if it is destroyed before the event loop
    // gets here, the action does not run.
    QTimer::singleShot(0, modal, [action = std::move(action), hwnd = record->handle, weak,
                                  window = QPointer<QWidget>(modal)] {
      // The window is listed as acting only while its action runs. The action may spin the event
      // loop, and the watcher's ticks in that time must not count the window as unanswered.
      if (auto running = weak.lock())
        running->acting.push_back(window);
      action(hwnd);
      // Locked a second time because the driver may have ended during the action. The entry is
      // searched for again because nested actions can change the list; a window deleted meanwhile
      // has become null in both pointers, which still compare equal.
      if (auto running = weak.lock()) {
        auto it = std::find(running->acting.begin(), running->acting.end(), window);
        if (it != running->acting.end())
          running->acting.erase(it);
      }
    });
    return;
  }
  // An action that waits (for a service, a run) may outlast the timeout; its window is
  // answered meanwhile.
  if (std::find(state.acting.begin(), state.acting.end(), modal) != state.acting.end()) {
    state.pendingModal = nullptr;
    return;
  }
  // The first sight of a window only starts its clock. With the default of 5000 ms it is closed on
  // the first tick that finds at least 5000 ms elapsed, provided it stayed the top modal window
  // throughout.
  if (state.pendingModal != modal) {
    state.pendingModal = modal;
    state.pendingSince.start();
    return;
  }
  if (state.pendingSince.elapsed() < state.modalTimeoutMs)
    return;
  // Written before the window is closed, while its title can still be read.
  state.failures.push_back("modal window \"" + modal->windowTitle().toStdString() +
                           "\" was not answered; closed");
  state.pendingModal = nullptr;
  if (auto *box = qobject_cast<QMessageBox *>(modal)) {
    // Answer 0 marks a box that was closed on timeout rather than answered by the test.
    state.boxes.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                           drawnText(box->text(), box->textFormat()), 0});
    // Escape works only where the box has a button that Qt treats as its escape button. A box
    // without one stays visible and is ended by done() instead, so that its exec() returns.
    QTest::keyClick(box, Qt::Key_Escape);
    if (box->isVisible())
      box->done(QMessageBox::NoButton);
  } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
    dialog->reject();
  } else {
    modal->close();
  }
}

Qt::Key qtKey(TestKey key) {
  switch (key) {
  // Key_Return is the main Enter key; Qt keeps Key_Enter for the one on the keypad.
  case TestKey::Enter: return Qt::Key_Return;
  case TestKey::Escape: return Qt::Key_Escape;
  case TestKey::Space: return Qt::Key_Space;
  case TestKey::Tab: return Qt::Key_Tab;
  case TestKey::Down: return Qt::Key_Down;
  case TestKey::Up: return Qt::Key_Up;
  }
  // Reached only by a value that is none of the enumerators.
  return Qt::Key_unknown;
}

} // namespace

TestDriver::TestDriver(int modalTimeoutMs) : state_(std::make_shared<State>()) {
  // Must come before the timer is made, which needs the application object as parent and its event
  // loop to tick.
  startGui();
  state_->modalTimeoutMs = modalTimeoutMs;
  state_->watcher = new QTimer(QCoreApplication::instance());
  // A weak pointer, so the connection does not prolong the state's life; the lock in the callback
  // keeps the state alive for the length of one tick.
  std::weak_ptr<State> weak = state_;
  QObject::connect(state_->watcher, &QTimer::timeout, [weak] {
    if (auto state = weak.lock())
      watchModal(state);
  });
  state_->watcher->start(10);
}

TestDriver::~TestDriver() {
  // The timer's parent is the application, so without this delete it would outlive the driver and
  // go on ticking.
  if (state_->watcher) {
    state_->watcher->stop();
    delete state_->watcher;
  }
}

HWND TestDriver::control(HWND dialog, int id) const { return GetDlgItem(dialog, id); }

// True says that the click was delivered, not that the control reacted to it.
bool TestDriver::click(HWND window) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  clickWidget(widget);
  return true;
}

bool TestDriver::rightClick(HWND window) {
  QWidget *widget = widgetOf(window);
  if (!widget || !widget->isEnabled() || !widget->isVisible())
    return false;
  QPoint middle = widget->rect().center();
  QTest::mousePress(widget, Qt::RightButton, Qt::NoModifier, middle);
  QTest::mouseRelease(widget, Qt::RightButton, Qt::NoModifier, middle);
  // What the window system makes of a right click.
  QContextMenuEvent request(QContextMenuEvent::Mouse, middle, widget->mapToGlobal(middle));
  // Delivered directly, so the call returns only when the handler has finished, and the event may
  // live on the stack.
  QApplication::sendEvent(widget, &request);
  return true;
}

bool TestDriver::type(HWND window, std::string_view text) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  widget->setFocus();
  // The length is passed along because a string_view need not end in a NUL.
  QTest::keyClicks(widget, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return true;
}

bool TestDriver::retype(HWND window, std::string_view text) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  widget->setFocus();
  // The selection is deleted before typing, so an empty text leaves the control empty.
  QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(widget, Qt::Key_Delete);
  return type(window, text);
}

bool TestDriver::paste(HWND window, std::string_view text) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  widget->setFocus();
  // This replaces the application's clipboard, and the text stays there after the call.
  QGuiApplication::clipboard()->setText(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
  return true;
}

bool TestDriver::pressKey(HWND window, TestKey key) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  // For a dialog the key goes to the child that holds its focus; a control without a focused child
  // gets the key itself.
  QWidget *target = widget->focusWidget() ? widget->focusWidget() : widget;
  QTest::keyClick(target, qtKey(key));
  return true;
}

bool TestDriver::pressAlt(HWND window, char letter) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  QWidget *target = widget->focusWidget() ? widget->focusWidget() : widget;
  QTest::keyClick(target, letter, Qt::AltModifier);
  return true;
}

bool TestDriver::pressCloseButton(HWND window) {
  QWidget *widget = widgetOf(window);
  if (!widget)
    return false;
  // The window may refuse the close event. True tells only that the handle was known, so check the
  // window's state afterwards.
  widget->close();
  return true;
}

bool TestDriver::selectPage(HWND sheet, int index) {
  QWidget *widget = widgetOf(sheet);
  // Direct children only, so that a tab bar inside one of the pages is not taken for the sheet's
  // own.
  auto *tabs =
      widget ? widget->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (!tabs || index < 0 || index >= tabs->count())
    return false;
  // Set without a mouse event; choosing the page that is already current changes nothing.
  tabs->setCurrentIndex(index);
  return true;
}

bool TestDriver::clickTab(HWND tabControl, int index) {
  QWidget *widget = widgetOf(tabControl);
  auto *tabs =
      widget ? widget->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (!tabs || index < 0 || index >= tabs->count() || !tabs->isEnabled() ||
      !tabs->isVisible() || !widget->isEnabled())
    return false;
  // tabRect is in the tab bar's coordinates, so the bar, not the control around it, must receive
  // the click.
  QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(index).center());
  return true;
}

bool TestDriver::select(HWND window, int index) {
  QWidget *widget = widgetOf(window);
  if (!widget || !widget->isEnabled() || !widget->isVisible())
    return false;
  if (auto *combo = qobject_cast<QComboBox *>(widget)) {
    if (index < 0 || index >= combo->count())
      return false;
    combo->setCurrentIndex(index);
    // What the popup does when the user picks the item.
    emit combo->activated(index);
    return true;
  }
  if (auto *list = qobject_cast<QListWidget *>(widget)) {
    if (index < 0 || index >= list->count())
      return false;
    list->setCurrentRow(index);
    return true;
  }
  return false;
}

bool TestDriver::doubleClick(HWND listBox, int index) {
  auto *list = qobject_cast<QListWidget *>(widgetOf(listBox));
  if (!list || !list->isEnabled() || !list->isVisible() || index < 0 || index >= list->count())
    return false;
  QListWidgetItem *item = list->item(index);
  // Scrolling comes first, because visualItemRect depends on the present scroll position.
  list->scrollToItem(item);
  QPoint at = list->visualItemRect(item).center();
  // A full click comes first, then the second press, the double-click event and the release. They
  // go to the viewport, which is the widget that receives a list's mouse events.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

std::string TestDriver::text(HWND window) const { return windowText(window); }

std::string TestDriver::shownText(HWND window) const {
  QWidget *widget = widgetOf(window);
  auto *label = qobject_cast<QLabel *>(widget);
  // Only labels need their markup and marks worked out; other controls give their window text as
  // it is.
  if (!label)
    return windowText(window);
  std::string shown = drawnText(label->text(), label->textFormat());
  // Without a buddy a label draws "&" as an ordinary character, so the text is complete here.
  if (!label->buddy())
    return shown;
  // With a buddy Qt draws "&x" as an underlined x and "&&" as "&".
  std::string plain;
  for (size_t i = 0; i < shown.size(); ++i) {
    // Skips the mark and keeps the character after it: "&Save && quit" becomes "Save & quit". A
    // lone "&" at the very end has nothing to mark and is kept.
    if (shown[i] == '&' && i + 1 < shown.size())
      ++i;
    plain += shown[i];
  }
  return plain;
}

bool TestDriver::isEnabled(HWND window) const { return IsWindowEnabled(window) != FALSE; }

// A box in the indeterminate state counts as not checked.
bool TestDriver::isChecked(HWND window) const {
  return IsWindow(window) && SendMessageA(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool TestDriver::isVisible(HWND window) const { return IsWindowVisible(window) != FALSE; }

std::pair<int, int> TestDriver::pictureSize(HWND window) const {
  return onGui<std::pair<int, int>>({0, 0}, [&] {
    QWidget *widget = widgetOf(window);
    // A default QSize is invalid, so a window that is no label and has no icon ends up as {0, 0}.
    QSize size;
    if (auto *label = qobject_cast<QLabel *>(widget))
      size = label->pixmap().size();
    else if (widget && !widget->windowIcon().availableSizes().isEmpty())
      size = widget->windowIcon().availableSizes().last();
    if (!size.isValid())
      return std::pair<int, int>{0, 0};
    return std::pair<int, int>{size.width(), size.height()};
  });
}

void TestDriver::whenDialogShows(std::function<void(HWND)> action) {
  state_->dialogActions.push_back(std::move(action));
}

void TestDriver::answerMessageBoxes(std::vector<int> answers) {
  // Added behind answers not yet used, so several calls build one sequence.
  for (int answer : answers)
    state_->boxAnswers.push_back(answer);
}

std::vector<TestDriver::SeenBox> TestDriver::messageBoxes() const { return state_->boxes; }

std::vector<std::string> TestDriver::messageBoxTexts() const {
  std::vector<std::string> texts;
  // These are the texts as set, markup included; SeenBox::shown holds what was drawn.
  for (const SeenBox& box : messageBoxes())
    texts.push_back(box.text);
  return texts;
}

bool TestDriver::fireTimer(HWND window, UINT_PTR id) {
  return onGui<bool>(false, [&] { return fireWindowTimer(window, id); });
}

void TestDriver::processEvents() {
  // Twice: a deferred delete posted by the first round is run by the second.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // processEvents alone can leave deferred deletes waiting, so they are sent by type.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool TestDriver::waitFor(const std::function<bool()> &done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // One last check, since the wait may have ended just as the condition came true. With a
    // timeout of 0, `done` is asked up to twice and no events run.
    if (timer.elapsed() >= timeoutMs)
      return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents returns at once when nothing is queued; the short sleep keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> TestDriver::failures() const { return state_->failures; }

} // namespace platform::ui

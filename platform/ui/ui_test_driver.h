// platform/ui/ui_test_driver.h - driving real windows in tests, over Qt's test library
//
// A test finds controls by id, clicks, types, presses keys and selects items as a user
// would (disabled or hidden controls ignore it, as they ignore a user), reads texts and
// states, answers message boxes and modal dialogs as they appear, and fires window
// timers at once. Run with QT_QPA_PLATFORM=offscreen: no display is needed.
// Every wait is bounded: a modal window that nothing answers is closed after
// `modalTimeoutMs` (a message box by Escape, a dialog by IDCANCEL) and the driver keeps
// a failure line saying so. A window whose dialog action is still running counts as
// answered (the action's own waits are bounded).
// Beneath: QTest (mouse and key events), QApplication::activeModalWidget.
// Failures: queries of unknown handles give "", false or nullptr.
#pragma once

#include "platform/ui/ui_types.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ui {

enum class TestKey { Enter, Escape, Space, Tab, Down, Up };

class TestDriver {
public:
  struct SeenBox {
    std::string caption;
    std::string text;
    std::string shown; // what the box draws: markup read as markup, shown as its text
    int answer = 0;
  };

  // Starts the GUI thread on the calling thread when there is none.
  explicit TestDriver(int modalTimeoutMs = 5000);
  ~TestDriver();
  TestDriver(const TestDriver &) = delete;
  TestDriver &operator=(const TestDriver &) = delete;

  HWND control(HWND dialog, int id) const;

  // A left click in the middle of the control. False when the handle is unknown.
  bool click(HWND control);
  bool click(HWND dialog, int id) { return click(control(dialog, id)); }
  // A right click in the middle of the control, with the context-menu request the
  // desktop makes of it. Returns once what the click opened has closed.
  bool rightClick(HWND control);
  // Gives the control the focus and types the text.
  bool type(HWND control, std::string_view text);
  // Replaces the control's whole text by typing (select all, then type).
  bool retype(HWND control, std::string_view text);
  // Gives the control the focus and pastes the text at its caret (the clipboard, then
  // Ctrl+V), in one change as a user's paste arrives.
  bool paste(HWND control, std::string_view text);
  bool pressKey(HWND window, TestKey key);
  // Alt and the letter, as a person presses a mnemonic in the window.
  bool pressAlt(HWND window, char letter);
  // What the title bar's close button does.
  bool pressCloseButton(HWND window);
  // Clicks tab `index` of a property sheet.
  bool selectPage(HWND sheet, int index);
  // A mouse click on tab `index` of a tab control. False for a disabled or hidden control.
  bool clickTab(HWND tabControl, int index);
  // Picks item `index` of a combo box or list box as a user does.
  bool select(HWND control, int index);
  // Double-clicks item `index` of a list box (its first click picks it).
  bool doubleClick(HWND listBox, int index);

  std::string text(HWND window) const;
  // What the control draws for its text: without mnemonic marks, and markup drawn as
  // such rather than as the characters it is written with.
  std::string shownText(HWND window) const;
  bool isEnabled(HWND window) const;
  bool isChecked(HWND window) const;
  bool isVisible(HWND window) const;
  // The size of the picture a static shows, or of the largest image of a window's icon;
  // {0, 0} when there is none.
  std::pair<int, int> pictureSize(HWND window) const;

  // The next modal dialog (of this window layer) that shows gets `action` with its handle.
  void whenDialogShows(std::function<void(HWND dialog)> action);
  // The next message boxes get these answers (IDOK, IDYES, ...), in order.
  void answerMessageBoxes(std::vector<int> answers);
  std::vector<SeenBox> messageBoxes() const;
  // The texts of those boxes, in the order they showed.
  std::vector<std::string> messageBoxTexts() const;

  // One tick of the window's timer, delivered now. False when it has no such timer.
  bool fireTimer(HWND window, UINT_PTR id);

  void processEvents();
  // Runs events until `done` is true or `timeoutMs` has passed; returns `done()`. Long by
  // default: a sanitizer build on a loaded machine takes seconds where a plain one takes none.
  bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000);

  // What went wrong without making the test fail on its own (unanswered modals).
  std::vector<std::string> failures() const;

  struct State; // the driver's and its modal watcher's

private:
  std::shared_ptr<State> state_;
};

} // namespace platform::ui

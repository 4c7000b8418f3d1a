// platform/ui/tests/ui_window_test.cpp - window handles, texts, geometry, messages, timers

#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_message_box.h"

#include "platform/win/string_resource.h"
#include "platform/win/thread.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::ui::testing::UiTest;
using WindowTest = UiTest;

// The window starts hidden, since the default style has no WS_VISIBLE; tests that need it on
// screen call ShowWindow themselves. The 300 by 200 size is relied on elsewhere: the second-copy
// test expects a width of 300.
HWND popup(LPCSTR className, LPCSTR title, DWORD style = WS_POPUP, HWND parent = nullptr) {
  return CreateWindowExA(0, className, title, style, 10, 20, 300, 200, parent, nullptr, nullptr,
                         nullptr);
}

// For a WS_CHILD window the menu argument carries the control id, which GetDlgItem looks up and
// WM_COMMAND reports. WS_VISIBLE is added to whatever style is asked for, so the control shows as
// soon as its parent does.
HWND child(HWND parent, LPCSTR className, int id, DWORD style = 0, LPCSTR text = "") {
  return CreateWindowExA(0, className, text, WS_CHILD | WS_VISIBLE | style, 5, 5, 80, 20, parent,
                         reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
}

// Messages seen by the recording procedure, in order, with the window they went to.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  // Kept as the bare number. Where a message passes a pointer, the data behind it is not copied
  // and may be gone by the time a test reads the record.
  LPARAM lParam;
};
// Shared by every window whose class uses recordingProc and never emptied between tests, so a test
// clears it just before the step whose messages it counts.
std::vector<Seen> gSeen;

LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Recorded before the default handling runs, so messages that the default itself causes come
  // later in the list. This keeps the list in order of arrival.
  gSeen.push_back({hwnd, message, wParam, lParam});
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

// Gives copies in order of arrival, so a result that a test holds does not change when further
// messages are recorded.
std::vector<Seen> seenOf(UINT message) {
  std::vector<Seen> found;
  for (auto &s : gSeen)
    if (s.message == message)
      found.push_back(s);
  return found;
}

// Tests can share one class name because the procedure is the same function each time; a
// registration that is refused as a duplicate leaves an equal class in place.
void registerRecordingClass(LPCSTR name) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = recordingProc;
  wc.lpszClassName = name;
  RegisterClassA(&wc); // a class registered by an earlier test is kept for the process
}

TEST_F(WindowTest, FindWindowMatchesClassWithoutCaseAndTitleExactly) {
  HWND dialog = popup("#32770", "Insert File");
  HWND other = popup("Static", "Insert File");
  // Checked before the searches: a failed search also gives null, so with a null handle the
  // comparisons below would pass without finding anything.
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(FindWindowA("#32770", "Insert File"), dialog);
  EXPECT_EQ(FindWindowA("static", "Insert File"), other);
  EXPECT_EQ(FindWindowA(nullptr, "Insert File"), dialog); // the first made comes first
  // Only the class ignores case. A title that differs in one letter's case, or is just the
  // beginning of the real one, must find nothing.
  EXPECT_EQ(FindWindowA("#32770", "insert file"), nullptr);
  EXPECT_EQ(FindWindowA("#32770", "Insert"), nullptr);
  // Controls are not top-level windows.
  child(dialog, "Button", 5, 0, "Child title");
  // Class and title both match here, so only its being a child can keep the button out. The next
  // search names the parent and finds it, which shows that the control does exist.
  EXPECT_EQ(FindWindowA("Button", "Child title"), nullptr);
  EXPECT_NE(FindWindowExA(dialog, nullptr, "button", "Child title"), nullptr);
}

TEST_F(WindowTest, TextCallsTruncateToTheBufferAsWindowsDoes) {
  HWND hwnd = popup("Static", "Insérer un fichier");
  char buffer[64];
  // The text has 18 characters, and é takes two bytes in UTF-8, which makes 19. The terminating
  // zero is not counted.
  EXPECT_EQ(GetWindowTextA(hwnd, buffer, sizeof buffer), 19); // UTF-8 bytes
  EXPECT_STREQ(buffer, "Insérer un fichier");
  EXPECT_EQ(GetWindowTextLengthA(hwnd), 19);
  char small[5];
  // Five bytes hold four of text and the terminator: I, n, s and the first byte of é, 0xC3. The
  // result counts the bytes copied, not the full length.
  EXPECT_EQ(GetWindowTextA(hwnd, small, sizeof small), 4);
  EXPECT_STREQ(small, "Ins\xc3"); // cut by bytes, as the A calls do
  ASSERT_TRUE(SetWindowTextA(hwnd, "Datei einfügen"));
  // The new title must be what both the layer's own reader and the window search see, so neither
  // may keep a copy of the old one.
  EXPECT_EQ(platform::ui::windowText(hwnd), "Datei einfügen");
  EXPECT_EQ(FindWindowA(nullptr, "Datei einfügen"), hwnd);
}

TEST_F(WindowTest, AttributesOfAWindowAndUnknownHandles) {
  HWND parent = popup("#32770", "Parent", WS_POPUP | WS_SYSMENU);
  HWND button = child(parent, "Button", 1040, BS_PUSHBUTTON | WS_TABSTOP, "Start");
  ASSERT_NE(button, nullptr);
  char name[32];
  // Six letters without the terminator, as with the window text.
  EXPECT_EQ(GetClassNameA(button, name, sizeof name), 6);
  EXPECT_STREQ(name, "Button"); // the registered spelling
  EXPECT_EQ(GetDlgItem(parent, 1040), button);
  EXPECT_EQ(GetDlgCtrlID(button), 1040);
  EXPECT_EQ(GetParent(button), parent);
  EXPECT_TRUE(GetWindowLongPtrA(parent, GWL_STYLE) & WS_SYSMENU);
  EXPECT_TRUE(GetWindowLongPtrA(button, GWL_STYLE) & WS_CHILD);
  DWORD process = 0;
  // The window was made by this thread, so its owner is the current thread; the worker test below
  // covers the other case.
  EXPECT_EQ(GetWindowThreadProcessId(parent, &process), GetCurrentThreadId());
  EXPECT_NE(process, 0u);

  // Cleared first, so that the error read after the failed lookup must have been set by GetDlgItem
  // and is not left from an earlier call.
  SetLastError(0);
  EXPECT_EQ(GetDlgItem(parent, 999), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
  // A number that no window was given. The calls must look it up and refuse it with an error
  // instead of using it as a pointer.
  HWND bogus = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x7777));
  EXPECT_FALSE(IsWindow(bogus));
  EXPECT_FALSE(SetWindowTextA(bogus, "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  EXPECT_EQ(child(nullptr, "Button", 1), nullptr); // a child needs a parent
}

TEST_F(WindowTest, GeometryOfTopLevelWindowsAndControls) {
  HWND parent = popup("#32770", "Geometry");
  ShowWindow(parent, SW_SHOW);
  HWND button = child(parent, "Button", 1);
  ASSERT_TRUE(MoveWindow(parent, 100, 50, 420, 300, TRUE));
  ASSERT_TRUE(MoveWindow(button, 15, 25, 400, 25, TRUE));
  // Pending events run before the rectangles are read, so the values compared are those that
  // remain once the moves have been handled.
  driver().processEvents();
  RECT r{};
  ASSERT_TRUE(GetWindowRect(parent, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right - r.left, 420);
  EXPECT_EQ(r.bottom - r.top, 300);
  // A control's window rectangle is in screen coordinates too.
  RECT b{};
  ASSERT_TRUE(GetWindowRect(button, &b));
  RECT client{};
  ASSERT_TRUE(GetClientRect(parent, &client));
  // The button was placed in its parent's client coordinates; its size must come back unchanged
  // from the screen rectangle.
  EXPECT_EQ(b.right - b.left, 400);
  EXPECT_EQ(b.bottom - b.top, 25);
  // The bracket is the width that the frame takes from the window. With a client area as wide as
  // the window it is 0, so a button at screen x 115 in a window at 100 gives 115 - 100 - 0 = 15.
  EXPECT_EQ(b.left - r.left - (r.right - r.left - client.right), 15);

  // SWP_NOSIZE moves only; SWP_NOMOVE sizes only.
  ASSERT_TRUE(SetWindowPos(parent, nullptr, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  driver().processEvents();
  ASSERT_TRUE(GetWindowRect(parent, &r));
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.top, 40);
  // The call above passed 0 for width and height; a width that is still 420 shows that SWP_NOSIZE
  // made it ignore them.
  EXPECT_EQ(r.right - r.left, 420);
  ASSERT_TRUE(SetWindowPos(parent, nullptr, 0, 0, 500, 125, SWP_NOMOVE | SWP_NOZORDER));
  driver().processEvents();
  ASSERT_TRUE(GetWindowRect(parent, &r));
  // Here the position was passed as 0, 0 and must be ignored: left stays 30 from the move before,
  // while the size becomes 500 by 125.
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(r.bottom - r.top, 125);
}

TEST_F(WindowTest, TopmostIsKeptThroughZOrderAndStaysVisible) {
  HWND hwnd = popup("Static", "Choice");
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_FALSE(GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // Position and size are zeros that the two flags switch off, so the call changes the z-order
  // alone.
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // Qt hides a widget when its window flags change, so a layer that sets topmost in that way has
  // to show the window again.
  EXPECT_TRUE(IsWindowVisible(hwnd));
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_FALSE(GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // The extended style given at creation must have the same effect as a later SetWindowPos.
  HWND made = CreateWindowExA(WS_EX_TOPMOST, "Static", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_TRUE(GetWindowLongPtrA(made, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

// A procedure that keeps its window topmost and at least 50 pixels from the left.
LRESULT pinningProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_WINDOWPOSCHANGING) {
    // The message passes the planned position by pointer, and the caller goes on with whatever the
    // procedure leaves in it. Writing to the structure is therefore how the procedure changes the
    // move.
    auto *pos = reinterpret_cast<WINDOWPOS *>(lParam);
    pos->hwndInsertAfter = HWND_TOPMOST;
    // With SWP_NOZORDER set the hwndInsertAfter chosen above would be ignored, so the flag has to
    // go for the window to become topmost.
    pos->flags &= ~SWP_NOZORDER;
    // Under SWP_NOMOVE the x value has no meaning and is left alone. Otherwise it is raised to 50
    // at least: 10 becomes 50, and 80 stays 80.
    if (!(pos->flags & SWP_NOMOVE))
      pos->x = std::max(pos->x, 50);
    return 0;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST_F(WindowTest, PositionChangesAskTheProcedureWhichMayChangeThem) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = pinningProc;
  wc.lpszClassName = "PinnedWindow";
  RegisterClassA(&wc);
  HWND hwnd = popup("PinnedWindow", "Pinned");
  ShowWindow(hwnd, SW_SHOW);
  // Each case holds a label for the failure trace, the call to make and the left edge expected
  // after pinningProc has had its say: 10 becomes 50, 80 is kept, 5 becomes 50. The calls run in
  // this order on the same window.
  struct Case {
    const char *how;
    std::function<BOOL()> move;
    LONG left;
  } cases[] = {
      {"SetWindowPos, not topmost",
       [&] { return SetWindowPos(hwnd, HWND_NOTOPMOST, 10, 40, 0, 0, SWP_NOSIZE); }, 50},
      {"SetWindowPos, z-order kept",
       [&] { return SetWindowPos(hwnd, nullptr, 80, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }, 80},
      {"MoveWindow", [&] { return MoveWindow(hwnd, 5, 40, 300, 200, TRUE); }, 50},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    // The call still reports success although the procedure altered the position that was asked
    // for.
    ASSERT_TRUE(c.move());
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, c.left);
    // The cases ask for a top of 40 and the procedure leaves y alone, so it must arrive unchanged.
    EXPECT_EQ(r.top, 40);
    // This holds even for the case that asks for HWND_NOTOPMOST and the one that asks to keep the
    // z-order.
    EXPECT_TRUE(GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  }
}

TEST_F(WindowTest, ShowAndEnableReportTheStateBefore) {
  HWND parent = popup("#32770", "States");
  HWND button = child(parent, "Button", 7);
  // The button already has WS_VISIBLE, but it counts as visible only once its parent is shown as
  // well.
  EXPECT_FALSE(IsWindowVisible(parent));
  // ShowWindow answers whether the window was visible before, not whether it worked: FALSE for the
  // first call, TRUE for the second.
  EXPECT_FALSE(ShowWindow(parent, SW_SHOW));
  EXPECT_TRUE(ShowWindow(parent, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(button));
  EXPECT_TRUE(GetWindowLongPtrA(parent, GWL_STYLE) & WS_VISIBLE);

  // EnableWindow answers whether the window was disabled before, so switching off an enabled
  // button gives FALSE.
  EXPECT_FALSE(EnableWindow(button, FALSE)); // was enabled
  EXPECT_FALSE(IsWindowEnabled(button));
  EXPECT_TRUE(GetWindowLongPtrA(button, GWL_STYLE) & WS_DISABLED);
  EXPECT_TRUE(EnableWindow(button, TRUE)); // was disabled
  // A control keeps its own state while its parent is disabled, as on Windows.
  EnableWindow(parent, FALSE);
  EXPECT_TRUE(IsWindowEnabled(button));
  // Both negations together ask for a nonzero answer: the button was visible until this call, even
  // though its parent is disabled.
  EXPECT_FALSE(ShowWindow(button, SW_HIDE) == FALSE);
  EXPECT_FALSE(IsWindowVisible(button));
  HWND disabled = child(parent, "Button", 8, WS_DISABLED);
  EXPECT_FALSE(IsWindowEnabled(disabled));
}

TEST_F(WindowTest, MessagesGoToTheProcedureAndRegisteredMessagesAreOnePerName) {
  registerRecordingClass("TestRecorder");
  // Must come before the window is made, because WM_CREATE arrives while CreateWindowExA is still
  // running and is counted below.
  gSeen.clear();
  HWND hwnd = popup("TestRecorder", "Snoop");
  ASSERT_NE(hwnd, nullptr);
  ASSERT_EQ(seenOf(WM_CREATE).size(), 1u);
  UINT objectSel = RegisterWindowMessageA("WM_OBJECTSEL");
  // Registered messages are numbered from 0xC000 up, which keeps them apart from the WM_USER
  // range.
  EXPECT_GE(objectSel, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA("wm_objectsel"), objectSel);
  EXPECT_NE(RegisterWindowMessageA("Another"), objectSel);
  // SendMessageA returns after the procedure has run, so the record can be checked at once. The
  // value 0x10000 needs 17 bits and would arrive as 0 if wParam were cut to 16.
  SendMessageA(hwnd, objectSel, 0x10000, 2);
  auto sent = seenOf(objectSel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wParam, 0x10000u);
  EXPECT_EQ(sent[0].lParam, 2);

  ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 1, 3, 4));
  EXPECT_TRUE(seenOf(WM_USER + 1).empty()); // queued, not sent
  // The posted message reaches the procedure only when events are processed, which waitFor does
  // until the condition holds.
  ASSERT_TRUE(driver().waitFor([] { return !seenOf(WM_USER + 1).empty(); }));
}

TEST_F(WindowTest, ControlsTellTheirParentWhatTheUserDid) {
  registerRecordingClass("TestRecorder");
  HWND parent = popup("TestRecorder", "Commands");
  ShowWindow(parent, SW_SHOW);
  HWND button = child(parent, "Button", 1040, BS_PUSHBUTTON, "Start");
  // Cleared after both windows exist, so that only messages caused by the click are counted.
  gSeen.clear();
  ASSERT_TRUE(driver().click(button));
  auto commands = seenOf(WM_COMMAND);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].hwnd, parent);
  // wParam packs two values: the control id in the low word and the notification code in the high
  // word. BN_CLICKED is 0, so the whole value here is 1040.
  EXPECT_EQ(LOWORD(commands[0].wParam), 1040);
  EXPECT_EQ(HIWORD(commands[0].wParam), BN_CLICKED);
  EXPECT_EQ(commands[0].lParam, reinterpret_cast<LPARAM>(button));

  // A disabled control ignores the user.
  EnableWindow(button, FALSE);
  gSeen.clear();
  // The driver's answer is ignored on purpose; what counts is that the parent hears nothing.
  driver().click(button);
  EXPECT_TRUE(seenOf(WM_COMMAND).empty());
}

// The subclassing procedure sees every message first, then hands it on.
WNDPROC gBefore = nullptr;
// Message numbers in order of arrival, kept apart from gSeen so that a test can compare what
// reached the subclassing procedure with what it handed on.
std::vector<UINT> gSubclassSeen;
LRESULT subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  gSubclassSeen.push_back(message);
  // The message is tested first because lParam is a string pointer only for WM_SETTEXT; for other
  // messages it must not be read as one.
  if (message == WM_SETTEXT && std::string(reinterpret_cast<LPCSTR>(lParam)) == "blocked")
    return FALSE;
  // gBefore has to hold the procedure that SetWindowLongPtrA returned. Without this call the
  // window would lose its own handling, including the default that destroys it on WM_CLOSE.
  return CallWindowProcA(gBefore, hwnd, message, wParam, lParam);
}

TEST_F(WindowTest, SubclassingPutsAProcedureBeforeTheWindowsOwn) {
  registerRecordingClass("TestRecorder");
  HWND dialog = popup("TestRecorder", "Insert File");
  ShowWindow(dialog, SW_SHOW);
  HWND cancel = child(dialog, "Button", IDCANCEL, BS_PUSHBUTTON, "Cancel");
  gBefore = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclassProc)));
  // Replacing the procedure returns the one it replaced, and that is the link by which messages
  // are passed on.
  EXPECT_EQ(gBefore, recordingProc);
  EXPECT_EQ(GetWindowLongPtrA(dialog, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(subclassProc));
  // Both records are emptied after the set-up, so the click is the only source of what follows.
  gSeen.clear();
  gSubclassSeen.clear();
  driver().click(cancel);
  // Exactly one message: the click on the child reaches the dialog as a single WM_COMMAND and
  // nothing else.
  ASSERT_EQ(gSubclassSeen.size(), 1u);
  EXPECT_EQ(gSubclassSeen[0], WM_COMMAND);
  EXPECT_EQ(seenOf(WM_COMMAND).size(), 1u); // handed on

  // The procedure answers this WM_SETTEXT itself and does not hand it on, so the text is never
  // stored and the caller gets its FALSE.
  EXPECT_FALSE(SetWindowTextA(dialog, "blocked"));
  EXPECT_EQ(platform::ui::windowText(dialog), "Insert File");
  // The new size differs from the 300 by 200 that popup() gave, so a WM_SIZE is due and must pass
  // through to the recording procedure.
  MoveWindow(dialog, 0, 0, 420, 400, TRUE);
  driver().processEvents();
  EXPECT_FALSE(seenOf(WM_SIZE).empty());
  // A window's Qt close becomes WM_CLOSE; the default destroys it, and WM_NCDESTROY
  // reaches the subclassing procedure last.
  gSubclassSeen.clear();
  driver().pressCloseButton(dialog);
  EXPECT_FALSE(IsWindow(dialog));
  // Stops the test if fewer than two messages came, since front() and back() must not be called on
  // an empty vector.
  ASSERT_GE(gSubclassSeen.size(), 2u);
  EXPECT_EQ(gSubclassSeen.front(), WM_CLOSE);
  EXPECT_EQ(gSubclassSeen.back(), WM_NCDESTROY);
}

TEST_F(WindowTest, DestroyWindowTellsParentFirstAndChildrenBeforeTheLastMessage) {
  registerRecordingClass("TestRecorder");
  HWND parent = popup("TestRecorder", "Parent");
  // The child uses the recording class as well, so the messages of both windows land in one list
  // and their order can be compared.
  HWND inner = CreateWindowExA(0, "TestRecorder", "", WS_CHILD, 0, 0, 5, 5, parent,
                               reinterpret_cast<HMENU>(3), nullptr, nullptr);
  gSeen.clear();
  ASSERT_TRUE(DestroyWindow(parent));
  // Only the two destruction messages are kept, so others that arrive between them do not affect
  // the comparison.
  std::vector<std::pair<HWND, UINT>> order;
  for (auto &s : gSeen)
    if (s.message == WM_DESTROY || s.message == WM_NCDESTROY)
      order.emplace_back(s.hwnd, s.message);
  // WM_DESTROY goes down from parent to child, and WM_NCDESTROY comes back up. The parent can
  // therefore still reach its child while it handles WM_DESTROY, and it gets its own last message
  // after the child is gone.
  std::vector<std::pair<HWND, UINT>> expected{
      {parent, WM_DESTROY}, {inner, WM_DESTROY}, {inner, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(inner));
  // The handle is no longer known, so a second destroy must fail and not touch a freed window.
  EXPECT_FALSE(DestroyWindow(parent));
  // A handle is never given again.
  HWND next = popup("Static", "");
  EXPECT_NE(next, parent);
  EXPECT_NE(next, inner);
}

TEST_F(WindowTest, WindowTimersTickUntilKilledAndEndWithTheWindow) {
  registerRecordingClass("TestRecorder");
  HWND hwnd = popup("TestRecorder", "Timer");
  EXPECT_EQ(SetTimer(hwnd, 59, 500, nullptr), 59u);
  gSeen.clear();
  // The driver delivers the tick itself, so the test need not wait out the 500 ms period.
  ASSERT_TRUE(driver().fireTimer(hwnd, 59));
  auto ticks = seenOf(WM_TIMER);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].wParam, 59u);
  // No timer 60 was set on this window, so there is nothing to fire.
  EXPECT_FALSE(driver().fireTimer(hwnd, 60));

  // A real period runs on the GUI thread's events.
  EXPECT_EQ(SetTimer(hwnd, 13, 10, nullptr), 13u);
  gSeen.clear();
  EXPECT_TRUE(driver().waitFor([] { return seenOf(WM_TIMER).size() >= 2; }));
  EXPECT_TRUE(KillTimer(hwnd, 13));
  // The first call removed the timer; killing it again must fail and set the error read next.
  EXPECT_FALSE(KillTimer(hwnd, 13));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(driver().fireTimer(hwnd, 13));
  DestroyWindow(hwnd);
  // Timer 59 was never killed, so only the end of its window can have stopped it.
  EXPECT_FALSE(driver().fireTimer(hwnd, 59));
  // Thread timers keep working without a window.
  UINT_PTR threadTimer = SetTimer(nullptr, 0, 100, nullptr);
  // Without a window the id passed in is not used; the returned value is the only one that
  // KillTimer accepts for this timer.
  EXPECT_NE(threadTimer, 0u);
  EXPECT_TRUE(KillTimer(nullptr, threadTimer));
}

// On a clock that a test holds, a timer ticks when the clock reaches its time, once
// however late, and real time passing fires nothing.
TEST_F(WindowTest, WindowTimersRunOnTheProcesssClock) {
  registerRecordingClass("TestRecorder");
  HWND hwnd = popup("TestRecorder", "Clocked");
  platform::ManualClock clock(platform::kFileTimeUnixEpoch, 1000000000);
  // Put in place before SetTimer, so that the timer's due time is reckoned on the held clock.
  platform::setClock(&clock);
  ASSERT_EQ(SetTimer(hwnd, 7, 50, nullptr), 7u);
  gSeen.clear();
  // The condition is never true, so this waits the full 120 ms, more than twice the timer's period
  // of 50 ms.
  driver().waitFor([] { return false; }, 120); // real time, with the clock standing
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 0);
  clock.advance(std::chrono::milliseconds(49));
  // At 49 ms the timer is not due; the next step of 1 ms brings the clock to exactly 50, and that
  // is enough. The function answers how many timers it fired.
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 1);
  EXPECT_EQ(seenOf(WM_TIMER).size(), 1u);
  // A new period from now: three periods late still gives one tick.
  ASSERT_EQ(SetTimer(hwnd, 7, 5000, nullptr), 7u);
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 0);
  clock.advance(std::chrono::milliseconds(10001));
  // 4999 + 10001 makes 15000 ms, three periods of 5000. The missed ticks are not made up: one is
  // delivered, and a second call at the same clock time finds nothing due.
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 1);
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 0);
  EXPECT_EQ(seenOf(WM_TIMER).size(), 2u);
  KillTimer(hwnd, 7);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(platform::ui::fireDueWindowTimers(), 0);
  // The clock is a local object, so the process must stop using it before the test returns.
  platform::setClock(nullptr);
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, AWorkerThreadDrivesWindowsThatLiveOnTheGuiThread) {
  registerRecordingClass("TestRecorder");
  // Only this flag is read while the worker runs. The plain variables beside it are read after
  // join(), which makes the worker's writes visible.
  std::atomic<bool> done{false};
  HWND made = nullptr;
  DWORD workerId = 0;
  std::string readBack;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    made = popup("TestRecorder", "From a worker");
    SetWindowTextA(made, "Renamed");
    char buffer[32];
    GetWindowTextA(made, buffer, sizeof buffer);
    readBack = buffer;
    done = true;
  });
  // The GUI thread processes events here because the worker's window calls are carried out on it.
  // Joining at once would leave the worker waiting for a thread that no longer answers.
  EXPECT_TRUE(driver().waitFor([&] { return done.load(); }, 5000));
  worker.join();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(readBack, "Renamed");
  // The window reports the thread that made it.
  EXPECT_EQ(GetWindowThreadProcessId(made, nullptr), workerId);
  // The window is found from this thread under the name the worker gave it, so the table of
  // windows is not kept per thread.
  EXPECT_EQ(FindWindowA("TestRecorder", "Renamed"), made);
}

} // namespace

namespace {

TEST_F(WindowTest, TheMainLoopRunsWindowsUntilItsConditionHolds) {
  registerRecordingClass("LoopWindow");
  HWND hwnd = popup("LoopWindow", "Loop");
  gSeen.clear();
  ASSERT_NE(SetTimer(hwnd, 3, 20, nullptr), 0u);
  // Real timer ticks reach the procedure while the loop runs; it ends once three came.
  ASSERT_TRUE(platform::ui::runGuiUntil([] { return seenOf(WM_TIMER).size() >= 3; }));
  EXPECT_GE(seenOf(WM_TIMER).size(), 3u);
  // Off the GUI thread there is no loop to run.
  bool ranOnWorker = true;
  // The thread is joined within the same statement, so the result is written before it is read.
  // The condition is true at once and the variable starts as true, so a false can only come from
  // the call refusing to run on this thread.
  std::thread([&] { ranOnWorker = platform::ui::runGuiUntil([] { return true; }); }).join();
  EXPECT_FALSE(ranOnWorker);
}

} // namespace

namespace {

// A library bound to its own copy of the layer (as a client extension is) sees the
// windows of this copy, and this copy sees its windows: one table per process.
TEST_F(WindowTest, ALibraryWithItsOwnCopyOfTheLayerSharesTheProcesssWindows) {
  // RTLD_LOCAL keeps the library's symbols out of the global lookup, so its copy of the layer
  // stays separate. RTLD_NOW makes an unresolved symbol fail here and not at a later call.
  void *library = dlopen(UI_SECOND_COPY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // dlsym gives an untyped address. Each pointer type below must match the library's function
  // exactly, since the compiler cannot check it.
  auto find = reinterpret_cast<HWND (*)(const char *, const char *)>(
      dlsym(library, "plimSecondCopyFindWindow"));
  auto create =
      reinterpret_cast<HWND (*)(const char *)>(dlsym(library, "plimSecondCopyCreateWindow"));
  auto registerMessage =
      reinterpret_cast<UINT (*)(const char *)>(dlsym(library, "plimSecondCopyRegisterMessage"));
  auto width = reinterpret_cast<int (*)(HWND)>(dlsym(library, "plimSecondCopyWindowWidth"));
  auto destroy = reinterpret_cast<BOOL (*)(HWND)>(dlsym(library, "plimSecondCopyDestroyWindow"));
  // A name that was not found gives null; the test stops here before calling through it.
  ASSERT_TRUE(find && create && registerMessage && width && destroy);

  HWND ours = popup("#32770", "Insert File");
  EXPECT_EQ(find("#32770", "Insert File"), ours);
  EXPECT_EQ(width(ours), 300);
  HWND theirs = create("Compression Options");
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, ours) << "handles are not given twice";
  EXPECT_EQ(FindWindowA("Static", "Compression Options"), theirs);
  EXPECT_EQ(platform::ui::windowText(theirs), "Compression Options");
  // Both copies must get the same number for a name, or a message sent by one would not be
  // recognised by the other.
  EXPECT_EQ(registerMessage("WM_OBJECTSEL"), RegisterWindowMessageA("WM_OBJECTSEL"));
  // Each copy destroys the window that the other one made, so ownership must not depend on which
  // copy created it.
  EXPECT_TRUE(destroy(ours));
  EXPECT_FALSE(IsWindow(ours));
  EXPECT_TRUE(DestroyWindow(theirs));
  // Left loaded: the other copy's code stays for the process, as a client's libraries do.
}

// What the system keeps once per process is one for both copies: the library's templates
// and strings, kept under its own module, are found by this copy given its handle (as a
// sheet is given a page), and the library's message boxes reach this program's user
// interface. "The deliverable itself" stays each copy's own.
TEST_F(WindowTest, ALibrarysTemplatesStringsAndMessageBoxesAreTheProcesss) {
  void *library = dlopen(UI_SECOND_COPY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto module = reinterpret_cast<HINSTANCE (*)()>(dlsym(library, "plimSecondCopyModule"));
  auto keep = reinterpret_cast<void (*)(int, const char *)>(dlsym(library, "plimSecondCopyKeep"));
  auto load = reinterpret_cast<int (*)(HINSTANCE, UINT, char *, int)>(
      dlsym(library, "plimSecondCopyLoadString"));
  auto hasTemplate =
      reinterpret_cast<bool (*)(HINSTANCE, int)>(dlsym(library, "plimSecondCopyHasTemplate"));
  auto box = reinterpret_cast<int (*)(const char *)>(dlsym(library, "plimSecondCopyMessageBox"));
  ASSERT_TRUE(module && keep && load && hasTemplate && box);

  // This handle is the key under which the library's resources are kept, and it is what tells them
  // apart from this program's.
  HINSTANCE theirs = module();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, AfxGetResourceHandle()) << "each image is a module of its own";
  keep(4711, "Their page");
  // This program uses the same id, 4711, as the library, so only the module can decide which
  // template or string is found.
  platform::ui::DialogTemplate ours;
  ours.title = "Our page";
  platform::ui::addDialogTemplate(nullptr, 4711, ours);
  platform::win::registerStrings(nullptr, {{4711, "Our text"}});

  const platform::ui::DialogTemplate *found = platform::ui::findDialogTemplate(theirs, 4711);
  ASSERT_NE(found, nullptr) << "their template, here, by their handle";
  EXPECT_EQ(found->title, "Their page");
  // A null instance stands for the calling copy's own module, so the same id now leads to this
  // program's template.
  found = platform::ui::findDialogTemplate(nullptr, 4711);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->title, "Our page") << "our own stays ours";
  EXPECT_TRUE(hasTemplate(AfxGetResourceHandle(), 4711)) << "ours, there, by our handle";
  EXPECT_FALSE(hasTemplate(theirs, 4712));

  char text[64] = {};
  EXPECT_GT(LoadStringA(theirs, 4711, text, sizeof text), 0);
  EXPECT_STREQ(text, "Their page");
  EXPECT_GT(load(AfxGetResourceHandle(), 4711, text, sizeof text), 0);
  EXPECT_STREQ(text, "Our text");
  // Null is resolved inside the library here and so means the library's module, although the call
  // comes from this program.
  EXPECT_GT(load(nullptr, 4711, text, sizeof text), 0);
  EXPECT_STREQ(text, "Their page") << "their own, not ours";

  // Their box is shown by this program's interface and answered by its user.
  platform::ui::installQtUserInterface();
  // The answer is queued before the box is opened, because box() returns only once the box has
  // been answered.
  driver().answerMessageBoxes({IDCANCEL});
  EXPECT_EQ(box("Shown from the library"), IDCANCEL);
  // The interface is taken away before the checks, so a failing assertion does not leave it
  // installed for later tests.
  platform::win::setUserInterface(nullptr);
  auto seen = driver().messageBoxes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].caption, "Second copy");
  EXPECT_EQ(seen[0].text, "Shown from the library");
}

} // namespace

namespace {

TEST_F(WindowTest, AWindowIsDrawnIntoAPngOfItsClientSize) {
  HWND hwnd = popup("#32770", "Picture");
  child(hwnd, "Button", 1, BS_PUSHBUTTON, "OK");
  ShowWindow(hwnd, SW_SHOW);
  // The process id in the name keeps test processes that run at the same time from writing to the
  // same file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("plim-ui-picture-" + std::to_string(::getpid()) + ".png"))
                         .string();
  ASSERT_TRUE(platform::ui::saveWindowImage(hwnd, path));
  std::ifstream in(path, std::ios::binary);
  // The first 24 bytes of a PNG are enough: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then width at 16 and height at 20.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  // Removed before the assertions, so that a failing test leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG numbers have the high byte first: 00 00 01 2C is 256 + 44 = 300. The casts matter for
  // bytes from 0x80 up, such as the C8 in a height of 200, which would turn negative where char is
  // signed.
  auto word = [&](size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) |
           (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) |
           static_cast<unsigned char>(head[at + 3]);
  };
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(static_cast<LONG>(word(16)), client.right);
  EXPECT_EQ(static_cast<LONG>(word(20)), client.bottom);

  // Neither an unknown window nor a folder that does not exist may yield a picture; both must be
  // reported as FALSE.
  EXPECT_FALSE(platform::ui::saveWindowImage(reinterpret_cast<HWND>(0x7777), path));
  EXPECT_FALSE(platform::ui::saveWindowImage(hwnd, "/nonexistent-folder/picture.png"));
}

} // namespace

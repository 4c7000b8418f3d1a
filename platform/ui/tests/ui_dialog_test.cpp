// platform/ui/tests/ui_dialog_test.cpp - dialogs from templates, ended by clicks and keys

#include "platform/ui/ui_dialog.h"

#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include "platform/base/last_error.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ui::DialogTemplate;
using platform::ui::testing::UiTest;
using DialogTest = UiTest;

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x1234);
constexpr int kCompression = 139;

// Builds a new template on each call, so a test may alter its copy without touching the registered
// one. The numbers that end each row are the extended style, then x, y, width and height in dialog
// units.
DialogTemplate compressionTemplate() {
  DialogTemplate t;
  t.title = "Batch Compression";
  t.cx = 200;
  t.cy = 120;
  t.items = {
      {IDOK, "Button", "Done", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 10, 90, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 70, 90, 50, 14},
      {1014, "Button", "Alert when compression has finished", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10,
       10, 150, 10},
      {1011, "Static", "Unknown", SS_LEFT, 0, 10, 30, 100, 10},
      {1040, "Button", "Start on this folder", BS_PUSHBUTTON | WS_DISABLED, 0, 10, 50, 100, 14},
  };
  return t;
}

// What the dialog procedure saw, and what it does on commands.
struct Script {
  // Every message is noted before it is handled, including those the procedure then ignores.
  std::vector<UINT> messages;
  LPARAM initParam = 0;
  HWND initFocus = nullptr;
  // When false, Cancel goes unhandled and the dialog has to stay open.
  bool endOnCancel = true;
  int timerTicks = 0;
};
// Read on every message, so it must point at a live Script from before the dialog is made until
// its last message. DialogRun::SetUp aims it at the fixture's own script.
Script *gScript = nullptr;

INT_PTR scriptedDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  gScript->messages.push_back(message);
  switch (message) {
  case WM_INITDIALOG:
    gScript->initParam = lParam;
    gScript->initFocus = reinterpret_cast<HWND>(wParam);
    // Replaces the template's "Unknown", so a test that reads "Not running" knows this step ran
    // before the dialog was shown.
    SetDlgItemTextA(hwnd, 1011, "Not running");
    SetTimer(hwnd, 13, 1000, nullptr);
    return TRUE;
  case WM_TIMER:
    ++gScript->timerTicks;
    SetDlgItemTextA(hwnd, 1011, "Running");
    return TRUE;
  case WM_COMMAND:
    if (LOWORD(wParam) == IDOK) {
      // The result carries the check box state out of the dialog: 100 when it is set, 101 when it
      // is not.
      EndDialog(hwnd, IsDlgButtonChecked(hwnd, 1014) ? 100 : 101);
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL && gScript->endOnCancel) {
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

class DialogRun : public DialogTest {
protected:
  void SetUp() override {
    DialogTest::SetUp();
    platform::ui::addDialogTemplate(kModule, kCompression, compressionTemplate());
    gScript = &script_;
  }
  // Blocks until the dialog ends and returns the value given to EndDialog, so whatever answers the
  // dialog must be queued with the driver first.
  INT_PTR run(LPARAM param = 7) {
    return DialogBoxParamA(kModule, MAKEINTRESOURCEA(kCompression), nullptr, scriptedDialogProc,
                           param);
  }
  Script script_;
};

TEST_F(DialogRun, AModalDialogShowsItsInitialStateAndEndsWithTheClickedResult) {
  std::string status;
  // Both flags start opposite to the expected values, so a callback that never ran cannot pass.
  bool doneEnabled = false, startEnabled = true;
  std::string focusText;
  driver().whenDialogShows([&](HWND dialog) {
    // Must be read before the timer fires below, since the tick changes this text to "Running".
    status = driver().text(GetDlgItem(dialog, 1011));
    doneEnabled = driver().isEnabled(GetDlgItem(dialog, IDOK));
    startEnabled = driver().isEnabled(GetDlgItem(dialog, 1040));
    ASSERT_TRUE(driver().fireTimer(dialog, 13));
    driver().click(GetDlgItem(dialog, 1014));
    driver().click(GetDlgItem(dialog, IDOK));
  });
  EXPECT_EQ(run(), 100);
  EXPECT_EQ(status, "Not running");
  EXPECT_TRUE(doneEnabled);
  EXPECT_FALSE(startEnabled);
  EXPECT_EQ(script_.timerTicks, 1);
  EXPECT_EQ(script_.initParam, 7);
  ASSERT_NE(script_.initFocus, nullptr);
  // The dialog is gone once the call returns.
  EXPECT_EQ(FindWindowA("#32770", "Batch Compression"), nullptr);
  ASSERT_FALSE(script_.messages.empty());
  // The procedure is called right up to the window's end, so the script has to outlive the dialog.
  EXPECT_EQ(script_.messages.back(), WM_NCDESTROY);
}

TEST_F(DialogRun, KeysAndTheCloseButtonEndADialogAsWindowsDoes) {
  struct Case {
    const char *how;
    std::function<void(platform::ui::TestDriver &, HWND)> act;
    INT_PTR expected;
  };
  // Escape, the close button and WM_CLOSE all arrive as IDCANCEL. Enter presses Done, and as
  // nobody set the check box the result is 101 instead of 100.
  std::vector<Case> cases{
      {"Escape", [](auto &d, HWND w) { d.pressKey(w, platform::ui::TestKey::Escape); }, IDCANCEL},
      {"Enter clicks the default button",
       [](auto &d, HWND w) { d.pressKey(w, platform::ui::TestKey::Enter); }, 101},
      {"close button", [](auto &d, HWND w) { d.pressCloseButton(w); }, IDCANCEL},
      {"WM_CLOSE", [](auto &, HWND w) { SendMessageA(w, WM_CLOSE, 0, 0); }, IDCANCEL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.how);
    driver().whenDialogShows([&](HWND dialog) { c.act(driver(), dialog); });
    EXPECT_EQ(run(), c.expected);
  }
}

TEST_F(DialogRun, AProcedureThatKeepsCancelKeepsTheDialogOpen) {
  script_.endOnCancel = false;
  bool stillThere = false;
  driver().whenDialogShows([&](HWND dialog) {
    driver().pressKey(dialog, platform::ui::TestKey::Escape);
    stillThere = IsWindowVisible(dialog);
    // Ended by hand, or run() would not return. 55 differs from IDCANCEL, so the result also
    // proves that Escape did not end the dialog.
    EndDialog(dialog, 55);
  });
  EXPECT_EQ(run(), 55);
  EXPECT_TRUE(stillThere);
}

// A test's action that waits on its dialog (for a service, a run) is answering it: the
// driver closes the dialog only once the action has ended and left it open.
TEST_F(DialogRun, ADialogIsNotClosedUnderItsRunningActionOnlyAfterIt) {
  // A driver of the test's own with a short limit, so the expected failure is recorded here and
  // can be inspected.
  platform::ui::TestDriver quick(100);
  bool openAfterWait = false;
  quick.whenDialogShows([&](HWND dialog) {
    // The condition is never true, so this waits the full 400, well past the driver's limit of
    // 100, while the action is still running.
    quick.waitFor([] { return false; }, 400);
    openAfterWait = IsWindowVisible(dialog) != FALSE;
  });
  EXPECT_EQ(run(), IDCANCEL);
  EXPECT_TRUE(openAfterWait);
  ASSERT_EQ(quick.failures().size(), 1u);
  EXPECT_EQ(quick.failures()[0], "modal window \"Batch Compression\" was not answered; closed");
}

TEST_F(DialogRun, ModelessDialogsLiveUntilDestroyed) {
  HWND dialog =
      CreateDialogParamA(kModule, MAKEINTRESOURCEA(kCompression), nullptr, scriptedDialogProc, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(IsWindowVisible(dialog)); // the template has no WS_VISIBLE
  ShowWindow(dialog, SW_SHOW);
  EXPECT_EQ(driver().text(GetDlgItem(dialog, 1011)), "Not running");
  // The click ends in EndDialog, which destroys no modeless dialog; that is left to the
  // DestroyWindow call below.
  driver().click(GetDlgItem(dialog, IDOK));
  EXPECT_TRUE(IsWindow(dialog)); // EndDialog hides a modeless dialog
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(DialogRun, MissingTemplatesAndUnknownControlClassesFail) {
  SetLastError(0);
  EXPECT_EQ(DialogBoxParamA(kModule, MAKEINTRESOURCEA(999), nullptr, scriptedDialogProc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  DialogTemplate bad = compressionTemplate();
  // The bad control comes last, after five good ones, so the check at the end shows that a failed
  // creation leaves no window behind.
  bad.items.push_back({5, "NoSuchControl", "", 0, 0, 0, 0, 10, 10});
  EXPECT_EQ(DialogBoxIndirectParamA(kModule, &bad, nullptr, scriptedDialogProc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  EXPECT_EQ(FindWindowA("#32770", "Batch Compression"), nullptr);
}

TEST_F(DialogRun, DialogUnitsFollowTheDialogFont) {
  HWND dialog =
      CreateDialogParamA(kModule, MAKEINTRESOURCEA(kCompression), nullptr, scriptedDialogProc, 0);
  // By definition 4 horizontal units are the average character width of the dialog's font and 8
  // vertical units its height, so the mapped rectangle gives both in pixels.
  RECT units{0, 0, 4, 8};
  ASSERT_TRUE(MapDialogRect(dialog, &units));
  EXPECT_GT(units.right, 0);
  EXPECT_GT(units.bottom, units.right); // a character is taller than wide
  RECT done{};
  GetWindowRect(GetDlgItem(dialog, IDOK), &done);
  RECT expected{10, 90, 60, 104}; // the Done button's place in the template
  ASSERT_TRUE(MapDialogRect(dialog, &expected));
  // Compares sizes only, because GetWindowRect answers in screen coordinates while the mapped
  // rectangle is relative to the dialog.
  EXPECT_EQ(done.right - done.left, expected.right - expected.left);
  EXPECT_EQ(done.bottom - done.top, expected.bottom - expected.top);
  RECT client{};
  GetClientRect(dialog, &client);
  // The template's size is that of the client area, without the frame. With characters 8 pixels
  // wide, 200 units make 200 * 8 / 4 = 400 pixels.
  EXPECT_EQ(client.right, 200 * units.right / 4);
  DestroyWindow(dialog);
}

TEST_F(DialogRun, AModalDialogAskedForByAWorkerRunsOnTheGuiThread) {
  std::atomic<INT_PTR> result{0};
  std::atomic<bool> done{false};
  driver().whenDialogShows([&](HWND dialog) { driver().click(GetDlgItem(dialog, IDCANCEL)); });
  std::thread worker([&] {
    result = run();
    done = true;
  });
  // Waits through the driver instead of joining at once: a join would block the GUI thread, which
  // the worker's dialog needs in order to run.
  EXPECT_TRUE(driver().waitFor([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(result.load(), IDCANCEL);
}

} // namespace

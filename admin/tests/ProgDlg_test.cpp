// admin/tests/ProgDlg_test.cpp - the progress window on its own thread, its icon, text and Cancel

#include "admin/ProgDlg.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_queue.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using platform::ui::testing::UiTest;

constexpr char kCaption[] = "Qarv Systems";

class ProgDlgTest : public UiTest {
protected:
  HWND window() { return FindWindowA(nullptr, kCaption); }
  HICON shownIcon() {
    return reinterpret_cast<HICON>(
        SendDlgItemMessageA(window(), IDC_PROGRESS_ICON, STM_GETICON, 0, 0));
  }
  static HICON icon(int id) { return LoadIconA(nullptr, MAKEINTRESOURCEA(id)); }
  // The thread takes posted messages in order: a later text tells when earlier ones ran.
  bool settled(ProgDlg& progress, const char* marker) {
    progress.SetText(marker);
    return driver().waitFor([&] {
      return window() && platform::ui::windowText(GetDlgItem(window(), IDC_PROGRESS_TEXT)) == marker;
    });
  }
};

TEST_F(ProgDlgTest, TheWindowIsUpWhenTheConstructorReturnsAndGoneAfterTheDestructor) {
  {
    ProgDlg progress(nullptr, "Counting mailboxes", TRUE, 1);
    HWND shown = window();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(IsWindowVisible(shown));
    EXPECT_EQ(driver().text(GetDlgItem(shown, IDC_PROGRESS_TEXT)), "Counting mailboxes");
    EXPECT_TRUE(driver().isVisible(GetDlgItem(shown, IDCANCEL)));
    EXPECT_EQ(shownIcon(), icon(IDI_PROGRESS_FIRST));
    // Made by the progress thread, not the caller's.
    EXPECT_FALSE(progress.IsCancelled());
    ASSERT_TRUE(settled(progress, "Folders Processed 12"));
  }
  EXPECT_EQ(window(), nullptr);
}

TEST_F(ProgDlgTest, TheIconAdvancesEveryRateTicksAndGoesRound) {
  struct Case {
    int rate, ticks, icon;
  } cases[] = {
      {1, 1, 200}, {1, 11, 210}, {1, 12, 199}, {1, 13, 200}, {3, 2, 199}, {3, 3, 200}, {3, 36, 199},
  };
  for (const Case& c : cases) {
    ProgDlg progress(nullptr, "Searching", FALSE, c.rate);
    for (int i = 0; i < c.ticks; ++i)
      progress.Tick();
    ASSERT_TRUE(settled(progress, "ticked"));
    EXPECT_EQ(shownIcon(), icon(c.icon)) << "rate " << c.rate << ", " << c.ticks << " ticks";
  }
}

TEST_F(ProgDlgTest, CancelStaysSetAndTheWindowStillEnds) {
  ProgDlg* progress = new ProgDlg(nullptr, "Copying Settings", TRUE, 2);
  ASSERT_TRUE(driver().click(GetDlgItem(window(), IDCANCEL)));
  EXPECT_TRUE(progress->IsCancelled());
  EXPECT_FALSE(IsWindowVisible(window()));
  progress->Tick();
  progress->SetText("after Cancel");
  EXPECT_TRUE(progress->IsCancelled()); // manual reset: it stays
  delete progress;
  EXPECT_EQ(window(), nullptr);
}

TEST_F(ProgDlgTest, WithoutCancelButtonEscapeCancelsNothing) {
  ProgDlg progress(nullptr, "Retrieving data", FALSE, 1);
  HWND shown = window();
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(driver().isVisible(GetDlgItem(shown, IDCANCEL)));
  driver().pressKey(shown, platform::ui::TestKey::Escape);
  driver().processEvents();
  EXPECT_FALSE(progress.IsCancelled());
  EXPECT_TRUE(IsWindowVisible(shown));
}

TEST_F(ProgDlgTest, AWindowThatCannotBeMadeLeavesTheCallerWorking) {
  // An owner that is no window: the dialog cannot be made.
  ProgDlg progress(reinterpret_cast<HWND>(0x7777), "Counting", TRUE, 1);
  EXPECT_EQ(window(), nullptr);
  progress.SetText("no one shows this"); // the copy is freed by the thread
  progress.Tick();
  EXPECT_FALSE(progress.IsCancelled());
}

// A walk run beside the GUI thread: the window takes its Cancel while the walk goes on.
TEST_F(ProgDlgTest, AWalkBesideTheGuiThreadSeesTheCancelClickedDuringIt) {
  HWND owner = CreateWindowExA(0, "#32770", "Statistics", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100,
                               nullptr, nullptr, nullptr, nullptr);
  ProgDlg progress(owner, "Counting Users", TRUE, 1);
  HWND cancel = GetDlgItem(window(), IDCANCEL);
  DWORD gui = GetCurrentThreadId();
  std::atomic<DWORD> walkedOn{0};
  std::atomic<int> steps{0};

  progress.Run([&] {
    walkedOn = GetCurrentThreadId();
    // The Cancel button is clicked as a person would, through the GUI thread.
    platform::ui::runOnGui([&] { driver().click(cancel); });
    for (int i = 0; i < 500 && !progress.IsCancelled(); ++i) {
      progress.Tick();
      ++steps;
      Sleep(10);
    }
  });
  EXPECT_NE(walkedOn.load(), gui);
  EXPECT_TRUE(progress.IsCancelled());
  EXPECT_LT(steps.load(), 500); // ended by the Cancel, not by running out
  DestroyWindow(owner);
}

} // namespace

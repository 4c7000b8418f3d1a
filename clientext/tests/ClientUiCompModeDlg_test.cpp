// clientext/tests/ClientUiCompModeDlg_test.cpp - the compression-mode window on real widgets
//
// The window beside a stand-in Insert File window: which choices it offers and checks,
// that only clicks write the temporary mode, where it sits, that it stays topmost, and
// what its end writes: the persistence period of a choice starts when the Insert File
// window goes.

#include "clientext/CompModeDlg.h"

#include "clientext/AttachmentInfo.h"
#include "clientext/tests/client_ui_test.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace {

// The watcher's handle lives as long as the process; here, as long as the fixture, so
// that a window the fixture's end destroys clears a handle that still exists.
class CompModeDlgTest : public ClientUiTest {
protected:
  HWND &insertFileStandIn() {
    HWND made = CreateWindowExA(0, "#32770", "Insert File", WS_POPUP | WS_CAPTION | WS_SYSMENU, 100,
                                120, 520, 300, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(made, SW_SHOW);
    return watched_.emplace_back(made);
  }
  std::deque<HWND> watched_;
};

TEST_F(CompModeDlgTest, ChoicesFollowTheExeSettingTheSmartConfigurationAndTheStoredMode) {
  struct Case {
    int allowExe;
    bool smartValid;
    int storedMode;
    std::vector<int> present;
    int checked; // 0: none
  } cases[] = {
      {1, true, 202, {201, 202, 203, 204}, 202},
      {1, true, 204, {201, 202, 203, 204}, 204},
      {0, true, 201, {201, 203, 204}, 201},
      // The stored mode has no radio in the three-choice window.
      {0, true, 202, {201, 203, 204}, 0},
      // Smart not configured: greyed, and a stored smart choice shows as ZIP.
      {1, false, 204, {201, 202, 203, 204}, 201},
      {0, false, 203, {201, 203, 204}, 203},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "AllowUseExe " << c.allowExe << " smart " << c.smartValid
                                      << " mode " << c.storedMode);
    setUser("AllowUseExe", c.allowExe);
    setUser("CompressionMode", c.storedMode);
    ExtensionHolder extension;
    makeExtension(extension, c.smartValid);
    HWND &attach = insertFileStandIn();
    CompModeDlg *dialog = CompModeDlg::Open(*extension.object,
                                            c.allowExe ? IDD_COMPMODE : IDD_COMPMODE_NOEXE, attach);
    ASSERT_NE(dialog, nullptr);
    HWND window = dialog->GetSafeHwnd();
    EXPECT_EQ(driver().text(window), "Compression Options");
    EXPECT_TRUE(driver().isVisible(window));
    std::vector<int> present;
    for (int id : {201, 202, 203, 204})
      if (GetDlgItem(window, id))
        present.push_back(id);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(driver().isEnabled(GetDlgItem(window, 204)), c.smartValid);
    for (int id : c.present)
      EXPECT_EQ(driver().isChecked(GetDlgItem(window, id)), id == c.checked) << id;
    EXPECT_EQ(driver().text(GetDlgItem(window, 201)), "Compress to a ZIP file");
    EXPECT_EQ(driver().text(GetDlgItem(window, 204)),
              "Let Smart Mode choose attachment compression");
    DestroyWindow(window); // ends the object too
    DestroyWindow(watched_.back());
  }
}

TEST_F(CompModeDlgTest, OnlyAClickWritesAndItHoldsTheChoiceWhileTheDialogIsOpen) {
  setUser("AllowUseExe", 1);
  setUser("CompressionMode", 201);
  ExtensionHolder extension;
  makeExtension(extension, false);
  HWND &attach = insertFileStandIn();
  CompModeDlg *dialog = CompModeDlg::Open(*extension.object, IDD_COMPMODE, attach);
  ASSERT_NE(dialog, nullptr);
  HWND window = dialog->GetSafeHwnd();
  driver().processEvents();
  EXPECT_EQ(userValue("TempCompressionMode"), -1) << "nothing written before a click";
  EXPECT_EQ(userValue("InsertFileTime"), -1);

  // The greyed smart choice ignores the click as it ignores a person.
  driver().click(window, 204);
  EXPECT_EQ(userValue("TempCompressionMode"), -1);
  ASSERT_TRUE(driver().click(window, 202));
  EXPECT_TRUE(driver().isChecked(GetDlgItem(window, 202)));
  EXPECT_FALSE(driver().isChecked(GetDlgItem(window, 201)));
  EXPECT_EQ(userValue("TempCompressionMode"), 202);
  EXPECT_EQ(static_cast<std::uint32_t>(userValue("InsertFileTime")),
            static_cast<std::uint32_t>(now() + kChoiceHoldSeconds));
  EXPECT_EQ(kChoiceHoldSeconds, 99u * 86400 + 9 * 3600 + 9 * 60 + 9);
  ASSERT_TRUE(driver().click(window, 203));
  EXPECT_EQ(userValue("TempCompressionMode"), 203);
}

TEST_F(CompModeDlgTest, ItSitsAcrossTheInsertFileWindowsRightEdgeAndStaysTopmost) {
  ExtensionHolder extension;
  makeExtension(extension, true);
  HWND &attach = insertFileStandIn();
  CompModeDlg *dialog = CompModeDlg::Open(*extension.object, IDD_COMPMODE, attach);
  ASSERT_NE(dialog, nullptr);
  HWND window = dialog->GetSafeHwnd();
  RECT a{}, w{};
  GetWindowRect(attach, &a);
  GetWindowRect(window, &w);
  int width = w.right - w.left, height = w.bottom - w.top;
  EXPECT_GT(width, 0);
  EXPECT_EQ(w.left, a.right - width / 4);
  EXPECT_EQ(w.top, (a.top + a.bottom) / 2 - height / 2);
  EXPECT_TRUE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // Whatever moves it later keeps it topmost.
  ASSERT_TRUE(SetWindowPos(window, HWND_NOTOPMOST, 10, 10, 0, 0, SWP_NOSIZE));
  EXPECT_TRUE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  ASSERT_TRUE(MoveWindow(window, 30, 30, width, height, TRUE));
  EXPECT_TRUE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST_F(CompModeDlgTest, ItsEndStartsThePersistencePeriodAndClearsTheWatchersHandle) {
  setUser("CompressionMode", 201);
  setUser("TempCompressionMode", 203);
  ExtensionHolder extension;
  makeExtension(extension, true);
  HWND &watched = insertFileStandIn(); // the watcher's handle, which the window clears
  HWND attach = watched;
  CompModeDlg *dialog = CompModeDlg::Open(*extension.object, IDD_COMPMODE, watched);
  ASSERT_NE(dialog, nullptr);
  HWND window = dialog->GetSafeHwnd();
  // While the Insert File window exists the timer changes nothing.
  ASSERT_TRUE(driver().fireTimer(window, kCompModeTimer));
  EXPECT_TRUE(IsWindow(window));
  clock_.advance(std::chrono::seconds(7));
  DestroyWindow(attach);
  ASSERT_TRUE(driver().fireTimer(window, kCompModeTimer));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(watched, nullptr);
  // Untouched: only the time is written, the temporary mode stays as it was.
  EXPECT_EQ(static_cast<std::uint32_t>(userValue("InsertFileTime")),
            static_cast<std::uint32_t>(now() + 7));
  EXPECT_EQ(userValue("TempCompressionMode"), 203);

  // Closed from its system menu: the same end.
  HWND &second = insertFileStandIn();
  dialog = CompModeDlg::Open(*extension.object, IDD_COMPMODE, second);
  ASSERT_NE(dialog, nullptr);
  window = dialog->GetSafeHwnd();
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(driver().pressCloseButton(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(userValue("InsertFileTime")),
            static_cast<std::uint32_t>(now() + 12));
}

TEST_F(CompModeDlgTest, AChoiceAppliesForThePersistencePeriodAfterTheInsertFileWindowCloses) {
  struct Case {
    int secondsAfterClose;
    int expectedMode;
  } cases[] = {{0, 202}, {10, 202}, {20, 202}, {21, 201}, {3600, 201}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.secondsAfterClose);
    clock_.setUnixTime(kClientUiTestStart);
    setUser("AllowUseExe", 1);
    setUser("CompressionMode", 201);
    setUser("TempCompressionMode", 201);
    ExtensionHolder extension;
    makeExtension(extension, true);
    HWND &watched = insertFileStandIn();
    HWND attach = watched;
    CompModeDlg *dialog = CompModeDlg::Open(*extension.object, IDD_COMPMODE, watched);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(driver().click(dialog->GetSafeHwnd(), 202));
    HWND window = dialog->GetSafeHwnd();
    // The choice holds however long the dialog stays open.
    clock_.advance(std::chrono::seconds(30));
    ResetCompressionTypeFromInsertFile(true);
    EXPECT_EQ(GetTempCompressionMode(), 202);
    DestroyWindow(attach);
    ASSERT_TRUE(driver().fireTimer(window, kCompModeTimer));
    clock_.advance(std::chrono::seconds(c.secondsAfterClose));
    // What the capture of an inserted file does first.
    ResetCompressionTypeFromInsertFile(true);
    EXPECT_EQ(GetTempCompressionMode(), c.expectedMode);
  }
}

} // namespace

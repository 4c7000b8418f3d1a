// admin/tests/CriticalErrorDialog_test.cpp - the critical error shown, and the admin's choice

#include "admin/CriticalErrorDialog.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Checks how the critical error file is turned into text for display and which result each button
// of the dialog returns. A test writes its text with file, which gives back the path to pass to
// TextOf or to the dialog's constructor. The folder is made in SetUp and removed in TearDown, and
// each call to file replaces the one before.
class CriticalErrorDialogTest : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    // The process ID keeps test processes running at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("plim-critical-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    UiTest::TearDown();
  }
  std::string file(const std::string& text) {
    std::string path = (folder_ / "CriticalError.txt").string();
    // Binary mode keeps the line ends just as the case gives them. The temporary stream closes at
    // the end of the statement, so the text is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path folder_;
};

TEST_F(CriticalErrorDialogTest, EachLineIsFollowedByAnEmptyOneAndLongLinesStayWhole) {
  const std::string longLine(600, 'x');
  struct Case {
    const char* what;
    std::string text, shown;
  };
  // The empty line goes between lines and not after the last, whether or not the file ends with a
  // line end. An existing carriage return is not doubled, and percent signs must come through
  // unformatted.
  const Case cases[] = {
      {"three lines", "one\ntwo\nthree\n", "one\r\n\r\ntwo\r\n\r\nthree"},
      {"carriage returns", "one\r\ntwo\r\n", "one\r\n\r\ntwo"},
      {"no last line end", "one\ntwo", "one\r\n\r\ntwo"},
      {"a line of 600 characters", "a\n" + longLine + "\nb\n", "a\r\n\r\n" + longLine + "\r\n\r\nb"},
      {"percent signs", "100% %s %n\n", "100% %s %n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CriticalErrorDialog::TextOf(file(c.text)), c.shown) << c.what;
  std::string missing = (folder_ / "none.txt").string();
  // A file that can't be read gives a message with its path in place of the text, so the dialog
  // never comes up blank for that reason.
  EXPECT_EQ(CriticalErrorDialog::TextOf(missing), "Can't read critical error file '" + missing + "'");
}

TEST_F(CriticalErrorDialogTest, AbortAndContinueAreTheDialogsTwoAnswers) {
  std::string path = file("Failed to log on\nto the mailbox\n");
  struct Case {
    int button;
    INT_PTR result;
  };
  // IDOK is the Abort button, so a caller that takes IDOK as consent to go on would have it
  // backwards.
  for (const Case& c : {Case{IDOK, IDOK}, Case{IDCANCEL, IDCANCEL}}) {
    std::string shown, caption, abort;
    // The texts are copied out inside the callback, while the dialog's window still exists, and
    // compared after DoModal returns.
    driver().whenDialogShows([&](HWND dialog) {
      caption = driver().text(dialog);
      shown = driver().text(GetDlgItem(dialog, IDC_CRITICAL_ERROR_TEXT));
      abort = driver().text(GetDlgItem(dialog, IDOK));
      EXPECT_TRUE(driver().click(dialog, c.button));
    });
    CriticalErrorDialog dialog(path);
    EXPECT_EQ(dialog.DoModal(nullptr), c.result);
    EXPECT_EQ(caption, "Critical Error");
    EXPECT_EQ(abort, "Abort");
    EXPECT_EQ(shown, "Failed to log on\r\n\r\nto the mailbox");
  }
}

} // namespace

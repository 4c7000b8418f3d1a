// webmail/control/tests/FileCompressOptionsDialog_test.cpp - the mode choice below the chooser

#include "webmail/control/FileCompressOptionsDialog.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_file_chooser.h"
#include "platform/ui/ui_window.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Drives a modal chooser from inside: a callback handed to the test driver before DoModal runs
// while the dialog is up, inspects or clicks the radios in its child panel, then accepts or
// cancels so that DoModal can return. The outcome is read from the dialog object only after that.
// Every test starts with its own temporary directory holding a report.txt to pick, and with the
// radio captions already set.
class ModeChoice : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = platform::win::TempDirectory::create({}, "modes");
    ASSERT_TRUE(made.ok());
    dir_ = std::move(made.value());
    file_ = dir_.path() + "/report.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a chooser opened with OFN_FILEMUSTEXIST looks for it.
    std::ofstream(file_) << "report";
    // The captions are not constructor arguments, so they are set before a test builds its dialog;
    // RuleTable reads the second one back from IDC_MODE_NONE.
    SetModeTexts({"Compress to a ZIP file", "Do not compress this attachment",
                  "Let Smart Mode choose attachment compression"});
  }
  platform::win::TempDirectory dir_;
  std::string file_;
  platform::ui::TestDriver driver_;
};

// Which radio the initial letter checks, whether smart may be taken, and the letter
// afterwards without a click and after one.
TEST_F(ModeChoice, RuleTable) {
  struct Case {
    std::string initial;
    bool smart;
    int checked;
    int click; // 0: none
    // Without a click the initial letter comes back unchanged, even when it is empty or disagrees
    // with the checked radio: "S" with smart barred shows ZIP checked yet still answers "S". A
    // click on ZIP answers "Z", not "E".
    std::string letter;
  } cases[] = {
      {"E", true, IDC_MODE_ZIP, 0, "E"},     {"Z", true, IDC_MODE_ZIP, 0, "Z"},
      {"N", true, IDC_MODE_NONE, 0, "N"},    {"S", true, IDC_MODE_SMART, 0, "S"},
      {"", true, IDC_MODE_SMART, 0, ""},     {"S", false, IDC_MODE_ZIP, 0, "S"},
      {"N", false, IDC_MODE_NONE, 0, "N"},   {"E", true, IDC_MODE_ZIP, IDC_MODE_NONE, "N"},
      {"N", true, IDC_MODE_NONE, IDC_MODE_SMART, "S"},
      {"S", true, IDC_MODE_SMART, IDC_MODE_ZIP, "Z"},
      {"S", false, IDC_MODE_ZIP, IDC_MODE_SMART, "S"}, // greyed: the click does nothing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.initial + (c.smart ? " smart" : " no smart") + " click " +
                 std::to_string(c.click));
    CFileCompressOptionsDialog dialog("Choose", "All files (*.*)|*|",
                                      OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST, c.initial, true,
                                      c.smart, nullptr);
    // A callback that never runs would fail no expectation, so this flag proves that the panel was
    // found and examined.
    bool seen = false;
    driver_.whenDialogShows([&](HWND chooser) {
      HWND panel = FindWindowExA(chooser, nullptr, "#32770", nullptr);
      ASSERT_NE(panel, nullptr);
      seen = true;
      // Comparing all three radios with the one expected id also proves that the other two are
      // unchecked.
      for (int id : {IDC_MODE_ZIP, IDC_MODE_NONE, IDC_MODE_SMART})
        EXPECT_EQ(driver_.isChecked(GetDlgItem(panel, id)), id == c.checked) << id;
      EXPECT_EQ(driver_.isEnabled(GetDlgItem(panel, IDC_MODE_SMART)), c.smart);
      EXPECT_EQ(driver_.text(GetDlgItem(panel, IDC_MODE_NONE)), "Do not compress this attachment");
      if (c.click)
        driver_.click(GetDlgItem(panel, c.click));
      platform::ui::typeChooserFileName(chooser, file_);
    });
    ASSERT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(dialog.GetModeLetter(), c.letter);
    EXPECT_EQ(dialog.GetPathName(), file_);
    EXPECT_EQ(dialog.GetFileName(), "report.txt");
  }
}

// The choice lies below the chooser's file list, inside the chooser; without the
// choice there is none, and cancelling answers IDCANCEL.
TEST_F(ModeChoice, PlacedBelowTheFileListOrAbsent) {
  for (bool show : {true, false}) {
    SCOPED_TRACE(show);
    CFileCompressOptionsDialog dialog("Choose", "All files (*.*)|*|", 0, "Z", show, true, nullptr);
    driver_.whenDialogShows([&](HWND chooser) {
      HWND radio = nullptr;
      // The chooser may own several children of the dialog class, so each is asked for the ZIP
      // radio until one has it; finding none is the expected result when show is false.
      for (HWND child = FindWindowExA(chooser, nullptr, "#32770", nullptr); child && !radio;
           child = FindWindowExA(chooser, child, "#32770", nullptr))
        radio = GetDlgItem(child, IDC_MODE_ZIP);
      EXPECT_EQ(radio != nullptr, show);
      if (radio) {
        RECT outer{}, own{};
        // Both rectangles are in screen coordinates and so compare directly: with a chooser from
        // 100 to 500, the panel's top must lie below 300.
        GetWindowRect(chooser, &outer);
        GetWindowRect(GetParent(radio), &own);
        EXPECT_GT(own.top, (outer.top + outer.bottom) / 2) << "in the chooser's lower half";
        EXPECT_LE(own.bottom, outer.bottom);
        EXPECT_GE(own.left, outer.left);
      }
      // The checks above are EXPECTs, so a failed one still gets here; DoModal returns only once
      // the chooser is closed.
      platform::ui::cancelChooser(chooser);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
}

} // namespace

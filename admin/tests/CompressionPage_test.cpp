// admin/tests/CompressionPage_test.cpp - the compression settings page and its dialogs
//
// BETA is the store server: its share holds the service's BxComp.qarv and, in Tessaly,
// the clients' CompDB.qarv. The page is shown in a sheet on real widgets and left by
// selecting the other page.

#include "admin/CompressionPage.h"

#include "admin/CompressionDialogs.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/page_host.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/profile.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// Runs the compression settings page in a property sheet and checks the settings files that
// leaving the page writes, then runs its dialogs and helper functions directly. SetUp creates both
// files on BETA's share and an app that points at that server with read-write access. A page test
// passes run a callback that works the controls while the sheet is up, and reads the files or
// page_ afterwards. Selecting the second page is the step that saves, so a test that expects
// written values must do it inside the callback.
class CompressionPageTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform already set in the environment. The variable must be
    // set before the GUI starts, because Qt reads it when the application object is created.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    addins_ = beta_ + "/shares/Add-ins";
    comp_ = addins_ + "/PlimServer/BxComp.qarv";
    client_ = addins_ + "/Tessaly/CompDB.qarv";
    // Both files start with just a section heading. They must exist, since a missing client file
    // makes the page read-only.
    writeFile(comp_, "[Compression]\r\n");
    writeFile(client_, "[Settings]\r\n");
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    app_->m_currentServer = "BETA";
    app_->m_access.compression = kReadWrite;
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    platform::ui::installQtUserInterface();
    // This state belongs to the thread and would outlast the test, so TearDown clears it again.
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    // Pending events are handled first, so that a failure they cause is still in the list checked
    // next. The call to front() is evaluated just when the expectation fails, so an empty list is
    // no problem.
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }
  std::string compression(const char* key) { return app_->ReadINIString("Compression", key); }
  std::string client(const char* key) {
    char value[256] = {};
    GetPrivateProfileStringA("Settings", key, "<none>", value, sizeof value,
                             "\\\\BETA\\Add-ins\\Tessaly\\CompDB.qarv");
    return value;
  }
  void run(const std::function<void(HWND sheet, HWND page)>& drive) {
    runPageInSheet(page_, CompressionPage::Template(), *driver_, [&](HWND sheet, HWND page) {
      drive(sheet, page);
      // Cancel closes the sheet once the callback is done, so run can return. A callback must not
      // close the sheet itself.
      driver_->click(sheet, IDCANCEL);
    });
  }
  std::vector<std::string> boxTexts() { return driver_->messageBoxTexts(); }

  std::string addins_, comp_, client_;
  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  CompressionPage page_;
};

TEST_F(CompressionPageTest, ANewServerShowsTheDefaultsAndLeavingWritesOnlyWhatChanged) {
  // The stored 1 differs from what the page saves for this setting, so the test can see an
  // existing value replaced.
  writeFile(comp_, "[Compression]\r\nCompressHowEXE=1\r\n");
  std::string minimum, banned, age;
  run([&](HWND sheet, HWND page) {
    minimum = driver_->text(GetDlgItem(page, IDC_MIN_SIZE));
    banned = driver_->text(GetDlgItem(page, IDC_BANNED_EXTENSIONS));
    age = driver_->text(GetDlgItem(page, IDC_MESSAGE_AGE));
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(minimum, "0");
  EXPECT_EQ(banned, "ZIP,YQK");
  EXPECT_EQ(age, "");
  // page_ is a member of the fixture, so the settings it loaded can still be read after the sheet
  // has closed.
  const CompressionSettings& v = page_.Settings();
  EXPECT_EQ(v.whatFolders, 1) << "no public folders";
  EXPECT_EQ(v.whatMailboxes, 0);
  EXPECT_EQ(v.sisCount, 3);
  EXPECT_EQ(v.sisAge, 90);
  // Written: the empty age as "0" and the EXE mode as 0; nothing else changed.
  EXPECT_EQ(readFile(comp_), "[Compression]\r\nCompressHowEXE=0\r\nCompressMessageAge=0\r\n");
  EXPECT_EQ(client("BannedExtensions"), "<none>");
}

TEST_F(CompressionPageTest, TheAdminsChangesReachBothFiles) {
  // One departure from the page feeds two files: the banned extensions and minimum size go to the
  // clients' file, the message age to the service's.
  run([&](HWND sheet, HWND page) {
    driver_->retype(GetDlgItem(page, IDC_MIN_SIZE), "95");
    driver_->retype(GetDlgItem(page, IDC_BANNED_EXTENSIONS), "ZIP,YQK,MP3");
    driver_->retype(GetDlgItem(page, IDC_MESSAGE_AGE), "14");
    driver_->selectPage(sheet, 1);
  });
  EXPECT_EQ(client("BannedExtensions"), "ZIP,YQK,MP3");
  EXPECT_EQ(client("MinSizeToCompress"), "95");
  EXPECT_EQ(compression("CompressMessageAge"), "14");
}

TEST_F(CompressionPageTest, BannedCharactersGoWhetherTypedOrPasted) {
  std::string typed, pasted;
  run([&](HWND, HWND page) {
    HWND edit = GetDlgItem(page, IDC_BANNED_EXTENSIONS);
    driver_->retype(edit, "ZIP,YQK");
    // The comma is kept while the space and the full stop are dropped, so "ZIP,YQK" grows to
    // "ZIP,YQK,mp3".
    driver_->type(edit, ", .mp3");
    typed = driver_->text(edit);
    // Letters and the comma remain. Dropping the space and the other marks joins what stood on
    // either side, so "exe|bat" ends up as "exebat".
    driver_->retype(edit, "*.doc, exe|bat?\"<>:/\\x"); // one change, as a paste makes it
    pasted = driver_->text(edit);
  });
  EXPECT_EQ(typed, "ZIP,YQK,mp3");
  EXPECT_EQ(pasted, "doc,exebatx");
  EXPECT_EQ(StripBannedCharacters("a. b,c"), "ab,c");
}

// After a character goes, typing goes on where it stood, not at the end of the text.
TEST_F(CompressionPageTest, TheCaretStaysWhereTheDroppedCharacterStood) {
  std::string typed, pasted;
  run([&](HWND, HWND page) {
    HWND edit = GetDlgItem(page, IDC_BANNED_EXTENSIONS);
    driver_->retype(edit, "ZIP,MP3");
    // The caret stands after "ZIP". The full stop is dropped and the caret must still be at 3, so
    // ",DOC" lands before ",MP3"; a caret sent to the end would give "ZIP,MP3,DOC".
    SendMessageA(edit, EM_SETSEL, 3, 3);
    driver_->type(edit, ".");
    driver_->type(edit, ",DOC");
    typed = driver_->text(edit);
    SendMessageA(edit, EM_SETSEL, 0, 0);
    // Five characters are pasted and three stay, so the caret belongs at 3 and "Y" follows the
    // comma. The accented letter takes more than one byte in UTF-8, which would expose a caret
    // counted in bytes.
    driver_->paste(edit, "\u00e9.X*,");
    driver_->type(edit, "Y");
    pasted = driver_->text(edit);
  });
  EXPECT_EQ(typed, "ZIP,DOC,MP3");
  EXPECT_EQ(pasted, "\u00e9X,YZIP,DOC,MP3") << "two characters dropped before the caret";
}

TEST_F(CompressionPageTest, AMissingClientFileMakesThePageReadOnlyAndNothingIsCreated) {
  std::filesystem::remove(client_);
  bool bannedEnabled = true;
  driver_->answerMessageBoxes({IDOK});
  run([&](HWND sheet, HWND page) {
    bannedEnabled = driver_->isEnabled(GetDlgItem(page, IDC_BANNED_EXTENSIONS));
    // Leaving is part of the check: writing a profile string creates a missing file, so the page
    // must skip its save when it is read-only.
    driver_->selectPage(sheet, 1);
  });
  EXPECT_FALSE(bannedEnabled);
  EXPECT_FALSE(page_.Editable());
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"You do not have permission to change these settings"});
  EXPECT_FALSE(std::filesystem::exists(client_)) << "no stub of the clients' settings file";
}

TEST_F(CompressionPageTest, AMissingTessalyFolderIsMadeWithTheSharesAccessList) {
  std::filesystem::remove_all(addins_ + "/Tessaly");
  driver_->answerMessageBoxes({IDOK});
  run([&](HWND, HWND) {});
  ASSERT_TRUE(std::filesystem::is_directory(addins_ + "/Tessaly"));
  auto dacl = [](const std::string& path) {
    // The first call has no buffer and just reports the size needed; the second fetches the
    // descriptor. If the size stays 0 the result is empty.
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> bytes(needed);
    if (needed)
      GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, bytes.data(), needed, &needed);
    return bytes;
  };
  // Without this check, two failed reads would compare equal as empty lists and the next
  // expectation would pass for nothing.
  EXPECT_FALSE(dacl("\\\\BETA\\Add-ins").empty());
  EXPECT_EQ(dacl("\\\\BETA\\Add-ins\\Tessaly"), dacl("\\\\BETA\\Add-ins"));
  // The folder is there, the clients' file is not: read-only, told once.
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"You do not have permission to change these settings"});
}

TEST_F(CompressionPageTest, WhatToCompressRefusesASelectedFolderNeverChosen) {
  INT_PTR first = 0, second = 0;
  CompressionSettings none;
  CCompressWhat refused(none);
  driver_->answerMessageBoxes({IDOK});
  // The callback is registered before DoModal, which does not return until the dialog has ended.
  driver_->whenDialogShows([&](HWND dialog) {
    EXPECT_FALSE(driver_->isEnabled(GetDlgItem(dialog, IDC_WHAT_BROWSE)));
    driver_->click(dialog, IDC_WHAT_SELECTED);
    EXPECT_TRUE(driver_->isEnabled(GetDlgItem(dialog, IDC_WHAT_BROWSE)));
    EXPECT_EQ(driver_->text(GetDlgItem(dialog, IDC_WHAT_PATH)), kNoFolderChosen);
    driver_->click(dialog, IDOK);
    EXPECT_TRUE(driver_->isVisible(dialog));
    // The refused OK leaves the dialog open, so Cancel is needed to end the modal loop.
    driver_->click(dialog, IDCANCEL);
  });
  first = refused.DoModal(nullptr);
  CCompressWhat all(none);
  driver_->whenDialogShows([&](HWND dialog) {
    driver_->click(dialog, IDC_WHAT_ALL);
    driver_->click(dialog, IDC_WHAT_MAILBOXES);
    driver_->click(dialog, IDOK);
  });
  second = all.DoModal(nullptr);
  EXPECT_EQ(first, IDCANCEL);
  // Checked after both dialogs, so the single message also shows that choosing all folders raised
  // none.
  EXPECT_EQ(boxTexts(), std::vector<std::string>{kSelectedWithoutFolderMessage});
  EXPECT_EQ(second, IDOK);
  // All public folders is stored as -1, beside 0 for a selected folder and 1 for none. The folder
  // path keeps its placeholder text and the ID stays empty.
  EXPECT_EQ(all.Values().whatFolders, -1);
  EXPECT_EQ(all.Values().whatMailboxes, 1);
  EXPECT_EQ(all.Values().folderRoot, kNoFolderChosen);
  EXPECT_EQ(all.Values().folderRootId, "");
}

TEST_F(CompressionPageTest, SingleInstanceLimitsAreKeptAndTheDefaultsAreAskedAbout) {
  struct Case {
    const char* count;
    const char* age;
    int keptCount, keptAge; // what the dialog shows after the first OK
    bool ended;
  };
  // The count may be at most 5 and the age at least 30. A value outside is moved to its limit and
  // the other is left alone: 6/90 becomes 5/90, and 3/29 becomes 3/30.
  const Case cases[] = {
      {"5", "30", 5, 30, true},
      {"6", "90", 5, 90, false},
      {"3", "29", 3, 30, false},
  };
  for (const Case& c : cases) {
    // A new driver for each case starts with an empty list of boxes, so texts[0] is this case's
    // question about the defaults.
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    // Opened with the default values 3 and 90, the dialog has its defaults box ticked and the
    // edits locked.
    CompressionSISDialog dialog(3, 90);
    bool editsLocked = false, stillOpen = false;
    std::string shownCount, shownAge;
    // Yes answers the question about leaving the defaults. OK is for the limit message, which the
    // first case never raises.
    driver_->answerMessageBoxes({IDYES, IDOK});
    driver_->whenDialogShows([&](HWND d) {
      editsLocked = !driver_->isEnabled(GetDlgItem(d, IDC_SIS_COUNT));
      // This must come before the typing, because the edits are locked until the defaults are
      // given up.
      driver_->click(d, IDC_SIS_DEFAULTS); // cleared: the question, answered Yes
      driver_->retype(GetDlgItem(d, IDC_SIS_COUNT), c.count);
      driver_->retype(GetDlgItem(d, IDC_SIS_AGE), c.age);
      driver_->click(d, IDOK);
      stillOpen = IsWindowVisible(d) != FALSE;
      shownCount = driver_->text(GetDlgItem(d, IDC_SIS_COUNT));
      shownAge = driver_->text(GetDlgItem(d, IDC_SIS_AGE));
      // After a correction the dialog stays open with the corrected values, and a second OK
      // accepts them.
      if (stillOpen)
        driver_->click(d, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(nullptr), IDOK) << c.count << "/" << c.age;
    EXPECT_TRUE(editsLocked);
    EXPECT_EQ(stillOpen, !c.ended) << c.count << "/" << c.age;
    EXPECT_EQ(shownCount, std::to_string(c.keptCount));
    EXPECT_EQ(shownAge, std::to_string(c.keptAge));
    EXPECT_EQ(dialog.Count(), c.keptCount);
    EXPECT_EQ(dialog.Age(), c.keptAge);
    auto texts = boxTexts();
    ASSERT_GE(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("You are strongly recommended to use the default values", 0), 0u);
    if (!c.ended) {
      ASSERT_EQ(texts.size(), 2u);
    }
  }
}

TEST_F(CompressionPageTest, TheTemporaryFolderMustBeAPlainFullPath) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // An empty path is accepted, as are drive, rooted and share paths. A ".." part is refused even
  // in a full path, and "C:relative" is refused because Windows resolves it against the drive's
  // current folder.
  const Case cases[] = {
      {"", true},          {"C:\\Temp\\Plim", true}, {"/var/tmp/plim", true}, {"\\\\HOST\\share\\t", true},
      {"Temp", false},     {"C:\\Temp\\..\\Windows", false}, {"/var/tmp/../../etc", false},
      {"C:relative", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsAcceptableTempFolder(c.path), c.accepted) << c.path;
}

} // namespace

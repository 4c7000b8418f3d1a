// platform/ui/tests/ui_file_dialog_test.cpp - the file and folder choosers, answered as a user

#include "platform/ui/ui_file_dialog.h"

#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_file_chooser.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::ui::testing::UiTest;

// A folder with a few files and a sub-folder, gone after the test.
class FileChooserTest : public UiTest {
protected:
  // Hides the base class's static function of the same name, so the base version has to be called
  // by hand.
  static void SetUpTestSuite() {
    UiTest::SetUpTestSuite();
    // The chooser's messages are message boxes of the window layer, as in a GUI program.
    platform::ui::installQtUserInterface();
  }
  void SetUp() override {
    UiTest::SetUp();
    // Named for this process too: other checkouts run the same tests at the same time.
    folder_ = fs::path(::testing::TempDir()) /
              ("ui_file_dialog_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "_" + std::to_string(::getpid()));
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "sub");
    // Two text files and one log give the filter and multiple choice tests something to tell
    // apart.
    for (const char *name : {"a.txt", "b.txt", "notes.log"})
      std::ofstream(folder_ / name) << name;
    // The arrays have no initialisers. An empty file_ means that no name is proposed to the
    // chooser.
    std::memset(file_, 0, sizeof file_);
    std::memset(title_, 0, sizeof title_);
    ofn_.lStructSize = sizeof ofn_;
    // The structure holds bare pointers into the fixture, and the chooser writes its answers
    // straight into file_ and title_.
    ofn_.lpstrFile = file_;
    ofn_.nMaxFile = sizeof file_;
    ofn_.lpstrFileTitle = title_;
    ofn_.nMaxFileTitle = sizeof title_;
    // Kept in a member because ofn_ stores just the pointer; the characters of a temporary string
    // would be gone before the chooser opened.
    initialDir_ = folder_.string();
    ofn_.lpstrInitialDir = initialDir_.c_str();
  }
  void TearDown() override {
    UiTest::TearDown();
    fs::remove_all(folder_);
  }
  std::string path(const char *name) const { return (folder_ / name).string(); }
  // The chooser's answer: each step gets the chooser in turn while it shows.
  void answer(std::vector<std::function<void(HWND)>> steps) {
    // Queues the steps in order, so this must come before the call that opens the chooser, which
    // blocks until it is answered. A chooser that stays open after refusing a name is handed to
    // the next step.
    for (auto &step : steps)
      driver().whenDialogShows(step);
  }

  fs::path folder_;
  std::string initialDir_;
  char file_[512];
  char title_[64];
  OPENFILENAMEA ofn_{};
};

TEST_F(FileChooserTest, ATypedNameComesBackAsAFullPathWithItsOffsets) {
  std::string shownFolder, shownTitle;
  answer({[&](HWND chooser) {
    shownFolder = platform::ui::chooserFolder(chooser);
    shownTitle = driver().text(chooser);
    EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "a.txt"));
  }});
  ofn_.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER;
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(shownFolder, folder_.string());
  EXPECT_EQ(shownTitle, "Open");
  std::string chosen = file_;
  EXPECT_EQ(chosen, path("a.txt"));
  // Both offsets are indexes into the full path. For /t/a.txt the name starts at 3 and the
  // extension, after the dot, at 5.
  EXPECT_STREQ(file_ + ofn_.nFileOffset, "a.txt");
  EXPECT_STREQ(file_ + ofn_.nFileExtension, "txt");
  EXPECT_STREQ(title_, "a.txt");
}

TEST_F(FileChooserTest, FiltersChooseWhatIsListedAndTheIndexComesBack) {
  // a.txt does exist in the folder, so failing to pick it shows the filter at work. The short
  // limit keeps that expected failure quick.
  answer({[&](HWND chooser) {
    // Only the log shows under the second filter; picking it as a user does.
    EXPECT_FALSE(platform::ui::pickChooserFiles(chooser, {"a.txt"}, 300));
    EXPECT_TRUE(platform::ui::pickChooserFiles(chooser, {"notes.log"}));
  }});
  // Pairs of a label and a pattern, each ended by a null. The literal's own terminator supplies
  // the second null that closes the list.
  ofn_.lpstrFilter = "Text files\0*.txt\0Logs\0*.log\0All files\0*.*\0";
  // Filters count from 1, so 2 selects the logs.
  ofn_.nFilterIndex = 2;
  ofn_.lpstrTitle = "Choose a file";
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(std::string(file_), path("notes.log"));
  EXPECT_EQ(ofn_.nFilterIndex, 2u);
}

TEST_F(FileChooserTest, SeveralPickedFilesComeBackAsTheFolderThenEachName) {
  answer({[&](HWND chooser) {
    EXPECT_TRUE(platform::ui::pickChooserFiles(chooser, {"a.txt", "b.txt"}));
  }});
  ofn_.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_FILEMUSTEXIST;
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  // Read as a plain string the buffer stops at its first null, which comes right after the folder.
  EXPECT_EQ(std::string(file_), folder_.string());
  // The offset steps over the folder and its null to the first name.
  EXPECT_EQ(ofn_.nFileOffset, folder_.string().size() + 1);
  std::set<std::string> names;
  // Each name ends with a null and an empty name closes the list, which stops the loop.
  for (const char *name = file_ + ofn_.nFileOffset; *name; name += std::strlen(name) + 1)
    names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(FileChooserTest, CancelGivesFalseWithNoErrorAndLeavesTheBuffer) {
  std::strcpy(file_, "proposed.txt");
  answer({[&](HWND chooser) { EXPECT_TRUE(platform::ui::cancelChooser(chooser)); }});
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  // A cancelled chooser and a failed one both return FALSE; an error code of 0 is what marks the
  // cancel.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_STREQ(file_, "proposed.txt");
}

TEST_F(FileChooserTest, AMissingFileIsRefusedWithAMessageAndTheChooserStays) {
  // Queued beforehand, because the message box blocks while the chooser is still busy with the
  // refused name.
  driver().answerMessageBoxes({IDOK});
  answer({[&](HWND chooser) {
            EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "missing.txt"));
          },
          [&](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "b.txt")); }});
  ofn_.Flags = OFN_FILEMUSTEXIST;
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(std::string(file_), path("b.txt"));
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "missing.txt\nFile not found.\nCheck the file name and try again.");
  EXPECT_EQ(boxes[0].caption, "Open");
}

TEST_F(FileChooserTest, SavingAsksBeforeReplacingAndAddsTheDefaultExtension) {
  // No to replacing a.txt brings the chooser back for the second step. "report" gains the default
  // extension, and as report.txt does not exist there is no second question, hence exactly one
  // box.
  driver().answerMessageBoxes({IDNO});
  answer(
      {[&](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "a.txt")); },
       [&](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "report")); }});
  ofn_.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
  ofn_.lpstrDefExt = "txt";
  ASSERT_TRUE(GetSaveFileNameA(&ofn_));
  EXPECT_EQ(std::string(file_), path("report.txt"));
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "a.txt already exists.\nDo you want to replace it?");
  EXPECT_EQ(boxes[0].caption, "Save As");
}

TEST_F(FileChooserTest, WithoutTheOverwritePromptAnExistingFileIsTakenAtOnce) {
  answer({[&](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "a.txt")); }});
  ASSERT_TRUE(GetSaveFileNameA(&ofn_));
  EXPECT_EQ(std::string(file_), path("a.txt"));
  EXPECT_TRUE(driver().messageBoxes().empty());
}

TEST_F(FileChooserTest, AProposedPathOpensItsFolder) {
  // The file x.txt does not exist; its folder is what counts, and it must win over
  // lpstrInitialDir, which names the parent folder.
  std::string proposed = path("sub/x.txt");
  std::strcpy(file_, proposed.c_str());
  std::string shownFolder;
  answer({[&](HWND chooser) {
    shownFolder = platform::ui::chooserFolder(chooser);
    EXPECT_TRUE(platform::ui::cancelChooser(chooser));
  }});
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(shownFolder, (folder_ / "sub").string());
}

TEST_F(FileChooserTest, BadCallsFailWithTheirCodes) {
  struct Case {
    const char *what;
    // Changes a copy of the good structure, so a case does not carry its damage into the next.
    std::function<void(OPENFILENAMEA &)> spoil;
    std::function<void(HWND)> step; // when the chooser shows at all
    DWORD code;
  };
  std::vector<Case> cases{
      {"no size", [](OPENFILENAMEA &o) { o.lStructSize = 0; }, nullptr, CDERR_STRUCTSIZE},
      {"no file buffer", [](OPENFILENAMEA &o) { o.lpstrFile = nullptr; }, nullptr,
       CDERR_INITIALIZATION},
      {"no such panel template",
       [](OPENFILENAMEA &o) {
         o.Flags = OFN_ENABLETEMPLATE | OFN_ENABLEHOOK | OFN_EXPLORER;
         o.lpTemplateName = MAKEINTRESOURCEA(9999);
       },
       nullptr, CDERR_FINDRESFAILURE},
      {"a buffer too small for the path", [](OPENFILENAMEA &o) { o.nMaxFile = 8; },
       [](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "a.txt")); },
       FNERR_BUFFERTOOSMALL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The copy still points at the fixture's file_, which is why the size left by the last case
    // can be read there after the loop.
    OPENFILENAMEA ofn = ofn_;
    c.spoil(ofn);
    // The other cases fail before a chooser shows. A step queued for them would remain unanswered.
    if (c.step)
      driver().whenDialogShows(c.step);
    EXPECT_FALSE(GetOpenFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), c.code);
  }
  // The size the path needs is in the buffer's first two bytes.
  WORD needed = 0;
  // Copied out because a char array need not be aligned for a WORD.
  std::memcpy(&needed, file_, sizeof needed);
  // The count includes the closing null: a path of 40 characters needs 41.
  EXPECT_EQ(needed, path("a.txt").size() + 1);
}

// The extra panel: a child dialog with its own control, run by the hook procedure.
HINSTANCE const kPanelModule = reinterpret_cast<HINSTANCE>(0x5150);
constexpr int kPanelTemplate = 148;
constexpr int kPanelCheck = 1500;

struct PanelLog {
  LPARAM initParam = 0;
  HWND panel = nullptr;
  HWND chooserAtInit = nullptr;
  std::vector<UINT> notices;
  std::vector<std::string> pathsAtFileOk;
  // How many confirmations the hook will still refuse.
  int refuseFileOk = 1;
  bool checkedAtFileOk = false;
};
// The hook has no other way to reach the test's log, so this must be set before the chooser opens.
// It is cleared afterwards because the log is a local of the test.
PanelLog *gPanel = nullptr;

// Keeps the panel's window at creation, then logs the chooser's notices and decides on each
// CDN_FILEOK whether the choice may stand.
UINT_PTR panelHook(HWND panel, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    gPanel->initParam = lParam;
    gPanel->panel = panel;
    return TRUE;
  }
  if (message != WM_NOTIFY)
    return FALSE;
  auto *notify = reinterpret_cast<OFNOTIFYA *>(lParam);
  gPanel->notices.push_back(notify->hdr.code);
  if (notify->hdr.code == CDN_INITDONE)
    gPanel->chooserAtInit = notify->hdr.hwndFrom;
  if (notify->hdr.code == CDN_FILEOK) {
    char path[MAX_PATH] = {};
    // The panel is a child of the chooser, so the request for the current path goes to its parent,
    // with the buffer size in wParam.
    SendMessageA(GetParent(panel), CDM_GETFILEPATH, sizeof path, reinterpret_cast<LPARAM>(path));
    gPanel->pathsAtFileOk.push_back(path);
    gPanel->checkedAtFileOk = IsDlgButtonChecked(panel, kPanelCheck) == BST_CHECKED;
    // Tests the count before lowering it: it starts at 1, so the first confirmation is refused,
    // and the second finds 0 and is accepted.
    bool refuse = gPanel->refuseFileOk-- > 0;
    // A dialog procedure's return value just says that the message was handled. The verdict goes
    // through DWLP_MSGRESULT, where a nonzero value keeps the chooser open.
    SetWindowLongPtrA(panel, DWLP_MSGRESULT, refuse ? 1 : 0);
    return TRUE;
  }
  return FALSE;
}

TEST_F(FileChooserTest, TheExtraPanelRunsItsHookBesideTheChooser) {
  platform::ui::DialogTemplate panel;
  panel.style = WS_CHILD | DS_SETFONT;
  panel.cx = 190;
  panel.cy = 30;
  panel.items = {{kPanelCheck, "Button", "Compress to a ZIP file", BS_AUTOCHECKBOX | WS_TABSTOP, 0,
                  5, 5, 177, 12}};
  platform::ui::addDialogTemplate(kPanelModule, kPanelTemplate, panel);
  PanelLog log;
  gPanel = &log;
  HWND chooserSeen = nullptr;
  // One step types both names, since the chooser stays on screen between the refusal and the
  // second try.
  answer({[&](HWND chooser) {
            chooserSeen = chooser;
            // Clicked before a name is typed, so the box is already set when the hook reads it on
            // confirmation.
            EXPECT_TRUE(driver().click(GetDlgItem(log.panel, kPanelCheck)));
            EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "a.txt"));
            // The hook refuses the first confirmation: the chooser stays, and takes b.txt.
            driver().processEvents();
            EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, "b.txt"));
          }});
  ofn_.hInstance = kPanelModule;
  ofn_.lpTemplateName = MAKEINTRESOURCEA(kPanelTemplate);
  ofn_.lpfnHook = panelHook;
  // The template and the hook are each used because their own flag is set; filling in the fields
  // alone would not enable them.
  ofn_.Flags = OFN_ENABLEHOOK | OFN_ENABLETEMPLATE | OFN_EXPLORER | OFN_FILEMUSTEXIST;
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  gPanel = nullptr;
  EXPECT_EQ(std::string(file_), path("b.txt"));
  // The panel's WM_INITDIALOG must receive the caller's own structure, not a copy.
  EXPECT_EQ(log.initParam, reinterpret_cast<LPARAM>(&ofn_));
  ASSERT_NE(chooserSeen, nullptr);
  EXPECT_EQ(log.chooserAtInit, chooserSeen);
  ASSERT_FALSE(log.notices.empty());
  EXPECT_EQ(log.notices.front(), CDN_INITDONE);
  // The refused path is logged as well as the accepted one, which proves the hook was asked both
  // times.
  EXPECT_EQ(log.pathsAtFileOk, (std::vector<std::string>{path("a.txt"), path("b.txt")}));
  EXPECT_TRUE(log.checkedAtFileOk);
}

// The folder chooser: its callback sets the first folder; the picked folder comes back.
struct BrowseLog {
  std::string start;
  std::vector<int> messages;
};

// The last argument is the lParam of the BROWSEINFOA, here the test's log. The start folder is set
// on BFFM_INITIALIZED, when the chooser is ready to take messages; TRUE says that it comes as a
// path and not as an item list.
int browseCallback(HWND chooser, UINT message, LPARAM, LPARAM data) {
  auto *log = reinterpret_cast<BrowseLog *>(data);
  log->messages.push_back(static_cast<int>(message));
  if (message == BFFM_INITIALIZED)
    SendMessageA(chooser, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(log->start.c_str()));
  return 0;
}

TEST_F(FileChooserTest, AFolderIsChosenAndNamedByItsItemList) {
  BrowseLog log{folder_.string(), {}};
  // pszDisplayName carries no length, and the buffer is expected to hold MAX_PATH characters. It
  // receives the folder's bare name, while the full path is taken from the item list.
  char name[MAX_PATH] = {};
  BROWSEINFOA info{};
  info.pszDisplayName = name;
  info.lpszTitle = "Choose the folder for the archives";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = browseCallback;
  info.lParam = reinterpret_cast<LPARAM>(&log);
  std::string shownFolder;
  answer({[&](HWND chooser) {
    shownFolder = platform::ui::chooserFolder(chooser);
    EXPECT_TRUE(platform::ui::pickChooserFiles(chooser, {"sub"}));
  }});
  LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
  ASSERT_NE(chosen, nullptr);
  char chosenPath[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListA(chosen, chosenPath));
  // The caller owns the returned item list and must free it, here once the path has been read from
  // it.
  ILFree(chosen);
  EXPECT_EQ(std::string(chosenPath), (folder_ / "sub").string());
  EXPECT_STREQ(name, "sub");
  EXPECT_EQ(shownFolder, folder_.string());
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.front(), BFFM_INITIALIZED);

  // Reuses the same info and log, both still alive, to show that a cancel returns a null list.
  answer({[&](HWND chooser) { EXPECT_TRUE(platform::ui::cancelChooser(chooser)); }});
  EXPECT_EQ(SHBrowseForFolderA(&info), nullptr);
}

} // namespace

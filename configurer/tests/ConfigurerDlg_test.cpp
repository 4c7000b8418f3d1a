// configurer/tests/ConfigurerDlg_test.cpp - the main dialog's flows on real widgets

#include "configurer/ConfigurerDlg.h"

#include "configurer/CAboutDlg.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/tests/configurer_test_support.h"

#include "platform/base/string_util.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// Simulated clicks and typing drive a dialog on a temporary machine, and the results are checked
// in the widgets, in the dialog object and in the file on disk. SetUp writes a file with two
// options but does not load it, so a test starts without a location and calls load when it needs
// one. The helpers find rows by key in the list as displayed, which keeps them working in either
// sort order. They act on hwnd_ and list_, so a test that creates another dialog must point both
// at it first. The reply in boxes_ stays until it is changed.
class MainDialog : public cfgtest::ConfigurerUi {
protected:
  void SetUp() override {
    ConfigurerUi::SetUp();
    path_ = machine_.path("local/CompDB.qarv");
    cfgtest::writeText(path_, "[Settings]\r\nCompressOption=0\r\nBannedExtensions=mp3\r\n");
    hwnd_ = dialog_.Create();
    ASSERT_NE(hwnd_, nullptr);
    ShowWindow(hwnd_, SW_SHOW);
    list_ = GetDlgItem(hwnd_, IDC_OPTION_LIST);
  }

  // The keys the list shows, in its order.
  std::vector<std::string> keys() const {
    std::vector<std::string> all;
    int count = static_cast<int>(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0));
    // Reads the control itself rather than the dialog's options, so filtering and sorting show up
    // in the result.
    for (int i = 0; i < count; ++i) {
      char text[64] = {};
      LVITEMA item{};
      item.iSubItem = 0;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(list_, LVM_GETITEMTEXTA, static_cast<WPARAM>(i),
                   reinterpret_cast<LPARAM>(&item));
      all.emplace_back(text);
    }
    return all;
  }
  void pick(const std::string &key) {
    auto all = keys();
    auto at = std::find(all.begin(), all.end(), key);
    ASSERT_NE(at, all.end()) << key;
    ASSERT_TRUE(views_.selectListItem(list_, static_cast<int>(at - all.begin())));
    // Confirms that the dialog has followed the selection; otherwise a later tick or typed value
    // could land on another row.
    ASSERT_EQ(driver().text(GetDlgItem(hwnd_, IDC_OPTION_NAME)), key);
  }
  // Load answered with the local file `path`.
  void load(const std::string &path) {
    // The path is copied into the handler, which runs later, when the chooser appears.
    driver().whenDialogShows([this, path](HWND chooser) {
      EXPECT_TRUE(driver().click(chooser, IDC_LOCAL_RADIO));
      EXPECT_TRUE(driver().retype(GetDlgItem(chooser, IDC_LOCAL_EDIT), path));
      EXPECT_TRUE(driver().click(chooser, IDOK));
    });
    // Success of the load is not checked here, because a test also uses this helper with a path
    // that must be refused.
    ASSERT_TRUE(driver().click(hwnd_, IDC_LOAD));
  }
  // The picture the row of `key` shows.
  platform::ui::ItemPicture picture(const std::string &key) {
    auto all = keys();
    auto at = std::find(all.begin(), all.end(), key);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_NE(at, all.end()) << key;
    return views_.listItemPicture(list_, static_cast<int>(at - all.begin()));
  }
  std::string value(const std::string &path, const char *key) {
    char text[512] = {};
    // The default text separates a missing key from one that is present with an empty value.
    GetPrivateProfileStringA("Settings", key, "<absent>", text, sizeof text, path.c_str());
    return text;
  }

  std::string path_;
  ConfigurerDlg dialog_;
  HWND hwnd_ = nullptr;
  HWND list_ = nullptr;
  platform::ui::ViewTestDriver views_;
};

TEST_F(MainDialog, WithoutALocationTheCommandsSaySoAndNothingCanBeTicked) {
  EXPECT_EQ(driver().text(GetDlgItem(hwnd_, IDC_STATUS)), "No configuration details loaded");
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(hwnd_, IDC_PRESENT)));
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(hwnd_, IDC_VALUE)));
  // The order of these ids fixes the order of the expected texts below.
  for (int id : {IDC_SAVE, IDC_COPY, IDC_WRITE_MAILABLE})
    EXPECT_TRUE(driver().click(hwnd_, id));
  EXPECT_EQ(cfgtest::texts(boxes_),
            (std::vector<std::string>{ConfigurerText(IDS_SAVE_NOT_LOADED),
                                      ConfigurerText(IDS_COPY_NOT_LOADED),
                                      ConfigurerText(IDS_EXPORT_NOT_LOADED)}));
  EXPECT_TRUE(driver().click(hwnd_, IDC_EXIT));
  EXPECT_TRUE(dialog_.HasEnded()) << "nothing to save: no question";
  // Still the three boxes from the loop: Exit added none.
  EXPECT_EQ(boxes_.boxes().size(), 3u);
}

TEST_F(MainDialog, AnEditedValueIsSavedWithoutLeavingTheRow) {
  load(path_);
  EXPECT_EQ(driver().text(GetDlgItem(hwnd_, IDC_STATUS)),
            "Configuration details for Local file " + path_);
  pick("MinSizeToCompress");
  EXPECT_EQ(driver().text(GetDlgItem(hwnd_, IDC_MEANING)),
            "Files smaller than this will not be considered for compression");
  EXPECT_EQ(driver().text(GetDlgItem(hwnd_, IDC_DEFAULT)), "0=Disabled");
  // The option is not in the file, so its value cannot be typed until the row is ticked.
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(hwnd_, IDC_VALUE)));
  EXPECT_TRUE(driver().click(hwnd_, IDC_PRESENT));
  EXPECT_TRUE(driver().isEnabled(GetDlgItem(hwnd_, IDC_VALUE)));
  EXPECT_TRUE(driver().retype(GetDlgItem(hwnd_, IDC_VALUE), "20"));
  // The row is still selected, so Save itself has to pick up the text in the edit field; nothing
  // has moved the selection to commit it.
  EXPECT_TRUE(driver().click(hwnd_, IDC_SAVE));
  EXPECT_EQ(value(path_, "MinSizeToCompress"), "20");
  // An option that was not touched must survive the save.
  EXPECT_EQ(value(path_, "BannedExtensions"), "mp3");
  EXPECT_FALSE(dialog_.IsChanged());
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(boxes_.boxes().empty()) << cfgtest::texts(boxes_).front();
}

// Exit, Esc and the close box all ask; No leaves the file as it was.
TEST_F(MainDialog, EveryWayOfClosingAfterAChangeAsks) {
  struct Case {
    const char *label;
    std::function<void(platform::ui::TestDriver &, HWND)> close;
  };
  const Case cases[] = {
      {"Exit", [](platform::ui::TestDriver &d, HWND w) { d.click(w, IDC_EXIT); }},
      {"Esc",
       [](platform::ui::TestDriver &d, HWND w) { d.pressKey(w, platform::ui::TestKey::Escape); }},
      {"the close box", [](platform::ui::TestDriver &d, HWND w) { d.pressCloseButton(w); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A dialog that has ended cannot serve the next case, so each case creates its own and
    // redirects hwnd_ and list_ to it before load and pick.
    ConfigurerDlg dialog;
    hwnd_ = dialog.Create();
    ShowWindow(hwnd_, SW_SHOW);
    list_ = GetDlgItem(hwnd_, IDC_OPTION_LIST);
    // Each case must count its own question only.
    boxes_.clear();
    load(path_);
    pick("AutoDeCompress");
    // AutoDeCompress is not in the file, so this tick is the unsaved change that makes closing
    // ask.
    EXPECT_TRUE(driver().click(hwnd_, IDC_PRESENT));
    boxes_.setReply(IDNO);
    c.close(driver(), hwnd_);
    // Lets anything the close action queued run before the results are checked.
    driver().processEvents();
    EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_SAVE_CHANGES)}));
    EXPECT_TRUE(dialog.HasEnded());
    EXPECT_EQ(value(path_, "AutoDeCompress"), "<absent>");
    boxes_.setReply(0);
    // The window goes before the dialog object, which leaves scope at the end of this pass.
    DestroyWindow(hwnd_);
  }
}

TEST_F(MainDialog, LoadAfterChangesWithABlankNumberStops) {
  load(path_);
  pick("MaxSizeCompressed");
  // Ticked with no value typed: a numeric option that is present but blank, which cannot be saved.
  EXPECT_TRUE(driver().click(hwnd_, IDC_PRESENT));
  std::string other = machine_.path("local/other.qarv");
  cfgtest::writeText(other, "[Settings]\r\nCompressOption=2\r\n");
  bool chooserShown = false;
  driver().whenDialogShows([&](HWND chooser) {
    chooserShown = true;
    // Should the chooser appear after all, it is cancelled, so the test fails on the flag instead
    // of waiting for an answer.
    driver().click(chooser, IDCANCEL);
  });
  // Yes means save first. The save is refused because of the blank number, and that must stop the
  // load as well: the question comes first, then the complaint, and no chooser.
  boxes_.setReply(IDYES);
  EXPECT_TRUE(driver().click(hwnd_, IDC_LOAD));
  EXPECT_EQ(cfgtest::texts(boxes_),
            (std::vector<std::string>{
                ConfigurerText(IDS_SAVE_BEFORE_LOAD),
                "Illegal value - the numeric option 'MaxSizeCompressed' is present but blank"}));
  EXPECT_FALSE(chooserShown);
  // The old location and the edits both remain, so the user can correct the value and try again.
  EXPECT_EQ(dialog_.ConfigPath(), path_);
  EXPECT_TRUE(dialog_.IsChanged());
  driver().processEvents();
}

TEST_F(MainDialog, TheWebOnlyViewListsExactlyTheWebKeys) {
  std::vector<std::string> every = keys();
  EXPECT_EQ(every.size(), 51u) << "every row with a key";
  // The list starts out sorted, and the comparison ignores case just as the expected order does.
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end(), [](const auto &a, const auto &b) {
    return _stricmp(a.c_str(), b.c_str()) < 0;
  }));
  EXPECT_TRUE(driver().click(hwnd_, IDC_OWA_ONLY));
  std::vector<std::string> web = keys();
  // A set ignores order, but it would also hide a key listed twice; the separate size check
  // catches that.
  std::set<std::string> shown(web.begin(), web.end());
  EXPECT_EQ(shown,
            (std::set<std::string>{"CompressOption", "MinSizeToCompress", "BannedExtensions",
                                   "SmartMixedMode", "SmartCheckDlist", "ShowButtonsWhenSmart",
                                   "SmartDefault", "Smart1", "Smart2", "Smart3", "Smart4", "Smart5",
                                   "Smart6", "Smart7", "Smart8", "Smart9"}));
  EXPECT_EQ(web.size(), 16u);
  // Sorting was on, so this click turns it off while the web filter stays. Sorted, the list would
  // begin with BannedExtensions and end with SmartMixedMode; in table order it begins with
  // CompressOption and ends with Smart9.
  EXPECT_TRUE(driver().click(hwnd_, IDC_SORT));
  EXPECT_EQ(keys().front(), "CompressOption") << "table order";
  EXPECT_EQ(keys().back(), "Smart9");
}

// A write that fails keeps the edits and the window (the lock beside the file cannot be
// taken, which stops every writer, root too).
TEST_F(MainDialog, AFailedWriteKeepsTheChangesAndTheWindow) {
  load(path_);
  std::filesystem::create_directories(path_ + ".lock");
  pick("BannedExtensions");
  // The loaded file already contains this option, so the value can be typed without ticking the
  // row.
  EXPECT_TRUE(driver().retype(GetDlgItem(hwnd_, IDC_VALUE), "mp3,avi"));
  EXPECT_TRUE(driver().click(hwnd_, IDC_SAVE));
  ASSERT_EQ(boxes_.boxes().size(), 1u);
  // rfind with position 0 tests for a prefix; the error code that follows is left open.
  EXPECT_EQ(boxes_.boxes()[0].text.rfind("An error has occurred writing to configuration file '" +
                                             path_ + "' error code ",
                                         0),
            0u)
      << boxes_.boxes()[0].text;
  EXPECT_TRUE(dialog_.IsChanged());
  boxes_.clear();
  // Yes makes Exit try to save, and the lock is still there, so the save fails again and the
  // dialog must not end.
  boxes_.setReply(IDYES);
  EXPECT_TRUE(driver().click(hwnd_, IDC_EXIT));
  EXPECT_EQ(boxes_.boxes().size(), 2u) << "the question, then the failed write";
  EXPECT_FALSE(dialog_.HasEnded());
  EXPECT_TRUE(driver().isVisible(hwnd_));
  // Index 6 is the row of BannedExtensions in the option table; the edit is still held in memory
  // after two failed writes.
  EXPECT_EQ(dialog_.Options()[6].value, "mp3,avi");
  // With the lock gone and the reply still Yes, the same Exit click now saves and closes.
  std::filesystem::remove(path_ + ".lock");
  EXPECT_TRUE(driver().click(hwnd_, IDC_EXIT));
  EXPECT_TRUE(dialog_.HasEnded());
  EXPECT_EQ(value(path_, "BannedExtensions"), "mp3,avi");
}

TEST_F(MainDialog, AnUnreadableFileIsNotLoaded) {
  std::string folder = machine_.path("local/CompDB.dir");
  std::filesystem::create_directories(folder);
  load(folder); // a folder exists but is no file to read
  EXPECT_FALSE(dialog_.IsLoaded());
  // Guards the back() calls below, which need at least one box.
  ASSERT_FALSE(boxes_.boxes().empty());
  EXPECT_EQ(boxes_.boxes().back().text.rfind(
                "The configuration file '" + folder + "' exists but cannot be read", 0),
            0u)
      << boxes_.boxes().back().text;
}

// Each row's picture says whether its option is in the file, and follows the tick.
TEST_F(MainDialog, EachRowsPictureShowsWhetherItsOptionIsPresent) {
  platform::ui::ItemPicture absent = picture("CompressOption");
  ASSERT_EQ(absent.width, 16);
  ASSERT_EQ(absent.height, 16);
  // The top byte of a pixel is its alpha value; 0 means fully transparent.
  EXPECT_EQ(absent.at(0, 0) >> 24, 0u) << "white is transparent";
  for (const std::string &key : keys())
    EXPECT_EQ(picture(key).pixels, absent.pixels) << key << ": nothing loaded, nothing present";

  load(path_);
  platform::ui::ItemPicture present = picture("CompressOption");
  ASSERT_EQ(present.width, 16);
  EXPECT_NE(present.pixels, absent.pixels);
  // The file holds CompressOption and BannedExtensions but not MinSizeToCompress, so the first two
  // share the new picture and the third keeps the old one.
  EXPECT_EQ(picture("BannedExtensions").pixels, present.pixels);
  EXPECT_EQ(picture("MinSizeToCompress").pixels, absent.pixels);

  pick("MinSizeToCompress");
  EXPECT_TRUE(driver().click(hwnd_, IDC_PRESENT));
  EXPECT_EQ(picture("MinSizeToCompress").pixels, present.pixels) << "ticked";
  // Sorting refills the list, so the picture has to come from the option's state and not from the
  // row it had before.
  EXPECT_TRUE(driver().click(hwnd_, IDC_SORT));
  EXPECT_EQ(picture("MinSizeToCompress").pixels, present.pixels) << "the list refilled";
  pick("CompressOption");
  // The option is present, so this click clears it.
  EXPECT_TRUE(driver().click(hwnd_, IDC_PRESENT));
  EXPECT_EQ(picture("CompressOption").pixels, absent.pixels) << "cleared";
  // Both ticks are unsaved; should closing ask about them, No discards them.
  boxes_.setReply(IDNO);
}

// The window menu's About item opens the box with the program's icon, name and version.
TEST_F(MainDialog, TheAboutBoxShowsTheProgramsIconNameAndVersion) {
  platform::ui::MenuDriver menus;
  EXPECT_EQ(menus.systemItem(hwnd_, IDM_ABOUTBOX).text, "About PlimCfg...");
  // The checks in the handler run only if the box opens, so this flag keeps the test from passing
  // without them.
  bool shown = false;
  driver().whenDialogShows([&](HWND about) {
    shown = true;
    EXPECT_EQ(driver().text(about), "About Plim Compression Configurer");
    EXPECT_EQ(driver().text(GetDlgItem(about, IDC_VERSION)), "Version: " PLIM_VERSION_DOTTED);
    EXPECT_NE(driver().pictureSize(GetDlgItem(about, IDC_ABOUT_ICON)), (std::pair<int, int>{0, 0}));
    // The label is looked up by its exact text, so a wrong program name leaves the handle null.
    HWND name = FindWindowExA(about, nullptr, "Static", "Plim Compression Configurer");
    EXPECT_NE(name, nullptr);
    EXPECT_TRUE(driver().isVisible(name));
    // Closes the box, so that the menu click that opened it can return.
    EXPECT_TRUE(driver().click(about, IDOK));
  });
  ASSERT_TRUE(menus.clickSystem(hwnd_, IDM_ABOUTBOX));
  EXPECT_TRUE(shown);
  EXPECT_TRUE(IsWindow(hwnd_)) << "the main dialog stays";

  // A file without a version block (or none at all) shows "Unknown".
  cfgtest::writeText(machine_.path("local/plain.txt"), "no version here");
  EXPECT_EQ(ProductVersionText(machine_.path("local/plain.txt")), "Version: Unknown");
  EXPECT_EQ(ProductVersionText(machine_.path("local/none")), "Version: Unknown");
}

} // namespace

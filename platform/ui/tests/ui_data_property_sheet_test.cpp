// platform/ui/tests/ui_data_property_sheet_test.cpp - modeless sheets and their pages coming and going

#include "platform/ui/ui_data_property_sheet.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::ui::DataPropertyPage;
using platform::ui::DataPropertySheet;
using platform::ui::DialogTemplate;
using platform::ui::testing::UiTest;

// Keeps a modeless sheet up while pages are added, switched, refused and removed, and checks after
// the steps which page is active and which windows are left. RecordingPage logs the calls the
// sheet makes on it and can be told to refuse them, while the fixture supplies an owner window,
// three such pages and one sheet. A page's text lives in its member and is exchanged with the edit
// control, so it outlasts the page's window. One test works on PropertySheetA directly, and
// another compares saved images of the owner.
constexpr int kName = 1037;

// A page that records what the sheet asked of it and keeps one text member.
class RecordingPage : public DataPropertyPage {
public:
  // The dialog title is read from title_ because the parameter has already been moved from.
  explicit RecordingPage(std::string title) : title_(std::move(title)) {
    dialog_.title = title_;
    dialog_.cx = 200;
    dialog_.cy = 90;
    dialog_.items = {{kName, "Edit", "", WS_TABSTOP | WS_BORDER, 0, 10, 10, 150, 12}};
  }
  // Points into the page itself, so it is valid only as long as the page exists.
  const DialogTemplate *Template() const { return &dialog_; }

  // Records and accepts without calling the base class, unlike OnKillActive, whose base call does
  // the saving.
  BOOL OnSetActive() override {
    seen.push_back("setactive");
    return TRUE;
  }
  BOOL OnKillActive() override {
    seen.push_back("killactive");
    // When refusing, the base class is not called, so the text is not saved into name either.
    return refuseLeaving ? FALSE : DataPropertyPage::OnKillActive();
  }
  BOOL OnQueryCancel() override {
    seen.push_back("querycancel");
    return !refuseCancel;
  }

  // Calls in the order they arrived; tests clear it to look at a single step.
  std::vector<std::string> seen;
  std::string name;
  bool refuseLeaving = false;
  bool refuseCancel = false;
  // Counts how often a window was made for this page, which shows whether one was kept or created
  // again.
  int inits = 0;

protected:
  BOOL OnInitDialog() override {
    ++inits;
    return DataPropertyPage::OnInitDialog();
  }
  void DoDataExchange(CDataExchange *dx) override { DDX_Text(dx, kName, name); }

private:
  std::string title_;
  DialogTemplate dialog_;
};

class DataPropertySheetTest : public UiTest {
protected:
  // A failed ASSERT here keeps the test body from running without an owner.
  void SetUp() override {
    UiTest::SetUp();
    owner_.title = "Qarv Plim Compression Admin";
    owner_.cx = 320;
    owner_.cy = 240;
    ownerHwnd_ = CreateDialogIndirectParamA(nullptr, &owner_, nullptr, nullptr, 0);
    ASSERT_NE(ownerHwnd_, nullptr);
    ShowWindow(ownerHwnd_, SW_SHOW);
  }

  // Looks the window up by its current position. Removing a page moves the later ones down, so the
  // same index can mean another page afterwards.
  HWND page(int index) {
    return reinterpret_cast<HWND>(
        SendMessageA(sheet_.GetSafeHwnd(), PSM_INDEXTOHWND, static_cast<WPARAM>(index), 0));
  }

  DialogTemplate owner_;
  HWND ownerHwnd_ = nullptr;
  RecordingPage compression_{"Compression"};
  RecordingPage status_{"Status"};
  RecordingPage schedule_{"Compression Schedule"};
  // Declared after the pages and so destroyed before them, while the pages it refers to still
  // exist.
  DataPropertySheet sheet_;
};

TEST_F(DataPropertySheetTest, AModelessSheetHasNoButtonsAndCanLoseItsCaption) {
  ASSERT_TRUE(sheet_.AddPage(compression_, compression_.Template()));
  // The style passed here leaves out WS_CAPTION, which is why the sheet comes up without a title
  // bar.
  ASSERT_TRUE(sheet_.Create(ownerHwnd_, WS_POPUP | WS_VISIBLE));
  HWND sheet = sheet_.GetSafeHwnd();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(GetParent(sheet), ownerHwnd_);
  EXPECT_TRUE(driver().isVisible(sheet));
  EXPECT_EQ(GetWindowLongPtrA(sheet, GWL_STYLE) & WS_CAPTION, 0);
  for (int id : {IDOK, IDCANCEL})
    EXPECT_FALSE(driver().isVisible(GetDlgItem(sheet, id))) << id;
  // Apply is not there at all, while OK and Cancel above are only required not to be visible.
  EXPECT_EQ(GetDlgItem(sheet, ID_APPLY_NOW), nullptr);
  // The page is shown and the sheet ends below it, where the buttons were.
  EXPECT_EQ(sheet_.GetActivePage(), &compression_);
  RECT sheetRect{}, pageRect{};
  GetWindowRect(sheet, &sheetRect);
  GetWindowRect(page(0), &pageRect);
  EXPECT_LE(pageRect.bottom, sheetRect.bottom);
  // Less than 20 pixels below the page leaves no room for a row of buttons.
  EXPECT_LT(sheetRect.bottom - pageRect.bottom, 20);
  // The caption can come back, as a style change brings it.
  SetWindowLongPtrA(sheet, GWL_STYLE, GetWindowLongPtrA(sheet, GWL_STYLE) | WS_CAPTION);
  // WS_CAPTION is made of two bits, so the masked style is compared with the whole value; a test
  // for nonzero would pass with a border alone.
  EXPECT_EQ(GetWindowLongPtrA(sheet, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(driver().isVisible(sheet));
}

TEST_F(DataPropertySheetTest, PagesComeAndGoWhileTheSheetLives) {
  ASSERT_TRUE(sheet_.AddPage(compression_, compression_.Template()));
  ASSERT_TRUE(sheet_.Create(ownerHwnd_));
  ASSERT_TRUE(sheet_.AddPage(status_, status_.Template()));
  ASSERT_TRUE(sheet_.AddPage(schedule_, schedule_.Template()));
  EXPECT_EQ(sheet_.GetPageCount(), 3);
  EXPECT_EQ(sheet_.GetActivePage(), &compression_); // added pages wait their turn
  EXPECT_TRUE(status_.seen.empty());

  ASSERT_TRUE(sheet_.SetActivePage(status_));
  EXPECT_EQ(sheet_.GetActiveIndex(), 1);
  // The first entry dates from the creation of the sheet, the second from being left just now.
  EXPECT_EQ(compression_.seen, (std::vector<std::string>{"setactive", "killactive"}));
  EXPECT_EQ(status_.seen, std::vector<std::string>{"setactive"});
  driver().retype(GetDlgItem(page(1), kName), "EXCH01");
  ASSERT_TRUE(sheet_.SetActivePage(2)); // leaving saves the member
  ASSERT_TRUE(sheet_.SetActivePage(1));
  EXPECT_EQ(status_.name, "EXCH01");

  // The active page goes: the next one is shown, the removed one is not asked.
  status_.seen.clear();
  schedule_.seen.clear();
  ASSERT_TRUE(sheet_.RemovePage(status_));
  EXPECT_TRUE(status_.seen.empty());
  EXPECT_EQ(status_.GetSafeHwnd(), nullptr); // its window went with it
  // With status_ gone from position 1, schedule_ moves down from 2 to 1 and takes over as the
  // active page.
  EXPECT_EQ(sheet_.GetActivePage(), &schedule_);
  EXPECT_EQ(schedule_.seen, std::vector<std::string>{"setactive"});

  // Removing the last page shows the one before; a page added again is made afresh.
  ASSERT_TRUE(sheet_.RemovePage(1));
  EXPECT_EQ(sheet_.GetActivePage(), &compression_);
  ASSERT_TRUE(sheet_.AddPage(status_, status_.Template()));
  ASSERT_TRUE(sheet_.SetActivePage(1));
  // One window was made at the first activation and another after the page was removed and added
  // again.
  EXPECT_EQ(status_.inits, 2);
  EXPECT_EQ(driver().text(GetDlgItem(page(1), kName)), "EXCH01"); // the member it saved

  // Every page gone, then one back: it becomes the active page.
  ASSERT_TRUE(sheet_.RemovePage(0));
  // Position 0 is removed twice because status_ moves there once compression_ is gone.
  ASSERT_TRUE(sheet_.RemovePage(0));
  EXPECT_EQ(sheet_.GetActivePage(), nullptr);
  ASSERT_TRUE(sheet_.AddPage(schedule_, schedule_.Template()));
  EXPECT_EQ(sheet_.GetActivePage(), &schedule_);
  // Only one page is left, so position 3 is out of range and nothing is removed.
  EXPECT_FALSE(sheet_.RemovePage(3));
}

TEST_F(DataPropertySheetTest, TheActivePageMayRefuseToBeLeft) {
  ASSERT_TRUE(sheet_.AddPage(compression_, compression_.Template()));
  ASSERT_TRUE(sheet_.AddPage(status_, status_.Template()));
  ASSERT_TRUE(sheet_.Create(ownerHwnd_));
  compression_.refuseLeaving = true;
  EXPECT_FALSE(sheet_.SetActivePage(1));
  // A true result here means that the tab could be clicked, not that the page changed, as the next
  // check shows.
  ASSERT_TRUE(driver().selectPage(sheet_.GetSafeHwnd(), 1)); // the tab, as a user
  EXPECT_EQ(sheet_.GetActivePage(), &compression_);
  EXPECT_TRUE(status_.seen.empty());
  compression_.refuseLeaving = false;
  EXPECT_TRUE(sheet_.SetActivePage(1));
  EXPECT_EQ(sheet_.GetActivePage(), &status_);
}

TEST_F(DataPropertySheetTest, DestroyingTheOwnerTakesTheSheetAndItsPageWindows) {
  ASSERT_TRUE(sheet_.AddPage(compression_, compression_.Template()));
  ASSERT_TRUE(sheet_.Create(ownerHwnd_));
  // The handle is kept from before, because sheet_ gives back nullptr once its window is gone.
  HWND sheet = sheet_.GetSafeHwnd();
  ASSERT_TRUE(DestroyWindow(ownerHwnd_));
  EXPECT_FALSE(IsWindow(sheet));
  EXPECT_EQ(compression_.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet_.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet_.GetActivePage(), nullptr);
  // With no window left there is nothing to destroy, and the call reports that instead of failing
  // hard.
  EXPECT_FALSE(sheet_.DestroyWindow());
}

TEST_F(DataPropertySheetTest, CreateNeedsPagesWithTemplates) {
  EXPECT_FALSE(sheet_.Create(ownerHwnd_));
  // With no template the page is refused when it is added, so it does not count towards the pages
  // below.
  EXPECT_FALSE(sheet_.AddPage(compression_, nullptr, 4711));
  EXPECT_EQ(sheet_.GetPageCount(), 0);
}

// The Win32 sheet underneath: a modeless one's OK and Cancel leave it to its owner, and
// Cancel asks the active page first.
TEST_F(DataPropertySheetTest, ModelessOkAndCancelTellTheOwnerToDestroyTheSheet) {
  PROPSHEETPAGEA pages[] = {compression_.Page(compression_.Template())};
  PROPSHEETHEADERA header{sizeof header, PSH_MODELESS, ownerHwnd_, nullptr, "Options", 1, 0,
                          pages};
  // For a modeless sheet the result is the window handle, with -1 for failure, so it is checked
  // before the cast.
  INT_PTR made = PropertySheetA(&header);
  ASSERT_NE(made, -1);
  auto sheet = reinterpret_cast<HWND>(made);
  // This message is how an owner learns that a modeless sheet is finished: it returns a page
  // window while the sheet is in use and null once it has been closed by a button. The owner then
  // destroys the window, as this test does at the end.
  EXPECT_NE(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0), 0);
  compression_.refuseCancel = true;
  driver().click(GetDlgItem(sheet, IDCANCEL));
  EXPECT_EQ(compression_.seen.back(), "querycancel");
  EXPECT_NE(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0), 0); // still going
  compression_.refuseCancel = false;
  driver().click(GetDlgItem(sheet, IDCANCEL));
  EXPECT_EQ(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0), 0);
  EXPECT_TRUE(IsWindow(sheet));
  DestroyWindow(sheet);
  EXPECT_FALSE(IsWindow(sheet));
}

// Returns the bytes of the image file, or an empty string if saving failed. The process id in the
// file name keeps test processes running side by side from overwriting each other's picture.
std::string pictureOf(HWND hwnd) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("plim-ui-sheet-" + std::to_string(::getpid()) + ".png"))
                         .string();
  if (!platform::ui::saveWindowImage(hwnd, path))
    return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

TEST_F(DataPropertySheetTest, APictureOfTheOwnerShowsTheSheetLaidOverIt) {
  ASSERT_TRUE(sheet_.AddPage(compression_, compression_.Template()));
  ASSERT_TRUE(sheet_.Create(ownerHwnd_, WS_POPUP));
  std::string alone = pictureOf(ownerHwnd_);
  // Without this check, pictures that all failed would be empty and the last comparison would
  // still pass.
  ASSERT_FALSE(alone.empty());
  RECT owner{};
  GetWindowRect(ownerHwnd_, &owner);
  // Puts the sheet 10 pixels inside the owner's corner so that they overlap. The zero width and
  // height are ignored because of SWP_NOSIZE.
  SetWindowPos(sheet_.GetSafeHwnd(), nullptr, owner.left + 10, owner.top + 10, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(sheet_.GetSafeHwnd(), SW_SHOW);
  // Lets pending events run so that the sheet is drawn before the picture is taken.
  driver().processEvents();
  EXPECT_NE(pictureOf(ownerHwnd_), alone);
  ShowWindow(sheet_.GetSafeHwnd(), SW_HIDE);
  // The comparison is byte for byte, so hiding the sheet has to bring back exactly the first
  // picture.
  EXPECT_EQ(pictureOf(ownerHwnd_), alone);
}

} // namespace

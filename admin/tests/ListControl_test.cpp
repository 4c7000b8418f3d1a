// admin/tests/ListControl_test.cpp - column layouts in the profile, sorting, fitting, the layout dialog
//
// A list of five named lines in a dialog on real widgets, its layout kept in ALPHA's
// application profile.

#include "admin/ListControl.h"

#include "admin/ListLayoutDial.h"
#include "admin/VoskAdminApp.h"

#include "platform/ui/tests/ui_test_images.h"
#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_gdi.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Runs the list control's column layouts, sorting, text fitting, layout dialog and owner drawing.
// The list classes answer for rows in OnGetData and for order in OnCompareItems, and the dialogs
// attach them to control 100 and pass messages on to them. A test that needs a window hands
// whenDialogShows a callback before DoModal, works on the live window inside it, and copies
// results into locals that are checked once the dialog has ended. Layout tests also read and write
// the profile through the application object that the fixture makes first. These defaults serve
// with different counts, so a count of 2 gives Name and Size.
const ListColumnDefault kDefaults[] = {
    {1, "Name", 120, LVCFMT_LEFT}, {2, "Size", 60, LVCFMT_RIGHT}, {3, "Kind", 80, LVCFMT_CENTER},
    {4, "Owner", 90, LVCFMT_LEFT}, {5, "Folder", 150, LVCFMT_LEFT},
};

// Neither ascending nor descending, so a sort in either direction has to move lines. The index of
// a name here is also the data value its row carries.
const char* const kNames[] = {"delta", "alpha", "echo", "charlie", "bravo"};

// Gives the same name for a row whatever the column, so it suits tests that show one column or
// that look only at the layout and never attach a window.
class NamesList : public ListControl {
public:
  bool OnGetData(int row, int, std::string& text, int& image, LPARAM& data) override {
    // The check keeps kNames from being read outside its five entries, and false tells the caller
    // that there is no such row.
    if (row < 0 || row >= 5)
      return false;
    text = kNames[row];
    image = I_IMAGENONE;
    data = row;
    return true;
  }
  // The two values are the data set in OnGetData, not line positions, so they still index kNames
  // correctly after the lines have moved.
  int OnCompareItems(LPARAM a, LPARAM b, int) override {
    return std::string(kNames[a]).compare(kNames[b]);
  }
};

// A dialog holding the list; forwards its notifications.
class ListDialog : public platform::ui::DataDialog {
public:
  NamesList list;

protected:
  BOOL OnInitDialog() override {
    // The control has to be attached before columns and rows can go into it, and the layout loaded
    // before RebuildColumns uses it. The count of 1 leaves Name as the only column, which is
    // header 0 in the sorting test.
    list.Attach(GetDlgItem(m_hWnd, 100));
    list.Load("TestColumns", kDefaults, 1);
    list.RebuildColumns();
    list.SetData();
    return TRUE;
  }
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnNotify(NMHDR* header, LRESULT* result) override { return list.OnNotify(header, result); }
};

// Gives each test its own application object, driver and scratch registry, and takes them down in
// reverse order, so that a layout saved by one test is written and read while its profile is
// there.
class ListControlTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    // The last argument of 0 keeps a platform already set in the environment, so a developer can
    // still watch the windows on a real display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    // Pending events run first, so that a failure they cause is in the list checked next.
    driver_->processEvents();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }
  static std::vector<int> ids(const ListControl& list) {
    std::vector<int> out;
    for (const auto& column : list.Columns())
      out.push_back(column->m_id);
    return out;
  }
  // Reads the text of each line in its present order. The zeroed LVITEMA leaves iSubItem at 0, the
  // first column, and a text longer than 63 characters would be cut.
  static std::vector<std::string> lines(HWND list) {
    std::vector<std::string> out;
    int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int n = 0; n < count; ++n) {
      char text[64] = {};
      LVITEMA item{};
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&item));
      out.emplace_back(text);
    }
    return out;
  }
  // Shows a ListDialog and runs the given steps on it while it is up. The item id 100 must match
  // the one ListDialog looks up.
  void runList(const std::function<void(ListDialog&)>& drive) {
    platform::ui::DialogTemplate t;
    t.title = "List";
    t.cx = 300;
    t.cy = 200;
    t.items = {{100, WC_LISTVIEWA, "", LVS_REPORT | LVS_SHOWSELALWAYS, 0, 5, 5, 290, 190}};
    ListDialog dialog;
    driver_->whenDialogShows([&](HWND shown) {
      drive(dialog);
      // DoModal blocks until the dialog ends, so without this call the test would not get past it.
      EndDialog(shown, IDCANCEL);
    });
    dialog.DoModal(t, nullptr);
  }

  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

// Follows one profile section through three saves and loads, none of which needs a window. The
// keys count from zero: saving three columns over five leaves Id0 to Id2, and the missing Id3 ends
// the next load even though Width4 still holds Folder's 150.
TEST_F(ListControlTest, LayoutsAreSavedAndLoadedAndAShorterOneEndsWhereItWasSaved) {
  NamesList list;
  // Nothing saved yet: the owner's defaults.
  list.Load("Layout", kDefaults, 5);
  EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3, 4, 5}));
  list.Save("Layout");
  // Three columns saved over five: Id3 goes, the later values stay and are not read.
  NamesList three;
  // With no section name the layout comes from the defaults alone, so the five columns just saved
  // under "Layout" do not get in.
  three.Load(nullptr, kDefaults, 3);
  three.Save("Layout");
  EXPECT_EQ(app_->GetProfileStringA("Layout", "Id3", "gone"), "gone");
  EXPECT_EQ(static_cast<int>(app_->GetProfileIntA("Layout", "Width4", -1)), 150);
  NamesList again;
  again.Load("Layout", kDefaults, 5);
  EXPECT_EQ(ids(again), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(again.Columns()[1]->m_title, "Size");
  EXPECT_EQ(again.Columns()[1]->m_alignment, LVCFMT_RIGHT);
  EXPECT_EQ(again.Columns()[2]->m_width, 80);
  // A hand-edited alignment outside the three a column takes reads as left.
  app_->WriteProfileInt("Layout", "Align0", 10);
  again.Load("Layout", kDefaults, 5);
  // The low two bits of 10 are 2, which is LVCFMT_CENTER, so a load that only masked the value
  // would fail here.
  EXPECT_EQ(again.Columns()[0]->m_alignment, LVCFMT_LEFT);
}

// The selection is followed by its data, not its position: "echo" is source row 2 and stays 2
// while its line goes to the bottom on the first click and to the top on the second.
TEST_F(ListControlTest, HeaderClicksSortUpThenDownKeepingTheSelectedLineInView) {
  std::vector<std::string> up, down;
  std::vector<LPARAM> selectedUp, selectedDown;
  runList([&](ListDialog& d) {
    HWND list = d.list.GetSafeHwnd();
    platform::ui::ViewTestDriver views;
    views.selectListItem(list, 2); // "echo"
    views.clickListHeader(list, 0);
    up = lines(list);
    selectedUp = d.list.SelectedData();
    views.clickListHeader(list, 0);
    down = lines(list);
    selectedDown = d.list.SelectedData();
  });
  EXPECT_EQ(up, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(down, (std::vector<std::string>{"echo", "delta", "charlie", "bravo", "alpha"}));
  EXPECT_EQ(selectedUp, std::vector<LPARAM>{2});
  EXPECT_EQ(selectedDown, std::vector<LPARAM>{2});
}

TEST_F(ListControlTest, TextTooWideIsShortenedToWhatFitsWithAnEllipsis) {
  // Fixed widths per character stand in for a font, so the expected texts can be worked out by
  // hand and do not depend on installed fonts.
  auto sixEach = [](const std::string& text) { return static_cast<int>(text.size()) * 6; };
  auto sevenEach = [](const std::string& text) { return static_cast<int>(text.size()) * 7; };
  struct Case {
    std::string text;
    int width;
    std::function<int(const std::string&)> extent;
    std::string shown;
  };
  const std::string forty(40, 'x');
  // At 6 pixels a character, 60 holds exactly ten, so seven letters and three dots fit. At 7
  // pixels, "ab..." takes 35 of 40 and "abc..." would take 42. The "a..." case is 24 wide in a
  // space of 5: the shortest form is returned even though it does not fit.
  const Case cases[] = {
      {"short", 60, sixEach, "short"},
      {forty, 60, sixEach, "xxxxxxx..."},
      // The first guess is one and a half times the length: never more than the text.
      {"abcdef", 40, sevenEach, "ab..."},
      // Nothing fits: the last try, one character and the dots.
      {"abcdef", 5, sixEach, "a..."},
      {"", 0, sixEach, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitTextToWidth(c.text, c.extent, c.width), c.shown) << c.text << " in " << c.width;
}

TEST_F(ListControlTest, TheLayoutDialogMovesColumnsAndRefusesAnEmptyLayout) {
  NamesList list;
  list.Load("Edit", kDefaults, 2); // Name, Size
  // The flags start at the opposite of what is expected, so the test fails if the callback does
  // not run.
  bool removeEnabledAtEnd = true, upAtFirst = true, downAtLast = true;
  int addedAt = -1;
  std::vector<std::string> available;
  INT_PTR result = 0;
  bool stayed = false;
  // Queued before the dialog opens, because the box comes up inside the click on OK and that click
  // cannot return until it is answered.
  driver_->answerMessageBoxes({IDOK});
  driver_->whenDialogShows([&](HWND dialog) {
    HWND existing = GetDlgItem(dialog, IDC_LAYOUT_EXISTING);
    upAtFirst = driver_->isEnabled(GetDlgItem(dialog, IDC_LAYOUT_UP));
    // Add "Folder" (available lists Folder, Kind, Owner sorted; pick the first).
    driver_->select(GetDlgItem(dialog, IDC_LAYOUT_AVAILABLE), 0);
    driver_->click(dialog, IDC_LAYOUT_ADD);
    // Name was chosen at index 0, so Folder goes in at 1 and Size moves to 2, which is the last
    // line selected next.
    addedAt = static_cast<int>(SendMessageA(existing, LB_GETCURSEL, 0, 0));
    driver_->select(existing, 2);
    downAtLast = driver_->isEnabled(GetDlgItem(dialog, IDC_LAYOUT_DOWN));
    // Remove everything, then OK: refused with the message.
    for (int n = 0; n < 3; ++n) {
      // Index 0 is selected again each time, as the columns below move up after a removal.
      driver_->select(existing, 0);
      driver_->click(dialog, IDC_LAYOUT_REMOVE);
    }
    removeEnabledAtEnd = driver_->isEnabled(GetDlgItem(dialog, IDC_LAYOUT_REMOVE));
    HWND avail = GetDlgItem(dialog, IDC_LAYOUT_AVAILABLE);
    int count = static_cast<int>(SendMessageA(avail, LB_GETCOUNT, 0, 0));
    for (int n = 0; n < count; ++n) {
      char text[64] = {};
      SendMessageA(avail, LB_GETTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(text));
      available.emplace_back(text);
    }
    driver_->click(dialog, IDOK);
    stayed = IsWindowVisible(dialog) != FALSE;
    // Put Kind back and leave with OK.
    driver_->select(avail, 1);
    // The available columns are now Folder, Kind, Name, Owner, Size, so the index 1 just selected
    // is Kind. With one column back, the second OK is accepted without another message.
    driver_->click(dialog, IDC_LAYOUT_ADD);
    driver_->click(dialog, IDOK);
  });
  ListLayoutDial dialog(list.Columns(), kDefaults, 5, -1);
  result = dialog.DoModal(nullptr);
  EXPECT_FALSE(upAtFirst);
  EXPECT_EQ(addedAt, 1) << "added after the chosen column, and chosen";
  EXPECT_FALSE(downAtLast) << "the last of three";
  EXPECT_FALSE(removeEnabledAtEnd);
  EXPECT_EQ(available, (std::vector<std::string>{"Folder", "Kind", "Name", "Owner", "Size"}));
  EXPECT_TRUE(stayed);
  ASSERT_EQ(driver_->messageBoxes().size(), 1u);
  EXPECT_EQ(driver_->messageBoxes()[0].text, kLayoutEmptyMessage);
  EXPECT_EQ(result, IDOK);
  ListColumns chosen = dialog.TakeColumns();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]->m_title, "Kind");
}

} // namespace

namespace {

// A line's cells: after the image in the first column, 4 pixels in from each column's
// edges, one below the line's top; too wide a text shortened and left aligned.
TEST(LayOutLineTest, CellsSitInsideTheirColumnsAndTooWideTextIsShortenedToTheLeft) {
  auto sixEach = [](const std::string& text) { return static_cast<int>(text.size()) * 6; };
  struct Cell {
    LONG left, right;
    std::string text;
    UINT format;
  };
  struct Case {
    const char* name;
    RECT line;
    std::vector<std::pair<int, int>> columns;
    std::vector<std::string> texts;
    int imageWidth;
    std::vector<Cell> cells;
  };
  const std::string forty(40, 'x');
  // In the first case the text starts at 0 + 16 + 4 = 20 and the next column runs from 100 to 160,
  // giving 104 to 156. In the second, 60 less 4 on each side leaves 52: "xxxxx..." takes 48 and
  // one more letter would make 54. In the third, the first column ends at 26, where the image
  // does, so it gets no cell, and the last would begin at 126, past the line's end at 120.
  const Case cases[] = {
      {"aligned as the columns say",
       {0, 15, 300, 30},
       {{LVCFMT_LEFT, 100}, {LVCFMT_RIGHT, 60}, {LVCFMT_CENTER, 80}},
       {"abc", "12", "mid"},
       16,
       {{20, 96, "abc", DT_LEFT}, {104, 156, "12", DT_RIGHT}, {164, 236, "mid", DT_CENTER}}},
      {"40 characters in 60 pixels", {0, 0, 300, 15}, {{LVCFMT_RIGHT, 60}}, {forty}, 0,
       {{4, 56, "xxxxx...", DT_LEFT}}},
      {"a first column no wider than the image, and columns past the line",
       {10, 0, 120, 15},
       {{LVCFMT_LEFT, 16}, {LVCFMT_LEFT, 100}, {LVCFMT_LEFT, 100}},
       {"hidden", "shown", "past"},
       16,
       {{30, 122, "shown", DT_LEFT}}},
  };
  for (const Case& c : cases) {
    std::vector<LineCell> cells = LayOutLine(c.line, c.columns, c.texts, c.imageWidth, sixEach);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // count.
    ASSERT_EQ(cells.size(), c.cells.size()) << c.name;
    for (size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(cells[i].rect.left, c.cells[i].left) << c.name << " cell " << i;
      EXPECT_EQ(cells[i].rect.right, c.cells[i].right) << c.name << " cell " << i;
      EXPECT_EQ(cells[i].rect.top, c.line.top + 1) << c.name;
      EXPECT_EQ(cells[i].rect.bottom, c.line.bottom) << c.name;
      EXPECT_EQ(cells[i].text, c.cells[i].text) << c.name << " cell " << i;
      EXPECT_EQ(cells[i].format, c.cells[i].format) << c.name << " cell " << i;
    }
  }
}

// Names the module under which OnInitDialog registers the bitmap and then loads it, so both calls
// must use the same value.
const HINSTANCE kImages = reinterpret_cast<HINSTANCE>(0x3E0);

// Three rows for the drawing test: only row 0 has an image, and the second column's 40 letters are
// there to overflow its 60 pixels.
class DrawnNames : public SelectLineListControl {
public:
  bool OnGetData(int row, int columnId, std::string& text, int& image, LPARAM& data) override {
    if (row < 0 || row >= 3)
      return false;
    text = columnId == 1 ? kNames[row] : std::string(40, 'w');
    image = row == 0 ? 1 : I_IMAGENONE; // the green column of the strip
    data = row;
    return true;
  }
  int OnCompareItems(LPARAM a, LPARAM b, int) override { return static_cast<int>(a - b); }
};

const ListColumnDefault kDrawnColumns[] = {{1, "Name", 100, LVCFMT_LEFT}, {2, "Note", 60, LVCFMT_RIGHT}};

// Passes the owner-draw messages on to the list and records the line rectangles and heights that
// went through.
class DrawnDialog : public platform::ui::DataDialog {
public:
  DrawnNames list;
  std::vector<RECT> lines;
  std::vector<UINT> measured;

protected:
  BOOL OnInitDialog() override {
    HWND control = GetDlgItem(m_hWnd, 100);
    list.Attach(control);
    platform::ui::addBitmapResource(kImages, 1, platform::ui::testing::threeColumnPng());
    HBITMAP strip = LoadBitmapA(kImages, MAKEINTRESOURCEA(1));
    // Each image is one pixel wide and two high, so the strip is cut into three images and index 1
    // is its middle column.
    HIMAGELIST images = ImageList_Create(1, 2, ILC_COLOR32, 3, 1);
    ImageList_Add(images, strip, nullptr);
    // ImageList_Add copies the bitmap's pixels, so the strip can be released here.
    DeleteObject(strip);
    SendMessageA(control, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
    list.Load(nullptr, kDrawnColumns, 2);
    list.RebuildColumns();
    list.SetData();
    return TRUE;
  }
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnDrawItem(int, DRAWITEMSTRUCT* draw) override {
    lines.push_back(draw->rcItem);
    return list.DrawItem(draw);
  }
  BOOL OnMeasureItem(int, MEASUREITEMSTRUCT* measure) override {
    // The list fills in itemHeight, so the height can be recorded only after this call.
    BOOL handled = list.MeasureItem(measure);
    measured.push_back(measure->itemHeight);
    return handled;
  }
};

// A COLORREF keeps red in its lowest byte while the picture's pixels keep blue there. Pure red,
// 0x000000FF, therefore becomes 0xFFFF0000.
std::uint32_t argbOf(COLORREF c) {
  return 0xFF000000u | (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
         (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

// Allows each channel to be off by less than 40, since smoothed text seldom has the exact colour:
// 216 passes for 255 and 215 does not. Alpha is ignored.
bool near(std::uint32_t pixel, COLORREF colour) {
  auto channel = [](std::uint32_t value, int shift) { return static_cast<int>((value >> shift) & 0xFF); };
  return std::abs(channel(pixel, 16) - GetRValue(colour)) < 40 &&
         std::abs(channel(pixel, 8) - GetGValue(colour)) < 40 &&
         std::abs(channel(pixel, 0) - GetBValue(colour)) < 40;
}

TEST_F(ListControlTest, SelectedLinesAreDrawnWholeInTheHighlightAfterTheImage) {
  platform::ui::DialogTemplate t;
  t.title = "Drawn";
  t.cx = 300;
  t.cy = 200;
  t.items = {{100, WC_LISTVIEWA, "", LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDRAWFIXED, 0, 5, 5, 290, 190}};
  DrawnDialog dialog;
  platform::ui::ItemPicture enabled, disabled;
  driver_->whenDialogShows([&](HWND shown) {
    HWND list = dialog.list.GetSafeHwnd();
    platform::ui::ViewTestDriver views;
    views.selectListItem(list, 1);
    enabled = views.viewPicture(list);
    EnableWindow(list, FALSE);
    // The second picture is taken after the list is disabled but before EndDialog, while the
    // window still exists.
    disabled = views.viewPicture(list);
    EndDialog(shown, IDCANCEL);
  });
  dialog.DoModal(t, nullptr);

  ASSERT_EQ(dialog.measured, std::vector<UINT>{15});
  ASSERT_FALSE(enabled.empty());
  ASSERT_FALSE(disabled.empty());
  ASSERT_GE(dialog.lines.size(), 3u);
  // Lines are 15 high, so these are y 22 in the selected second line and y 37 in the unselected
  // third.
  const int middle1 = 15 + 7, middle2 = 30 + 7;
  for (const RECT& line : dialog.lines)
    EXPECT_EQ(line.bottom - line.top, 15);
  // The image at the top left of its line; the selected line highlighted after it.
  std::uint32_t image = enabled.at(0, 0);
  EXPECT_GT((image >> 8) & 0xFF, 200u);
  EXPECT_LT((image >> 16) & 0xFF, 60u);
  EXPECT_EQ(enabled.at(3, middle1), argbOf(GetSysColor(COLOR_HIGHLIGHT)));
  EXPECT_EQ(enabled.at(3, middle2), argbOf(GetSysColor(COLOR_WINDOW)));
  bool highlightText = false;
  // Searches the selected line's rows within the Name column and stops at the first match. The
  // second condition keeps a background pixel from counting as text if the two system colours are
  // close.
  for (int x = 0; x < 100 && !highlightText; ++x)
    for (int y = 16; y < 30 && !highlightText; ++y)
      highlightText = near(enabled.at(x, y), GetSysColor(COLOR_HIGHLIGHTTEXT)) &&
                      !near(enabled.at(x, y), GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_TRUE(highlightText) << "the selected line's text in the highlight-text colour";
  // A disabled list's lines are filled with the button face.
  EXPECT_EQ(disabled.at(60, middle2), argbOf(GetSysColor(COLOR_BTNFACE)));
}

} // namespace

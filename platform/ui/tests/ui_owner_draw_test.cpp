// platform/ui/tests/ui_owner_draw_test.cpp - owner-drawn list lines and the GDI calls their owner makes

#include "platform/ui/ui_gdi.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_owner_draw.h"
#include "platform/ui/ui_view_test_driver.h"

#include "platform/ui/tests/ui_test_images.h"
#include "platform/ui/tests/ui_view_test_parent.h"

#include "platform/base/last_error.h"

#include <cstdint>
#include <vector>

namespace {

using platform::ui::ItemPicture;

constexpr int kListId = 311;
// The parent answers WM_MEASUREITEM with this height, and the drawing test expects it back as the
// height of a line's rectangle.
constexpr int kLineHeight = 21;
// Pure red appears in neither the window fill nor the green image, so the pixel scan can pick out
// the text by colour alone.
constexpr COLORREF kInk = RGB(255, 0, 0);
// Only a key: SetUp registers the bitmap under this value and loads it back with the same one.
const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x3D0);
constexpr int kColumns = 3; // red, green and blue columns of one pixel

// COLORREF holds red in its lowest byte, while the picture's pixels hold it in bits 16 to 23 below
// an alpha byte. kInk, 0x000000FF, therefore becomes 0xFFFF0000, opaque red.
std::uint32_t argb(COLORREF c) {
  return 0xFF000000u | (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
         (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

// What the parent saw of one WM_DRAWITEM, and what it measured in the lent context.
struct SeenDraw {
  // A copy, because the message's own structure belongs to the sender and is not to be kept after
  // the handler returns.
  DRAWITEMSTRUCT draw{};
  SIZE oneW{};
  SIZE fourW{};
  RECT calc{};
  // Starts as TRUE so that the expected FALSE can only come from the DeleteDC call itself.
  BOOL deleted = TRUE;
};

// A parent that draws each line: the window colour, or the highlight when selected;
// the image list's green image at the top left; the row's text in red at the right.
class OwnerDrawTest : public platform::ui::testing::ViewParentTest {
protected:
  void SetUp() override {
    ViewParentTest::SetUp();
    platform::ui::addBitmapResource(kModule, 1, platform::ui::testing::threeColumnPng());
    HBITMAP strip = LoadBitmapA(kModule, MAKEINTRESOURCEA(1));
    // Images are one pixel wide, so the three-pixel strip is cut into three: index 0 red, 1 green,
    // 2 blue.
    images_ = ImageList_Create(1, 2, ILC_COLOR32, kColumns, 1);
    // ImageList_Add returns the index of the first image it added, which is 0 for an empty list,
    // or -1 on failure.
    ASSERT_EQ(ImageList_Add(images_, strip, nullptr), 0);
    DeleteObject(strip);
    // Set before a test makes its list, so no measuring or drawing request is missed. Returning
    // false leaves other messages unhandled.
    other_ = [this](UINT message, WPARAM, LPARAM lParam, LRESULT &result) {
      if (message == WM_MEASUREITEM) {
        auto *measure = reinterpret_cast<MEASUREITEMSTRUCT *>(lParam);
        // Recorded before the height is written, so the log holds the request as the list sent it.
        measures_.push_back(*measure);
        measure->itemHeight = kLineHeight;
      } else if (message == WM_DRAWITEM) {
        draws_.push_back(drawLine(*reinterpret_cast<DRAWITEMSTRUCT *>(lParam)));
      } else {
        return false;
      }
      result = TRUE;
      return true;
    };
  }
  void TearDown() override {
    // The base is torn down first, so the image list is still there if a line is drawn meanwhile.
    ViewParentTest::TearDown();
    ImageList_Destroy(images_);
  }

  // Makes a report list with two columns and three rows. The widths 100 and 150 add up to the 250
  // that the drawing test expects as the right edge of a line.
  HWND makeList(DWORD style) {
    HWND list = addControl(WC_LISTVIEWA, kListId, LVS_REPORT | style);
    for (int c = 0; c < 2; ++c) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = const_cast<LPSTR>(c == 0 ? "Name" : "Size");
      column.cx = c == 0 ? 100 : 150;
      SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
    }
    for (int r = 0; r < 3; ++r) {
      LVITEMA item{};
      item.mask = LVIF_TEXT | LVIF_PARAM;
      item.iItem = r;
      item.pszText = const_cast<LPSTR>("Row");
      // Gives each row its own value, so that row 1 must come back as itemData 1001.
      item.lParam = 1000 + r;
      SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    return list;
  }

  // The last drawing of line `row`.
  const SeenDraw *lastDraw(int row) const {
    // A line can be drawn more than once, so the search runs from the newest entry. The pointer
    // refers into draws_ and is invalid once another drawing is appended.
    for (auto it = draws_.rbegin(); it != draws_.rend(); ++it)
      if (static_cast<int>(it->draw.itemID) == row)
        return &*it;
    return nullptr;
  }

  HIMAGELIST images_ = nullptr;
  std::vector<MEASUREITEMSTRUCT> measures_;
  std::vector<SeenDraw> draws_;

private:
  // The fill comes first because it would cover the image and text. The measuring calls leave no
  // marks, and DeleteDC comes last so that all drawing is done before the context is put to the
  // test.
  SeenDraw drawLine(const DRAWITEMSTRUCT &draw) {
    SeenDraw seen;
    seen.draw = draw;
    HDC dc = draw.hDC;
    bool selected = draw.itemState & ODS_SELECTED;
    FillRect(dc, &draw.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    ImageList_Draw(images_, 1, dc, draw.rcItem.left, draw.rcItem.top, ILD_TRANSPARENT);
    GetTextExtentPoint32A(dc, "W", 1, &seen.oneW);
    GetTextExtentPoint32A(dc, "WWWW", 4, &seen.fourW);
    // Far wider than the text, so DT_CALCRECT has to pull the right edge in. With left at 0, the
    // resulting right edge is the text width itself.
    seen.calc = {0, 0, 1000, 100};
    DrawTextA(dc, "WWWW", -1, &seen.calc, DT_CALCRECT | DT_SINGLELINE);
    // Keeps the text from painting its own background over the fill.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kInk);
    RECT text = draw.rcItem;
    DrawTextA(dc, "Right", -1, &text, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    seen.deleted = DeleteDC(dc);
    return seen;
  }
};

TEST_F(OwnerDrawTest, TheParentDrawsEachWholeLineAtTheHeightItMeasured) {
  HWND list = makeList(LVS_OWNERDRAWFIXED);
  ASSERT_NE(list, nullptr);
  // Selecting only the middle row gives one highlighted line to compare with a plain one.
  ASSERT_TRUE(views_.selectListItem(list, 1));
  ItemPicture picture = views_.viewPicture(list);
  ASSERT_FALSE(picture.empty());

  ASSERT_EQ(measures_.size(), 1u) << "the line height is asked once";
  EXPECT_EQ(measures_[0].CtlType, ODT_LISTVIEW);
  EXPECT_EQ(measures_[0].CtlID, static_cast<UINT>(kListId));
  const SeenDraw *first = lastDraw(0);
  const SeenDraw *second = lastDraw(1);
  // lastDraw returns null for a line that was never drawn, so this must stop the test before the
  // pointers are used.
  ASSERT_TRUE(first && second && lastDraw(2));
  EXPECT_EQ(first->draw.CtlType, ODT_LISTVIEW);
  EXPECT_EQ(first->draw.hwndItem, list);
  EXPECT_EQ(first->draw.itemAction, ODA_DRAWENTIRE);
  EXPECT_EQ(second->draw.itemData, 1001u);
  EXPECT_EQ(first->draw.rcItem.left, 0);
  EXPECT_EQ(first->draw.rcItem.right, 250) << "the whole line: every column";
  EXPECT_EQ(first->draw.rcItem.bottom - first->draw.rcItem.top, kLineHeight);
  EXPECT_EQ(second->draw.rcItem.top, first->draw.rcItem.bottom);
  EXPECT_EQ(first->draw.itemState & ODS_SELECTED, 0u);
  EXPECT_EQ(second->draw.itemState & ODS_SELECTED, ODS_SELECTED);
  EXPECT_EQ(second->draw.itemState & ODS_FOCUS, ODS_FOCUS) << "the clicked line has the focus";

  EXPECT_GT(first->oneW.cx, 0);
  // Four letters must be wider than three, which shows that the extent follows the character count
  // passed in.
  EXPECT_GT(first->fourW.cx, 3 * first->oneW.cx);
  EXPECT_EQ(first->calc.right, first->fourW.cx) << "DT_CALCRECT measures as the extent does";
  EXPECT_EQ(first->deleted, FALSE) << "a lent context is not the owner's to delete";

  // What the lines show: the owner's fills, image and text, and nothing of the list's own.
  auto lineMiddle = [](const SeenDraw *seen) { return (seen->draw.rcItem.top + seen->draw.rcItem.bottom) / 2; };
  // Column 60 lies between the one-pixel image at the left and the text, which must start beyond
  // 125, so only the fill shows there.
  EXPECT_EQ(picture.at(60, lineMiddle(first)), argb(GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(picture.at(60, lineMiddle(second)), argb(GetSysColor(COLOR_HIGHLIGHT)));
  std::uint32_t image = picture.at(0, first->draw.rcItem.top);
  EXPECT_GT((image >> 8) & 0xFF, 200u) << "the green image at the line's top left";
  EXPECT_LT((image >> 16) & 0xFF, 60u);
  // Inverted start values: the first red pixel replaces both, and inkRight stays -1 if there is
  // none.
  int inkLeft = picture.width, inkRight = -1;
  for (int y = first->draw.rcItem.top; y < first->draw.rcItem.bottom; ++y)
    for (int x = 0; x < picture.width; ++x) {
      std::uint32_t p = picture.at(x, y);
      // The margins accept slightly blended edge pixels but reject the white, highlight and green
      // ones.
      if (((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90) {
        inkLeft = std::min(inkLeft, x);
        inkRight = std::max(inkRight, x);
      }
    }
  ASSERT_GE(inkRight, 0) << "the red text is drawn";
  // 125 is the middle of the 250-wide line, so left-aligned or centred text would begin before it.
  EXPECT_GT(inkLeft, 125) << "right-aligned in the line";
  EXPECT_LT(inkRight, 250) << "and within it";
}

TEST_F(OwnerDrawTest, AListNotOwnerDrawnDrawsItsOwnLines) {
  HWND list = makeList(0);
  ASSERT_NE(list, nullptr);
  ASSERT_FALSE(views_.viewPicture(list).empty());
  EXPECT_TRUE(measures_.empty());
  EXPECT_TRUE(draws_.empty());
}

// A context that only measures (CreateDCA's), or none, takes no drawing.
TEST_F(OwnerDrawTest, DrawingCallsRefuseAContextThatDoesNotDraw) {
  HDC measuring = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(measuring, nullptr);
  RECT rect{0, 0, 10, 10};
  for (HDC dc : {measuring, static_cast<HDC>(nullptr)}) {
    // Cleared for each context, so an error left by the previous round cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_EQ(FillRect(dc, &rect, GetSysColorBrush(COLOR_WINDOW)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DrawTextA(dc, "x", 1, &rect, DT_SINGLELINE), 0);
    EXPECT_FALSE(DrawFocusRect(dc, &rect));
    EXPECT_EQ(SetTextColor(dc, kInk), CLR_INVALID);
    EXPECT_FALSE(ImageList_Draw(images_, 0, dc, 0, 0, ILD_NORMAL));
  }
  EXPECT_TRUE(DeleteDC(measuring));
  EXPECT_EQ(GetSysColorBrush(99), nullptr);
}

} // namespace

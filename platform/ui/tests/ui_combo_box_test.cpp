// platform/ui/tests/ui_combo_box_test.cpp - a combo box's edit field and list as windows, and
// the colours controls ask of their parents

#include "platform/ui/ui_combo_box.h"
#include "platform/ui/ui_combo_test_driver.h"
#include "platform/ui/ui_control_colour.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_edit.h"

#include "platform/ui/tests/ui_view_test_parent.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::ui::ItemPicture;

// Checks that a combo box's edit field and list can be used as windows of their own, and that
// controls paint with the brush and text colour their parent answers. The fixture's hook on the
// parent records notification codes and colour messages and answers the latter from the brushes a
// test registers with answer(). Taking a picture makes a control draw, which is when it asks for
// its colours, so a test registers its answers first, then takes the picture, then looks at the
// records and the pixels. A counting procedure can be laid over a window to show which messages
// pass through it.
constexpr int kComboId = 400;
constexpr COLORREF kGreen = RGB(0, 160, 0);
constexpr COLORREF kBlue = RGB(0, 0, 200);
constexpr COLORREF kRed = RGB(230, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// Takes one eight-bit channel out of a picture's pixel, which holds red at bit 16, green at bit 8
// and blue at bit 0. A COLORREF has red in its lowest byte instead, so the two can't be compared
// as whole numbers.
int channel(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

// Each channel may differ by up to 39, which leaves room for blended edges while the test colours
// stay apart: a pixel of (10, 150, 20) is near kGreen (0, 160, 0), but kBlue is not, its green
// being 160 away.
bool near(std::uint32_t pixel, COLORREF colour) {
  return std::abs(channel(pixel, 16) - GetRValue(colour)) < 40 &&
         std::abs(channel(pixel, 8) - GetGValue(colour)) < 40 &&
         std::abs(channel(pixel, 0) - GetBValue(colour)) < 40;
}

// How many pixels of the rectangle are near `colour`.
int countNear(const ItemPicture &picture, COLORREF colour, int left, int top, int right, int bottom) {
  // right and bottom are left out, so 0, 0, width, height covers a whole picture without reading
  // past it.
  int n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x)
      n += near(picture.at(x, y), colour) ? 1 : 0;
  return n;
}

// The control is kept beside the message because several controls can ask the same parent with the
// same message.
struct SeenColour {
  UINT message;
  HWND control;
};

// A procedure put over the edit field or the list: counts what passes through it.
std::map<HWND, WNDPROC> g_before;
// The messages each subclassed window received, in order of arrival.
std::map<HWND, std::vector<UINT>> g_passed;

// Records the message before handing it on, so it counts whatever the earlier procedure does with
// it. The window must have gone through subclass(), which stores that procedure.
LRESULT countingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_passed[hwnd].push_back(message);
  return CallWindowProcA(g_before[hwnd], hwnd, message, wParam, lParam);
}

// Call it once per window in a test. A second call would store countingProc as its own
// predecessor, and forwarding would never end.
void subclass(HWND hwnd) {
  g_before[hwnd] = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&countingProc)));
}

bool passed(HWND hwnd, UINT message) {
  for (UINT m : g_passed[hwnd])
    if (m == message)
      return true;
  return false;
}

// A parent that keeps its controls' commands and answers their colour messages with the
// brushes a test gives (none: the default answer).
class ComboBoxTest : public platform::ui::testing::ViewParentTest {
protected:
  void SetUp() override {
    ViewParentTest::SetUp();
    // These maps are global and would otherwise carry windows and messages over from the test
    // before.
    g_before.clear();
    g_passed.clear();
    // The hook's return value says whether it answered; if so, result is the answer to the
    // message.
    other_ = [this](UINT message, WPARAM wParam, LPARAM lParam, LRESULT &result) {
      if (message == WM_COMMAND) {
        // The high word of a WM_COMMAND's wParam is the notification code. Returning false records
        // it without taking it away from the usual handling.
        commands_.push_back(HIWORD(wParam));
        return false;
      }
      if (message != WM_CTLCOLOREDIT && message != WM_CTLCOLORLISTBOX)
        return false;
      // Recorded before the brush is looked up, so asked() is true even when the default answer
      // follows.
      colours_.push_back({message, reinterpret_cast<HWND>(lParam)});
      auto brush = brushes_.find(message);
      if (brush == brushes_.end())
        return false;
      // The text colour travels in the device context and the brush in the result, so both are
      // needed for a full answer.
      SetTextColor(reinterpret_cast<HDC>(wParam), ink_[message]);
      result = reinterpret_cast<LRESULT>(brush->second);
      return true;
    };
  }
  void TearDown() override {
    // The brushes are deleted after the base class's teardown, so they are still valid for
    // whatever draws during it.
    ViewParentTest::TearDown();
    for (auto &[message, brush] : brushes_)
      DeleteObject(brush);
  }

  // The style decides whether there is an edit field (CBS_DROPDOWN) or just the list
  // (CBS_DROPDOWNLIST). The items are at 0 "alpha", 1 "beta" and 2 "gamma".
  HWND makeCombo(DWORD style) {
    HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | style, 10, 10, 220, 26,
                                 parent_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kComboId)),
                                 nullptr, nullptr);
    for (const char *item : {"alpha", "beta", "gamma"})
      SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    return combo;
  }
  // The call is refused unless cbSize is filled in beforehand. The result is a snapshot: ask again
  // after the list drops down or closes.
  static COMBOBOXINFO infoOf(HWND combo) {
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(GetComboBoxInfo(combo, &info));
    return info;
  }
  bool commanded(WORD code) const {
    for (WORD c : commands_)
      if (c == code)
        return true;
    return false;
  }
  bool asked(UINT message, HWND control) const {
    for (const SeenColour &c : colours_)
      if (c.message == message && c.control == control)
        return true;
    return false;
  }
  // The brush belongs to brushes_ until TearDown deletes it. Use it once per message in a test,
  // since TearDown can reach just the handle stored last.
  void answer(UINT message, COLORREF fill, COLORREF ink) {
    brushes_[message] = CreateSolidBrush(fill);
    ink_[message] = ink;
  }

  std::vector<WORD> commands_;
  std::vector<SeenColour> colours_;
  // Brushes and inks are kept by message, so all edits of a test share one answer and all list
  // boxes another.
  std::map<UINT, HBRUSH> brushes_;
  std::map<UINT, COLORREF> ink_;
  platform::ui::ComboTestDriver combos_;
};

TEST_F(ComboBoxTest, TheEditFieldAndTheListAreWindowsOfTheComboBox) {
  HWND combo = makeCombo(CBS_DROPDOWN);
  COMBOBOXINFO info = infoOf(combo);
  EXPECT_EQ(info.hwndCombo, combo);
  char name[32] = {};
  ASSERT_NE(info.hwndItem, nullptr);
  GetClassNameA(info.hwndItem, name, sizeof name);
  EXPECT_STREQ(name, "Edit");
  EXPECT_EQ(GetDlgCtrlID(info.hwndItem), 1001);
  EXPECT_EQ(GetParent(info.hwndItem), combo);
  EXPECT_EQ(GetDlgItem(combo, 1001), info.hwndItem);
  ASSERT_NE(info.hwndList, nullptr);
  GetClassNameA(info.hwndList, name, sizeof name);
  EXPECT_STREQ(name, "ComboLBox");
  EXPECT_EQ(GetDlgCtrlID(info.hwndList), 1000);
  EXPECT_EQ(GetParent(info.hwndList), combo);
  EXPECT_GT(info.rcButton.right - info.rcButton.left, 0);
  // One pixel of overlap is allowed between the two rectangles.
  EXPECT_LE(info.rcItem.right, info.rcButton.left + 1) << "the field is left of the button";
  EXPECT_EQ(info.stateButton, 0u);

  // The edit field is the combo box's text, selection and caret.
  SetWindowTextA(info.hwndItem, "alpha");
  EXPECT_EQ(driver().text(combo), "alpha");
  // Puts the caret after "al", so the typed X gives "alXpha" and leaves the caret at 3.
  SendMessageA(info.hwndItem, EM_SETSEL, 2, 2);
  ASSERT_TRUE(driver().type(combo, "X"));
  EXPECT_EQ(platform::ui::windowText(info.hwndItem), "alXpha");
  DWORD start = 0, end = 0;
  SendMessageA(info.hwndItem, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(end, 3u);
  EXPECT_TRUE(commanded(CBN_EDITCHANGE));

  // The list is the combo box's items.
  EXPECT_EQ(SendMessageA(info.hwndList, LB_GETCOUNT, 0, 0), 3);
  char text[16] = {};
  // The length leaves out the closing null, which LB_GETTEXT writes as well: "beta" counts 4 and
  // takes 5 bytes.
  EXPECT_EQ(SendMessageA(info.hwndList, LB_GETTEXTLEN, 1, 0), 4);
  SendMessageA(info.hwndList, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "beta");
  EXPECT_EQ(SendMessageA(info.hwndList, LB_SETCURSEL, 7, 0), LB_ERR);

  // A list without an edit field; and what is no combo box, or no size, gives nothing.
  HWND listOnly = makeCombo(CBS_DROPDOWNLIST);
  COMBOBOXINFO other = infoOf(listOnly);
  EXPECT_EQ(other.hwndItem, nullptr);
  EXPECT_NE(other.hwndList, nullptr);
  COMBOBOXINFO unsized{};
  // A cbSize of 0 is refused although the window is right. With the size filled in, the next call
  // fails for the window instead, which the two error codes tell apart.
  EXPECT_FALSE(GetComboBoxInfo(combo, &unsized));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  unsized.cbSize = sizeof unsized;
  EXPECT_FALSE(GetComboBoxInfo(parent_, &unsized));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // They go with the combo box, whose widget keeps working until it goes.
  ASSERT_TRUE(DestroyWindow(combo));
  EXPECT_FALSE(IsWindow(info.hwndItem));
  EXPECT_FALSE(IsWindow(info.hwndList));
  driver().processEvents();
  EXPECT_TRUE(IsWindow(listOnly));
}

TEST_F(ComboBoxTest, SubclassedPartsStillTakeTypingAndTheListsChoice) {
  HWND combo = makeCombo(CBS_DROPDOWN);
  COMBOBOXINFO info = infoOf(combo);
  subclass(info.hwndItem);
  subclass(info.hwndList);

  ASSERT_TRUE(driver().type(combo, "zeta"));
  EXPECT_EQ(driver().text(combo), "zeta");
  EXPECT_TRUE(commanded(CBN_EDITCHANGE));
  DWORD end = 0;
  // A null wParam means the start isn't wanted. This call is also the EM_GETSEL that the check on
  // the new procedure looks for.
  SendMessageA(info.hwndItem, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(end, 4u);
  EXPECT_TRUE(passed(info.hwndItem, EM_GETSEL)) << "the edit field's messages reach its new procedure";

  // Empties the record so that the CBN_SELCHANGE checks below concern the dropped list.
  commands_.clear();
  ASSERT_TRUE(combos_.dropDown(combo));
  EXPECT_EQ(infoOf(combo).stateButton, static_cast<DWORD>(STATE_SYSTEM_PRESSED));
  // While the list is down, moving in it chooses nothing yet.
  EXPECT_EQ(SendMessageA(info.hwndList, LB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(SendMessageA(info.hwndList, LB_GETCURSEL, 0, 0), 1);
  // "zeta" is no item, so the combo box had no selection, and the list's own move to 1 must not
  // give it one.
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_FALSE(commanded(CBN_SELCHANGE));
  // Picking makes the choice final: the notification, the selection and the edit field's text
  // follow together.
  ASSERT_TRUE(combos_.pickFromList(combo, 2));
  EXPECT_TRUE(commanded(CBN_SELCHANGE));
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(driver().text(combo), "gamma");
  EXPECT_EQ(SendMessageA(info.hwndList, LB_GETCURSEL, 0, 0), 2);
  EXPECT_TRUE(passed(info.hwndList, LB_GETCURSEL));
  EXPECT_EQ(infoOf(combo).stateButton, 0u);
}

TEST_F(ComboBoxTest, TheComboBoxsPartsDrawInTheColoursItsParentAnswers) {
  HWND combo = makeCombo(CBS_DROPDOWN);
  COMBOBOXINFO info = infoOf(combo);
  subclass(combo); // sees what its parts ask of it before its parent does
  // Wide letters give plenty of text pixels to count, yet six of them end well before the right
  // edge, where the brush is looked for.
  SetWindowTextA(combo, "WWWWWW");
  answer(WM_CTLCOLOREDIT, kGreen, kRed);
  answer(WM_CTLCOLORLISTBOX, kBlue, kWhite);

  // Drawing triggers the colour message, so the answers must be in place before this call and the
  // records are read after it.
  ItemPicture edit = views_.windowPicture(info.hwndItem);
  ASSERT_FALSE(edit.empty());
  EXPECT_TRUE(asked(WM_CTLCOLOREDIT, info.hwndItem)) << "lParam: the edit field";
  EXPECT_TRUE(passed(combo, WM_CTLCOLOREDIT)) << "through the combo box";
  EXPECT_TRUE(near(edit.at(edit.width - 3, edit.height / 2), kGreen)) << "the brush fills the field";
  EXPECT_GT(countNear(edit, kRed, 0, 0, edit.width, edit.height), 10) << "the text in the context's colour";

  ASSERT_TRUE(combos_.dropDown(combo));
  ItemPicture list = views_.windowPicture(info.hwndList);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(asked(WM_CTLCOLORLISTBOX, info.hwndList));
  EXPECT_TRUE(passed(combo, WM_CTLCOLORLISTBOX));
  int rows = list.height;
  // A third is enough, as text and other drawing cover part of the rows: a list of 200 by 60 has
  // 12000 pixels and needs more than 4000 blue ones.
  EXPECT_GT(countNear(list, kBlue, 0, 0, list.width, rows), list.width * rows / 3);
  EXPECT_GT(countNear(list, kWhite, 0, 0, list.width, rows), 10) << "the items' text";

  // Back to the default answer: the desktop's colours.
  brushes_.erase(WM_CTLCOLOREDIT);
  // With its brush gone the hook declines the message, and the field must drop the earlier colours
  // at its next drawing.
  ItemPicture plain = views_.windowPicture(info.hwndItem);
  EXPECT_TRUE(near(plain.at(plain.width - 3, plain.height / 2), GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(countNear(plain, kRed, 0, 0, plain.width, plain.height), 0);
}

// Edits and list boxes of their own ask too; a read-only edit, a deleted brush or no
// answer keep the desktop's colours.
TEST_F(ComboBoxTest, EditsAndListBoxesAskTheirParent) {
  HWND edit = CreateWindowExA(0, "Edit", "text", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 50, 150, 24,
                              parent_, reinterpret_cast<HMENU>(501), nullptr, nullptr);
  HWND readOnly = CreateWindowExA(0, "Edit", "text", WS_CHILD | WS_VISIBLE | ES_READONLY, 10, 80, 150,
                                  24, parent_, reinterpret_cast<HMENU>(502), nullptr, nullptr);
  HWND list = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE, 200, 50, 150, 80, parent_,
                              reinterpret_cast<HMENU>(503), nullptr, nullptr);
  answer(WM_CTLCOLOREDIT, kGreen, kRed);
  answer(WM_CTLCOLORLISTBOX, kBlue, kWhite);

  ItemPicture editPicture = views_.windowPicture(edit);
  EXPECT_TRUE(asked(WM_CTLCOLOREDIT, edit));
  // Looks below the text, where the fill shows: in a picture of 150 by 24 this is the pixel (75,
  // 19).
  EXPECT_TRUE(near(editPicture.at(editPicture.width / 2, editPicture.height - 5), kGreen));
  ItemPicture listPicture = views_.windowPicture(list);
  EXPECT_TRUE(asked(WM_CTLCOLORLISTBOX, list));
  EXPECT_TRUE(near(listPicture.at(listPicture.width / 2, listPicture.height / 2), kBlue));

  ItemPicture readOnlyPicture = views_.windowPicture(readOnly);
  // Windows has read-only edits ask with WM_CTLCOLORSTATIC, which the hook leaves to the default
  // answer.
  EXPECT_FALSE(asked(WM_CTLCOLOREDIT, readOnly));
  EXPECT_EQ(countNear(readOnlyPicture, kGreen, 0, 0, readOnlyPicture.width, readOnlyPicture.height), 0);

  // The handle stays in brushes_ for now, so the hook goes on answering with the deleted brush
  // when the edit is drawn again.
  HBRUSH gone = brushes_[WM_CTLCOLOREDIT];
  ASSERT_TRUE(DeleteObject(gone));
  // Cleared so that the error read below can't be left over from an earlier call.
  SetLastError(0);
  EXPECT_FALSE(DeleteObject(gone));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ItemPicture after = views_.windowPicture(edit);
  EXPECT_EQ(countNear(after, kGreen, 0, 0, after.width, after.height), 0) << "a deleted brush is none";
  // Takes the handle out so that TearDown doesn't delete it a second time.
  brushes_.erase(WM_CTLCOLOREDIT);
}

// A dialog procedure's answer is its return value.
INT_PTR greenDialogProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  // A system colour brush belongs to the system, so nothing here deletes it.
  static HBRUSH brush = GetSysColorBrush(COLOR_HIGHLIGHT);
  if (message != WM_CTLCOLOREDIT)
    return FALSE;
  SetTextColor(reinterpret_cast<HDC>(wParam), kRed);
  return reinterpret_cast<INT_PTR>(brush);
}

TEST_F(ComboBoxTest, ADialogAnswersWithItsReturnValue) {
  platform::ui::DialogTemplate dialog;
  dialog.title = "Colours";
  dialog.cx = 160;
  dialog.cy = 60;
  dialog.items = {{601, "Edit", "text", WS_BORDER | WS_TABSTOP, 0, 10, 10, 100, 14}};
  // The dialog has no owner and its own procedure, so the fixture's parent and its brushes play no
  // part in the answer.
  HWND shown = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, &greenDialogProc, 0);
  ASSERT_NE(shown, nullptr);
  ShowWindow(shown, SW_SHOW);
  ItemPicture picture = views_.windowPicture(GetDlgItem(shown, 601));
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(near(picture.at(picture.width / 2, picture.height - 5), GetSysColor(COLOR_HIGHLIGHT)));
  // Without an owner the dialog doesn't go with the fixture's parent, so the test destroys it.
  DestroyWindow(shown);
}

} // namespace

// platform/ui/tests/ui_list_box_selection_test.cpp - a list box's multiple selection

#include "platform/ui/ui_list_box.h"

#include "platform/ui/ui_test_driver_pickers.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <vector>

namespace {

using platform::ui::clickListItem;
using platform::ui::testing::UiTest;

// Holds the wParam of each WM_COMMAND the parent gets, in order of arrival: the control's id in
// the low word, the notification code in the high word.
std::vector<WPARAM> gCommands;
WNDPROC gParentProc = nullptr;
// Sits in front of the parent's own procedure. It only records, then forwards every message to
// gParentProc, so the parent still behaves as a plain dialog window.
LRESULT recordCommands(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND)
    gCommands.push_back(wParam);
  return CallWindowProcA(gParentProc, hwnd, message, wParam, lParam);
}

class ListBoxSelectionTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    parent_ = CreateWindowExA(0, "#32770", "Lists", WS_POPUP, 0, 0, 500, 400, nullptr, nullptr,
                              nullptr, nullptr);
    ShowWindow(parent_, SW_SHOW);
    gParentProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(recordCommands)));
    // The vector is global and outlives a test, so what an earlier test recorded has to go before
    // this one counts.
    gCommands.clear();
  }
  HWND add(int id, DWORD style) {
    // Each further list is placed 130 lower (5, then 135). At a height of 120 they never overlap,
    // so a click lands on the list it is meant for.
    HWND list = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE | style, 5, 5 + 130 * count_++,
                                300, 120, parent_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                                nullptr, nullptr);
    // Added out of alphabetical order. With LBS_SORT the indexes are alpha 0, bravo 1, charlie 2,
    // delta 3, echo 4; without it they follow this sequence.
    for (const char *name : {"delta", "alpha", "echo", "charlie", "bravo"})
      SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    return list;
  }
  // Reads the selected indexes into a buffer two slots longer than the count, filled with -7,
  // which no index can be. The slot after the last index must still hold -7. The list must be a
  // multiple-selection one, since others answer both messages with LB_ERR.
  static std::vector<int> selected(HWND list) {
    std::vector<int> items(static_cast<size_t>(ListBox_GetSelCount(list)) + 2, -7);
    int n = ListBox_GetSelItems(list, static_cast<int>(items.size()), items.data());
    EXPECT_GE(n, 0);
    EXPECT_EQ(items[static_cast<size_t>(n)], -7) << "nothing is written past the count";
    items.resize(static_cast<size_t>(n));
    return items;
  }
  HWND parent_ = nullptr;
  int count_ = 0;
};

TEST_F(ListBoxSelectionTest, ExtendedSelectionByClicksCtrlAndShift) {
  HWND list = add(21, LBS_SORT | LBS_NOTIFY | LBS_EXTENDEDSEL);
  ASSERT_TRUE(clickListItem(list, 3));
  // The third argument holds Ctrl, the fourth Shift. This click also becomes the anchor, so the
  // Shift click on 4 covers 0 to 4.
  ASSERT_TRUE(clickListItem(list, 0, true));
  EXPECT_EQ(selected(list), (std::vector<int>{0, 3})) << "in index order, not click order";
  ASSERT_TRUE(clickListItem(list, 4, false, true));
  EXPECT_EQ(selected(list), (std::vector<int>{0, 1, 2, 3, 4})) << "Shift selects from the last click";
  ASSERT_TRUE(clickListItem(list, 2, true));
  EXPECT_EQ(selected(list), (std::vector<int>{0, 1, 3, 4})) << "Ctrl takes one away";
  EXPECT_EQ(ListBox_GetCaretIndex(list), 2);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2) << "a multiple list's current item is its caret";
  ASSERT_TRUE(clickListItem(list, 1));
  EXPECT_EQ(selected(list), (std::vector<int>{1})) << "a plain click selects that item alone";
  // Five clicks, one notice each, the Ctrl click that deselects included.
  EXPECT_EQ(gCommands.size(), 5u);
  for (WPARAM command : gCommands)
    EXPECT_EQ(command, MAKEWPARAM(21, LBN_SELCHANGE));

  int first = -1;
  EXPECT_EQ(ListBox_GetSelItems(list, 1, &first), 1);
  EXPECT_EQ(first, 1);
}

TEST_F(ListBoxSelectionTest, ProgramsSetAndReadTheSelectionWithoutNotices) {
  HWND list = add(22, LBS_SORT | LBS_NOTIFY | LBS_EXTENDEDSEL);
  // Index -1 addresses all the items at once.
  EXPECT_EQ(ListBox_SetSel(list, TRUE, -1), 0);
  EXPECT_EQ(ListBox_GetSelCount(list), 5);
  EXPECT_EQ(ListBox_SetSel(list, FALSE, 2), 0);
  EXPECT_EQ(selected(list), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_GT(ListBox_GetSel(list, 1), 0);
  EXPECT_EQ(ListBox_GetSel(list, 2), 0);
  EXPECT_EQ(ListBox_GetSel(list, 9), LB_ERR);
  EXPECT_EQ(ListBox_SetSel(list, TRUE, 5), LB_ERR);
  EXPECT_EQ(SendMessageA(list, LB_SETCURSEL, 2, 0), LB_ERR) << "no single selection here";
  EXPECT_EQ(ListBox_GetSel(list, 2), 0);

  // Deleting keeps the others' selection; a sorted insert moves it with its items.
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 1, 0), 4); // bravo
  // With bravo gone, charlie moves to 1 and stays unselected, while delta and echo move from 3 and
  // 4 to 2 and 3.
  EXPECT_EQ(selected(list), (std::vector<int>{0, 2, 3}));
  SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("able"));
  // "able" sorts before "alpha" and arrives unselected, so each selected index rises by one.
  EXPECT_EQ(selected(list), (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(gCommands.empty()) << "only the user's changes are told";

  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(ListBox_GetSelCount(list), 0);
  EXPECT_EQ(ListBox_GetCaretIndex(list), LB_ERR);
}

TEST_F(ListBoxSelectionTest, MultipleSelectionTogglesAndSingleListsRefuseTheMessages) {
  HWND multiple = add(23, LBS_MULTIPLESEL);
  ASSERT_TRUE(clickListItem(multiple, 1));
  ASSERT_TRUE(clickListItem(multiple, 3));
  EXPECT_EQ(selected(multiple), (std::vector<int>{1, 3})) << "each click turns one item on";
  ASSERT_TRUE(clickListItem(multiple, 1));
  EXPECT_EQ(selected(multiple), (std::vector<int>{3})) << "and off";

  HWND single = add(24, LBS_NOTIFY);
  SendMessageA(single, LB_SETCURSEL, 2, 0);
  int items[5] = {};
  EXPECT_EQ(ListBox_SetSel(single, TRUE, 1), LB_ERR);
  EXPECT_EQ(ListBox_GetSelCount(single), LB_ERR);
  EXPECT_EQ(ListBox_GetSelItems(single, 5, items), LB_ERR);
  // LB_GETSEL is the one of these messages that a single-selection list answers too.
  EXPECT_GT(ListBox_GetSel(single, 2), 0);
  EXPECT_EQ(ListBox_GetSel(single, 1), 0);
  ASSERT_TRUE(clickListItem(single, 4, true));
  EXPECT_EQ(SendMessageA(single, LB_GETCURSEL, 0, 0), 4) << "Ctrl adds nothing to a single list";
  EXPECT_EQ(ListBox_GetSel(single, 2), 0);

  EnableWindow(multiple, FALSE);
  EXPECT_FALSE(clickListItem(multiple, 0));
}

} // namespace

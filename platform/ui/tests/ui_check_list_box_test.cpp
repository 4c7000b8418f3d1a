// platform/ui/tests/ui_check_list_box_test.cpp - check boxes on list box items

#include "platform/ui/ui_check_list_box.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_test_driver_check_list.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <string>
#include <vector>

namespace {

using platform::ui::clickItemCheckBox;
using platform::ui::itemCheckShown;
using platform::ui::testing::UiTest;

// Checks a sorted, owner-drawn list box whose items carry check boxes, through the CCheckListBox
// object, through raw list messages and through clicks on the drawn box. The fixture shows a
// dialog holding the list and an edit and attaches list_ to the list; the tests then compare what
// list_ stores with what the click and display helpers report for the same window. SetUp has to
// create the dialog first, because attaching looks the control up by its id.
constexpr int kListId = 1005;
constexpr int kEditId = 1006;

INT_PTR quietDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class CheckListBoxTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    platform::ui::DialogTemplate dialog;
    dialog.title = "Choose";
    dialog.cx = 200;
    dialog.cy = 120;
    // LBS_HASSTRINGS makes the owner-drawn list keep the texts themselves, which GetText and
    // sorting rely on. The edit is there as a control of the wrong kind.
    dialog.items = {
        {kListId, "ListBox", "", LBS_SORT | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | WS_VSCROLL, 0,
         10, 10, 180, 60},
        {kEditId, "Edit", "", 0, 0, 10, 80, 100, 12},
    };
    dialog_ = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, quietDialogProc, 0);
    ASSERT_NE(dialog_, nullptr);
    ShowWindow(dialog_, SW_SHOW);
    ASSERT_TRUE(list_.SubclassDlgItem(kListId, dialog_));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (int i = 0; i < list_.GetCount(); ++i) {
      std::string text;
      EXPECT_NE(list_.GetText(i, text), LB_ERR);
      all.push_back(text);
    }
    return all;
  }

  HWND dialog_ = nullptr;
  CCheckListBox list_;
};

TEST_F(CheckListBoxTest, SortedItemsKeepTheirDataAndChecks) {
  struct Row {
    const char *text;
    DWORD_PTR data;
    int check;
  };
  const std::vector<Row> rows = {{"Virtual server two", 2, BST_CHECKED},
                                 {"alpha server", 7, BST_UNCHECKED},
                                 {"Default SMTP Virtual Server", 1, BST_INDETERMINATE}};
  // Sorting decides the index, so data and check go to the one AddString returns. "Virtual server
  // two" starts at 0, "alpha server" pushes it to 1 and "Default SMTP Virtual Server" to 2, so
  // earlier rows must take their data and checks along.
  for (const Row &row : rows) {
    int at = list_.AddString(row.text);
    ASSERT_NE(at, LB_ERR);
    ASSERT_NE(list_.SetItemData(at, row.data), LB_ERR);
    list_.SetCheck(at, row.check);
  }
  // Added by the list's own message: it gets a box too.
  int late = static_cast<int>(SendMessageA(list_.GetSafeHwnd(), LB_ADDSTRING, 0,
                                           reinterpret_cast<LPARAM>("Beta server")));
  // By byte value the capital B would come before the small a and give 0.
  EXPECT_EQ(late, 1) << "sorted without regard to case";
  EXPECT_EQ(itemCheckShown(list_.GetSafeHwnd(), late), BST_UNCHECKED);

  EXPECT_EQ(texts(), (std::vector<std::string>{"alpha server", "Beta server",
                                               "Default SMTP Virtual Server",
                                               "Virtual server two"}));
  // "Beta server" never had data or a check set, so it reads 0 and unchecked.
  const std::vector<std::pair<DWORD_PTR, int>> want = {
      {7, BST_UNCHECKED}, {0, BST_UNCHECKED}, {1, BST_INDETERMINATE}, {2, BST_CHECKED}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list_.GetItemData(i), want[i].first);
    EXPECT_EQ(list_.GetCheck(i), want[i].second);
    EXPECT_EQ(itemCheckShown(list_.GetSafeHwnd(), i), want[i].second);
  }
}

TEST_F(CheckListBoxTest, AClickOnTheBoxTicksAndClearsOnlyThatItem) {
  for (const char *text : {"one", "two", "three"})
    list_.AddString(text);
  HWND list = list_.GetSafeHwnd();
  // The sorted order is "one", "three", "two", which puts "two" at index 2.
  ASSERT_TRUE(clickItemCheckBox(list, 2)) << "\"two\" after sorting";
  EXPECT_EQ(list_.GetCheck(2), BST_CHECKED);
  EXPECT_EQ(list_.GetCheck(0), BST_UNCHECKED);
  EXPECT_EQ(list_.GetCheck(1), BST_UNCHECKED);
  ASSERT_TRUE(clickItemCheckBox(list, 2));
  EXPECT_EQ(list_.GetCheck(2), BST_UNCHECKED) << "a second click clears it";

  EnableWindow(list, FALSE);
  EXPECT_FALSE(clickItemCheckBox(list, 0)) << "a disabled list takes no click";
  EXPECT_EQ(list_.GetCheck(0), BST_UNCHECKED);
}

TEST_F(CheckListBoxTest, ManyItemsScrollTheClickedOneIntoView) {
  // The names run from "server 100" to "server 139", all of one length, so sorting keeps the
  // insertion order and index 37 is "server 137".
  for (int i = 0; i < 40; ++i)
    list_.AddString(("server " + std::to_string(100 + i)).c_str());
  ASSERT_TRUE(clickItemCheckBox(list_.GetSafeHwnd(), 37));
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(list_.GetCheck(i), i == 37 ? BST_CHECKED : BST_UNCHECKED) << i;
}

TEST_F(CheckListBoxTest, UnknownItemsAndOtherControlsAreRefused) {
  list_.AddString("only");
  HWND list = list_.GetSafeHwnd();
  // With one item, 1 is the first index past the end.
  EXPECT_EQ(list_.GetCheck(1), LB_ERR);
  EXPECT_EQ(list_.GetCheck(-1), LB_ERR);
  list_.SetCheck(5, BST_CHECKED); // ignored
  EXPECT_EQ(list_.GetCheck(0), BST_UNCHECKED);
  std::string text;
  EXPECT_EQ(list_.GetText(3, text), LB_ERR);
  EXPECT_FALSE(clickItemCheckBox(list, 1));
  EXPECT_EQ(itemCheckShown(list, 1), -1);
  EXPECT_TRUE(platform::ui::isCheckListBox(list));

  CCheckListBox edit;
  EXPECT_FALSE(edit.SubclassDlgItem(kEditId, dialog_)) << "an edit is no list box";
  EXPECT_FALSE(edit.SubclassDlgItem(4711, dialog_)) << "no such control";
  // A refused attach leaves the object without a window, and its count is then an error rather
  // than 0.
  EXPECT_EQ(edit.GetSafeHwnd(), nullptr);
  EXPECT_EQ(edit.GetCount(), LB_ERR);
  EXPECT_FALSE(platform::ui::isCheckListBox(GetDlgItem(dialog_, kEditId)));

  // Both objects stand for one control, so what "again" adds shows in the count list_ gives.
  // "only" sorts before "second", so the new item is at 1.
  CCheckListBox again;
  ASSERT_TRUE(again.SubclassDlgItem(kListId, dialog_)) << "attaching twice is harmless";
  again.AddString("second");
  EXPECT_EQ(list_.GetCount(), 2);
  EXPECT_EQ(itemCheckShown(list, 1), BST_UNCHECKED);
}

} // namespace

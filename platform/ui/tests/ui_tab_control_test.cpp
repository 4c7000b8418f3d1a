// platform/ui/tests/ui_tab_control_test.cpp - the tab control's messages and the user's choice

#include "platform/ui/ui_tab_control.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using platform::ui::DialogTemplate;
using platform::ui::testing::UiTest;

// Runs a tab control inside a dialog and checks two sides of it: what the messages do to tabs and
// selection, and what the parent is told when the user clicks. The dialog procedure turns each
// selection notification into a line in Parent::seen, holding the selection at that moment, so the
// order of asking, changing and telling can be compared as text. Tests steer the procedure through
// the shared Parent: refuse turns a change down, and whileAsked alters the control in the middle
// of the question. Clicks come from the fixture's driver, other changes from TabCtrl_ messages,
// which leave seen empty.
constexpr int kTabs = 1000;

// What the dialog saw of its tab control, and how it answers TCN_SELCHANGING.
struct Parent {
  std::vector<std::string> seen; // "changing 1" / "change 2": the selection when told
  bool refuse = false;
  // Runs inside TCN_SELCHANGING, after the line is recorded and before the answer is set.
  std::function<void(HWND tabs)> whileAsked;
};

// Finds its Parent through DWLP_USER, which WM_INITDIALOG fills from the creation parameter.
// Messages that come earlier find null there and are left to the default handling.
INT_PTR parentProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    return TRUE;
  }
  auto *parent = reinterpret_cast<Parent *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!parent || message != WM_NOTIFY)
    return FALSE;
  auto *header = reinterpret_cast<LPNMHDR>(lParam);
  if (header->idFrom != kTabs)
    return FALSE;
  // Read from the control and not from the notification, so the number shows whether the change
  // has already happened.
  int selected = TabCtrl_GetCurSel(header->hwndFrom);
  if (header->code == TCN_SELCHANGING) {
    parent->seen.push_back("changing " + std::to_string(selected));
    if (parent->whileAsked)
      parent->whileAsked(header->hwndFrom);
    // The return value of a dialog procedure only says that the message was handled; the answer to
    // WM_NOTIFY goes through DWLP_MSGRESULT. TRUE there keeps the old tab, FALSE lets the change
    // go on.
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, parent->refuse ? TRUE : FALSE);
    return TRUE;
  }
  if (header->code == TCN_SELCHANGE) {
    parent->seen.push_back("change " + std::to_string(selected));
    return TRUE;
  }
  return FALSE;
}

class TabControlTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    dialog_.title = "Qarv Plim Compression Admin";
    dialog_.cx = 300;
    dialog_.cy = 200;
    dialog_.items = {{kTabs, WC_TABCONTROLA, "", WS_TABSTOP, 0, 5, 5, 290, 190}};
    // The last argument comes back as lParam of WM_INITDIALOG. parent_ is a member of the test and
    // so outlives the dialog, which TearDown destroys.
    hwnd_ = CreateDialogIndirectParamA(nullptr, &dialog_, nullptr, parentProc,
                                       reinterpret_cast<LPARAM>(&parent_));
    ASSERT_NE(hwnd_, nullptr);
    ShowWindow(hwnd_, SW_SHOW);
    tabs_ = GetDlgItem(hwnd_, kTabs);
    ASSERT_NE(tabs_, nullptr);
  }

  // Returns the index the control gave the tab, which can be lower than the one asked for: 5 in an
  // empty control gives 0.
  int insert(int at, const char *text, LPARAM data = 0) {
    TCITEMA item{};
    item.mask = TCIF_TEXT | TCIF_PARAM;
    item.pszText = const_cast<LPSTR>(text);
    item.lParam = data;
    return TabCtrl_InsertItem(tabs_, at, &item);
  }

  // Reads the tabs back through TCM_GETITEM in display order; text longer than 63 characters would
  // be cut.
  std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (int i = 0; i < TabCtrl_GetItemCount(tabs_); ++i) {
      char text[64] = {};
      TCITEMA item{};
      item.mask = TCIF_TEXT;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      EXPECT_TRUE(TabCtrl_GetItem(tabs_, i, &item));
      all.push_back(text);
    }
    return all;
  }

  // Four tabs with "Login" selected, since the first tab inserted into an empty control becomes
  // the selection.
  void fill() {
    insert(0, "Login");
    insert(1, "Compression");
    insert(2, "General");
    insert(3, "Settings");
  }

  DialogTemplate dialog_;
  Parent parent_;
  HWND hwnd_ = nullptr;
  HWND tabs_ = nullptr;
};

TEST_F(TabControlTest, InsertingAndDeletingMoveTheSelectionAsWindowsDoes) {
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), -1);
  EXPECT_EQ(insert(5, "Login"), 0); // past the end appends
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 0); // the first tab is selected
  EXPECT_EQ(insert(1, "General"), 1);
  EXPECT_EQ(insert(1, "Compression"), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Login", "Compression", "General"}));
  EXPECT_EQ(TabCtrl_SetCurSel(tabs_, 2), 0); // answers the tab selected before
  EXPECT_EQ(insert(0, "Settings"), 0);       // before the selected tab: it moves along
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 3);
  // Removing a tab before the selected one moves the index down with it, from 3 to 2.
  EXPECT_TRUE(TabCtrl_DeleteItem(tabs_, 0));
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 2);
  EXPECT_TRUE(TabCtrl_DeleteItem(tabs_, 2)); // the selected tab: none is selected
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), -1);
  EXPECT_EQ(TabCtrl_GetItemCount(tabs_), 2);
  EXPECT_FALSE(TabCtrl_DeleteItem(tabs_, 2));
  EXPECT_EQ(TabCtrl_SetCurSel(tabs_, 7), -1); // out of range changes nothing
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), -1);
  // The answer is again the selection before the call, none, although tab 1 is selected now.
  EXPECT_EQ(TabCtrl_SetCurSel(tabs_, 1), -1);
  EXPECT_TRUE(TabCtrl_DeleteAllItems(tabs_));
  EXPECT_EQ(TabCtrl_GetItemCount(tabs_), 0);
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), -1);
  // Only the user's choice tells the parent.
  EXPECT_TRUE(parent_.seen.empty());
}

TEST_F(TabControlTest, ItemsKeepTheirDataAndTextIsCutToTheBuffer) {
  insert(0, "Compression", 0x1234);
  TCITEMA item{};
  // Room for four characters and the closing zero, so "Compression" comes back as "Comp".
  char small[5] = {};
  item.mask = TCIF_TEXT | TCIF_PARAM;
  item.pszText = small;
  item.cchTextMax = sizeof small;
  ASSERT_TRUE(TabCtrl_GetItem(tabs_, 0, &item));
  EXPECT_STREQ(small, "Comp");
  EXPECT_EQ(item.lParam, 0x1234);
  TCITEMA rename{};
  rename.mask = TCIF_TEXT;
  rename.pszText = const_cast<LPSTR>("General");
  ASSERT_TRUE(TabCtrl_SetItem(tabs_, 0, &rename));
  EXPECT_EQ(texts(), std::vector<std::string>{"General"});
  // Without TCIF_TEXT in the mask the text pointer is not used, so it may be null.
  item.pszText = nullptr;
  item.mask = TCIF_PARAM;
  ASSERT_TRUE(TabCtrl_GetItem(tabs_, 0, &item));
  EXPECT_EQ(item.lParam, 0x1234); // a new text keeps the data
  EXPECT_FALSE(TabCtrl_GetItem(tabs_, 1, &item));
}

TEST_F(TabControlTest, AUsersClickAsksTheParentBeforeTheTabChanges) {
  fill();
  ASSERT_TRUE(driver().clickTab(tabs_, 2));
  // Asked while the old tab is selected, told once the new one is.
  EXPECT_EQ(parent_.seen, (std::vector<std::string>{"changing 0", "change 2"}));
  parent_.seen.clear();
  ASSERT_TRUE(driver().clickTab(tabs_, 2)); // the selected tab again: nothing
  EXPECT_TRUE(parent_.seen.empty());

  // A refusal leaves one "changing" line without a "change", and tab 2 stays selected.
  parent_.refuse = true;
  ASSERT_TRUE(driver().clickTab(tabs_, 3));
  EXPECT_EQ(parent_.seen, std::vector<std::string>{"changing 2"});
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 2);
  // The bar shows the tab the control keeps: a click beside it is a new choice.
  parent_.refuse = false;
  parent_.seen.clear();
  ASSERT_TRUE(driver().clickTab(tabs_, 3));
  EXPECT_EQ(parent_.seen, (std::vector<std::string>{"changing 2", "change 3"}));
}

TEST_F(TabControlTest, WithNoTabSelectedAClickOnAnyTabChoosesIt) {
  fill();
  // Deleting the selected tab is how the test gets a filled control with no selection.
  TabCtrl_SetCurSel(tabs_, 1);
  ASSERT_TRUE(TabCtrl_DeleteItem(tabs_, 1));
  ASSERT_EQ(TabCtrl_GetCurSel(tabs_), -1);
  // Stops at the first click that reaches the parent. Which tab that is stays open, so the checks
  // below compare with the current selection and not with a fixed index.
  for (int i = 0; i < TabCtrl_GetItemCount(tabs_) && parent_.seen.empty(); ++i)
    ASSERT_TRUE(driver().clickTab(tabs_, i));
  ASSERT_EQ(parent_.seen.size(), 2u);
  EXPECT_EQ(parent_.seen[0], "changing -1");
  EXPECT_EQ(parent_.seen[1], "change " + std::to_string(TabCtrl_GetCurSel(tabs_)));
  EXPECT_NE(TabCtrl_GetCurSel(tabs_), -1);
}

TEST_F(TabControlTest, AParentThatRemovesTheChosenTabWhileAskedGetsNoChange) {
  fill();
  // Deletes from the higher index down, so that removing 3 does not shift 2. The parent does not
  // refuse, yet the clicked tab no longer exists, so the change is dropped and tab 0 stays.
  parent_.whileAsked = [](HWND tabs) {
    TabCtrl_DeleteItem(tabs, 3);
    TabCtrl_DeleteItem(tabs, 2);
  };
  ASSERT_TRUE(driver().clickTab(tabs_, 3));
  EXPECT_EQ(parent_.seen, std::vector<std::string>{"changing 0"});
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Login", "Compression"}));
}

TEST_F(TabControlTest, ADisabledControlTakesNoClick) {
  fill();
  // Disables the dialog and not the tab control itself: a child of a disabled window takes no user
  // input either.
  EnableWindow(hwnd_, FALSE);
  EXPECT_FALSE(driver().clickTab(tabs_, 1));
  EXPECT_TRUE(parent_.seen.empty());
  EXPECT_EQ(TabCtrl_GetCurSel(tabs_), 0);
}

TEST_F(TabControlTest, TheDisplayAreaLiesBelowTheTabsAndAdjustsBack) {
  fill();
  RECT client{};
  ASSERT_TRUE(GetClientRect(tabs_, &client));
  RECT area = client;
  // FALSE turns the window's rectangle into the area left for the pages; TRUE further down does
  // the reverse and must give back the client rectangle exactly.
  TabCtrl_AdjustRect(tabs_, FALSE, &area);
  for (int i = 0; i < TabCtrl_GetItemCount(tabs_); ++i) {
    RECT tab{};
    ASSERT_TRUE(TabCtrl_GetItemRect(tabs_, i, &tab));
    // The loop compares positions with each other and not with pixel values, which depend on font
    // and style.
    EXPECT_LE(tab.bottom, area.top) << "tab " << i;
    EXPECT_GT(tab.right, tab.left);
    if (i > 0) {
      RECT before{};
      TabCtrl_GetItemRect(tabs_, i - 1, &before);
      EXPECT_GE(tab.left, before.right) << "tabs side by side";
    }
  }
  EXPECT_GT(area.bottom, area.top);
  EXPECT_GE(area.left, client.left);
  EXPECT_LE(area.right, client.right);
  TabCtrl_AdjustRect(tabs_, TRUE, &area);
  EXPECT_EQ(area.left, client.left);
  EXPECT_EQ(area.top, client.top);
  EXPECT_EQ(area.right, client.right);
  EXPECT_EQ(area.bottom, client.bottom);
  RECT none{};
  EXPECT_FALSE(TabCtrl_GetItemRect(tabs_, 9, &none));
}

} // namespace

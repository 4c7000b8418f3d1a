// common/controls/tests/SStringArrayControls_test.cpp - string arrays in real list and combo boxes

#include "common/SStringArray.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_window.h"

#include <string>
#include <vector>

namespace {

// Runs the array's fill and read methods against real list and combo boxes on a popup dialog. The
// fixture makes a dialog for each test, and add places further controls on it. Tests put stale
// content into the target first, so that a method which appended instead of replacing would fail.
// Arrays are built from plain strings by arrayOf and turned back by plain, so that expectations
// can be written as string vectors.
SStringArray arrayOf(std::vector<std::string> texts) {
  SStringArray array;
  for (std::string &text : texts)
    array.push_back(SString(std::move(text)));
  return array;
}

std::vector<std::string> plain(const SStringArray &array) {
  return std::vector<std::string>(array.begin(), array.end());
}

class StringArrayControls : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    dialog_ = CreateWindowExA(0, "#32770", "Lists", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(dialog_, nullptr);
    ShowWindow(dialog_, SW_SHOW);
  }
  HWND add(LPCSTR className, DWORD style) {
    int slot = count_++;
    // Each control gets its own place and ID: slot 0 is at y = 5 with ID 100, slot 1 at y = 65
    // with ID 101. The 60-pixel step leaves 5 pixels between boxes 55 high.
    return CreateWindowExA(0, className, "", WS_CHILD | WS_VISIBLE | style, 5, 5 + 60 * slot, 300,
                           55, dialog_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(100 + slot)),
                           nullptr, nullptr);
  }
  static std::vector<std::string> comboItems(HWND combo) {
    std::vector<std::string> items;
    LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      std::string text(static_cast<size_t>(SendMessageA(combo, CB_GETLBTEXTLEN, i, 0)), '\0');
      // The terminating null that CB_GETLBTEXT writes lands on the string's own terminator, so no
      // extra byte is reserved or cut off.
      SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
      items.push_back(text);
    }
    return items;
  }

  HWND dialog_ = nullptr;
  int count_ = 0;
};

TEST_F(StringArrayControls, AListBoxShowsTheArrayAndGivesItBack) {
  // `shown` is separate from `elements` because LBS_SORT reorders them, without regard to case:
  // "zip", "Exe", "bmp", "exe" come back as "bmp", "Exe", "exe", "zip".
  struct Case {
    const char *name;
    DWORD style;
    std::vector<std::string> elements;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"in order", 0, {"zip", "exe", "", "a,b\\c", "Größe"}, {"zip", "exe", "", "a,b\\c", "Größe"}},
      {"sorted", LBS_SORT, {"zip", "Exe", "bmp", "exe"}, {"bmp", "Exe", "exe", "zip"}},
      {"duplicates kept", 0, {"doc", "doc"}, {"doc", "doc"}},
      {"empty array", LBS_SORT, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HWND list = add("ListBox", c.style);
    ASSERT_NE(list, nullptr);
    // A stale item that FillListBox has to remove; it would otherwise turn up in `back`.
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("left from before"));
    arrayOf(c.elements).FillListBox(list);
    // Starts with an element so that the comparison also proves FromListBox clears the array.
    SStringArray back = arrayOf({"replaced"});
    back.FromListBox(list);
    EXPECT_EQ(plain(back), c.shown);
  }
}

TEST_F(StringArrayControls, RefillingDropsTheSelectionAndAUserPicksFromTheNewItems) {
  HWND list = add("ListBox", LBS_NOTIFY);
  arrayOf({"one", "two", "three"}).FillListBox(list);
  // Indexes count from zero, so this picks "two".
  ASSERT_TRUE(driver().select(list, 1));
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);

  arrayOf({"four", "five"}).FillListBox(list);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR) << "nothing chosen after a refill";
  ASSERT_TRUE(driver().select(list, 1));
  SStringArray back;
  back.FromListBox(list);
  // FromListBox keeps the control's order, so the selection index can be used directly on the
  // array: index 1 is "five".
  EXPECT_EQ(back[static_cast<size_t>(SendMessageA(list, LB_GETCURSEL, 0, 0))], "five");
}

TEST_F(StringArrayControls, AComboBoxShowsTheArrayInPlaceOfWhatItHeld) {
  HWND plainCombo = add("ComboBox", CBS_DROPDOWNLIST);
  HWND sorted = add("ComboBox", CBS_DROPDOWNLIST | CBS_SORT);
  // Both boxes start with an item that the refill must drop.
  for (HWND combo : {plainCombo, sorted})
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("old"));
  SStringArray modes = arrayOf({"ZIP", "None", "EXE"});
  modes.FillComboBox(plainCombo);
  // The same array goes to both boxes; only the one with CBS_SORT shows it in another order.
  modes.FillComboBox(sorted);
  EXPECT_EQ(comboItems(plainCombo), (std::vector<std::string>{"ZIP", "None", "EXE"}));
  EXPECT_EQ(comboItems(sorted), (std::vector<std::string>{"EXE", "None", "ZIP"}));

  ASSERT_TRUE(driver().select(plainCombo, 2));
  EXPECT_EQ(driver().text(plainCombo), "EXE");

  // Filled while "EXE" is still selected, so the checks cover the displayed text as well as the
  // item list.
  SStringArray().FillComboBox(plainCombo);
  EXPECT_TRUE(comboItems(plainCombo).empty()) << "an empty array empties the box";
  EXPECT_EQ(driver().text(plainCombo), "");
}

TEST_F(StringArrayControls, AHandleThatIsNoListBoxGivesAnEmptyArray) {
  SStringArray back = arrayOf({"kept?"});
  // An edit control gives no positive answer to LB_GETCOUNT, so no item is read. The array is
  // cleared before the count is asked for, so the old element goes all the same.
  back.FromListBox(add("Edit", 0));
  EXPECT_TRUE(back.empty());
  // Filled again, since the first call emptied it and the null handle would otherwise prove
  // nothing.
  back = arrayOf({"kept?"});
  back.FromListBox(nullptr);
  EXPECT_TRUE(back.empty());
}

} // namespace

// platform/ui/tests/ui_controls_test.cpp - buttons, radio groups, edits, combo and list boxes

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_edit.h"

#include "platform/ui/ui_focus.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <string>
#include <vector>

namespace {

using platform::ui::testing::UiTest;

// Checks the behaviour of the standard controls: what a click, typing or a program's message
// changes, what is reported to the parent, and how texts are shown. The fixture makes one shown
// parent window, and add() puts controls on it from top to bottom. The order of the add() calls
// matters, because radio groups and the mnemonics of statics depend on which control comes next.
// Tests act as the user through driver() and as the program through window messages, and many of
// them turn on the difference between the two.
class ControlsTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    parent_ = CreateWindowExA(0, "#32770", "Controls", WS_POPUP, 0, 0, 500, 400, nullptr, nullptr,
                              nullptr, nullptr);
    ShowWindow(parent_, SW_SHOW);
  }
  // Places the control 25 below the one before it, at y 5, 30, 55 and so on, so that none covers
  // another. The id travels in the menu argument, as it does for child windows.
  HWND add(LPCSTR className, int id, DWORD style, LPCSTR text = "") {
    return CreateWindowExA(0, className, text, WS_CHILD | WS_VISIBLE | style, 5, 5 + 25 * count_++,
                           300, 22, parent_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                           nullptr, nullptr);
  }
  // Works for combo and list boxes alike, given the matching pair of CB_ or LB_ messages. The
  // closing null lands on the string's own terminator. i must be a valid item: an error of -1
  // would turn into an impossible length.
  std::string itemText(HWND box, UINT getLen, UINT getText, int i) {
    std::string text(static_cast<size_t>(SendMessageA(box, getLen, i, 0)), '\0');
    SendMessageA(box, getText, i, reinterpret_cast<LPARAM>(text.data()));
    return text;
  }

  HWND parent_ = nullptr;
  int count_ = 0;
};

// A group runs from a control with WS_GROUP up to the next one that has it, so 201 to 203 form one
// and 301 and 302 the other.
TEST_F(ControlsTest, AutomaticRadioButtonsClearTheirGroupOnly) {
  HWND zip =
      add("Button", 201, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, "Compress to a &ZIP file");
  HWND exe = add("Button", 202, BS_AUTORADIOBUTTON, "Compress to an &EXE file");
  HWND none = add("Button", 203, BS_AUTORADIOBUTTON, "&Do not compress");
  HWND otherGroup = add("Button", 301, BS_AUTORADIOBUTTON | WS_GROUP, "Other");
  HWND otherMember = add("Button", 302, BS_AUTORADIOBUTTON, "Other 2");
  ASSERT_TRUE(CheckRadioButton(parent_, 201, 203, 201));
  CheckDlgButton(parent_, 301, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(parent_, 201), static_cast<UINT>(BST_CHECKED));

  driver().click(none);
  EXPECT_TRUE(driver().isChecked(none));
  EXPECT_FALSE(driver().isChecked(zip));
  EXPECT_FALSE(driver().isChecked(exe));
  EXPECT_TRUE(driver().isChecked(otherGroup)); // another group is left alone
  // Clicking a checked automatic radio button keeps it checked.
  driver().click(none);
  EXPECT_TRUE(driver().isChecked(none));
  driver().click(otherMember);
  EXPECT_FALSE(driver().isChecked(otherGroup));
  EXPECT_TRUE(driver().isChecked(none));
}

// A click changes the automatic styles by itself; the plain ones just tell their parent and wait
// for BM_SETCHECK. So the plain box stays clear at the first click and stays ticked at the one
// after the message.
TEST_F(ControlsTest, PlainCheckBoxesAndRadiosChangeOnlyWhenTold) {
  HWND automatic = add("Button", 1, BS_AUTOCHECKBOX, "Auto");
  HWND plain = add("Button", 2, BS_CHECKBOX, "Plain");
  HWND plainRadio = add("Button", 3, BS_RADIOBUTTON | WS_GROUP, "Plain radio");
  HWND three = add("Button", 4, BS_AUTO3STATE, "Three");
  driver().click(automatic);
  EXPECT_TRUE(driver().isChecked(automatic));
  driver().click(automatic);
  EXPECT_FALSE(driver().isChecked(automatic));
  driver().click(plain);
  EXPECT_FALSE(driver().isChecked(plain));
  SendMessageA(plain, BM_SETCHECK, BST_CHECKED, 0);
  driver().click(plain);
  EXPECT_TRUE(driver().isChecked(plain));
  driver().click(plainRadio);
  EXPECT_FALSE(driver().isChecked(plainRadio));
  SendMessageA(three, BM_SETCHECK, BST_INDETERMINATE, 0);
  EXPECT_EQ(SendMessageA(three, BM_GETCHECK, 0, 0), BST_INDETERMINATE);
}

TEST_F(ControlsTest, EditsReportChangesAndKeepTheirLimits) {
  HWND edit = add("Edit", 1006, ES_AUTOHSCROLL | WS_TABSTOP);
  HWND number = add("Edit", 1007, ES_NUMBER);
  HWND log = add("Edit", 1008, ES_MULTILINE | ES_READONLY);
  // The limit holds for typing, so the last three of the eight letters are dropped.
  SendMessageA(edit, EM_LIMITTEXT, 5, 0);
  driver().type(edit, "abcdefgh");
  EXPECT_EQ(driver().text(edit), "abcde");
  // ES_NUMBER refuses the x alone; the 3 typed after it still arrives.
  driver().type(number, "12x3");
  EXPECT_EQ(driver().text(number), "123");
  // Lines of a multi-line edit read back with CR LF, as Windows keeps them.
  SetWindowTextA(log, "first\r\nsecond");
  EXPECT_EQ(driver().text(log), "first\r\nsecond");
  // Five letters, two for CR LF and six letters make 13.
  EXPECT_EQ(GetWindowTextLengthA(log), 13);
  driver().type(log, "typed");
  EXPECT_EQ(driver().text(log), "first\r\nsecond"); // read-only
}

TEST_F(ControlsTest, ComboBoxItemsSelectionAndFinding) {
  HWND sorted = add("ComboBox", 1, CBS_DROPDOWNLIST | CBS_SORT);
  for (const char *name : {"delta", "Alpha", "charlie", "Bravo"})
    SendMessageA(sorted, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
  std::vector<std::string> items;
  for (int i = 0; i < SendMessageA(sorted, CB_GETCOUNT, 0, 0); ++i)
    items.push_back(itemText(sorted, CB_GETLBTEXTLEN, CB_GETLBTEXT, i));
  EXPECT_EQ(items, (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
  EXPECT_EQ(SendMessageA(sorted, CB_GETCURSEL, 0, 0), CB_ERR);
  // -1 starts the search before the first item, so the whole list is covered. The match ignores
  // case and finds "charlie" at 2.
  EXPECT_EQ(SendMessageA(sorted, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>("CHARLIE")),
            2);
  EXPECT_EQ(SendMessageA(sorted, CB_SETCURSEL, 9, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(sorted, CB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(driver().text(sorted), "Bravo");
  SendMessageA(sorted, CB_SETITEMDATA, 1, 42);
  EXPECT_EQ(SendMessageA(sorted, CB_GETITEMDATA, 1, 0), 42);
  // Adding in front of the selection moves the selection with its item.
  SendMessageA(sorted, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("aardvark"));
  // "aardvark" goes to 0 and moves the selected "Bravo" from 1 to 2. Sorted by byte value it would
  // land behind "Bravo", and the selection would still read 1.
  EXPECT_EQ(SendMessageA(sorted, CB_GETCURSEL, 0, 0), 2);
  // There are five items, so 17 has to be refused before the buffer is needed, which is null here.
  EXPECT_EQ(SendMessageA(sorted, CB_GETLBTEXT, 17, 0), CB_ERR);

  // Without CBS_SORT the items stay in the order they were added.
  HWND plain = add("ComboBox", 2, CBS_DROPDOWNLIST);
  SendMessageA(plain, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("zulu"));
  SendMessageA(plain, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("alpha"));
  EXPECT_EQ(itemText(plain, CB_GETLBTEXTLEN, CB_GETLBTEXT, 0), "zulu");
  SendMessageA(plain, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageA(plain, CB_GETCOUNT, 0, 0), 0);
}

LRESULT recordCommands(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Holds whole wParams, the control's id in the low word and the code in the high word, so one
// comparison checks both.
std::vector<WPARAM> gCommands;
// The parent's procedure before the test replaced it; recordCommands hands each message on to it.
WNDPROC gDialogProc = nullptr;
LRESULT recordCommands(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND)
    gCommands.push_back(wParam);
  return CallWindowProcA(gDialogProc, hwnd, message, wParam, lParam);
}

TEST_F(ControlsTest, SelectionNotificationsComeOnlyFromTheUser) {
  HWND combo = add("ComboBox", 10, CBS_DROPDOWNLIST);
  // Without LBS_NOTIFY a list box doesn't tell its parent about selections.
  HWND list = add("ListBox", 11, LBS_NOTIFY);
  for (const char *name : {"one", "two"}) {
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
  }
  gDialogProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(recordCommands)));
  // Emptied after the items are in, so what follows is due to the selections alone.
  gCommands.clear();
  SendMessageA(combo, CB_SETCURSEL, 1, 0);
  SendMessageA(list, LB_SETCURSEL, 1, 0);
  EXPECT_TRUE(gCommands.empty());
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);
  ASSERT_TRUE(driver().select(combo, 0));
  ASSERT_TRUE(driver().select(list, 0));
  // Comparing the full list also rules out repeated or additional commands and fixes their order.
  // The first value is 10 + 1 * 65536, CBN_SELCHANGE being 1.
  EXPECT_EQ(gCommands,
            (std::vector<WPARAM>{MAKEWPARAM(10, CBN_SELCHANGE), MAKEWPARAM(11, LBN_SELCHANGE)}));
  EXPECT_EQ(itemText(list, LB_GETTEXTLEN, LB_GETTEXT, 0), "one");
  // The answer is the number of items left, not the index deleted.
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 0, 0), 1);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR)
      << "the selected item is gone; Qt's current row moved on, the selection did not";
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 5, 0), LB_ERR);
}

TEST_F(ControlsTest, EditSelectionCaretAndModification) {
  HWND edit = add("Edit", 1009, ES_AUTOHSCROLL | WS_TABSTOP);
  SetWindowTextA(edit, "abcdef");
  EXPECT_EQ(SendMessageA(edit, EM_GETMODIFY, 0, 0), FALSE) << "set by the program";
  SendMessageA(edit, EM_SETSEL, 2, 4);
  DWORD start = 0, end = 0;
  // The return value packs the start into the low word and the end into the high word, and the two
  // pointers receive the same numbers.
  EXPECT_EQ(SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                         reinterpret_cast<LPARAM>(&end)),
            MAKELONG(2, 4));
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(end, 4u);
  // Equal ends select nothing and just place the caret, so the X goes in after "abc" and the caret
  // moves to 4.
  SendMessageA(edit, EM_SETSEL, 3, 3);
  driver().type(edit, "X");
  EXPECT_EQ(driver().text(edit), "abcXdef") << "typed at the caret";
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 4u);
  EXPECT_EQ(end, 4u);
  EXPECT_EQ(SendMessageA(edit, EM_GETMODIFY, 0, 0), TRUE) << "typed by the user";
  // Cleared so that the paste alone can account for the flag being set again.
  SendMessageA(edit, EM_SETMODIFY, FALSE, 0);
  EXPECT_EQ(SendMessageA(edit, EM_GETMODIFY, 0, 0), FALSE);
  driver().paste(edit, "12");
  EXPECT_EQ(driver().text(edit), "abcX12def");
  EXPECT_EQ(SendMessageA(edit, EM_GETMODIFY, 0, 0), TRUE) << "pasted by the user";
  SendMessageA(edit, EM_SETSEL, 0, -1);
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  // "abcX12def" has nine characters.
  EXPECT_EQ(end, 9u) << "-1 selects to the end";
}

TEST_F(ControlsTest, ProgressBarRangesAndClampedPositions) {
  HWND bar = add(PROGRESS_CLASSA, 1, 0);
  // The answer is the range before the call, which for a new bar is 0 to 100.
  EXPECT_EQ(SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 10)), MAKELONG(0, 100));
  EXPECT_EQ(SendMessageA(bar, PBM_SETPOS, 4, 0), 0);
  // PBM_SETPOS answers with the position before it, here 4. The 25 is cut to the top of the range,
  // as the next line reads back 10.
  EXPECT_EQ(SendMessageA(bar, PBM_SETPOS, 25, 0), 4);
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 10);
}

// A static draws its text as Windows does: as plain text whatever it holds (a subject
// from the mail may look like markup), "&x" marking the mnemonic of the next control
// and "&&" an ampersand; SS_NOPREFIX shows every "&". Its window text stays as given.
TEST_F(ControlsTest, StaticsShowPlainTextWithTheirMnemonics) {
  // In the second row "&a" counts as a mnemonic, so "&amp;" shows as "amp;"; decoding it as markup
  // would show "&". The last two rows keep their ampersands because of SS_NOPREFIX.
  struct Case {
    const char *text;
    DWORD style;
    const char *shown;
  } cases[] = {
      {"<h1>Quarterly report</h1>", SS_LEFT, "<h1>Quarterly report</h1>"},
      {"<b>bold</b> &amp; more", SS_LEFT, "<b>bold</b> amp; more"},
      {"Look &in:", SS_LEFT, "Look in:"},
      {"Fish && chips", SS_LEFT, "Fish & chips"},
      {"Fish && chips", SS_NOPREFIX, "Fish && chips"},
      {"R&D", SS_NOPREFIX, "R&D"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // count_ grows with each control, which keeps the ids apart: 300 and 401 in the first round,
    // 302 and 403 in the second.
    HWND label = add("Static", 300 + count_, c.style, c.text);
    // Gives the static's mnemonic a control to lead to.
    add("Edit", 400 + count_, WS_TABSTOP);
    driver().processEvents();
    EXPECT_EQ(driver().shownText(label), c.shown);
    // The window text still holds the ampersands that the display leaves out or merges.
    EXPECT_EQ(driver().text(label), c.text);
  }
}

TEST_F(ControlsTest, AStaticsMnemonicGivesTheFocusToTheControlAfterIt) {
  HWND button = add("Button", 1, BS_PUSHBUTTON | WS_TABSTOP, "OK");
  add("Static", 2, SS_LEFT, "Look &in:");
  HWND folder = add("Edit", 3, WS_TABSTOP);
  add("Static", 4, SS_LEFT, "File &name:");
  HWND name = add("Edit", 5, WS_TABSTOP);
  driver().processEvents();
  SetFocus(button);
  ASSERT_TRUE(driver().pressAlt(parent_, 'i'));
  EXPECT_EQ(GetFocus(), folder);
  ASSERT_TRUE(driver().pressAlt(parent_, 'n'));
  EXPECT_EQ(GetFocus(), name);
}

} // namespace


// platform/ui/tests/ui_data_exchange_test.cpp - data exchange, validation and the spin control
//
// A dialog of every kind of field, driven as a user drives it: what UpdateData(FALSE)
// shows, which typed values OK saves and which it refuses with the framework's
// message (focus back on the field, dialog left open), the same refusal keeping a
// property page active, and the spin control that lets out-of-range text through to
// the check.

#include "platform/ui/ui_data_exchange.h"

#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <string>

namespace {

using platform::ui::DialogTemplate;
using platform::ui::testing::UiTest;

// Runs dialogs and property sheets built from one in-memory template and checks how values move
// between members and controls. In the modal tests a callback is queued before the blocking call,
// types and clicks while the window is up, and records what it sees for the expectations that
// follow. FieldValues has one exchange function for both directions, so the dialog and the page
// treat the same fields in the same order. These ids tie the template, the exchange and the driver
// together, with the three radio buttons numbered consecutively from kRadioFirst. The last test
// uses bare windows instead of a dialog class.
enum : int {
  kWeeks = 100,
  kWeeksSpin = 101,
  kCount = 110,
  kName = 120,
  kCheck = 130,
  kRadioFirst = 140,
  kDayList = 150,
  kDayText = 160,
};

// The order of the items matters. UDS_AUTOBUDDY pairs the spin with the window just before it, so
// kWeeksSpin has to follow kWeeks. WS_GROUP on the first radio button and again on the day list
// marks where the radio group begins and ends.
DialogTemplate fieldsTemplate() {
  DialogTemplate t;
  t.title = "Fields";
  t.cx = 220;
  t.cy = 180;
  t.items = {
      {kWeeks, "Edit", "", WS_TABSTOP | WS_GROUP, 0, 10, 10, 40, 12},
      {kWeeksSpin, UPDOWN_CLASSA, "", UDS_SETBUDDYINT | UDS_AUTOBUDDY, 0, 50, 10, 10, 12},
      {kCount, "Edit", "", WS_TABSTOP, 0, 10, 26, 60, 12},
      {kName, "Edit", "", WS_TABSTOP, 0, 10, 42, 80, 12},
      {kCheck, "Button", "Check", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10, 58, 80, 10},
      {kRadioFirst, "Button", "Zero", BS_AUTORADIOBUTTON | WS_GROUP, 0, 10, 72, 60, 10},
      {kRadioFirst + 1, "Button", "One", BS_AUTORADIOBUTTON, 0, 10, 84, 60, 10},
      {kRadioFirst + 2, "Button", "Two", BS_AUTORADIOBUTTON, 0, 10, 96, 60, 10},
      {kDayList, "ComboBox", "", CBS_DROPDOWNLIST | WS_GROUP | WS_TABSTOP, 0, 10, 110, 80, 60},
      {kDayText, "ComboBox", "", CBS_DROPDOWN | WS_TABSTOP, 0, 100, 110, 80, 60},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 110, 150, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 165, 150, 50, 14},
  };
  return t;
}

// Neither box has CBS_SORT, so the items keep this order: index 0 is Monday and index 2 is
// Wednesday.
void fillDays(HWND dialog) {
  for (int id : {kDayList, kDayText})
    for (const char *day : {"Monday", "Tuesday", "Wednesday"})
      SendDlgItemMessageA(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(day));
}

// The members and their checks, shared by the dialog and the page.
struct FieldValues {
  // The starting values pass their own checks, so a dialog confirmed untouched is accepted: 5 lies
  // within 1 to 52, and "plim" has 4 of the 8 characters allowed.
  int weeks = 5;
  UINT count = 10;
  std::string name = "plim";
  int check = BST_CHECKED;
  // Position of the checked button within the group, not its control id: 1 stands for kRadioFirst
  // + 1, and -1 for none checked.
  int radio = 1;
  // Position in the list, where 2 is Wednesday and -1 means no selection.
  int dayIndex = 2;
  std::string dayText = "tu";

  // Serves both directions, with dx deciding whether members go to the controls or come back. Each
  // DDV check directly follows the DDX call for its field, because a failed check returns the
  // focus to the control exchanged last. A refusal ends the whole exchange, so members further
  // down keep their old values; the tests watch radio for this.
  void exchange(CDataExchange *dx) {
    DDX_Text(dx, kWeeks, weeks);
    DDV_MinMaxInt(dx, weeks, 1, 52);
    DDX_Text(dx, kCount, count);
    // The upper bound is above the largest signed 32-bit value, 2147483647, so the comparison has
    // to be unsigned. It is also below the UINT maximum of 4294967295, which lets 4000000001 be
    // read as a number and then refused by range.
    DDV_MinMaxUInt(dx, count, 0, 4000000000u);
    DDX_Text(dx, kName, name);
    DDV_MaxChars(dx, name, 8);
    DDX_Check(dx, kCheck, check);
    DDX_Radio(dx, kRadioFirst, radio);
    DDX_CBIndex(dx, kDayList, dayIndex);
    DDX_CBString(dx, kDayText, dayText);
  }
};

class FieldsDialog : public platform::ui::DataDialog {
public:
  FieldValues values;

protected:
  BOOL OnInitDialog() override {
    // UDM_SETRANGE32 takes the lower end first, then the upper. These are the same limits that
    // exchange checks for weeks, so the two must change together.
    SendDlgItemMessageA(m_hWnd, kWeeksSpin, UDM_SETRANGE32, 1, 52);
    fillDays(m_hWnd);
    // The base call comes last because it shows the members: dayIndex 2 can only select Wednesday
    // once the list has its items.
    return DataDialog::OnInitDialog();
  }
  void DoDataExchange(CDataExchange *dx) override { values.exchange(dx); }
};

class FieldsPage : public platform::ui::DataPropertyPage {
public:
  FieldValues values;
  // Counts OnApply calls, which separates a page that was refused (0) from one that was applied
  // (1).
  int applied = 0;

protected:
  // Sets no spin range, since the page tests type straight into the edit field and depend on the
  // check in exchange.
  BOOL OnInitDialog() override {
    fillDays(m_hWnd);
    return DataPropertyPage::OnInitDialog();
  }
  // Only counts and accepts. The members were already saved when the page was asked to give up
  // being active, which comes before this call.
  BOOL OnApply() override {
    ++applied;
    return TRUE;
  }
  void DoDataExchange(CDataExchange *dx) override { values.exchange(dx); }
};

class DataExchangeTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    platform::ui::installQtUserInterface();
  }
  // Undoes SetUp in reverse order, removing the user interface before the base fixture is torn
  // down.
  void TearDown() override {
    platform::win::setUserInterface(nullptr);
    UiTest::TearDown();
  }
  // The property page tests hand out the address of this template, so it is a fixture member and
  // outlives the sheets built from it.
  DialogTemplate template_ = fieldsTemplate();
};

TEST_F(DataExchangeTest, ShowingPutsEveryKindOfMemberIntoItsControl) {
  FieldsDialog dialog;
  dialog.values.dayText = "Zeta"; // no item begins so: the editable box shows it as typed
  // The controls exist only while DoModal runs, so the callback copies their state here for the
  // checks afterwards.
  struct Seen {
    std::string weeks, count, name, dayList, dayText;
    bool check = false, radio[3] = {};
  } seen;
  // Has to be queued before DoModal, which does not return until the dialog ends. For the same
  // reason the callback must finish by closing the dialog.
  driver().whenDialogShows([&](HWND hwnd) {
    seen.weeks = driver().text(GetDlgItem(hwnd, kWeeks));
    seen.count = driver().text(GetDlgItem(hwnd, kCount));
    seen.name = driver().text(GetDlgItem(hwnd, kName));
    seen.check = driver().isChecked(GetDlgItem(hwnd, kCheck));
    for (int i = 0; i < 3; ++i)
      seen.radio[i] = driver().isChecked(GetDlgItem(hwnd, kRadioFirst + i));
    seen.dayList = driver().text(GetDlgItem(hwnd, kDayList));
    seen.dayText = driver().text(GetDlgItem(hwnd, kDayText));
    driver().click(GetDlgItem(hwnd, IDCANCEL));
  });
  EXPECT_EQ(dialog.DoModal(template_, nullptr), IDCANCEL);
  EXPECT_EQ(seen.weeks, "5");
  EXPECT_EQ(seen.count, "10");
  EXPECT_EQ(seen.name, "plim");
  EXPECT_TRUE(seen.check);
  EXPECT_FALSE(seen.radio[0]);
  EXPECT_TRUE(seen.radio[1]);
  EXPECT_FALSE(seen.radio[2]);
  // dayIndex 2 picks the third item.
  EXPECT_EQ(seen.dayList, "Wednesday");
  EXPECT_EQ(seen.dayText, "Zeta");
  EXPECT_TRUE(driver().messageBoxes().empty());
}

TEST_F(DataExchangeTest, OkSavesGoodValuesAndRefusesBadOnesWithTheFrameworksMessage) {
  struct Case {
    int field;
    const char *typed;
    const char *message; // nullptr: saved
  } cases[] = {
      {kWeeks, "7", nullptr},
      {kWeeks, " 52 ", nullptr},
      {kWeeks, "+1", nullptr},
      {kWeeks, "0", "Please enter an integer between 1 and 52."},
      {kWeeks, "53", "Please enter an integer between 1 and 52."},
      {kWeeks, "-3", "Please enter an integer between 1 and 52."},
      {kWeeks, "", "Please enter an integer."},
      {kWeeks, "abc", "Please enter an integer."},
      {kWeeks, "12abc", "Please enter an integer."},
      {kWeeks, "99999999999", "Please enter an integer."},
      {kCount, "4000000000", nullptr},
      {kCount, "0", nullptr},
      {kCount, "-1", "Please enter a positive integer."},
      {kCount, "4000000001", "Please enter an integer between 0 and 4000000000."},
      {kCount, "1.5", "Please enter a positive integer."},
      {kName, "", nullptr},
      {kName, "eight ch", nullptr},
      {kName, "nine char", "Please enter no more than 8 characters."},
  };
  // Each case gets a new dialog, so radio starts at 1 and the click below moves the button to 2.
  // With "7" the exchange runs to the end and radio becomes 2; with "53" it stops at weeks, the
  // first field, and radio stays 1.
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << " '" << c.typed << "'");
    FieldsDialog dialog;
    bool openAfterOk = false;
    HWND focusAfterOk = nullptr, field = nullptr;
    // The driver's list of boxes grows across the cases, so each one compares against the count it
    // started with.
    size_t boxesBefore = driver().messageBoxes().size();
    // The answer is queued ahead because a refusal shows its box inside the click on OK, and that
    // click cannot finish until the box is answered.
    driver().answerMessageBoxes({IDOK});
    driver().whenDialogShows([&](HWND hwnd) {
      field = GetDlgItem(hwnd, c.field);
      driver().retype(field, c.typed);
      // Later fields change too, so a refusal shows whether they were saved.
      driver().click(GetDlgItem(hwnd, kRadioFirst + 2));
      driver().click(GetDlgItem(hwnd, IDOK));
      // Window state and focus are read before Cancel is clicked, since closing the dialog would
      // change both.
      openAfterOk = IsWindow(hwnd) && IsWindowVisible(hwnd);
      focusAfterOk = GetFocus();
      // A refused dialog still needs closing or DoModal would not return; an accepted one is
      // already on its way out.
      if (openAfterOk)
        driver().click(GetDlgItem(hwnd, IDCANCEL));
    });
    INT_PTR result = dialog.DoModal(template_, nullptr);
    auto boxes = driver().messageBoxes();
    if (!c.message) {
      EXPECT_EQ(result, IDOK);
      EXPECT_EQ(boxes.size(), boxesBefore);
      EXPECT_EQ(dialog.values.radio, 2);
      // Only the name is compared with the typed text, as a number may be typed in another form
      // than it is stored, such as " 52 " for 52.
      if (c.field == kName) {
        EXPECT_EQ(dialog.values.name, c.typed);
      }
      continue;
    }
    EXPECT_TRUE(openAfterOk);
    EXPECT_EQ(focusAfterOk, field);
    EXPECT_EQ(result, IDCANCEL);
    // An ASSERT rather than an EXPECT, because back() below needs at least one box.
    ASSERT_EQ(boxes.size(), boxesBefore + 1);
    EXPECT_EQ(boxes.back().text, c.message);
    EXPECT_EQ(dialog.values.radio, 1); // nothing after the refused field was saved
  }
  EXPECT_TRUE(driver().failures().empty());
}

// Every value entered differs from the starting one, so a member that was not saved would show up:
// weeks goes from 5 to 12, and the single click on kCheck turns a checked box off.
TEST_F(DataExchangeTest, SavedValuesComeBackFromEveryKindOfControl) {
  FieldsDialog dialog;
  driver().whenDialogShows([&](HWND hwnd) {
    driver().retype(GetDlgItem(hwnd, kWeeks), "12");
    driver().retype(GetDlgItem(hwnd, kCount), "300");
    driver().retype(GetDlgItem(hwnd, kName), "zip");
    driver().click(GetDlgItem(hwnd, kCheck));
    driver().click(GetDlgItem(hwnd, kRadioFirst));
    driver().select(GetDlgItem(hwnd, kDayList), 0);
    // Friday is not among the items, so the text has to come from the edit part of the box and not
    // from a selection.
    driver().retype(GetDlgItem(hwnd, kDayText), "Friday");
    driver().click(GetDlgItem(hwnd, IDOK));
  });
  EXPECT_EQ(dialog.DoModal(template_, nullptr), IDOK);
  EXPECT_EQ(dialog.values.weeks, 12);
  EXPECT_EQ(dialog.values.count, 300u);
  EXPECT_EQ(dialog.values.name, "zip");
  EXPECT_EQ(dialog.values.check, BST_UNCHECKED);
  EXPECT_EQ(dialog.values.radio, 0);
  EXPECT_EQ(dialog.values.dayIndex, 0);
  EXPECT_EQ(dialog.values.dayText, "Friday");
}

// Both members go out as -1 and OK is pressed with nothing touched, so the value has to survive
// showing and saving alike. An index of 0 would wrongly mean the first button or Monday.
TEST_F(DataExchangeTest, ARadioGroupWithNothingCheckedSavesMinusOne) {
  FieldsDialog dialog;
  dialog.values.radio = -1;
  dialog.values.dayIndex = -1;
  driver().whenDialogShows([&](HWND hwnd) { driver().click(GetDlgItem(hwnd, IDOK)); });
  EXPECT_EQ(dialog.DoModal(template_, nullptr), IDOK);
  EXPECT_EQ(dialog.values.radio, -1);
  EXPECT_EQ(dialog.values.dayIndex, -1);
}

TEST_F(DataExchangeTest, APageWithABadValueRefusesToBeLeftAndIsNeverApplied) {
  FieldsPage first, second;
  PROPSHEETPAGEA pages[] = {first.Page(&template_), second.Page(&template_)};
  PROPSHEETHEADERA header{sizeof header, PSH_DEFAULT, nullptr, nullptr, "Sheet", 2, 0, pages};
  std::string shownAfterTab;
  bool refusedOk = false;
  // Two answers are needed because the bad value is checked twice, once on the change of tab and
  // once on OK.
  driver().answerMessageBoxes({IDOK, IDOK});
  driver().whenDialogShows([&](HWND sheet) {
    HWND page = first.GetSafeHwnd();
    driver().retype(GetDlgItem(page, kWeeks), "60");
    driver().click(GetDlgItem(page, kRadioFirst + 2));
    driver().selectPage(sheet, 1);
    // The visibility of the first page's window tells which page the sheet is showing after the
    // attempt.
    shownAfterTab = IsWindowVisible(page) ? "first" : "second";
    driver().click(GetDlgItem(sheet, IDOK));
    refusedOk = IsWindow(sheet) && IsWindowVisible(sheet);
    driver().click(GetDlgItem(sheet, IDCANCEL));
  });
  // A modal sheet returns 0 when it is cancelled.
  EXPECT_EQ(PropertySheetA(&header), 0);
  EXPECT_EQ(shownAfterTab, "first");
  EXPECT_TRUE(refusedOk);
  EXPECT_EQ(first.applied, 0);
  EXPECT_EQ(first.values.radio, 1); // the exchange stopped at the refused field
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Please enter an integer between 1 and 52.");
}

TEST_F(DataExchangeTest, APageLeftWithGoodValuesSavesThemAndOkApplies) {
  FieldsPage page;
  PROPSHEETPAGEA pages[] = {page.Page(&template_)};
  PROPSHEETHEADERA header{sizeof header, PSH_DEFAULT, nullptr, nullptr, "Sheet", 1, 0, pages};
  driver().whenDialogShows([&](HWND sheet) {
    driver().retype(GetDlgItem(page.GetSafeHwnd(), kWeeks), "40");
    driver().click(GetDlgItem(sheet, IDOK));
  });
  // The result is 1 when OK closed the sheet. OK first makes the active page give up being active,
  // which saves 40 into weeks, and then applies it once.
  EXPECT_EQ(PropertySheetA(&header), 1);
  EXPECT_EQ(page.values.weeks, 40);
  EXPECT_EQ(page.applied, 1);
}

TEST_F(DataExchangeTest, TheSpinStepsInsideItsRangeAndLeavesTypedTextToValidation) {
  FieldsDialog dialog;
  struct Step {
    const char *typed; // nullptr: as it stands
    int arrow;
    const char *shown;
  } steps[] = {
      {nullptr, platform::ui::kUpDownUpArrowId, "6"},
      {nullptr, platform::ui::kUpDownDownArrowId, "5"},
      {"1", platform::ui::kUpDownDownArrowId, "1"},   // stops at the bottom
      {"52", platform::ui::kUpDownUpArrowId, "52"},   // and at the top
      {"80", platform::ui::kUpDownDownArrowId, "51"}, // typed beyond: back inside first
      {"abc", platform::ui::kUpDownUpArrowId, "52"},  // not a number: from the last position
  };
  std::vector<std::string> shown;
  std::string typedOut;
  BOOL errorForTyped = FALSE;
  bool refused = false;
  driver().answerMessageBoxes({IDOK});
  driver().whenDialogShows([&](HWND hwnd) {
    HWND spin = GetDlgItem(hwnd, kWeeksSpin);
    HWND edit = GetDlgItem(hwnd, kWeeks);
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageA(spin, UDM_GETBUDDY, 0, 0)), edit);
    // The steps run on from one another without a reset, so this fixes the start: 5 goes up to 6
    // and back to 5. Later, 80 is brought to 52 before the arrow takes it to 51, and "abc" leaves
    // that 51 in force, so the next step gives 52.
    SendMessageA(spin, UDM_SETPOS32, 0, 5);
    for (const auto &s : steps) {
      if (s.typed)
        driver().retype(edit, s.typed);
      // The arrows are child windows of the spin with ids of their own, so they are looked up in
      // the spin and not in the dialog.
      driver().click(GetDlgItem(spin, s.arrow));
      shown.push_back(driver().text(edit));
    }
    driver().retype(edit, "99");
    typedOut = driver().text(edit);
    // Text outside the range stays in the edit field, but reading the position reports it through
    // this flag, which becomes nonzero.
    SendMessageA(spin, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&errorForTyped));
    driver().click(GetDlgItem(hwnd, IDOK));
    refused = IsWindow(hwnd) && IsWindowVisible(hwnd);
    driver().click(GetDlgItem(hwnd, IDCANCEL));
  });
  EXPECT_EQ(dialog.DoModal(template_, nullptr), IDCANCEL);
  // The sizes have to match before the loop uses the same index in both lists.
  ASSERT_EQ(shown.size(), std::size(steps));
  for (size_t i = 0; i < shown.size(); ++i)
    EXPECT_EQ(shown[i], steps[i].shown) << i;
  EXPECT_EQ(typedOut, "99");
  EXPECT_TRUE(errorForTyped);
  EXPECT_TRUE(refused);
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_EQ(driver().messageBoxes()[0].text, "Please enter an integer between 1 and 52.");
}

TEST_F(DataExchangeTest, AWrappingSpinGoesRoundAndADownwardRangeTurnsTheArrows) {
  HWND parent = CreateWindowExA(0, WC_DIALOG, "Spins", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  HWND edit =
      CreateWindowExA(0, "Edit", "", WS_CHILD, 0, 0, 40, 20, parent, nullptr, nullptr, nullptr);
  HWND spin = CreateWindowExA(0, UPDOWN_CLASSA, "", WS_CHILD | UDS_SETBUDDYINT | UDS_WRAP, 40, 0,
                              12, 20, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(spin, nullptr);
  // The style has no UDS_AUTOBUDDY here, so the edit field is attached by message before any
  // position is set.
  SendMessageA(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
  ShowWindow(parent, SW_SHOW);
  HWND up = GetDlgItem(spin, platform::ui::kUpDownUpArrowId);
  HWND down = GetDlgItem(spin, platform::ui::kUpDownDownArrowId);
  SendMessageA(spin, UDM_SETRANGE32, 0, 23);
  SendMessageA(spin, UDM_SETPOS32, 0, 23);
  // At the upper end of 0 to 23, UDS_WRAP carries the step round to 0, and the down arrow then
  // returns to 23.
  driver().click(up);
  EXPECT_EQ(driver().text(edit), "0");
  driver().click(down);
  EXPECT_EQ(driver().text(edit), "23");
  SendMessageA(spin, UDM_SETRANGE32, 10, 1); // downwards
  SendMessageA(spin, UDM_SETPOS32, 0, 5);
  // Up moves towards the second end of the range. With 10 given first and 1 second that means
  // counting down, so 5 becomes 4.
  driver().click(up);
  EXPECT_EQ(driver().text(edit), "4");
  int low = 0, high = 0;
  SendMessageA(spin, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
               reinterpret_cast<LPARAM>(&high));
  // The ends come back in the order they were given, not sorted by size.
  EXPECT_EQ(low, 10);
  EXPECT_EQ(high, 1);
  // Starts as TRUE so that the check below proves the call cleared it.
  BOOL error = TRUE;
  EXPECT_EQ(SendMessageA(spin, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)), 4);
  EXPECT_FALSE(error);
}

} // namespace

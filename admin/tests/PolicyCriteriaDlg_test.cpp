// admin/tests/PolicyCriteriaDlg_test.cpp - the criteria of a policy: the values each type
// accepts, on their own and in the dialog

#include "admin/PolicyCriteriaDlg.h"

#include "admin/VoskAdminApp.h"

#include "policy/PolicyPropertyTable.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// Checks the values a policy criterion accepts, first through the parsing functions alone and then
// through the criteria dialog. In the dialog tests a callback picks a property, a condition and a
// value, and clicks Add, which puts the criterion into the caller's policy at once. OK keeps the
// changes and Cancel has to bring the earlier criteria back. The property table must be built
// before a dialog opens, and the time zone is fixed because dates are stored as local midnight.
TEST(PolicyCriteriaValues, DatesAreCheckedAndWrittenInFull) {
  // A zone with summer time makes the midnight check meaningful: 05/05/2000 begins at 23:00 UTC of
  // the day before. tzset makes the C library take up the new TZ.
  setenv("TZ", "Europe/London", 1);
  tzset();
  // Two-digit years split between centuries: 75 becomes 1975 and 38 becomes 2038, while 39 is
  // refused. In full, 1980 is accepted but 1975 is not, although its short form is. Day and month
  // may lack a leading zero, but signs, spaces, a third digit or a trailing slash are refused, as
  // are days the month does not have, such as 29/02 in 2009.
  struct Case {
    const char* text;
    const char* stored; // null: refused
  } cases[] = {
      {"1/2/09", "01/02/2009"},   {"01/02/2009", "01/02/2009"}, {"1/2/75", "01/02/1975"},
      {"5/05/00", "05/05/2000"},  {"31/12/38", "31/12/2038"},   {"29/02/2008", "29/02/2008"},
      {"1/2/1980", "01/02/1980"}, {"1/2/1975", nullptr},        {"1/2/100", nullptr},
      {"1/2/39", nullptr},        {"1/2/2039", nullptr},        {"31/02/2009", nullptr},
      {"29/02/2009", nullptr},    {"31/04/2010", nullptr},      {"0/1/2009", nullptr},
      {"32/1/2009", nullptr},     {"1/13/2009", nullptr},       {"005/1/2009", nullptr},
      {"+5/1/2009", nullptr},     {" 5/1/2009", nullptr},       {"1/2/2009/", nullptr},
      {"1/2", nullptr},           {"", nullptr},                {"a/b/c", nullptr},
  };
  for (const Case& c : cases) {
    const auto when = ParseCriteriaDate(c.text);
    if (!c.stored) {
      EXPECT_FALSE(when) << c.text;
      // A refused row has no stored text, so its null must not reach the comparison below.
      continue;
    }
    // Stops here on a failure, because the next lines dereference the result.
    ASSERT_TRUE(when) << c.text;
    EXPECT_EQ(FormatCriteriaDate(*when), c.stored) << c.text;
    std::tm local{};
    localtime_r(&*when, &local);
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 0) << "midnight local time: " << c.text;
  }
  unsetenv("TZ");
  tzset();
}

TEST(PolicyCriteriaValues, NumbersAreTheirOwnDecimalText) {
  // The rule is that printing the number must give the same text back. 1000000 passes here
  // although the dialog refuses it, since the range is a separate check.
  for (const char* good : {"0", "-999999", "999999", "1000000", "42"})
    EXPECT_TRUE(IsCriteriaNumber(good)) << good;
  // 007 would print as 7, +1 as 1 and -0 as 0, so none of them is its own text.
  for (const char* bad : {"007", "1e3", "", " 1", "1 ", "+1", "-0", "0x10", "12a"})
    EXPECT_FALSE(IsCriteriaNumber(bad)) << bad;
}

} // namespace

// ---- The dialog on real widgets ------------------------------------------------------------

namespace {

// Runs the criteria dialog on real widgets, with the property table and the time zone prepared for
// each test.
class PolicyCriteriaDlgTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    // The chooser lines carry row numbers of this table, and lineOfType indexes it, so it has to
    // exist before a dialog is opened.
    BuildPolicyPropertyTable();
    setenv("TZ", "Europe/London", 1);
    tzset();
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    // Late events are handled while the driver still exists, so their failures are counted before
    // it is destroyed.
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    unsetenv("TZ");
    tzset();
  }
  INT_PTR run(CPolicyCriteria& policy, const std::function<void(HWND)>& drive) {
    PolicyCriteriaDlg dialog(policy, "Quarterly", true);
    // Has to come before DoModal, which blocks until the callback has brought the dialog to an
    // end.
    driver_->whenDialogShows(drive);
    return dialog.DoModal(nullptr);
  }
  // The chooser line of the first row of `type`, and that row.
  static std::pair<int, int> lineOfType(HWND dialog, int type) {
    HWND combo = GetDlgItem(dialog, IDC_CRITERIA_PROPERTY);
    const int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      // Line and row are different numbers: headings take up chooser lines too, and a negative
      // item data value marks a line without a table row.
      const int row = static_cast<int>(SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
      if (row >= 0 && PolicyPropertyTable[row].valueType == type)
        return {i, row};
    }
    // -1 is neither a line nor a row, so a type missing from the chooser cannot be mistaken for
    // the first entry.
    return {-1, -1};
  }
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

TEST_F(PolicyCriteriaDlgTest, AddChecksEachValueByItsType) {
  // message and stored together give three outcomes. A message without stored text means refused;
  // a message with stored text is a warning, as for "a*b", which is added all the same; no message
  // means added, with the typed value expected where stored is null.
  struct Case {
    int type;
    int condition;
    std::string value;
    const char* message; // null: added without a message
    const char* stored;
  } cases[] = {
      {kPolicyValueText, 0, std::string(100, 'x'), nullptr, nullptr},
      {kPolicyValueText, 0, std::string(101, 'x'), "That comparason text is too long by 1 characters", nullptr},
      {kPolicyValueText, 0, "", "You must enter some text to be compared with the message", nullptr},
      {kPolicyValueText, 8, "", nullptr, ""},
      {kPolicyValueText, 8, "x",
       "When doing an \"is blank\" comparason, you should not have anything in the 'value' field", nullptr},
      {kPolicyValueText, 0, "a*b", "Warning - a '*' character can't be used as a wildcard", "a*b"},
      {kPolicyValueNumber, 0, "007", "You must enter a suitable number to be compared with the message", nullptr},
      {kPolicyValueNumber, 0, "1e3", "You must enter a suitable number to be compared with the message", nullptr},
      {kPolicyValueNumber, 0, "-999999", nullptr, "-999999"},
      {kPolicyValueNumber, 0, "1000000",
       "That number is outside the allowed range. You must enter a suitable number to be compared "
       "with the message",
       nullptr},
      {kPolicyValueDate, 0, "1/2/09", nullptr, "01/02/2009"},
      {kPolicyValueDate, 1, "1/2/75", nullptr, "01/02/1975"},
      {kPolicyValueDate, 2, "31/02/2009", "That is not a valid date, it must be in the format DD/MM/YYYY", nullptr},
      {kPolicyValueDate, 0, "1/2/1975", "That is not a valid date, it must be in the format DD/MM/YYYY", nullptr},
      {kPolicyValueDate, 0, "", "You must enter a date to be compared with the message", nullptr},
      {kPolicyValueDate, 3, "30", nullptr, "30"},
      {kPolicyValueDate, 4, "1/2/09", "You must enter a number of days in the 'value' field", nullptr},
      {kPolicyValueYesNo, 0, "", nullptr, ""},
      {kPolicyValueYesNo, 1, "yes", "This type of comparason should not have anything in the 'value' field",
       nullptr},
  };
  for (const Case& c : cases) {
    CPolicyCriteria policy("ALPHA");
    // Boxes pile up over the rows, so this index marks the first one that belongs to the current
    // row.
    const size_t boxesBefore = driver_->messageBoxes().size();
    driver_->answerMessageBoxes({IDOK, IDOK});
    int row = -1;
    run(policy, [&](HWND dialog) {
      const auto [line, r] = lineOfType(dialog, c.type);
      row = r;
      // The property comes before the condition because a condition's position depends on the
      // type: 8 is "is blank" for text, while for dates 0 to 2 take a date and 3 and 4 a number of
      // days.
      driver_->select(GetDlgItem(dialog, IDC_CRITERIA_PROPERTY), line);
      driver_->select(GetDlgItem(dialog, IDC_CRITERIA_CONDITION), c.condition);
      if (c.value.empty()) // typing nothing over a selection would leave it
        SetDlgItemTextA(dialog, IDC_CRITERIA_VALUE, "");
      else
        driver_->retype(GetDlgItem(dialog, IDC_CRITERIA_VALUE), c.value);
      driver_->click(dialog, IDC_CRITERIA_ADD);
      driver_->click(dialog, IDOK);
      // With a criterion present OK has closed the dialog. Without one it is still open and must
      // be cancelled, or DoModal would not return.
      if (policy.GetCriteriaCount() == 0)
        driver_->click(dialog, IDCANCEL); // OK refused without criteria
    });
    const auto boxes = driver_->messageBoxes();
    // Looks at the first new box alone, the one from Add; a box brought up by the later click on
    // OK is not compared.
    const std::string seen = boxes.size() > boxesBefore ? boxes[boxesBefore].text : std::string();
    EXPECT_EQ(seen, c.message ? c.message : "") << c.type << " '" << c.value << "'";
    // 101 letters x have a message and no stored text, so nothing is added. "a*b" has both and 100
    // letters x have neither, and both of these are added.
    const bool added = c.stored || !c.message;
    // Must hold before the criterion is dereferenced below.
    ASSERT_EQ(policy.GetCriteriaCount(), added ? 1 : 0) << c.type << " '" << c.value << "'";
    if (added) {
      EXPECT_EQ(policy.GetCriterion(0)->Index, row);
      EXPECT_EQ(policy.GetCriterion(0)->Comparison, c.condition);
      // Dates are kept in their full form, so "1/2/09" is expected as "01/02/2009"; other accepted
      // values stay as typed.
      EXPECT_EQ(policy.GetCriterion(0)->Text, c.stored ? c.stored : c.value);
    }
  }
}

TEST_F(PolicyCriteriaDlgTest, ChoicesHeadingsAndCancelRestoringExactly) {
  CPolicyCriteria policy("ALPHA");
  // The two criteria differ in comparison and text, so a restore in the wrong order would show.
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_unique<PolicyCriterion>(1);
    c->Comparison = i;
    c->Text = "kept " + std::to_string(i);
    policy.AddCriterion(std::move(c));
  }
  // Both start with values the dialog must change, so a callback that did not run cannot pass.
  bool headingAdd = true;
  std::string headingValue = "?";
  std::string choiceText;
  run(policy, [&](HWND dialog) {
    // A heading line disables Add and empties the value.
    driver_->retype(GetDlgItem(dialog, IDC_CRITERIA_VALUE), "typed");
    driver_->select(GetDlgItem(dialog, IDC_CRITERIA_PROPERTY), 0);
    headingAdd = driver_->isEnabled(GetDlgItem(dialog, IDC_CRITERIA_ADD));
    headingValue = driver_->text(GetDlgItem(dialog, IDC_CRITERIA_VALUE));
    // A choice row stores the number of the chosen message type.
    driver_->select(GetDlgItem(dialog, IDC_CRITERIA_PROPERTY), lineOfType(dialog, kPolicyValueChoice).first);
    driver_->select(GetDlgItem(dialog, IDC_CRITERIA_CHOICE), 4);
    driver_->click(dialog, IDC_CRITERIA_ADD);
    // Read while the dialog is open, because the removals below and Cancel take the criterion away
    // again. Index 2 follows the two criteria made above.
    choiceText = policy.GetCriterion(2) ? policy.GetCriterion(2)->Text : "";
    // Remove the first and everything, then cancel.
    driver_->select(GetDlgItem(dialog, IDC_CRITERIA_LIST), 0);
    driver_->click(dialog, IDC_CRITERIA_REMOVE);
    driver_->click(dialog, IDC_CRITERIA_REMOVE_ALL);
    driver_->click(dialog, IDCANCEL);
  });
  EXPECT_FALSE(headingAdd);
  EXPECT_EQ(headingValue, "");
  EXPECT_EQ(choiceText, "4");
  // Cancel had to undo one addition, one removal and the removal of everything that was left.
  ASSERT_EQ(policy.GetCriteriaCount(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(policy.GetCriterion(i)->Index, 1);
    EXPECT_EQ(policy.GetCriterion(i)->Comparison, i);
    EXPECT_EQ(policy.GetCriterion(i)->Text, "kept " + std::to_string(i));
  }

  // OK stores the two rules; a typed value not added asks first.
  driver_->answerMessageBoxes({IDNO, IDYES});
  // -1 stands for a callback that did not get this far; 0 means still open and 1 closed.
  int closedAfterNo = -1;
  run(policy, [&](HWND dialog) {
    // The id after the first button of a group is its second choice: here "any criterion" and, on
    // the next line, "all attachments".
    driver_->click(dialog, IDC_CRITERIA_MATCH_ALL + 1);
    driver_->click(dialog, IDC_CRITERIA_ATTS_ONE + 1);
    driver_->retype(GetDlgItem(dialog, IDC_CRITERIA_VALUE), "not added");
    driver_->click(dialog, IDOK);
    closedAfterNo = driver_->isVisible(dialog) ? 0 : 1;
    // The second question gets Yes: the dialog closes and the typed value is dropped, so the
    // policy still has two criteria.
    driver_->click(dialog, IDOK);
  });
  EXPECT_EQ(closedAfterNo, 0);
  EXPECT_TRUE(policy.MatchIfAnyCriteriaMatch);
  EXPECT_TRUE(policy.AttsMatchAll);
  EXPECT_EQ(policy.GetCriteriaCount(), 2);
}

} // namespace

// admin/tests/PolicySchedule_test.cpp - the schedule dialog on real widgets: its checks, its
// enabling, the next-run preview and the date it opens with

#include "admin/PolicySchedule.h"

#include "policy/Schedule.h"

#include "platform/base/clock.h"
#include "platform/ui/ui_date_time_picker.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_driver_pickers.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Local (London) times: in December the zone is UTC.
std::int64_t local(int year, int month, int day, int hour = 0, int minute = 0) {
  // A date that LocalTimeValue cannot turn into a time becomes 0 instead of stopping the test, so
  // pass only real dates. The zone is the process's TZ, so call this once SetUp has set it, as the
  // test bodies do.
  return LocalTimeValue(year, month, day, hour, minute).value_or(0);
}

// Runs the modal dialog against a held clock: 02:30 on Wednesday 16 December 2026, London time. A
// test hands run() a function that works the widgets while the dialog is open, then checks the
// CSchedule left behind. Problems the driver records meanwhile come out as test failures in
// TearDown.
class PolicyScheduleTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform already set in the environment, so the tests can also
    // be run on a visible display. It must come before startGui, because Qt reads the variable
    // when the application object is made.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    // The zone goes in before local() is called below; otherwise 02:30 would be worked out in
    // whatever zone the machine uses.
    setenv("TZ", "Europe/London", 1);
    tzset();
    clock_.setUnixTime(local(2026, 12, 16, 2, 30)); // a Wednesday
    platform::setClock(&clock_);
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    driver_->processEvents();
    // front() on an empty list would be undefined, but gtest evaluates the streamed text only when
    // the check fails, which here means there is at least one entry.
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    // The clock was installed as a pointer to a member of this fixture, so it has to be taken out
    // before the fixture is destroyed.
    platform::setClock(nullptr);
    unsetenv("TZ");
    tzset();
  }
  // DoModal does not return until the dialog closes, so drive is registered first and must itself
  // end with a click that closes the dialog. The dialog is gone when run returns; what a test
  // wants from the widgets must be copied out inside drive.
  INT_PTR run(CSchedule& schedule, bool editable, const std::function<void(HWND)>& drive) {
    PolicySchedule dialog(schedule, editable);
    dialog.m_policyName = "Quarterly";
    driver_->whenDialogShows(drive);
    return dialog.DoModal(nullptr);
  }
  std::vector<std::string> boxTexts() const { return driver_->messageBoxTexts(); }
  bool enabled(HWND dialog, int id) const { return driver_->isEnabled(GetDlgItem(dialog, id)); }
  bool visible(HWND dialog, int id) const { return driver_->isVisible(GetDlgItem(dialog, id)); }

  platform::ManualClock clock_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

// Nearly all bad values go in together and are then put right one at a time. OK reports one
// problem per click, so the sequence of messages shows the order of the checks.
TEST_F(PolicyScheduleTest, OkChecksEveryNumberInItsOrderWhateverTheKind) {
  CSchedule schedule;
  schedule.RegularWhat = kScheduleNever;
  struct Step {
    int id;
    const char* bad;
    const char* good;
    const char* message;
  };
  // The rows stand in the order the dialog checks, so moving one breaks the test. Weeks appears
  // twice to try both ends of its range: 53 is replaced by 0, which is the next row's bad value,
  // and then by 52. The second weeks row is therefore left out of the first filling, where its 0
  // would overwrite the 53. Likewise the 0 that is good for the hours only passes the hours' own
  // check; with 0 minutes it is refused until the minutes become 30.
  const Step steps[] = {
      {IDC_SCHEDULE_START_HOUR, "24", "7", "The start hour specified is invalid"},
      {IDC_SCHEDULE_END_HOUR, "24", "19", "The end hour specified is invalid"},
      {IDC_SCHEDULE_HOUR, "24", "5", "The hour specified is invalid"},
      {IDC_SCHEDULE_EVERY_HOURS, "24", "0", "The frequency specified for continuous tasks is invalid"},
      {IDC_SCHEDULE_MINUTE, "60", "45", "The minute specified is invalid"},
      // 0 hours and 0 minutes is no interval, though the fixed time is the mode chosen.
      {IDC_SCHEDULE_EVERY_MINUTES, "0", "30", "The frequency specified for continuous tasks is invalid"},
      {IDC_SCHEDULE_START_MINUTE, "60", "15", "The start minute specified is invalid"},
      {IDC_SCHEDULE_END_MINUTE, "60", "50", "The end minute specified is invalid"},
      {IDC_SCHEDULE_WEEKS, "53", "0", "The number of weeks specified is invalid"},
      {IDC_SCHEDULE_WEEKS, "0", "52", "The number of weeks specified is invalid"},
  };
  std::vector<std::string> wanted;
  std::vector<std::string> seen;
  const INT_PTR result = run(schedule, true, [&](HWND dialog) {
    // Never disables the fields; the program still puts the bad values in them.
    for (const Step& s : steps)
      if (s.id != IDC_SCHEDULE_WEEKS || s.bad == std::string("53"))
        SetDlgItemTextA(dialog, s.id, s.bad);
    for (const Step& s : steps) {
      // The answer has to be waiting before the click, because the box opens while OK is being
      // handled.
      driver_->answerMessageBoxes({IDOK});
      driver_->click(dialog, IDOK);
      wanted.push_back(s.message);
      SetDlgItemTextA(dialog, s.id, s.good);
    }
    // By now the last good value is in, so the list holds one refusal per row and the next OK has
    // to close the dialog.
    seen = boxTexts();
    driver_->click(dialog, IDOK);
  });
  EXPECT_EQ(seen, wanted);
  // Stops here on failure, since the values below are only worth comparing after an accepted OK.
  ASSERT_EQ(result, IDOK);
  EXPECT_EQ(schedule.RegularWhat, kScheduleNever);
  EXPECT_EQ(schedule.RegularWhenStartingHour, 7);
  EXPECT_EQ(schedule.RegularWhenEndingHour, 19);
  EXPECT_EQ(schedule.RegularWhenHour, 5);
  EXPECT_EQ(schedule.RegularWhenMinute, 45);
  EXPECT_EQ(schedule.RegularWhenEveryHours, 0);
  EXPECT_EQ(schedule.RegularWhenEveryMinutes, 30);
  EXPECT_EQ(schedule.RegularWhenStartingMinute, 15);
  EXPECT_EQ(schedule.RegularWhenEndingMinute, 50);
  EXPECT_EQ(schedule.RegularWhenHowManyWeeks, 52);
}

TEST_F(PolicyScheduleTest, EachKindEnablesItsOwnFields) {
  struct Case {
    int radio; // 0 never ... 4 date
    bool days, weeks, date, timeRadios, preview;
  };
  const Case cases[] = {
      {0, false, false, false, false, false}, {1, false, false, false, true, false},
      {2, true, false, false, true, false},   {3, false, true, false, true, true},
      {4, false, false, true, true, false},
  };
  CSchedule schedule;
  // With the interval mode stored, the fixed hour stays disabled for all five kinds and the
  // interval fields follow the mode buttons. That is why the wanted line below passes false and
  // then c.timeRadios.
  schedule.RegularWhenSelectedHours = TRUE; // the interval mode
  std::vector<std::string> seen, wanted;
  run(schedule, true, [&](HWND dialog) {
    for (const Case& c : cases) {
      // The kind buttons have consecutive ids, so the offset from Never picks the kind.
      driver_->click(dialog, IDC_SCHEDULE_NEVER + c.radio);
      // One string per kind lets a failed comparison show the kind and the field. Selected weeks,
      // for example, gives "3: days 0 weeks 1 date 0 radios 1 preview 1 fixed 0 interval 1".
      auto line = [&](bool days, bool weeks, bool date, bool radios, bool preview, bool fixed,
                      bool interval) {
        return std::to_string(c.radio) + ": days " + std::to_string(days) + " weeks " +
               std::to_string(weeks) + " date " + std::to_string(date) + " radios " +
               std::to_string(radios) + " preview " + std::to_string(preview) + " fixed " +
               std::to_string(fixed) + " interval " + std::to_string(interval);
      };
      seen.push_back(line(enabled(dialog, IDC_SCHEDULE_MONDAY + 6), enabled(dialog, IDC_SCHEDULE_DAY_OF_WEEK) &&
                                                                       enabled(dialog, IDC_SCHEDULE_WEEKS),
                          enabled(dialog, IDC_SCHEDULE_DATE), enabled(dialog, IDC_SCHEDULE_AT_HOUR),
                          visible(dialog, IDC_SCHEDULE_PREVIEW), enabled(dialog, IDC_SCHEDULE_HOUR),
                          enabled(dialog, IDC_SCHEDULE_END_MINUTE)));
      wanted.push_back(line(c.days, c.weeks, c.date, c.timeRadios, c.preview, false, c.timeRadios));
    }
    // The time mode switches the fields, and the kind keeps it.
    driver_->click(dialog, IDC_SCHEDULE_AT_HOUR);
    // The loop ended on the date kind, which leaves the mode buttons enabled for this click. "10"
    // means the fixed hour is enabled and the interval is not.
    seen.push_back(std::to_string(enabled(dialog, IDC_SCHEDULE_HOUR)) +
                   std::to_string(enabled(dialog, IDC_SCHEDULE_EVERY_HOURS)));
    wanted.push_back("10");
    driver_->click(dialog, IDCANCEL);
  });
  EXPECT_EQ(seen, wanted);

  // Read-only: nothing but OK, Cancel and Help, and the preview only for selected weeks.
  for (int kind : {kScheduleSelectedWeeks, kScheduleSpecifiedDate}) {
    // Set straight in the schedule, since a read-only dialog offers no way to choose the kind.
    schedule.RegularWhat = kind;
    run(schedule, false, [&](HWND dialog) {
      for (int id : {IDC_SCHEDULE_NEVER, IDC_SCHEDULE_MONDAY, IDC_SCHEDULE_WEEKS, IDC_SCHEDULE_DATE,
                     IDC_SCHEDULE_AT_HOUR, IDC_SCHEDULE_HOUR, IDC_SCHEDULE_RECIPIENTS})
        EXPECT_FALSE(enabled(dialog, id)) << id;
      for (int id : {IDOK, IDCANCEL, IDC_SCHEDULE_HELP})
        EXPECT_TRUE(enabled(dialog, id)) << id;
      EXPECT_EQ(visible(dialog, IDC_SCHEDULE_PREVIEW), kind == kScheduleSelectedWeeks);
      driver_->click(dialog, IDCANCEL);
    });
  }
}

TEST_F(PolicyScheduleTest, ThePreviewIsTodayUntilTheHourHasPassed) {
  CSchedule schedule;
  schedule.RegularWhat = kScheduleSelectedWeeks;
  schedule.RegularWhenHowManyWeeks = 1;
  // Days count from 0 for Monday, so the 4 selected further down is Friday.
  schedule.RegularWhenWhichDayOfWeek = 2; // Wednesday
  schedule.RegularWhenHour = 3;
  std::vector<std::string> previews;
  std::string title;
  run(schedule, true, [&](HWND dialog) {
    title = driver_->text(dialog);
    HWND preview = GetDlgItem(dialog, IDC_SCHEDULE_PREVIEW);
    HWND weeks = GetDlgItem(dialog, IDC_SCHEDULE_WEEKS);
    previews.push_back(driver_->text(preview));
    // The run hour is 3. At 02:30 it was still ahead, so the preview named the 16th; at 04:10 it
    // has passed and the preview moves one week on, to the 23rd.
    clock_.setUnixTime(local(2026, 12, 16, 4, 10));
    // The same 1 is typed again so that the dialog has an edit on which to work out the text with
    // the new time.
    driver_->retype(weeks, "1");
    previews.push_back(driver_->text(preview));
    driver_->retype(weeks, "0");
    previews.push_back(driver_->text(preview));
    driver_->retype(weeks, "2");
    driver_->select(GetDlgItem(dialog, IDC_SCHEDULE_DAY_OF_WEEK), 4); // Friday
    previews.push_back(driver_->text(preview));
    driver_->click(dialog, IDCANCEL);
  });
  EXPECT_EQ(title, "Schedule for policy 'Quarterly'");
  // For two-week runs the date is taken from the schedule code instead of being written out, so
  // this checks that the dialog agrees with that code for 2 weeks, Friday and hour 3.
  const auto expected = NextWeeklyRunDateFrom(2, 4, 3, local(2026, 12, 16, 4, 10));
  ASSERT_TRUE(expected);
  char fortnight[64];
  std::tm day{};
  const std::time_t t = static_cast<std::time_t>(*expected);
  localtime_r(&t, &day);
  std::strftime(fortnight, sizeof fortnight, "%A, %B %d, %Y", &day);
  EXPECT_EQ(previews, (std::vector<std::string>{
                          "Next run will be on: Wednesday, December 16, 2026",
                          "Next run will be on: Wednesday, December 23, 2026",
                          "Invalid number of weeks specified",
                          std::string("Next run will be on: ") + fortnight,
                      }));
  EXPECT_EQ(schedule.RegularWhenHowManyWeeks, 1) << "Cancel writes nothing";
}

TEST_F(PolicyScheduleTest, APastDateOpensAsTodayAndThePickedDayIsWritten) {
  // A stored date before the held clock's day is shown as that day, while a later one is shown as
  // stored.
  struct Case {
    std::int64_t stored;
    const char* shown; // the picker's date when the dialog opens
  } cases[] = {
      {local(2020, 1, 1), "2026-12-16"},
      {local(2027, 3, 5), "2027-03-05"},
  };
  for (const Case& c : cases) {
    CSchedule schedule;
    schedule.RegularWhat = kScheduleSpecifiedDate;
    schedule.RegularWhenDate = c.stored;
    std::string shown;
    run(schedule, true, [&](HWND dialog) {
      SYSTEMTIME st{};
      DateTime_GetSystemtime(GetDlgItem(dialog, IDC_SCHEDULE_DATE), &st);
      char text[32];
      std::snprintf(text, sizeof text, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
      shown = text;
      driver_->click(dialog, IDCANCEL);
    });
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(schedule.RegularWhenDate, c.stored) << "Cancel keeps the stored date";
  }

  CSchedule schedule;
  schedule.RegularWhat = kScheduleNever;
  const INT_PTR result = run(schedule, true, [&](HWND dialog) {
    HWND picker = GetDlgItem(dialog, IDC_SCHEDULE_DATE);
    EXPECT_FALSE(platform::ui::pickDate(picker, 2027, 6, 1)) << "Never leaves the date disabled";
    // The date kind is the fourth button after Never. Choosing it enables the picker, so the pick
    // refused a moment ago now succeeds.
    driver_->click(dialog, IDC_SCHEDULE_NEVER + 4);
    EXPECT_TRUE(platform::ui::pickDate(picker, 2027, 6, 1));
    driver_->retype(GetDlgItem(dialog, IDC_SCHEDULE_HOUR), "22");
    driver_->click(dialog, IDOK);
  });
  ASSERT_EQ(result, IDOK);
  EXPECT_EQ(schedule.RegularWhat, kScheduleSpecifiedDate);
  // The picked day is stored as its local midnight; the hour 22 is kept apart from it, and IsDue
  // needs both to match.
  EXPECT_EQ(schedule.RegularWhenDate, local(2027, 6, 1));
  EXPECT_EQ(schedule.IsDue(local(2027, 6, 1, 22, 0)), 1) << "the service runs it that evening";
  EXPECT_EQ(schedule.IsDue(local(2027, 6, 2, 22, 0)), 0);
}

} // namespace

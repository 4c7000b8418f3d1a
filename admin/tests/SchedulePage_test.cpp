// admin/tests/SchedulePage_test.cpp - the schedule page: next run, enabling, checks, saving
//
// The page on the compression schedule of BETA's share with the clock held: the next-run
// text in three zones, the inputs each kind and mode enables, the five range checks in
// their order, a read-only page that writes nothing, and a saved schedule that the
// service's own minute test then starts a run by.

#include "admin/SchedulePage.h"

#include "admin/tests/service_page_fixture.h"

#include "policy/Schedule.h"
#include "server/RunSlot.h"
#include "server/ServerShare.h"
#include "server/ServiceTimers.h"

#include "platform/ui/ui_message_box.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// The zone in force for the test (local times are the process's TZ).
class Zone {
public:
  explicit Zone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string old_;
  bool had_ = false;
};

class SchedulePageTest : public ServicePageTest {
protected:
  void SetUp() override {
    ServicePageTest::SetUp();
    comp_ = share_ + "BxComp.qarv";
  }
  // The page on `schedule`, bound editable or not.
  HWND showOn(CSchedule& schedule, bool editable) {
    auto& page = own<SchedulePage>();
    page.Bind(&schedule, [editable] { return editable; });
    page_ = &page;
    return show(page, SchedulePage::Template());
  }
  void retype(HWND hwnd, int id, const std::string& value) {
    driver_->retype(GetDlgItem(hwnd, id), value);
  }
  // The page's answer to being left, with the message boxes answered.
  bool leave() {
    driver_->answerMessageBoxes({IDOK});
    return page_->OnKillActive() != FALSE;
  }

  Zone zone_{"Europe/London"};
  std::string comp_;
  SchedulePage* page_ = nullptr;
};

TEST_F(SchedulePageTest, TheNextRunIsWorkedOutInCalendarDaysFromTheClock) {
  struct Case {
    const char* zone;
    int y, mo, d, h; // the clock, local
    int weeks, weekday, hour;
    const char* want;
  } cases[] = {
      {"Europe/London", 2025, 1, 10, 10, 1, 0, 9, "Next run will be on: Monday, January 13, 2025"},
      {"Europe/London", 2025, 1, 10, 10, 1, 4, 10, "Next run will be on: Friday, January 10, 2025"},
      {"Europe/London", 2025, 1, 10, 10, 1, 4, 9, "Next run will be on: Friday, January 17, 2025"},
      // Two-week blocks from 1 January: the Wednesday of this block has passed.
      {"Europe/London", 2025, 1, 10, 10, 2, 2, 3, "Next run will be on: Wednesday, January 22, 2025"},
      {"Europe/London", 2025, 3, 29, 12, 1, 0, 3, "Next run will be on: Monday, March 31, 2025"},
      // Sydney leaves summer time on 6 April and enters it on 5 October.
      {"Australia/Sydney", 2025, 4, 5, 23, 1, 0, 0, "Next run will be on: Monday, April 07, 2025"},
      {"Australia/Sydney", 2025, 10, 4, 23, 1, 6, 23, "Next run will be on: Sunday, October 05, 2025"},
      {"Australia/Sydney", 2025, 10, 6, 0, 1, 0, 0, "Next run will be on: Monday, October 06, 2025"},
      {"Europe/London", 2025, 1, 10, 10, 0, 0, 3, "Invalid number of weeks specified"},
  };
  for (const Case& c : cases) {
    Zone zone(c.zone);
    clock_.setUnixTime(LocalTimeValue(c.y, c.mo, c.d, c.h).value_or(0));
    EXPECT_EQ(SchedulePage::NextRunText(c.weeks, c.weekday, c.hour), c.want)
        << c.zone << ' ' << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h;
  }
  // The page shows it as the weeks and the day are changed.
  CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
  schedule.RegularWhat = kScheduleSelectedWeeks;
  schedule.Write(comp_.c_str());
  HWND hwnd = showOn(schedule, true);
  retype(hwnd, IDC_SCHED_WEEKS, "1");
  retype(hwnd, IDC_SCHED_HOUR, "9");
  driver_->select(GetDlgItem(hwnd, IDC_SCHED_DAY_OF_WEEK), 0);
  EXPECT_EQ(text(hwnd, IDC_SCHED_NEXT_RUN), "Next run will be on: Monday, January 13, 2025");
  retype(hwnd, IDC_SCHED_WEEKS, "0");
  EXPECT_EQ(text(hwnd, IDC_SCHED_NEXT_RUN), "Invalid number of weeks specified");
  EXPECT_FALSE(leave()) << "weeks 0 is refused";
}

TEST_F(SchedulePageTest, EachKindEnablesTheInputsItUses) {
  // Enabled: days, weeks (and its day), date, mode buttons, hour, window (every-N,
  // start, end); whether the next run shows.
  struct Case {
    int button;
    BOOL windowAllowed, every;
    const char* want; // "days weeks date mode hour window next"
  } cases[] = {
      {IDC_SCHED_EVERY_DAY, TRUE, FALSE, "0001100"},
      {IDC_SCHED_EVERY_DAY, TRUE, TRUE, "0001010"},
      {IDC_SCHED_SELECTED_DAYS, TRUE, FALSE, "1001100"},
      {IDC_SCHED_SELECTED_WEEKS, TRUE, TRUE, "0101011"},
      {IDC_SCHED_SPECIFIED_DATE, TRUE, FALSE, "0011100"},
      {IDC_SCHED_NEVER, TRUE, FALSE, "0000000"},
      {IDC_SCHED_EVERY_DAY, FALSE, TRUE, "0001100"}, // no window: a fixed hour only
  };
  for (const Case& c : cases) {
    CSchedule schedule(kDataScheduleSection, kScheduleEveryDay, c.windowAllowed);
    schedule.RegularWhenSelectedHours = c.every;
    schedule.Write(SchedulePage::ScheduleFile(kDataScheduleSection).c_str());
    HWND hwnd = showOn(schedule, true);
    driver_->click(hwnd, c.button);
    auto on = [&](int id) { return enabled(hwnd, id) ? '1' : '0'; };
    std::string got = {on(IDC_SCHED_MONDAY),  on(IDC_SCHED_WEEKS), on(IDC_SCHED_DATE),
                       on(IDC_SCHED_AT_HOUR), on(IDC_SCHED_HOUR),  on(IDC_SCHED_START),
                       driver_->isVisible(GetDlgItem(hwnd, IDC_SCHED_NEXT_RUN)) ? '1' : '0'};
    EXPECT_EQ(got, c.want) << "button " << c.button << " window " << c.windowAllowed << " every "
                           << c.every;
    EXPECT_EQ(on(IDC_SCHED_EVERY_N), got[5]);
    EXPECT_EQ(on(IDC_SCHED_END), got[5]);
    EXPECT_EQ(on(IDC_SCHED_TUESDAY), got[0]);
    EXPECT_EQ(on(IDC_SCHED_DAY_OF_WEEK), got[1]);
    if (!c.windowAllowed) {
      EXPECT_FALSE(enabled(hwnd, IDC_SCHED_EVERY));
      EXPECT_TRUE(driver_->isChecked(GetDlgItem(hwnd, IDC_SCHED_AT_HOUR))) << "the stored 1 became 0";
    }
    sheet_.reset();
  }
  // Read-only: nothing can be changed.
  CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
  schedule.RegularWhat = kScheduleSelectedWeeks;
  schedule.Write(comp_.c_str());
  HWND hwnd = showOn(schedule, false);
  for (int id : {IDC_SCHED_EVERY_DAY, IDC_SCHED_NEVER, IDC_SCHED_MONDAY, IDC_SCHED_WEEKS,
                 IDC_SCHED_DATE, IDC_SCHED_AT_HOUR, IDC_SCHED_HOUR, IDC_SCHED_START, IDC_SCHED_MAIL_TO})
    EXPECT_FALSE(enabled(hwnd, id)) << id;
  EXPECT_TRUE(driver_->isVisible(GetDlgItem(hwnd, IDC_SCHED_NEXT_RUN)));
}

TEST_F(SchedulePageTest, LeavingChecksTheFiveRangesInOrderThenSaves) {
  CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
  HWND hwnd = showOn(schedule, true);
  driver_->click(hwnd, IDC_SCHED_SELECTED_WEEKS);
  // Each value is typed while its mode enables it; the page reads them all on leaving.
  struct Step {
    int mode, id;
    const char* bad;
    const char* good;
    const char* message;
  } steps[] = {
      {IDC_SCHED_EVERY, IDC_SCHED_START, "24", "6", "The start hour specified is invalid"},
      {IDC_SCHED_EVERY, IDC_SCHED_END, "24", "20", "The end hour specified is invalid"},
      {IDC_SCHED_AT_HOUR, IDC_SCHED_HOUR, "24", "5", "The hour specified is invalid"},
      {IDC_SCHED_EVERY, IDC_SCHED_EVERY_N, "0", "2",
       "The frequency specified for continuous tasks is invalid"},
      {IDC_SCHED_EVERY, IDC_SCHED_WEEKS, "53", "3", "The number of weeks specified is invalid"},
  };
  for (const Step& s : steps) {
    driver_->click(hwnd, s.mode);
    retype(hwnd, s.id, s.bad);
  }
  for (const Step& s : steps) {
    size_t before = driver_->messageBoxes().size();
    EXPECT_FALSE(leave()) << s.message;
    driver_->processEvents();
    ASSERT_EQ(driver_->messageBoxes().size(), before + 1) << s.message;
    EXPECT_EQ(boxTexts().back(), s.message);
    driver_->click(hwnd, s.mode);
    retype(hwnd, s.id, s.good);
  }
  EXPECT_FALSE(std::filesystem::exists(comp_)) << "nothing written while refused";
  // The end hour follows a later start hour.
  retype(hwnd, IDC_SCHED_START, "21");
  EXPECT_EQ(text(hwnd, IDC_SCHED_END), "21");
  ASSERT_TRUE(leave());
  CSchedule saved(kCompressionScheduleSection, kScheduleNever, TRUE);
  ASSERT_EQ(saved.Read(comp_.c_str()), 1);
  EXPECT_EQ(saved.RegularWhat, kScheduleSelectedWeeks);
  EXPECT_EQ(saved.RegularWhenSelectedHours, TRUE);
  EXPECT_EQ(saved.RegularWhenHour, 5);
  EXPECT_EQ(saved.RegularWhenStartingHour, 21);
  EXPECT_EQ(saved.RegularWhenEndingHour, 21);
  EXPECT_EQ(saved.RegularWhenEveryHours, 2);
  EXPECT_EQ(saved.RegularWhenHowManyWeeks, 3);
}

TEST_F(SchedulePageTest, AReadOnlyOrUnchangedPageWritesNothing) {
  CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
  schedule.RegularWhat = kScheduleEveryDay;
  ASSERT_TRUE(schedule.Write(comp_.c_str()));
  const std::string before = readFile(comp_);
  std::filesystem::last_write_time(comp_, std::filesystem::file_time_type(std::chrono::seconds(1)));
  for (bool editable : {false, true}) {
    showOn(schedule, editable);
    EXPECT_TRUE(leave());
    EXPECT_EQ(readFile(comp_), before);
    EXPECT_EQ(std::filesystem::last_write_time(comp_),
              std::filesystem::file_time_type(std::chrono::seconds(1)))
        << "editable " << editable;
    sheet_.reset();
  }
}

// Runs that the service's minute test starts, recorded and let go at once.
class RecordedSteps final : public RunSteps {
public:
  bool LogOn(const RunRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    seen_.notify_all();
    return false;
  }
  void Compress(const RunRequest&, RunSlot&) override {}
  void CollectData(const RunRequest&, RunSlot&) override {}
  void Finish(const RunRequest&) override {}
  std::vector<RunRequest> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    return requests_;
  }

private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<RunRequest> requests_;
};

TEST_F(SchedulePageTest, WhatThePageSavesIsWhatTheServiceRunsBy) {
  // Every Friday at 11:00; the clock stands at 10:59 on Friday 10 January.
  clock_.setUnixTime(LocalTimeValue(2025, 1, 10, 10, 59).value_or(0));
  CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
  HWND hwnd = showOn(schedule, true);
  driver_->click(hwnd, IDC_SCHED_SELECTED_DAYS);
  for (int id : {IDC_SCHED_MONDAY, IDC_SCHED_TUESDAY, IDC_SCHED_WEDNESDAY, IDC_SCHED_THURSDAY})
    if (driver_->isChecked(GetDlgItem(hwnd, id)))
      driver_->click(hwnd, id);
  if (!driver_->isChecked(GetDlgItem(hwnd, IDC_SCHED_FRIDAY)))
    driver_->click(hwnd, IDC_SCHED_FRIDAY);
  driver_->click(hwnd, IDC_SCHED_AT_HOUR);
  retype(hwnd, IDC_SCHED_HOUR, "11");
  ASSERT_TRUE(leave());

  ServerShare share(beta_ + "/shares/Add-ins", "BETA");
  RecordedSteps steps;
  RunSlot runs(steps);
  ServiceTimerHooks hooks;
  hooks.exchangeServer = "BETA";
  hooks.exchangeStoreState = [] { return 0; };
  ServiceTimers timers(share, runs, hooks);
  timers.BatchTimerProc1(); // 10:59: not due
  clock_.setUnixTime(LocalTimeValue(2025, 1, 10, 11, 0).value_or(0));
  timers.BatchTimerProc1();
  auto started = steps.waitFor(1);
  ASSERT_EQ(started.size(), 1u) << "the minute the page saved started a run";
  EXPECT_EQ(started[0].batch, 1);
  EXPECT_EQ(started[0].processingTime, LocalTimeValue(2025, 1, 10, 11, 0).value_or(-1));
}

} // namespace

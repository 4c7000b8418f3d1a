// policy/tests/Schedule_test.cpp - schedule record: defaults, INI round trip, refused
// reads, texts, and the due test across daylight-saving changes

#include "policy/Schedule.h"

#include "policy/tests/policy_test_support.h"

#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using policy_test::ZoneScope;

// Every stored member of a record, for comparing two records.
std::string members(const CSchedule& s) {
  std::ostringstream out;
  out << s.RegularWhat << ' ' << s.RegularWhenHour << ':' << s.RegularWhenMinute << " days "
      << s.RegularWhenMonday << s.RegularWhenTuesday << s.RegularWhenWednesday
      << s.RegularWhenThursday << s.RegularWhenFriday << s.RegularWhenSaturday
      << s.RegularWhenSunday << " weeks " << s.RegularWhenHowManyWeeks << '/'
      << s.RegularWhenWhichDayOfWeek << " date " << s.RegularWhenDate << " window "
      << s.RegularWhenSelectedHours << ' ' << s.RegularWhenEveryHours << 'h'
      << s.RegularWhenEveryMinutes << "m " << s.RegularWhenStartingHour << ':'
      << s.RegularWhenStartingMinute << '-' << s.RegularWhenEndingHour << ':'
      << s.RegularWhenEndingMinute << " addresses";
  for (const auto& a : s.Addresses)
    out << " [" << a->GetName() << '|' << a->GetEntryId().ToHexString() << '|' << a->Address
        << '|' << a->Type << '|' << a->StoreDN << '|' << a->Options << ']';
  return out.str();
}

std::int64_t local(int y, int mo, int d, int h = 0, int mi = 0) {
  std::optional<std::int64_t> t = LocalTimeValue(y, mo, d, h, mi);
  EXPECT_TRUE(t.has_value()) << y << '-' << mo << '-' << d << ' ' << h << ':' << mi;
  return t.value_or(0);
}

class ScheduleTest : public policy_test::ScratchTest {
protected:
  void SetUp() override {
    ScratchTest::SetUp();
    file_ = path("sched.qarv");
  }
  void TearDown() override {
    platform::setClock(nullptr);
    ScratchTest::TearDown();
  }
  void put(const char* key, const char* value) {
    ASSERT_TRUE(WritePrivateProfileStringA("S", key, value, file_.c_str()));
  }

  ZoneScope zone_{"Europe/London"};
  std::string file_;
  platform::ManualClock clock_;
};

TEST_F(ScheduleTest, LocalTimeValuesFollowTheZone) {
  struct Case {
    int y, mo, d, h, mi;
    std::optional<std::int64_t> want;
  } cases[] = {
      {2024, 1, 8, 4, 0, 1704686400},  // GMT
      {2024, 7, 1, 4, 0, 1719802800},  // BST: 03:00 UTC
      {2024, 3, 31, 1, 30, 1711848600}, // in the spring gap: read with the offset before
      {2024, 2, 30, 0, 0, std::nullopt},
      {2023, 2, 29, 0, 0, std::nullopt},
      {2024, 13, 1, 0, 0, std::nullopt},
      {2024, 1, 1, 24, 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LocalTimeValue(c.y, c.mo, c.d, c.h, c.mi), c.want)
        << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h << ':' << c.mi;
}

TEST_F(ScheduleTest, AnEmptySectionReadsAsNever) {
  CSchedule compression(kCompressionScheduleSection, kScheduleNever, TRUE);
  CSchedule data(kDataScheduleSection, kScheduleNever, FALSE);
  CSchedule policy;
  policy.Section = "Policy";
  for (CSchedule* s : {&compression, &data, &policy}) {
    s->RegularWhat = kScheduleEveryDay;
    ASSERT_EQ(s->Read(file_.c_str()), 1) << s->Section;
    EXPECT_EQ(members(*s), members(CSchedule())) << s->Section;
    EXPECT_EQ(s->GetDescription(TRUE), "Never") << s->Section;
    EXPECT_EQ(s->RegularWhenDate, local(1980, 1, 1)) << s->Section;
  }
  EXPECT_EQ(data.WindowAllowed, FALSE);
}

TEST_F(ScheduleTest, WriteThenReadRoundTripsEveryMember) {
  CSchedule out("S", 0, TRUE);
  out.RegularWhat = kScheduleSpecifiedDate;
  out.RegularWhenHour = 23;
  out.RegularWhenMinute = 59;
  out.RegularWhenMonday = FALSE;
  out.RegularWhenSaturday = TRUE;
  out.RegularWhenHowManyWeeks = 52;
  out.RegularWhenWhichDayOfWeek = 0;
  out.RegularWhenDate = local(2024, 7, 14); // a summer date, written in a winter zone too
  out.RegularWhenSelectedHours = TRUE;
  out.RegularWhenEveryHours = 2;
  out.RegularWhenEveryMinutes = 30;
  out.RegularWhenStartingHour = 22;
  out.RegularWhenStartingMinute = 30;
  out.RegularWhenEndingHour = 6;
  out.RegularWhenEndingMinute = 15;
  for (int i = 0; i < 3; ++i) {
    auto a = std::make_unique<ExtendedUserId>("User " + std::to_string(i),
                                              ExchangeEntryId("0a0b0c"), "addr" + std::to_string(i),
                                              "EX", "store");
    a->Options = i;
    out.Addresses.push_back(std::move(a));
  }
  ASSERT_EQ(out.Write(file_.c_str()), 1);
  char year[16];
  GetPrivateProfileStringA("S", kRegularWhenDateYearKey, "", year, sizeof year, file_.c_str());
  EXPECT_STREQ(year, "2024");

  CSchedule in("S", 4, FALSE);
  ASSERT_EQ(in.Read(file_.c_str()), 1);
  EXPECT_EQ(members(in), members(out));

  // A shorter list leaves the higher entries in the file; Count bounds the read.
  out.Addresses.resize(1);
  ASSERT_EQ(out.Write(file_.c_str()), 1);
  char left[64];
  GetPrivateProfileStringA("S", "Name2", "", left, sizeof left, file_.c_str());
  EXPECT_STREQ(left, "User 2");
  ASSERT_EQ(in.Read(file_.c_str()), 1);
  ASSERT_EQ(in.Addresses.size(), 1u);
  EXPECT_EQ(members(in), members(out));

  // An entry too long to read back whole is refused, and the stored list stays as it was.
  CSchedule tooLong("S", 4, FALSE);
  ASSERT_EQ(tooLong.Read(file_.c_str()), 1);
  tooLong.Addresses.push_back(std::make_unique<ExtendedUserId>(
      "Long", ExchangeEntryId("0a"), std::string(kUserIdMaxString + 1, 'x'), "EX", "store"));
  EXPECT_EQ(tooLong.WriteAddressList(file_.c_str()), 0);
  ASSERT_EQ(in.Read(file_.c_str()), 1);
  EXPECT_EQ(members(in), members(out));
}

TEST_F(ScheduleTest, AnImpossibleRecordIsRefusedAndChangesNothing) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {kRegularWhenDateYearKey, "1899"},   {kRegularWhenDateYearKey, "3001"},
      {kRegularWhenDateMonthKey, "13"},    {kRegularWhenDateMonthKey, "0"},
      {kRegularWhenDateDayKey, "0"},       {kRegularWhenDateDayKey, "32"},
      {kRegularWhenDateDayKey, "30"},      // with month 2
      {kRegularWhenHourKey, "25"},         {kRegularWhenHourKey, "-1"},
      {kRegularWhenMinuteKey, "60"},       {kRegularWhenStartingHourKey, "24"},
      {kRegularWhenEndingMinuteKey, "99"}, {kRegularWhenEveryHoursKey, "-2"},
      {kRegularWhenEveryMinutesKey, "60"}, {kRegularWhenEveryHoursKey, "0"}, // step 0
      {kRegularWhenHowManyWeeksKey, "0"},  {kRegularWhenWhichDayOfWeekKey, "7"},
      {kScheduleCountKey, "2000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ASSERT_TRUE(WritePrivateProfileStringA("S", nullptr, nullptr, file_.c_str()));
    put(kRegularWhatKey, "1");
    put(kRegularWhenDateMonthKey, "2");
    put(kRegularWhenSelectedHoursKey, "1");
    put(kRegularWhenEveryMinutesKey, "0");
    put(c.key, c.value);

    CSchedule s("S", 4, TRUE);
    s.RegularWhenHour = 7;
    s.Addresses.push_back(std::make_unique<ExtendedUserId>("kept", ExchangeEntryId()));
    const std::string before = members(s);
    EXPECT_EQ(s.Read(file_.c_str()), 0);
    EXPECT_EQ(members(s), before);
  }
  EXPECT_NE(traced().find("CSchedule::Read refused section 'S'"), std::string::npos) << traced();

  // The same keys with possible values read.
  ASSERT_TRUE(WritePrivateProfileStringA("S", nullptr, nullptr, file_.c_str()));
  put(kRegularWhenDateDayKey, "29");
  put(kRegularWhenDateMonthKey, "2");
  put(kRegularWhenDateYearKey, "1900");
  CSchedule s("S", 4, TRUE);
  EXPECT_EQ(s.Read(file_.c_str()), 0); // 1900 was not a leap year
  put(kRegularWhenDateYearKey, "2000");
  EXPECT_EQ(s.Read(file_.c_str()), 1);
  EXPECT_EQ(s.RegularWhenDate, local(2000, 2, 29));
}

TEST_F(ScheduleTest, DescriptionsForEveryKind) {
  struct Case {
    int kind;
    BOOL selectedHours;
    int hour, minute, everyHours, everyMinutes, sh, sm, eh, em;
    BOOL present;
    const char* want;
  } cases[] = {
      {2, 0, 3, 5, 1, 0, 8, 0, 18, 0, 1, "On Selected Weeks at 3:05"},
      {0, 1, 3, 0, 1, 0, 8, 0, 18, 0, 1, "Every Day: every 1 hour, from 8:00 to 18:00"},
      {1, 1, 3, 0, 0, 15, 22, 30, 6, 0, 1, "On Selected Days: every 15 minutes, from 22:30 to 6:00"},
      {0, 0, 3, 0, 1, 0, 8, 0, 18, 0, 1, "Every Day at 3:00"},
      {1, 0, 14, 45, 1, 0, 8, 0, 18, 0, 1, "On Selected Days at 14:45"},
      {3, 1, 3, 0, 2, 30, 8, 0, 18, 0, 1,
       "On Specified Date: every 2 hours and 30 minutes, from 8:00 to 18:00"},
      {2, 1, 3, 0, 1, 1, 0, 5, 23, 55, 1,
       "On Selected Weeks: every 1 hour and 1 minute, from 0:05 to 23:55"},
      {4, 1, 3, 0, 1, 0, 8, 0, 18, 0, 1, "Never"},
      {7, 0, 3, 0, 1, 0, 8, 0, 18, 0, 1, ""},
      {0, 0, 3, 0, 1, 0, 8, 0, 18, 0, 0, "Never"},
  };
  for (const Case& c : cases) {
    CSchedule s;
    s.RegularWhat = c.kind;
    s.RegularWhenSelectedHours = c.selectedHours;
    s.RegularWhenHour = c.hour;
    s.RegularWhenMinute = c.minute;
    s.RegularWhenEveryHours = c.everyHours;
    s.RegularWhenEveryMinutes = c.everyMinutes;
    s.RegularWhenStartingHour = static_cast<SHORT>(c.sh);
    s.RegularWhenStartingMinute = c.sm;
    s.RegularWhenEndingHour = c.eh;
    s.RegularWhenEndingMinute = c.em;
    EXPECT_EQ(s.GetDescription(c.present), c.want);
  }
}

TEST_F(ScheduleTest, SetDefaultsKeepsSectionAndAddresses) {
  CSchedule data(kDataScheduleSection, 2, FALSE);
  data.RegularWhenHour = 9;
  data.Addresses.push_back(std::make_unique<ExtendedUserId>("kept", ExchangeEntryId()));
  data.SetDefaults();
  EXPECT_EQ(data.WindowAllowed, TRUE);
  EXPECT_EQ(data.DefaultKind, kScheduleNever);
  EXPECT_EQ(data.RegularWhenHour, kDefaultHour);
  EXPECT_EQ(data.Section, kDataScheduleSection);
  EXPECT_EQ(data.Addresses.size(), 1u);
}

TEST_F(ScheduleTest, WindowsWalkTheLocalClock) {
  struct Case {
    int sh, sm, eh, em, everyHours, everyMinutes;
    std::vector<std::pair<int, int>> due, notDue;
  } cases[] = {
      {8, 0, 18, 0, 1, 0, {{8, 0}, {9, 0}, {18, 0}}, {{8, 30}, {7, 0}, {19, 0}}},
      {22, 0, 6, 0, 2, 0, {{22, 0}, {0, 0}, {2, 0}, {4, 0}, {6, 0}}, {{23, 0}, {8, 0}}},
      {8, 0, 8, 0, 6, 0, {{8, 0}, {14, 0}, {20, 0}, {2, 0}}, {{9, 0}}},
      {9, 15, 17, 0, 1, 30, {{9, 15}, {10, 45}, {12, 15}, {13, 45}, {15, 15}, {16, 45}},
       {{17, 0}, {9, 0}}},
  };
  for (const Case& c : cases) {
    CSchedule s;
    s.RegularWhat = kScheduleEveryDay;
    s.RegularWhenSelectedHours = TRUE;
    s.RegularWhenStartingHour = static_cast<SHORT>(c.sh);
    s.RegularWhenStartingMinute = c.sm;
    s.RegularWhenEndingHour = c.eh;
    s.RegularWhenEndingMinute = c.em;
    s.RegularWhenEveryHours = c.everyHours;
    s.RegularWhenEveryMinutes = c.everyMinutes;
    for (auto [h, m] : c.due)
      EXPECT_EQ(s.IsDue(local(2024, 1, 10, h, m)), 1) << c.sh << ':' << c.sm << " at " << h << ':' << m;
    for (auto [h, m] : c.notDue)
      EXPECT_EQ(s.IsDue(local(2024, 1, 10, h, m)), 0) << c.sh << ':' << c.sm << " at " << h << ':' << m;
    EXPECT_EQ(s.IsDue(local(2024, 1, 10, c.sh, c.sm) + 30), 0) << "seconds never match";
  }

  // Across the spring change (01:00 GMT becomes 02:00 BST on 31 March 2024) the steps
  // stay on the local clock: 0:00, 4:00 and 6:00, not 3:00 and 5:00.
  CSchedule s;
  s.RegularWhat = kScheduleEveryDay;
  s.RegularWhenSelectedHours = TRUE;
  s.RegularWhenStartingHour = 22;
  s.RegularWhenEndingHour = 6;
  s.RegularWhenEveryHours = 2;
  for (int h : {0, 4, 6})
    EXPECT_EQ(s.IsDue(local(2024, 3, 31, h)), 1) << h;
  for (int h : {3, 5})
    EXPECT_EQ(s.IsDue(local(2024, 3, 31, h)), 0) << h;

  // Members the screens should have refused end the test with "not due".
  s.RegularWhenEveryHours = 0;
  EXPECT_EQ(s.IsDue(local(2024, 3, 31, 0)), 0);
  s.RegularWhenEveryHours = -1;
  EXPECT_EQ(s.IsDue(local(2024, 3, 31, 0)), 0);
  s.RegularWhenEveryHours = 1;
  s.RegularWhenStartingHour = 25;
  EXPECT_EQ(s.IsDue(local(2024, 3, 31, 0)), 0);
}

TEST_F(ScheduleTest, KindsPickTheirTests) {
  CSchedule s;
  s.RegularWhenHour = 3;
  s.RegularWhenMinute = 0;
  const std::int64_t saturday = local(2024, 1, 13, 3), monday = local(2024, 1, 15, 3);
  s.RegularWhat = kScheduleEveryDay;
  EXPECT_EQ(s.IsDue(monday), 1);
  EXPECT_EQ(s.IsDue(monday + 60), 0);

  s.RegularWhat = kScheduleSelectedDays;
  s.RegularWhenMonday = s.RegularWhenTuesday = s.RegularWhenWednesday = FALSE;
  s.RegularWhenThursday = s.RegularWhenFriday = FALSE;
  s.RegularWhenSaturday = TRUE;
  EXPECT_EQ(s.IsDue(saturday), 1);
  EXPECT_EQ(s.IsDue(monday), 0);
  ASSERT_NE(s.WeekdayFlag(7), nullptr);
  EXPECT_EQ(*s.WeekdayFlag(7), TRUE);
  EXPECT_EQ(s.WeekdayFlag(0), nullptr);

  s.RegularWhat = kScheduleSpecifiedDate;
  s.RegularWhenDate = local(2024, 1, 15);
  EXPECT_EQ(s.IsDue(monday), 1);
  EXPECT_EQ(s.IsDue(local(2025, 1, 15, 3)), 0);

  for (int kind : {kScheduleNever, 9, -1}) {
    s.RegularWhat = kind;
    EXPECT_EQ(s.IsDue(monday), 0) << kind;
  }
}

TEST_F(ScheduleTest, WeeklyRunDaysAreCalendarDaysAcrossDaylightSaving) {
  platform::setClock(&clock_);
  struct Case {
    int y, mo, d, h, mi; // the clock, local
    int weeks, weekday, hour;
    int wy, wm, wd; // the run date
  } cases[] = {
      {2024, 1, 8, 3, 30, 1, 0, 3, 2024, 1, 8},   // a winter Monday, hour not yet passed
      {2024, 1, 8, 4, 0, 1, 0, 3, 2024, 1, 15},   // passed
      {2024, 7, 1, 3, 30, 1, 0, 3, 2024, 7, 1},   // a summer Monday, not yet passed
      {2024, 7, 1, 4, 0, 1, 0, 3, 2024, 7, 8},    // passed
      {2024, 3, 30, 12, 0, 1, 6, 3, 2024, 3, 31}, // Sunday of the spring change
      {2024, 3, 31, 0, 30, 1, 6, 3, 2024, 3, 31},
      {2024, 3, 31, 12, 0, 1, 6, 3, 2024, 4, 7},
      {2024, 10, 27, 3, 30, 1, 6, 3, 2024, 10, 27}, // Sunday of the autumn change
      {2024, 10, 27, 4, 0, 1, 6, 3, 2024, 11, 3},
      {2024, 1, 10, 12, 0, 4, 0, 3, 2024, 1, 22}, // the 4th Monday of the year
      {2024, 6, 30, 12, 0, 4, 0, 3, 2024, 7, 8},  // the 28th
      {2024, 12, 31, 12, 0, 4, 0, 3, 2025, 1, 20}, // four weeks on from the 51st Monday,
      {2025, 1, 20, 0, 30, 4, 0, 3, 2025, 1, 27},  // but on that day the count has restarted
  };
  for (const Case& c : cases) {
    clock_.setUnixTime(local(c.y, c.mo, c.d, c.h, c.mi));
    EXPECT_EQ(NextWeeklyRunDate(c.weeks, c.weekday, c.hour), local(c.wy, c.wm, c.wd))
        << "clock " << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h << ':' << c.mi;
  }
  for (auto [weeks, weekday, hour] : {std::tuple{0, 0, 3}, {1, 7, 3}, {1, -1, 3}, {1, 0, 24}})
    EXPECT_EQ(NextWeeklyRunDate(weeks, weekday, hour), std::nullopt) << weeks << ' ' << weekday;

  // Every Monday at 3:00, with the service's time and clock on the same minute.
  CSchedule s;
  s.RegularWhat = kScheduleSelectedWeeks;
  s.RegularWhenHowManyWeeks = 1;
  s.RegularWhenWhichDayOfWeek = 0;
  for (auto [m, d, due] : {std::tuple{7, 1, 1}, {7, 8, 1}, {7, 2, 0}, {1, 8, 1}}) {
    const std::int64_t t = local(2024, m, d, 3);
    clock_.setUnixTime(t);
    EXPECT_EQ(s.IsDue(t), due) << m << '-' << d;
  }
  // With a window, only times up to the end of the run hour can match on the run day.
  s.RegularWhenSelectedHours = TRUE;
  s.RegularWhenStartingHour = 0;
  s.RegularWhenEndingHour = 23;
  for (auto [h, due] : {std::pair{3, 1}, {4, 0}}) {
    const std::int64_t t = local(2024, 7, 1, h);
    clock_.setUnixTime(t);
    EXPECT_EQ(s.IsDue(t), due) << h;
  }
}

// The weekly rule follows the minute under test: a run deferred past its hour, or past
// midnight, while the previous one still ran is still found due when it is tested.
TEST_F(ScheduleTest, ADeferredWeeklyRunIsDueWhenItsMinuteIsTestedLater) {
  platform::setClock(&clock_);
  CSchedule s;
  s.RegularWhat = kScheduleSelectedWeeks;
  s.RegularWhenHowManyWeeks = 1;
  s.RegularWhenWhichDayOfWeek = 0; // Monday
  s.RegularWhenHour = 3;
  struct Case {
    int cy, cm, cd, ch, cmi; // the clock, local
    int ty, tm, td, th;      // the minute tested
    int due;
  } cases[] = {
      {2024, 7, 1, 4, 5, 2024, 7, 1, 3, 1},    // the clock's hour has passed 3:00
      {2024, 7, 2, 0, 10, 2024, 7, 1, 3, 1},   // the clock is on Tuesday already
      {2024, 7, 1, 3, 0, 2024, 7, 2, 3, 0},    // a Tuesday is never a run day
      {2024, 4, 1, 9, 0, 2024, 4, 1, 3, 1},    // the Monday after the spring change
      {2024, 3, 31, 4, 0, 2024, 3, 25, 3, 1},  // tested on the day of the spring change
  };
  for (const Case& c : cases) {
    clock_.setUnixTime(local(c.cy, c.cm, c.cd, c.ch, c.cmi));
    EXPECT_EQ(s.IsDue(local(c.ty, c.tm, c.td, c.th)), c.due)
        << "tested " << c.ty << '-' << c.tm << '-' << c.td << ' ' << c.th << ":00, clock "
        << c.cm << '-' << c.cd << ' ' << c.ch << ':' << c.cmi;
  }
  // Four-weekly: the 4th Monday of 2024 (22 January) from a clock weeks later.
  s.RegularWhenHowManyWeeks = 4;
  clock_.setUnixTime(local(2024, 3, 1, 12));
  EXPECT_EQ(s.IsDue(local(2024, 1, 22, 3)), 1);
  EXPECT_EQ(s.IsDue(local(2024, 1, 15, 3)), 0);
  EXPECT_EQ(NextWeeklyRunDateFrom(4, 0, 3, local(2024, 1, 22, 4)), local(2024, 2, 19));
}

// Values the screens refuse but a stored file may hold: "not due", with the reason in
// the trace, for every kind that looks at them.
TEST_F(ScheduleTest, ImpossibleMembersAreNotDueAndTraced) {
  struct Case {
    const char* name;
    void (*set)(CSchedule&);
    const char* reason;
  } cases[] = {
      {"hour 25", [](CSchedule& s) { s.RegularWhenHour = 25; }, "a time outside the day"},
      {"minute 60", [](CSchedule& s) { s.RegularWhenMinute = 60; }, "a time outside the day"},
      {"step 0",
       [](CSchedule& s) {
         s.RegularWhenSelectedHours = TRUE;
         s.RegularWhenEveryHours = 0;
         s.RegularWhenEveryMinutes = 0;
       },
       "a window step of no time"},
      {"window hour 25",
       [](CSchedule& s) {
         s.RegularWhenSelectedHours = TRUE;
         s.RegularWhenEndingHour = 25;
       },
       "a window time outside the day"},
      {"weeks 0",
       [](CSchedule& s) {
         s.RegularWhat = kScheduleSelectedWeeks;
         s.RegularWhenHowManyWeeks = 0;
       },
       "a week interval below 1"},
      {"weeks -3",
       [](CSchedule& s) {
         s.RegularWhat = kScheduleSelectedWeeks;
         s.RegularWhenHowManyWeeks = -3;
       },
       "a week interval below 1"},
  };
  for (const Case& c : cases) {
    CSchedule s("DataSchedule", kScheduleNever, TRUE);
    s.RegularWhat = kScheduleEveryDay;
    s.RegularWhenHour = 3;
    c.set(s);
    for (int h = 0; h < 24; ++h)
      EXPECT_EQ(s.IsDue(local(2024, 1, 8, h)), 0) << c.name << " at " << h;
    EXPECT_NE(traced().find(std::string("CSchedule::IsDue section 'DataSchedule' is not due: ") +
                            c.reason),
              std::string::npos)
        << c.name;
  }
  // A schedule that never runs does not look at its members, and says nothing.
  CSchedule never("CompressionSchedule", kScheduleNever, TRUE);
  never.RegularWhenHour = 25;
  EXPECT_EQ(never.IsDue(local(2024, 1, 8, 3)), 0);
  EXPECT_EQ(traced().find("section 'CompressionSchedule'"), std::string::npos);
}

} // namespace

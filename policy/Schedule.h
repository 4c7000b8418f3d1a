// policy/Schedule.h - when a periodic task is due: the schedule record
//
// `CSchedule` holds a kind (every day, selected weekdays, every few weeks, one date,
// never), either one time of day or a repeating window (every so many hours and minutes
// from a start to an end time), the weekday flags, the week interval and weekday, one
// date and the addresses that receive the results of the runs it starts. It is stored
// as `RegularWhat` and keys beginning with RegularWhen in one section of an INI file.
// The compression service keeps two (the batch-compression and the data-collection
// schedule); every policy carries one. This file also holds the due test the service
// applies once a minute.
// Dates and times are local; day and week steps are calendar steps on local dates and
// window steps are steps of the local clock, so a schedule keeps its times across a
// daylight-saving change.
// Failures: Read refuses a record with an impossible date or time and leaves the
// record as it was (traced at level 1); Write reports a failed profile write. The due
// test answers "not due" for members it cannot work with. Nothing throws.
#pragma once

#include "common/ExtendedUserId.h"

#include "platform/base/types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Kinds (`RegularWhat`).
inline constexpr int kScheduleEveryDay = 0;
inline constexpr int kScheduleSelectedDays = 1;
inline constexpr int kScheduleSelectedWeeks = 2;
inline constexpr int kScheduleSpecifiedDate = 3;
inline constexpr int kScheduleNever = 4;

// The two schedules of the console and the service, by section name.
inline constexpr const char* kCompressionScheduleSection = "CompressionSchedule";
inline constexpr const char* kDataScheduleSection = "DataSchedule";

// INI keys, each beside its default.
inline constexpr const char* kRegularWhatKey = "RegularWhat";
inline constexpr const char* kRegularWhenMondayKey = "RegularWhenMonday";
inline constexpr const char* kRegularWhenTuesdayKey = "RegularWhenTuesday";
inline constexpr const char* kRegularWhenWednesdayKey = "RegularWhenWednesday";
inline constexpr const char* kRegularWhenThursdayKey = "RegularWhenThursday";
inline constexpr const char* kRegularWhenFridayKey = "RegularWhenFriday";
inline constexpr const char* kRegularWhenSaturdayKey = "RegularWhenSaturday";
inline constexpr const char* kRegularWhenSundayKey = "RegularWhenSunday";
inline constexpr const char* kRegularWhenSelectedHoursKey = "RegularWhenSelectedHours";
inline constexpr int kDefaultSelectedHours = 0;
inline constexpr const char* kRegularWhenEveryHoursKey = "RegularWhenEveryHours";
inline constexpr int kDefaultEveryHours = 1;
inline constexpr const char* kRegularWhenStartingHourKey = "RegularWhenStartingHour";
inline constexpr int kDefaultStartingHour = 8;
inline constexpr const char* kRegularWhenEndingHourKey = "RegularWhenEndingHour";
inline constexpr int kDefaultEndingHour = 18;
inline constexpr const char* kRegularWhenHourKey = "RegularWhenHour";
inline constexpr int kDefaultHour = 3;
inline constexpr const char* kRegularWhenWhichDayOfWeekKey = "RegularWhenWhichDayOfWeek";
inline constexpr int kDefaultWhichDayOfWeek = 6; // Sunday (0 is Monday)
inline constexpr const char* kRegularWhenHowManyWeeksKey = "RegularWhenHowManyWeeks";
inline constexpr int kDefaultHowManyWeeks = 4;
inline constexpr const char* kRegularWhenDateDayKey = "RegularWhenDateDay";
inline constexpr int kDefaultDateDay = 1;
inline constexpr const char* kRegularWhenDateMonthKey = "RegularWhenDateMonth";
inline constexpr int kDefaultDateMonth = 1;
inline constexpr const char* kRegularWhenDateYearKey = "RegularWhenDateYear";
inline constexpr int kDefaultDateYear = 1980;
inline constexpr const char* kRegularWhenEveryMinutesKey = "RegularWhenEveryMinutes";
inline constexpr int kDefaultEveryMinutes = 0;
inline constexpr const char* kRegularWhenMinuteKey = "RegularWhenMinute";
inline constexpr int kDefaultMinute = 0;
inline constexpr const char* kRegularWhenStartingMinuteKey = "RegularWhenStartingMinute";
inline constexpr int kDefaultStartingMinute = 0;
inline constexpr const char* kRegularWhenEndingMinuteKey = "RegularWhenEndingMinute";
inline constexpr int kDefaultEndingMinute = 0;
inline constexpr const char* kScheduleCountKey = "Count";
inline constexpr int kDefaultScheduleKind = kScheduleNever;
inline constexpr BOOL kDefaultWindowAllowed = TRUE;

// A count of list entries above this in a settings file is taken as damage, not read.
inline constexpr int kMaxStoredListEntries = 10000;

// Years a stored date may have.
inline constexpr int kScheduleMinYear = 1900;
inline constexpr int kScheduleMaxYear = 3000;

class CSchedule {
public:
  // All defaults, empty section, no addresses.
  CSchedule();
  // The defaults, then the section and the two values given.
  CSchedule(const char* section, int defaultKind, BOOL windowAllowed);
  CSchedule(const CSchedule&) = delete;
  CSchedule& operator=(const CSchedule&) = delete;
  virtual ~CSchedule();

  // Every member of the record back to its default, default kind 4 and window allowed 1
  // included; the section and the address list stay.
  void SetDefaults();

  // Reads the section of `file`, then the address list. 1 when read; 0, with the record
  // unchanged, when the section holds a year before 1900 or after 3000, a month outside
  // 1-12, a day outside the month, an hour outside 0-23, a minute outside 0-59, a
  // window step of 0, a week interval below 1, a weekday outside 0-6, or an address
  // count above kMaxStoredListEntries. Reads the file once per key; takes no lock.
  int Read(const char* file);
  // Writes the section, then the address list: 1 when every write succeeded, else 0
  // (the keys written up to the failure stay).
  int Write(const char* file) const;
  // The address list alone: `Count` and one entry per index (plain key form).
  int ReadAddressList(const char* file);
  int WriteAddressList(const char* file) const;

  // The time part of the description.
  std::string GetTimeText() const;
  // "Never" when `present` is 0, otherwise the kind's words and the time text; empty for
  // an unknown kind. `unused` is passed as 0 by every caller.
  std::string GetDescription(BOOL present, int unused = 0) const;

  // The due test, for a local time value `time` (seconds since 1970 UTC, cut to the
  // minute by the caller): 1 when due, else 0. The selected-weeks rule is worked out
  // from `time` itself, not from the clock.
  int IsDue(std::int64_t time) const;
  bool TimeMatches(std::int64_t time) const;
  bool WindowMatches(std::int64_t time) const;
  bool DayMatches(std::int64_t time) const;
  bool DateMatches(std::int64_t time) const;
  bool WeekMatches(std::int64_t time) const;
  // Why the members the kind uses cannot be tested (a time outside the day, a window
  // step of no time, a week interval below 1); null when they can. IsDue answers
  // "not due" for them and traces the reason at level 1.
  const char* ImpossibleMembers() const;

  // The weekday flag of `dayOfWeek`, 1 Sunday ... 7 Saturday; null outside that range.
  BOOL* WeekdayFlag(int dayOfWeek);
  const BOOL* WeekdayFlag(int dayOfWeek) const;
  // The dialogs' day boxes run Monday (0) ... Sunday (6): the day of box `box` as
  // WeekdayFlag counts it.
  static constexpr int WeekdayOfBox(int box) { return (box + 1) % 7 + 1; }

  // Members in declared order, named by the INI key that stores them.
  int RegularWhat = kDefaultScheduleKind;
  int RegularWhenHour = kDefaultHour;
  BOOL RegularWhenMonday = TRUE;
  BOOL RegularWhenTuesday = TRUE;
  BOOL RegularWhenWednesday = TRUE;
  BOOL RegularWhenThursday = TRUE;
  BOOL RegularWhenFriday = TRUE;
  BOOL RegularWhenSaturday = FALSE;
  BOOL RegularWhenSunday = FALSE;
  int RegularWhenHowManyWeeks = kDefaultHowManyWeeks;
  int RegularWhenWhichDayOfWeek = kDefaultWhichDayOfWeek;
  std::int64_t RegularWhenDate = 0; // a local date at 00:00 (1 January 1980 by default)
  int RegularWhenEveryHours = kDefaultEveryHours;
  SHORT RegularWhenStartingHour = kDefaultStartingHour;
  int RegularWhenEndingHour = kDefaultEndingHour;
  BOOL RegularWhenSelectedHours = kDefaultSelectedHours;
  int DefaultKind = kDefaultScheduleKind;
  BOOL WindowAllowed = kDefaultWindowAllowed;
  int RegularWhenMinute = kDefaultMinute;
  int RegularWhenEveryMinutes = kDefaultEveryMinutes;
  int RegularWhenStartingMinute = kDefaultStartingMinute;
  int RegularWhenEndingMinute = kDefaultEndingMinute;
  std::string Section;
  std::vector<std::unique_ptr<ExtendedUserId>> Addresses;
};

// The local time value of `year`-`month`-`day` `hour`:`minute`:`second`, daylight
// saving decided by the zone's rules; none for a date or time that does not exist on
// the calendar.
std::optional<std::int64_t> LocalTimeValue(int year, int month, int day, int hour = 0,
                                           int minute = 0, int second = 0);

// The next run day of a selected-weeks schedule (`weeks` >= 1, `weekday` 0 Monday ...
// 6 Sunday, `hour` 0-23) from the clock's current local time, as the local time value
// of that day at 00:00: counting the days of `weekday` from the first one of the
// current year as 1, 2, 3 ..., the run days are those whose number is a multiple of
// `weeks`; on a run day it stays that day until the clock's hour passes `hour`. None for
// values outside those ranges.
std::optional<std::int64_t> NextWeeklyRunDate(int weeks, int weekday, int hour);
// The same rule worked out from the local time value `from` in place of the clock: the
// due test uses it with the time under test, so a deferred minute keeps its run day.
std::optional<std::int64_t> NextWeeklyRunDateFrom(int weeks, int weekday, int hour,
                                                  std::int64_t from);

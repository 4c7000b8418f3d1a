// policy/Schedule.cpp - schedule record: defaults, INI reader and writer, texts, due test

#include "policy/Schedule.h"

#include "common/ExecutionTrace.h"

#include "platform/base/time.h"
#include "platform/win/profile.h"

#include <cstdio>

namespace {

// Keeps one schedule record in a section of an INI file and decides whether a given moment is a
// run time for it. Reading fills a scratch record, checks it and only then copies it over the live
// one, while writing sends the same keys back and then the address list. The due test first
// rejects unusable members, then combines a time-of-day test with a day, week or date test chosen
// by the kind. Moments are seconds since 1970 UTC; they are broken down to local time and turned
// into day numbers, so day and week steps are plain integer arithmetic on the calendar.
constexpr const char* kReadRefusedTrace = "CSchedule::Read refused section '%s' of '%s': %s";

constexpr const char* kNotDueTrace = "CSchedule::IsDue section '%s' is not due: %s";

constexpr int kMinutesPerDay = 24 * 60;

// --- Calendar arithmetic on proleptic Gregorian dates ---

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts a leap day at the very
  // end of the counted year, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first to get the floor;
  // the year within the 400-year cycle then stays in 0-399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March, from 0. For 1 January this is (153 * 10 + 2) / 5 + 1 - 1
  // = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year cycle has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int year;
  int month;
  int day;
};

// The inverse of daysFromCivil: it undoes the shift, finds the 400-year cycle, then the
// March-based year, day and month. Both functions must keep the same constants, or a day number
// would not survive the round trip.
CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days counted so far before dividing by 365, so that the last day of a leap
  // year does not spill into the next year. Day 0 has doe 135080, giving (135080 - 92 + 3 - 0) /
  // 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // The year goes up by one for January and February, undoing the shift to a March start: 369 + 4
  // * 400 + 1 = 1970 for day 0.
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// 1 Sunday ... 7 Saturday; 1970-01-01 was a Thursday.
int dayOfWeekOf(std::int64_t days) {
  // Day 0 gives 4 and so returns 5, Thursday. Days before 1970 can leave a negative remainder,
  // which is lifted by 7: day -5 gives -1, then 6, and returns 7, Saturday.
  std::int64_t w = (days + 4) % 7;
  if (w < 0)
    w += 7;
  return static_cast<int>(w) + 1;
}

// A time value broken down in local time.
struct LocalTime {
  int year, month, day, hour, minute, second;
  // The number of the local calendar day, without the time of day. Subtracting two of them gives
  // whole days even when a clock change makes a day shorter or longer than 24 hours.
  std::int64_t days() const { return daysFromCivil(year, month, day); }
};

// Empty when the system cannot convert the value; the matching tests below take that as no match.
std::optional<LocalTime> localTimeOf(std::int64_t value) {
  FILETIME utc = platform::fileTimeFromTimeT(static_cast<std::time_t>(value));
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
    return std::nullopt;
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// Goes back through the calendar date instead of multiplying by 86400, which would give midnight
// UTC and not local midnight.
std::optional<std::int64_t> localMidnightOf(std::int64_t days) {
  CivilDate c = civilFromDays(days);
  return LocalTimeValue(c.year, c.month, c.day);
}

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

// A missing key gives `defaultValue`, so a section with few or no keys still reads as a valid
// record.
int readInt(const char* section, const char* key, int defaultValue, const char* file) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, file));
}

bool writeInt(const char* section, const char* key, int value, const char* file) {
  return WritePrivateProfileStringA(section, key, std::to_string(value).c_str(), file) != FALSE;
}

// Reads `Count` and the entries of `section` into `out`; false for a damaged count.
bool readAddresses(const char* section, const char* file,
                   std::vector<std::unique_ptr<ExtendedUserId>>& out) {
  // Without a `Count` key the list is empty, which is a successful read. The upper limit is tested
  // before `out` is touched and before any entry is allocated.
  int count = readInt(section, kScheduleCountKey, 0, file);
  if (count > kMaxStoredListEntries)
    return false;
  out.clear();
  for (int i = 0; i < count; ++i) {
    auto entry = std::make_unique<ExtendedUserId>();
    entry->ReadFromIni(section, i, file, FALSE, 0);
    out.push_back(std::move(entry));
  }
  return true;
}

} // namespace

// Checks the parts, then lets the system calendar decide. A day of 31 passes the first check in
// any month; a date such as 30 February is turned down by SystemTimeToFileTime, and the result is
// empty.
std::optional<std::int64_t> LocalTimeValue(int year, int month, int day, int hour, int minute,
                                           int second) {
  if (!inRange(year, 1601, 30827) || !inRange(month, 1, 12) || !inRange(day, 1, 31) ||
      !inRange(hour, 0, 23) || !inRange(minute, 0, 59) || !inRange(second, 0, 59))
    return std::nullopt;
  SYSTEMTIME st{};
  // The casts rely on the range checks above: WORD has 16 bits, so an unchecked month of 65537
  // would turn into 1.
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME local{};
  FILETIME utc{};
  if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc))
    return std::nullopt;
  return static_cast<std::int64_t>(platform::timeTFromFileTime(utc));
}

// ---- Record ----------------------------------------------------------------------------

CSchedule::CSchedule() { SetDefaults(); }

// SetDefaults also resets DefaultKind and WindowAllowed, so it must run before they are assigned.
// `defaultKind` does not change RegularWhat here; it only serves Read as the value for a missing
// kind key. A null section becomes an empty name.
CSchedule::CSchedule(const char* section, int defaultKind, BOOL windowAllowed) {
  SetDefaults();
  Section = section ? section : "";
  DefaultKind = defaultKind;
  WindowAllowed = windowAllowed;
}

CSchedule::~CSchedule() = default;

void CSchedule::SetDefaults() {
  RegularWhat = kDefaultScheduleKind;
  RegularWhenHour = kDefaultHour;
  RegularWhenMonday = RegularWhenTuesday = RegularWhenWednesday = TRUE;
  RegularWhenThursday = RegularWhenFriday = TRUE;
  RegularWhenSaturday = RegularWhenSunday = FALSE;
  RegularWhenHowManyWeeks = kDefaultHowManyWeeks;
  RegularWhenWhichDayOfWeek = kDefaultWhichDayOfWeek;
  // Worked out at run time because local midnight depends on the time zone; 0 stands in if the
  // conversion fails.
  RegularWhenDate = LocalTimeValue(kDefaultDateYear, kDefaultDateMonth, kDefaultDateDay).value_or(0);
  RegularWhenEveryHours = kDefaultEveryHours;
  RegularWhenStartingHour = kDefaultStartingHour;
  RegularWhenEndingHour = kDefaultEndingHour;
  RegularWhenSelectedHours = kDefaultSelectedHours;
  DefaultKind = kDefaultScheduleKind;
  WindowAllowed = kDefaultWindowAllowed;
  RegularWhenMinute = kDefaultMinute;
  RegularWhenEveryMinutes = kDefaultEveryMinutes;
  RegularWhenStartingMinute = kDefaultStartingMinute;
  RegularWhenEndingMinute = kDefaultEndingMinute;
}

// Uses the const overload so that the day order lives in one table. Dropping const again is
// allowed because the pointer was reached through a non-const object.
BOOL* CSchedule::WeekdayFlag(int dayOfWeek) {
  return const_cast<BOOL*>(static_cast<const CSchedule*>(this)->WeekdayFlag(dayOfWeek));
}

const BOOL* CSchedule::WeekdayFlag(int dayOfWeek) const {
  // The order is the numbering shared with dayOfWeekOf and WeekdayOfBox, Sunday first. Monday's
  // box 0 becomes (0 + 1) % 7 + 1 = 2 and so picks flags[1].
  const BOOL* flags[] = {&RegularWhenSunday,   &RegularWhenMonday, &RegularWhenTuesday,
                         &RegularWhenWednesday, &RegularWhenThursday, &RegularWhenFriday,
                         &RegularWhenSaturday};
  if (!inRange(dayOfWeek, 1, 7))
    return nullptr;
  return flags[dayOfWeek - 1];
}

// Works in three steps: read the keys into `next`, check them, then take them over. The live
// record is changed only after the last check has passed.
int CSchedule::Read(const char* file) {
  const char* section = Section.c_str();
  // Everything is read into a copy first, so that a refused record changes nothing.
  CSchedule next(section, DefaultKind, WindowAllowed);
  next.RegularWhenMonday = readInt(section, kRegularWhenMondayKey, TRUE, file);
  next.RegularWhenTuesday = readInt(section, kRegularWhenTuesdayKey, TRUE, file);
  next.RegularWhenWednesday = readInt(section, kRegularWhenWednesdayKey, TRUE, file);
  next.RegularWhenThursday = readInt(section, kRegularWhenThursdayKey, TRUE, file);
  next.RegularWhenFriday = readInt(section, kRegularWhenFridayKey, TRUE, file);
  next.RegularWhenSaturday = readInt(section, kRegularWhenSaturdayKey, FALSE, file);
  next.RegularWhenSunday = readInt(section, kRegularWhenSundayKey, FALSE, file);
  next.RegularWhenSelectedHours =
      readInt(section, kRegularWhenSelectedHoursKey, kDefaultSelectedHours, file);
  next.RegularWhenEveryHours = readInt(section, kRegularWhenEveryHoursKey, kDefaultEveryHours, file);
  next.RegularWhenStartingHour =
      static_cast<SHORT>(readInt(section, kRegularWhenStartingHourKey, kDefaultStartingHour, file));
  next.RegularWhenEndingHour = readInt(section, kRegularWhenEndingHourKey, kDefaultEndingHour, file);
  next.RegularWhenHour = readInt(section, kRegularWhenHourKey, kDefaultHour, file);
  next.RegularWhenWhichDayOfWeek =
      readInt(section, kRegularWhenWhichDayOfWeekKey, kDefaultWhichDayOfWeek, file);
  next.RegularWhenHowManyWeeks =
      readInt(section, kRegularWhenHowManyWeeksKey, kDefaultHowManyWeeks, file);
  // Day, month and year stay apart until they are checked, since the record holds the date as one
  // time value.
  const int day = readInt(section, kRegularWhenDateDayKey, kDefaultDateDay, file);
  const int month = readInt(section, kRegularWhenDateMonthKey, kDefaultDateMonth, file);
  const int year = readInt(section, kRegularWhenDateYearKey, kDefaultDateYear, file);
  // The kind itself is not range-checked. An unknown number is kept, and then gives an empty
  // description and is not due.
  next.RegularWhat = readInt(section, kRegularWhatKey, DefaultKind, file);
  next.RegularWhenEveryMinutes =
      readInt(section, kRegularWhenEveryMinutesKey, kDefaultEveryMinutes, file);
  next.RegularWhenMinute = readInt(section, kRegularWhenMinuteKey, kDefaultMinute, file);
  next.RegularWhenStartingMinute = static_cast<SHORT>(
      readInt(section, kRegularWhenStartingMinuteKey, kDefaultStartingMinute, file));
  next.RegularWhenEndingMinute =
      readInt(section, kRegularWhenEndingMinuteKey, kDefaultEndingMinute, file);

  // The first failing check sets the reason and ends the chain. Ranges are checked whatever the
  // kind, so an hour of 24 refuses even a record of kind 4; only the step rule depends on the
  // window being on. The addresses come last, so they are read only once the other values have
  // passed.
  const char* refusal = nullptr;
  std::optional<std::int64_t> date;
  if (!inRange(year, kScheduleMinYear, kScheduleMaxYear) || !inRange(month, 1, 12) ||
      !inRange(day, 1, 31) || !(date = LocalTimeValue(year, month, day)))
    refusal = "impossible date";
  else if (!inRange(next.RegularWhenHour, 0, 23) || !inRange(next.RegularWhenStartingHour, 0, 23) ||
           !inRange(next.RegularWhenEndingHour, 0, 23) ||
           !inRange(next.RegularWhenEveryHours, 0, 23))
    refusal = "impossible hour";
  else if (!inRange(next.RegularWhenMinute, 0, 59) ||
           !inRange(next.RegularWhenStartingMinute, 0, 59) ||
           !inRange(next.RegularWhenEndingMinute, 0, 59) ||
           !inRange(next.RegularWhenEveryMinutes, 0, 59))
    refusal = "impossible minute";
  else if (next.RegularWhenSelectedHours &&
           next.RegularWhenEveryHours == 0 && next.RegularWhenEveryMinutes == 0)
    refusal = "window step of 0";
  else if (next.RegularWhenHowManyWeeks < 1 || !inRange(next.RegularWhenWhichDayOfWeek, 0, 6))
    refusal = "impossible week rule";
  else if (!readAddresses(section, file, next.Addresses))
    refusal = "damaged address count";
  if (refusal) {
    Trace(1, kReadRefusedTrace, section, file ? file : "", refusal);
    return 0;
  }
  // `date` holds a value here, because an empty one would have set `refusal` in the first check.
  next.RegularWhenDate = *date;

  // Copied member by member because the class forbids assignment. A new stored member needs a line
  // here as well as in the reading part above, in Write and in SetDefaults. Section, DefaultKind
  // and WindowAllowed are left out, as `next` was built from them.
  RegularWhenMonday = next.RegularWhenMonday;
  RegularWhenTuesday = next.RegularWhenTuesday;
  RegularWhenWednesday = next.RegularWhenWednesday;
  RegularWhenThursday = next.RegularWhenThursday;
  RegularWhenFriday = next.RegularWhenFriday;
  RegularWhenSaturday = next.RegularWhenSaturday;
  RegularWhenSunday = next.RegularWhenSunday;
  RegularWhenSelectedHours = next.RegularWhenSelectedHours;
  RegularWhenEveryHours = next.RegularWhenEveryHours;
  RegularWhenStartingHour = next.RegularWhenStartingHour;
  RegularWhenEndingHour = next.RegularWhenEndingHour;
  RegularWhenHour = next.RegularWhenHour;
  RegularWhenWhichDayOfWeek = next.RegularWhenWhichDayOfWeek;
  RegularWhenHowManyWeeks = next.RegularWhenHowManyWeeks;
  RegularWhenDate = next.RegularWhenDate;
  RegularWhat = next.RegularWhat;
  RegularWhenEveryMinutes = next.RegularWhenEveryMinutes;
  RegularWhenMinute = next.RegularWhenMinute;
  RegularWhenStartingMinute = next.RegularWhenStartingMinute;
  RegularWhenEndingMinute = next.RegularWhenEndingMinute;
  // The old entries are destroyed here, so pointers to them must not be kept across a Read.
  Addresses = std::move(next.Addresses);
  return 1;
}

// Stores the date as local day, month and year and not as seconds, so the file names the same
// calendar day when it is read in another time zone.
int CSchedule::Write(const char* file) const {
  const char* section = Section.c_str();
  int day = 0, month = 0, year = 0;
  if (std::optional<LocalTime> date = localTimeOf(RegularWhenDate)) {
    day = date->day;
    month = date->month;
    year = date->year;
  }
  const struct {
    const char* key;
    int value;
  } keys[] = {
      {kRegularWhenMondayKey, RegularWhenMonday},
      {kRegularWhenTuesdayKey, RegularWhenTuesday},
      {kRegularWhenWednesdayKey, RegularWhenWednesday},
      {kRegularWhenThursdayKey, RegularWhenThursday},
      {kRegularWhenFridayKey, RegularWhenFriday},
      {kRegularWhenSaturdayKey, RegularWhenSaturday},
      {kRegularWhenSundayKey, RegularWhenSunday},
      {kRegularWhenSelectedHoursKey, RegularWhenSelectedHours},
      {kRegularWhenEveryHoursKey, RegularWhenEveryHours},
      {kRegularWhenStartingHourKey, RegularWhenStartingHour},
      {kRegularWhenEndingHourKey, RegularWhenEndingHour},
      {kRegularWhenHourKey, RegularWhenHour},
      {kRegularWhenWhichDayOfWeekKey, RegularWhenWhichDayOfWeek},
      {kRegularWhenHowManyWeeksKey, RegularWhenHowManyWeeks},
      {kRegularWhenDateDayKey, day},
      {kRegularWhenDateMonthKey, month},
      {kRegularWhenDateYearKey, year},
      {kRegularWhatKey, RegularWhat},
      {kRegularWhenEveryMinutesKey, RegularWhenEveryMinutes},
      {kRegularWhenMinuteKey, RegularWhenMinute},
      {kRegularWhenStartingMinuteKey, RegularWhenStartingMinute},
      {kRegularWhenEndingMinuteKey, RegularWhenEndingMinute},
  };
  // Stops at the first failed key. The address list follows only after all keys are written, so an
  // address refused there leaves the new schedule keys beside the old list.
  for (const auto& k : keys) {
    if (!writeInt(section, k.key, k.value, file))
      return 0;
  }
  return WriteAddressList(file);
}

// Fills a separate list and swaps it in only on success, so a refused count keeps the present
// addresses.
int CSchedule::ReadAddressList(const char* file) {
  std::vector<std::unique_ptr<ExtendedUserId>> entries;
  if (!readAddresses(Section.c_str(), file, entries)) {
    Trace(1, kReadRefusedTrace, Section.c_str(), file ? file : "", "damaged address count");
    return 0;
  }
  Addresses = std::move(entries);
  return 1;
}

int CSchedule::WriteAddressList(const char* file) const {
  const char* section = Section.c_str();
  // Checked before the count is written, so a refused entry leaves the old list whole.
  for (const auto& entry : Addresses)
    if (!entry->FitsIni())
      return 0;
  // The count goes out before the entries, so a failure further down leaves the new count with
  // only part of the entries written. A longer earlier list is not trimmed here; readAddresses
  // goes by `Count` and does not reach the surplus.
  if (!writeInt(section, kScheduleCountKey, static_cast<int>(Addresses.size()), file))
    return 0;
  for (size_t i = 0; i < Addresses.size(); ++i) {
    if (!Addresses[i]->WriteToIni(section, static_cast<int>(i), file, FALSE))
      return 0;
  }
  return 1;
}

// ---- Texts -----------------------------------------------------------------------------

std::string CSchedule::GetTimeText() const {
  char text[256];
  // Both forms are built to follow the kind's words directly, hence the leading space or colon:
  // the default time gives " at 3:00", and GetDescription makes "Every Day at 3:00" of it.
  if (!RegularWhenSelectedHours) {
    std::snprintf(text, sizeof text, " at %d:%02d", RegularWhenHour, RegularWhenMinute);
    return text;
  }
  // A part that is 0 is left out, and "and" appears only after an hours part. One hour and 30
  // minutes from 8:00 to 18:00 gives ": every 1 hour and 30 minutes, from 8:00 to 18:00".
  char hours[64] = "";
  if (RegularWhenEveryHours > 0)
    std::snprintf(hours, sizeof hours, " %d hour%s", RegularWhenEveryHours,
                  RegularWhenEveryHours == 1 ? "" : "s");
  char minutes[64] = "";
  if (RegularWhenEveryMinutes > 0)
    std::snprintf(minutes, sizeof minutes, " %s%d minute%s",
                  RegularWhenEveryHours != 0 ? "and " : "", RegularWhenEveryMinutes,
                  RegularWhenEveryMinutes == 1 ? "" : "s");
  std::snprintf(text, sizeof text, ": every%s%s, from %d:%02d to %d:%02d", hours, minutes,
                static_cast<int>(RegularWhenStartingHour), RegularWhenStartingMinute,
                RegularWhenEndingHour, RegularWhenEndingMinute);
  return text;
}

std::string CSchedule::GetDescription(BOOL present, int /*unused*/) const {
  if (!present)
    return "Never";
  switch (RegularWhat) {
  case kScheduleEveryDay: return "Every Day" + GetTimeText();
  case kScheduleSelectedDays: return "On Selected Days" + GetTimeText();
  case kScheduleSelectedWeeks: return "On Selected Weeks" + GetTimeText();
  case kScheduleSpecifiedDate: return "On Specified Date" + GetTimeText();
  case kScheduleNever: return "Never";
  }
  return "";
}

// ---- Due test --------------------------------------------------------------------------

// Why the members the kind uses cannot be tested (the screens refuse these values, a
// stored file may still hold them); null when they can.
const char* CSchedule::ImpossibleMembers() const {
  // Relies on the kinds that need a time being numbered 0 to 3 without a gap. The never kind and
  // unknown kinds return null here and are turned down by the switch in IsDue, without a trace.
  const bool usesTime = RegularWhat >= kScheduleEveryDay && RegularWhat <= kScheduleSpecifiedDate;
  if (!usesTime)
    return nullptr;
  if (RegularWhenSelectedHours) {
    if (!inRange(RegularWhenStartingHour, 0, 23) || !inRange(RegularWhenEndingHour, 0, 23) ||
        !inRange(RegularWhenStartingMinute, 0, 59) || !inRange(RegularWhenEndingMinute, 0, 59))
      return "a window time outside the day";
    // The sum counts, not the single parts: 0 hours and 30 minutes is a usable step of 30, while 0
    // and 0 would make the remainder in WindowMatches divide by zero.
    if (RegularWhenEveryHours * 60 + RegularWhenEveryMinutes <= 0)
      return "a window step of no time";
  } else if (!inRange(RegularWhenHour, 0, 23) || !inRange(RegularWhenMinute, 0, 59)) {
    return "a time outside the day";
  }
  if (RegularWhat == kScheduleSelectedWeeks) {
    if (RegularWhenHowManyWeeks < 1)
      return "a week interval below 1";
    // WeekMatches passes RegularWhenHour on in either time mode, and NextWeeklyRunDateFrom gives
    // no date for an hour outside 0-23. The check here puts a reason in the trace for that case.
    if (!inRange(RegularWhenWhichDayOfWeek, 0, 6) || !inRange(RegularWhenHour, 0, 23))
      return "a weekday or run hour outside its range";
  }
  return nullptr;
}

// Checks the members before testing the time, so that a schedule which cannot work leaves a reason
// in the trace and does not merely look not due.
int CSchedule::IsDue(std::int64_t time) const {
  if (const char* why = ImpossibleMembers()) {
    Trace(1, kNotDueTrace, Section.c_str(), why);
    return 0;
  }
  switch (RegularWhat) {
  case kScheduleEveryDay: return TimeMatches(time) ? 1 : 0;
  case kScheduleSelectedDays: return TimeMatches(time) && DayMatches(time) ? 1 : 0;
  case kScheduleSelectedWeeks: {
    const bool week = WeekMatches(time);
    const bool timeOfDay = TimeMatches(time);
    return week && timeOfDay ? 1 : 0;
  }
  case kScheduleSpecifiedDate: return TimeMatches(time) && DateMatches(time) ? 1 : 0;
  }
  return 0;
}

// For a single time, only hour and minute are compared, so each second of that minute matches. A
// caller passing uncut times could therefore get more than one match per run; the window test
// demands second 0 itself.
bool CSchedule::TimeMatches(std::int64_t time) const {
  if (RegularWhenSelectedHours)
    return WindowMatches(time);
  std::optional<LocalTime> t = localTimeOf(time);
  return t && t->hour == RegularWhenHour && t->minute == RegularWhenMinute;
}

// Window times are times of the local clock: the walk from the start in steps of the
// local clock, done as arithmetic on minutes of the local day.
bool CSchedule::WindowMatches(std::int64_t time) const {
  std::optional<LocalTime> t = localTimeOf(time);
  if (!t || t->second != 0)
    return false;
  // Repeats the checks of ImpossibleMembers because this method is public and can be called
  // without IsDue.
  if (!inRange(RegularWhenStartingHour, 0, 23) || !inRange(RegularWhenEndingHour, 0, 23) ||
      !inRange(RegularWhenStartingMinute, 0, 59) || !inRange(RegularWhenEndingMinute, 0, 59))
    return false;
  const int step = RegularWhenEveryHours * 60 + RegularWhenEveryMinutes;
  if (step <= 0)
    return false;
  // All three are minutes since local midnight. From 8:00 to 18:00 with a step of 90, start is
  // 480: 9:30 is 570 and matches, as 90 % 90 = 0; 10:00 is 600 and does not, as 120 % 90 = 30.
  const int now = t->hour * 60 + t->minute;
  const int start = RegularWhenStartingHour * 60 + RegularWhenStartingMinute;
  const int end = RegularWhenEndingHour * 60 + RegularWhenEndingMinute;
  // Both ends are included, but the end matches only if a step lands on it. Testing `now >= from`
  // first keeps the remainder from being taken of a negative number.
  auto onWalk = [&](int from, int to) { return now >= from && now <= to && (now - from) % step == 0; };
  // A window whose end is not after its start runs past midnight. Equal times count as such, so
  // 8:00 to 8:00 goes round the clock, starting a new walk at 8:00 each day.
  const bool wraps = RegularWhenStartingHour > RegularWhenEndingHour ||
                     (RegularWhenStartingHour == RegularWhenEndingHour &&
                      RegularWhenStartingMinute >= RegularWhenEndingMinute);
  if (!wraps)
    return onWalk(start, end);
  // Yesterday's start to today's end, then today's start to tomorrow's end.
  return onWalk(start - kMinutesPerDay, end) || onWalk(start, end + kMinutesPerDay);
}

// Takes the weekday of the tested moment itself. In a window past midnight, the part after
// midnight therefore needs the flag of the new day: 1:00 on Saturday looks at Saturday, even if
// the walk began on Friday.
bool CSchedule::DayMatches(std::int64_t time) const {
  std::optional<LocalTime> t = localTimeOf(time);
  if (!t)
    return false;
  const BOOL* flag = WeekdayFlag(dayOfWeekOf(t->days()));
  return flag && *flag;
}

// Compares day numbers, so the time of day inside RegularWhenDate plays no part.
bool CSchedule::DateMatches(std::int64_t time) const {
  std::optional<LocalTime> t = localTimeOf(time);
  std::optional<LocalTime> date = localTimeOf(RegularWhenDate);
  return t && date && t->days() == date->days();
}

// The run day is worked out from the time under test, not from the clock, so that a
// deferred minute tested later still finds its own run day.
bool CSchedule::WeekMatches(std::int64_t time) const {
  std::optional<LocalTime> t = localTimeOf(time);
  // Asks for the next run day as seen from `time`; the moment is in a run week only if that day is
  // its own. On the run day the answer stays put through the whole of RegularWhenHour, so a run at
  // 3:00 or 3:59 still finds it.
  std::optional<std::int64_t> run = NextWeeklyRunDateFrom(
      RegularWhenHowManyWeeks, RegularWhenWhichDayOfWeek, RegularWhenHour, time);
  if (!t || !run)
    return false;
  std::optional<LocalTime> runDate = localTimeOf(*run);
  return runDate && t->days() == runDate->days();
}

std::optional<std::int64_t> NextWeeklyRunDate(int weeks, int weekday, int hour) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return NextWeeklyRunDateFrom(weeks, weekday, hour,
                               static_cast<std::int64_t>(platform::timeTFromFileTime(now)));
}

std::optional<std::int64_t> NextWeeklyRunDateFrom(int weeks, int weekday, int hour,
                                                  std::int64_t from) {
  if (weeks < 1 || !inRange(weekday, 0, 6) || !inRange(hour, 0, 23))
    return std::nullopt;
  std::optional<LocalTime> local = localTimeOf(from);
  if (!local)
    return std::nullopt;
  const std::int64_t today = local->days();
  // Numbering starts afresh each 1 January, because it hangs on the local year of `from`.
  const std::int64_t newYear = daysFromCivil(local->year, 1, 1);
  const std::int64_t days = today - newYear;
  const int newYearWeekday = dayOfWeekOf(newYear);
  // Days from 1 January to the first day of `weekday` (0 Monday ... 6 Sunday).
  const std::int64_t offset = (weekday - newYearWeekday + 9) % 7;
  // Rounds the full weeks since 1 January up to the next multiple of `weeks`; the -1 is there
  // because the first such weekday is number 1. With 4 weeks and Sunday in 2024, 1 January gives 6
  // + 7 * (4 * 1 - 1) = 27 days, 28 January, the fourth Sunday.
  std::int64_t run = newYear + offset + 7 * (weeks * (((days / 7) / weeks) + 1) - 1);
  // The estimate can lie before today: for Monday it is 22 January 2024, and from 24 January it
  // has to move 28 days on to 19 February. On the run day itself it moves only once the hour is
  // greater than `hour`, not when they are equal.
  const bool hourPassed = today > run || (today == run && local->hour > hour);
  if (hourPassed)
    run += 7 * weeks;
  return localMidnightOf(run);
}

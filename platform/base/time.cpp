// platform/base/time.cpp - Windows time calls over the process's clock and the TZ rules

#include "platform/base/time.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <time.h>

#include <algorithm>

namespace {

// Turns readings of currentClock() into the Windows time forms and converts between them.
// Conversions meet in one 64-bit count of 100-ns units since 1601: breakDown takes it apart into
// calendar fields and SystemTimeToFileTime builds it up again. Zone conversions split the count
// into seconds since 1970, ask the C library for the offset in force there and shift the count by
// it. The functions returning BOOL check their arguments first and leave the output untouched when
// they fail.
constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysFrom1601To1970 = 134774;
// The largest FILETIME Windows accepts for conversions.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1..12, since it indexes the table unchecked; isValidSystemTime tests it before
// calling.
int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day last, so the days before a month never depend on
  // the year. January and February belong to the previous year: 1970-01-01 becomes year 1969,
  // month index 10, day 306.
  year -= month <= 2;
  // Subtracting 399 first makes the division round down for negative years: -1 gives era -1, not
  // 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 for m
  // = 0..3.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468, which is day 135080 of era 4, year 369 of that
// era and day 306 from March; month index 10 is January, so the year moves on by one to 1970.
void civilFromDays(std::int64_t days, std::int64_t &year, unsigned &month, unsigned &day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365, so a leap day does not open the
  // next year: day 1460 of the era gives 1459 / 365 = 3.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

SYSTEMTIME breakDown(std::uint64_t value) {
  const std::uint64_t totalSeconds = value / platform::kTicksPerSecond;
  const auto days = static_cast<std::int64_t>(totalSeconds / kSecondsPerDay);
  const auto secondOfDay = static_cast<unsigned>(totalSeconds % kSecondsPerDay);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days - kDaysFrom1601To1970, year, month, day);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(secondOfDay / 3600);
  st.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  st.wSecond = static_cast<WORD>(secondOfDay % 60);
  st.wMilliseconds = static_cast<WORD>(value % platform::kTicksPerSecond / 10000);
  return st;
}

// kMaxFileTime falls in the year 30828, so a time that passes here cannot overflow the count built
// in SystemTimeToFileTime.
bool isValidSystemTime(const SYSTEMTIME &st) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12)
    return false;
  if (st.wDay < 1 || st.wDay > daysInMonth(st.wYear, st.wMonth))
    return false;
  return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

BOOL invalidParameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Seconds east of UTC in force at `utcSeconds` in the process's time zone.
std::int64_t utcOffsetAt(std::int64_t utcSeconds) {
  const auto t = static_cast<time_t>(utcSeconds);
  tm local{};
  // A time the C library cannot break down is treated as UTC.
  if (localtime_r(&t, &local) == nullptr)
    return 0;
  return local.tm_gmtoff;
}

// Splits a 100-ns value into whole seconds since 1970 (floor) and the remainder.
void splitUnix(std::uint64_t value, std::int64_t &seconds, std::uint64_t &fraction) {
  const auto relative =
      static_cast<std::int64_t>(value) - static_cast<std::int64_t>(platform::kFileTimeUnixEpoch);
  const auto perSecond = static_cast<std::int64_t>(platform::kTicksPerSecond);
  seconds = relative / perSecond;
  std::int64_t rest = relative % perSecond;
  // Signed division rounds towards zero, so times before 1970 need a step down: one unit before
  // the epoch gives 0 and -1, corrected to second -1 and remainder 9999999.
  if (rest < 0) {
    rest += perSecond;
    --seconds;
  }
  fraction = static_cast<std::uint64_t>(rest);
}

std::uint64_t shiftBySeconds(std::uint64_t value, std::int64_t seconds) {
  // A negative shift works by wrap-around: adding the unsigned form of a negative product
  // subtracts it modulo 2^64.
  return value +
         static_cast<std::uint64_t>(seconds * static_cast<std::int64_t>(platform::kTicksPerSecond));
}

} // namespace

namespace platform {

std::uint64_t fileTimeValueFromTimeT(std::time_t seconds) {
  return shiftBySeconds(kFileTimeUnixEpoch, static_cast<std::int64_t>(seconds));
}

std::time_t timeTFromFileTimeValue(std::uint64_t value) {
  std::int64_t seconds = 0;
  std::uint64_t fraction = 0;
  splitUnix(value, seconds, fraction);
  return static_cast<std::time_t>(seconds);
}

std::uint64_t fileTimeNow() { return currentClock().wallTime(); }

} // namespace platform

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
  if (fileTime)
    *fileTime = platform::toFileTime(platform::fileTimeNow());
}

void GetSystemTime(LPSYSTEMTIME systemTime) {
  if (systemTime)
    *systemTime = breakDown(platform::fileTimeNow());
}

void GetLocalTime(LPSYSTEMTIME localTime) {
  if (!localTime)
    return;
  const FILETIME now = platform::toFileTime(platform::fileTimeNow());
  FILETIME local{};
  FileTimeToLocalFileTime(&now, &local);
  *localTime = breakDown(platform::fileTimeValue(local));
}

BOOL FileTimeToSystemTime(const FILETIME *fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime || platform::fileTimeValue(*fileTime) > kMaxFileTime)
    return invalidParameter();
  *systemTime = breakDown(platform::fileTimeValue(*fileTime));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime) {
  if (!systemTime || !fileTime || !isValidSystemTime(*systemTime))
    return invalidParameter();
  const SYSTEMTIME &st = *systemTime;
  // daysFromCivil gives -134774 for 1601-01-01, which the addition brings to 0, so no accepted
  // date yields a negative count.
  const std::int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
  const std::int64_t seconds =
      days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  const std::uint64_t value = static_cast<std::uint64_t>(seconds) * platform::kTicksPerSecond +
                              static_cast<std::uint64_t>(st.wMilliseconds) * 10000;
  *fileTime = platform::toFileTime(value);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime || platform::fileTimeValue(*fileTime) > kMaxFileTime)
    return invalidParameter();
  const std::uint64_t utc = platform::fileTimeValue(*fileTime);
  std::int64_t seconds = 0;
  std::uint64_t fraction = 0;
  // Only the whole seconds are needed to look up the offset; the shift is applied to the full
  // count, which keeps the sub-second part.
  splitUnix(utc, seconds, fraction);
  *localFileTime = platform::toFileTime(shiftBySeconds(utc, utcOffsetAt(seconds)));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, LPFILETIME fileTime) {
  if (!localFileTime || !fileTime || platform::fileTimeValue(*localFileTime) > kMaxFileTime)
    return invalidParameter();
  const std::uint64_t local = platform::fileTimeValue(*localFileTime);
  std::int64_t localSeconds = 0;
  std::uint64_t fraction = 0;
  splitUnix(local, localSeconds, fraction);
  // A zone changes its offset at most once within a day either side, so the offsets
  // a day before and a day after are the only candidates. A candidate is right when
  // the zone really has that offset at the instant it gives.
  const std::int64_t before = utcOffsetAt(localSeconds - kSecondsPerDay);
  const std::int64_t after = utcOffsetAt(localSeconds + kSecondsPerDay);
  // With offsets 7200 before and 3600 after an autumn change, local 02:30 fits both, and the
  // smaller gives 01:30 UTC rather than 00:30. In a spring gap from 3600 to 7200 neither fits, and
  // 02:30 minus 3600 gives 01:30 UTC, which the zone shows as 03:30.
  const bool beforeFits = utcOffsetAt(localSeconds - before) == before;
  const bool afterFits = utcOffsetAt(localSeconds - after) == after;
  std::int64_t chosen = before; // also the answer inside a spring gap
  if (beforeFits && afterFits)
    chosen = std::min(before, after); // twice-occurring time: the later instant
  else if (afterFits)
    chosen = after;
  *fileTime = platform::toFileTime(shiftBySeconds(local, -chosen));
  return TRUE;
}

// Both pointers are read without a null test. The result comes from comparisons because a 64-bit
// difference would not fit a LONG.
LONG CompareFileTime(const FILETIME *first, const FILETIME *second) {
  const std::uint64_t a = platform::fileTimeValue(*first);
  const std::uint64_t b = platform::fileTimeValue(*second);
  return a < b ? -1 : a > b ? 1 : 0;
}

ULONGLONG GetTickCount64() { return platform::currentClock().monotonicNanoseconds() / 1000000; }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
  if (!count)
    return invalidParameter();
  // The divisor must agree with kPerformanceFrequency: one second is 1000000000 ns, or 10000000
  // counts.
  count->QuadPart = static_cast<LONGLONG>(platform::currentClock().monotonicNanoseconds() / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  if (!frequency)
    return invalidParameter();
  frequency->QuadPart = platform::kPerformanceFrequency;
  return TRUE;
}

// server/ServiceTimeText.cpp - local-time texts

#include "server/ServiceTimeText.h"

#include <cstdio>

namespace {

// Formats local times with fixed English names and converts between Unix seconds and the
// platform's time structures, keeping no state.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

} // namespace

std::string FormatLongLocalTime(const SYSTEMTIME& local) {
  const char* day = local.wDayOfWeek < 7 ? kDayNames[local.wDayOfWeek] : "";
  // Months count from 1 but the table from 0, while wDayOfWeek indexes its table directly. The
  // range test catches the all-zero time that LocalTimeOfValue gives on failure, which prints as
  // "0:00:00 on Sunday 0 , 0".
  const char* month = local.wMonth >= 1 && local.wMonth <= 12 ? kMonthNames[local.wMonth - 1] : "";
  char text[128];
  std::snprintf(text, sizeof text, "%u:%02u:%02u on %s %u %s, %u", local.wHour, local.wMinute,
                local.wSecond, day, local.wDay, month, local.wYear);
  return text;
}

std::string FormatHistoryLocalTime(const SYSTEMTIME& local) {
  char text[48];
  // The day stands before the month and the year keeps two digits: 3 April 2024 at 9:05:07 gives
  // "09:05:07 03/04/24".
  std::snprintf(text, sizeof text, "%02u:%02u:%02u %02u/%02u/%02u", local.wHour, local.wMinute,
                local.wSecond, local.wDay, local.wMonth, local.wYear % 100u);
  return text;
}

SYSTEMTIME CurrentLocalTime() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return local;
}

SYSTEMTIME LocalTimeOfValue(std::int64_t unixSeconds) {
  FILETIME utc = platform::fileTimeFromTimeT(static_cast<std::time_t>(unixSeconds));
  FILETIME local{};
  SYSTEMTIME broken{};
  // The second conversion runs only when the first worked; either failure returns fresh zeros, not
  // a partly filled structure.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &broken))
    return SYSTEMTIME{};
  return broken;
}

std::int64_t CurrentUnixSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>(platform::timeTFromFileTime(now));
}

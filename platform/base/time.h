// platform/base/time.h - FILETIME and SYSTEMTIME, clock readings and conversions
//
// The Windows time calls over the process's Clock (platform/base/clock.h): wall time
// as FILETIME (100-ns intervals since 1601 UTC) or broken down as SYSTEMTIME, local
// time by the process's time zone (TZ), the millisecond tick count and the
// high-resolution counter.
// Local conversions use the zone's offset at the instant converted, so a summer date
// converted in winter gets summer time; Windows' FileTimeToLocalFileTime applies the
// offset in force now, which shifts such dates by an hour.
// Beneath: localtime_r (the TZ rules of the C library).
// Failures: FALSE with ERROR_INVALID_PARAMETER for a null pointer, a SYSTEMTIME with a
// field out of range, or a FILETIME beyond Windows' range (top bit set).
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <ctime>

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME *;
using PFILETIME = FILETIME *;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;     // 1..12
  WORD wDayOfWeek; // 0 = Sunday; ignored when converting to FILETIME
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME *;
using PSYSTEMTIME = SYSTEMTIME *;

void GetSystemTime(LPSYSTEMTIME systemTime);
void GetLocalTime(LPSYSTEMTIME localTime);
void GetSystemTimeAsFileTime(LPFILETIME fileTime);

BOOL FileTimeToSystemTime(const FILETIME *fileTime, LPSYSTEMTIME systemTime);
// Checks every field (year 1601..30827, month, day of that month, hour, minute,
// second, milliseconds); wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, LPFILETIME localFileTime);
// A local time that occurs twice (autumn) maps to the later instant; one that does
// not occur (spring gap) is read with the offset before the change.
BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, LPFILETIME fileTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME *first, const FILETIME *second);

// Milliseconds of the monotonic clock, cut to 32 bits: wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// The counter runs at a fixed 10 MHz (one tick = 100 ns), so microsecond arithmetic
// on it is exact. Both return TRUE; FALSE with ERROR_INVALID_PARAMETER for null.
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);

namespace platform {

inline constexpr std::uint64_t kTicksPerSecond = 10000000ULL; // 100-ns units
inline constexpr std::int64_t kPerformanceFrequency = 10000000;

inline std::uint64_t fileTimeValue(const FILETIME &fileTime) {
  return (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

inline FILETIME toFileTime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Seconds since 1970 <-> 100-ns units since 1601. Sub-second parts are dropped
// (towards the earlier second) going to time_t.
std::uint64_t fileTimeValueFromTimeT(std::time_t seconds);
std::time_t timeTFromFileTimeValue(std::uint64_t value);

inline FILETIME fileTimeFromTimeT(std::time_t seconds) {
  return toFileTime(fileTimeValueFromTimeT(seconds));
}
inline std::time_t timeTFromFileTime(const FILETIME &fileTime) {
  return timeTFromFileTimeValue(fileTimeValue(fileTime));
}

// The current wall time as a 100-ns value (the clock's reading).
std::uint64_t fileTimeNow();

} // namespace platform

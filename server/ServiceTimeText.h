// server/ServiceTimeText.h - the two local-time texts of the service's files and traces
//
// The long form "%#H:%M:%S on %A %#d %B, %Y" (hour and day without leading zeros, as the
// service's run logs, critical-error file and traces write it) and the task-history
// form "%H:%M:%S %d/%m/%y". English day and month names, whatever the locale.
// Failures: none.
#pragma once

#include "platform/base/time.h"

#include <cstdint>
#include <string>

std::string FormatLongLocalTime(const SYSTEMTIME& local);
std::string FormatHistoryLocalTime(const SYSTEMTIME& local);
// The current local time, from the process's clock.
SYSTEMTIME CurrentLocalTime();
// The local broken-down time of a time value (seconds since 1970 UTC); zeros when it
// cannot be converted.
SYSTEMTIME LocalTimeOfValue(std::int64_t unixSeconds);
// The current time as seconds since 1970 UTC, from the process's clock.
std::int64_t CurrentUnixSeconds();

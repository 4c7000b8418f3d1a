// common/TraceTimer.cpp - elapsed time and its two texts

#include "common/TraceTimer.h"

#include "platform/base/time.h"

#include <algorithm>
#include <cstdio>

namespace {
// Measures elapsed time as the difference between two performance-counter readings. The
// constructor stores the first; GetElapsedMicroseconds takes the second and scales it by the
// counter's frequency, and both text methods format that result. The stored start never changes,
// so a timer can be read repeatedly, each reading covering the whole time since construction.
LONGLONG counterNow() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}
} // namespace

TraceTimer::TraceTimer() : start_(counterNow()) {}

ULONGLONG TraceTimer::GetElapsedMicroseconds() const {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  LONGLONG ticks = std::max<LONGLONG>(0, counterNow() - start_);
  LONGLONG perSecond = std::max<LONGLONG>(1, frequency.QuadPart);
  // Whole seconds first, so that the multiplication cannot overflow.
  return static_cast<ULONGLONG>(ticks / perSecond) * 1000000ull +
         static_cast<ULONGLONG>(ticks % perSecond) * 1000000ull / static_cast<ULONGLONG>(perSecond);
}

std::string TraceTimer::GetElapsedText() const {
  ULONGLONG micro = GetElapsedMicroseconds();
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06u", micro / 1000000ull,
                static_cast<unsigned>(micro % 1000000ull));
  return text;
}

std::string TraceTimer::GetElapsedMillisecondsText() const {
  // Adding 500 rounds to the nearest millisecond before the split, so a carry reaches the seconds:
  // 1,999,600 microseconds become 2000 and print as "2.000".
  ULONGLONG milli = (GetElapsedMicroseconds() + 500) / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%03u", milli / 1000ull,
                static_cast<unsigned>(milli % 1000ull));
  return text;
}

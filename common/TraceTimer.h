// common/TraceTimer.h - stopwatch for "TIME_TRACING:" lines
//
// Elapsed time comes from the monotonic performance counter in 64 bits, so long
// steps neither wrap nor go backwards with the wall clock.
#pragma once

#include "platform/base/types.h"

#include <string>

class TraceTimer {
public:
  TraceTimer();

  // Microseconds since construction.
  ULONGLONG GetElapsedMicroseconds() const;
  // "%d.%06u": seconds and microseconds.
  std::string GetElapsedText() const;
  // "%d.%03u": seconds and milliseconds, rounded to the millisecond before splitting.
  std::string GetElapsedMillisecondsText() const;

private:
  LONGLONG start_;
};

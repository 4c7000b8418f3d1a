// platform/base/clock.h - the process's clock: wall time and a monotonic count
//
// Every "now" reading of the layer (GetSystemTime, GetLocalTime, GetTickCount,
// QueryPerformanceCounter, ...) comes from the current Clock, so that a test can
// set the date, cross midnight or a schedule boundary, and advance the tick count
// without sleeping. The system clock is used until setClock installs another.
// Wait time-outs (WaitForSingleObject, Sleep) run on real time and ignore it.
// Beneath: clock_gettime (CLOCK_REALTIME, CLOCK_MONOTONIC).
// Failures: none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (both UTC).
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

class Clock {
public:
  virtual ~Clock() = default;
  // Wall time in 100-ns intervals since 1601-01-01 00:00 UTC (a FILETIME's value).
  virtual std::uint64_t wallTime() const = 0;
  // Nanoseconds from an arbitrary origin; never decreases.
  virtual std::uint64_t monotonicNanoseconds() const = 0;
};

// The clock in force: the one given to setClock, else the system clock. Lock-free.
Clock &currentClock();

// Installs `clock` for the whole process (nullptr restores the system clock). Call at
// start-up or in a test; the caller keeps `clock` alive while it is installed.
void setClock(Clock *clock);

// A clock that moves only when told to. Thread-safe: readings and changes may come
// from any thread.
class ManualClock : public Clock {
public:
  // Starts at the given wall time (default 2000-01-01 00:00 UTC) and monotonic count.
  explicit ManualClock(std::uint64_t wallTime = kFileTimeUnixEpoch + 9466848000000000ULL,
                       std::uint64_t monotonicNanoseconds = 0)
      : wall_(wallTime), monotonic_(monotonicNanoseconds) {}

  std::uint64_t wallTime() const override { return wall_.load(); }
  std::uint64_t monotonicNanoseconds() const override { return monotonic_.load(); }

  // Sets the wall time only (the monotonic count never goes back).
  void setWallTime(std::uint64_t wallTime) { wall_.store(wallTime); }
  // Sets the wall time from seconds since 1970-01-01 UTC.
  void setUnixTime(std::int64_t seconds) {
    wall_.store(kFileTimeUnixEpoch + static_cast<std::uint64_t>(seconds * 10000000LL));
  }
  void setMonotonicNanoseconds(std::uint64_t nanoseconds) { monotonic_.store(nanoseconds); }

  // Moves both wall time and the monotonic count forward by `step`.
  void advance(std::chrono::nanoseconds step) {
    auto ns = static_cast<std::uint64_t>(step.count());
    wall_.fetch_add(ns / 100);
    monotonic_.fetch_add(ns);
  }

private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::uint64_t> monotonic_;
};

} // namespace platform

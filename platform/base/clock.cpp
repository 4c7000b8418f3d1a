// platform/base/clock.cpp - the system clock and the process's current clock

#include "platform/base/clock.h"

#include <time.h>

namespace platform {
namespace {

class SystemClock final : public Clock {
public:
  std::uint64_t wallTime() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  }
  std::uint64_t monotonicNanoseconds() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
  }
};

// The installed clock; null means the system clock. Written rarely, read everywhere.
std::atomic<Clock *> gClock{nullptr};

Clock &systemClock() {
  static SystemClock *instance = new SystemClock; // never destroyed: read by late threads
  return *instance;
}

} // namespace

Clock &currentClock() {
  Clock *clock = gClock.load(std::memory_order_acquire);
  return clock ? *clock : systemClock();
}

void setClock(Clock *clock) { gClock.store(clock, std::memory_order_release); }

} // namespace platform

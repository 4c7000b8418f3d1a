// platform/base/tests/time_test.cpp - FILETIME/SYSTEMTIME conversions, local time, counters

#include "platform/base/time.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <time.h>

namespace {

// Leaves wDayOfWeek at 0 whatever the date, so tests that compare whole times have to fill it in
// first.
SYSTEMTIME makeTime(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Puts every field, the day of the week included, into one string, so a single comparison covers
// them all and a failure prints both times in full.
std::string text(const SYSTEMTIME &st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

FILETIME fileTimeOf(const SYSTEMTIME &st) {
  FILETIME ft{};
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller goes on with whatever ft holds.
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << text(st);
  return ft;
}

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
  explicit ZoneScope(const char *zone) {
    // The old value is copied because setenv may invalidate the pointer from getenv. hadOld_ keeps
    // an empty TZ apart from an unset one, which the destructor must remove rather than set to an
    // empty string.
    if (const char *old = std::getenv("TZ")) {
      old_ = old;
      hadOld_ = true;
    }
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; the destructor repeats the call after restoring the
    // old value.
    tzset();
  }
  ~ZoneScope() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string old_;
  bool hadOld_ = false;
};

// Installs a ManualClock for one test.
class ClockScope {
public:
  // The layer keeps a pointer to the member, so the scope must live as long as any reading. The
  // destructor withdraws the pointer before the member itself is destroyed.
  ClockScope() { platform::setClock(&clock); }
  ~ClockScope() { platform::setClock(nullptr); }
  platform::ManualClock clock;
};

} // namespace

TEST(Time, KnownInstantsAndRoundTrip) {
  struct Case {
    SYSTEMTIME st;
    std::uint64_t value;
    WORD dayOfWeek;
  };
  // Values count 100 ns steps since 1601. In the leap-day row the last seven digits, 7890000, are
  // the 789 ms.
  const Case cases[] = {
      {makeTime(1601, 1, 1), 0, 1},                                       // Monday
      {makeTime(1970, 1, 1), platform::kFileTimeUnixEpoch, 4},            // Thursday
      {makeTime(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ULL, 2}, // leap day, Tuesday
      {makeTime(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 2},
      {makeTime(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5}, // last valid
  };
  for (const Case &c : cases) {
    FILETIME ft = fileTimeOf(c.st);
    EXPECT_EQ(platform::fileTimeValue(ft), c.value) << text(c.st);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    SYSTEMTIME want = c.st;
    // makeTime left the weekday at 0, while the conversion back works it out from the date; the
    // expected one is therefore put in from the table.
    want.wDayOfWeek = c.dayOfWeek;
    EXPECT_EQ(text(back), text(want)) << "got/want";
  }
}

TEST(Time, SystemTimeFieldsAreChecked) {
  // Each row puts a single field just outside its range. The day is checked against month and
  // year, so 29 February fails in 2023 and 31 April in 2024, and a 60th second is refused, which
  // rules out leap seconds.
  const SYSTEMTIME bad[] = {
      makeTime(1600, 12, 31),
      makeTime(30828, 1, 1),
      makeTime(2023, 0, 1),
      makeTime(2023, 13, 1),
      makeTime(2023, 2, 29),
      makeTime(2024, 4, 31),
      makeTime(2024, 1, 0),
      makeTime(2024, 1, 1, 24),
      makeTime(2024, 1, 1, 0, 60),
      makeTime(2024, 1, 1, 0, 0, 60),
      makeTime(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME &st : bad) {
    // Nonzero filler, so that a call which cleared the output on failure would be noticed.
    FILETIME ft{7, 7};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << text(st);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << text(st);
    EXPECT_EQ(ft.dwLowDateTime, 7u) << "output untouched on failure";
  }
  SYSTEMTIME leap = makeTime(2024, 2, 29, 23, 59, 59, 999);
  leap.wDayOfWeek = 6; // wrong on purpose: ignored
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));

  // A high word of 0x80000000 makes the value 2^63, negative when read as signed; such times are
  // refused.
  FILETIME tooBig{0, 0x80000000u};
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, CompareAndTimeTHelpers) {
  // The two times lie one millisecond apart, 10,000 steps of a FILETIME.
  FILETIME a = fileTimeOf(makeTime(2024, 5, 1));
  FILETIME b = fileTimeOf(makeTime(2024, 5, 1, 0, 0, 0, 1));
  FILETIME wide{0, 1}; // high word decides over a larger low word
  FILETIME narrow{0xFFFFFFFFu, 0};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
  EXPECT_EQ(CompareFileTime(&wide, &narrow), 1);

  EXPECT_EQ(platform::timeTFromFileTime(a), 1714521600);
  EXPECT_EQ(platform::fileTimeValue(platform::fileTimeFromTimeT(1714521600)),
            platform::fileTimeValue(a));
  // Before 1970 the sub-second part rounds towards the earlier second.
  FILETIME early = fileTimeOf(makeTime(1969, 12, 31, 23, 59, 59, 500));
  // Half a second before 1970 is -0.5 s, which must become -1; plain integer division would cut it
  // to 0.
  EXPECT_EQ(platform::timeTFromFileTime(early), -1);
}

TEST(Time, LocalTimeFollowsDaylightSaving) {
  ZoneScope zone("Europe/London");
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  };
  // British clocks change at 01:00 UTC on both dates. The offset has to come from the date being
  // converted, not from the current one: January stays put while July moves an hour, whenever the
  // test runs. The two October rows give the same local time from different instants, so that step
  // cannot be undone uniquely.
  const Case cases[] = {
      {makeTime(2024, 1, 15, 12, 0), makeTime(2024, 1, 15, 12, 0)},         // GMT
      {makeTime(2024, 7, 15, 12, 0), makeTime(2024, 7, 15, 13, 0)},         // BST
      {makeTime(2024, 3, 31, 0, 59, 59), makeTime(2024, 3, 31, 0, 59, 59)}, // last GMT second
      {makeTime(2024, 3, 31, 1, 0, 0), makeTime(2024, 3, 31, 2, 0, 0)},     // first BST second
      {makeTime(2024, 10, 27, 0, 30), makeTime(2024, 10, 27, 1, 30)},       // first 01:30
      {makeTime(2024, 10, 27, 1, 30), makeTime(2024, 10, 27, 1, 30)},       // second 01:30
      {makeTime(2024, 12, 31, 23, 30), makeTime(2024, 12, 31, 23, 30)},
  };
  for (const Case &c : cases) {
    FILETIME utc = fileTimeOf(c.utc);
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME got{};
    ASSERT_TRUE(FileTimeToSystemTime(&local, &got));
    SYSTEMTIME want = c.local;
    // Takes the weekday from the result, which leaves it out of the comparison.
    want.wDayOfWeek = got.wDayOfWeek;
    EXPECT_EQ(text(got), text(want)) << "utc " << text(c.utc);
  }

  // Back to UTC: unique local times round trip; the twice-occurring 01:30 gives the
  // later instant; the missing 01:30 in spring is read with the offset before the gap.
  const Case back[] = {
      {makeTime(2024, 7, 15, 12, 0), makeTime(2024, 7, 15, 13, 0)},
      {makeTime(2024, 1, 15, 12, 0), makeTime(2024, 1, 15, 12, 0)},
      {makeTime(2024, 10, 27, 1, 30), makeTime(2024, 10, 27, 1, 30)},
      {makeTime(2024, 10, 26, 23, 30), makeTime(2024, 10, 27, 0, 30)},
      {makeTime(2024, 3, 31, 1, 30), makeTime(2024, 3, 31, 1, 30)},
      {makeTime(2024, 3, 31, 1, 0), makeTime(2024, 3, 31, 2, 0)},
  };
  // The rows keep the order utc, local, but here the local column is the input. For 01:30 on 27
  // October the answer is 01:30 UTC, the GMT reading, and not 00:30; the skipped 01:30 on 31 March
  // is also read as GMT and gives 01:30 UTC.
  for (const Case &c : back) {
    FILETIME local = fileTimeOf(c.local);
    FILETIME utc{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    EXPECT_EQ(platform::fileTimeValue(utc), platform::fileTimeValue(fileTimeOf(c.utc)))
        << "local " << text(c.local);
  }
}

TEST(Time, ManualClockDrivesReadings) {
  ZoneScope zone("Europe/London");
  ClockScope scope;
  // 22:59:59.250 UTC is 23:59:59.250 in London's summer time, so the 750 ms added later land
  // exactly on local midnight, while the UTC date stays 30 June.
  SYSTEMTIME summer = makeTime(2024, 6, 30, 22, 59, 59, 250);
  scope.clock.setWallTime(platform::fileTimeValue(fileTimeOf(summer)));
  // The monotonic reading is set apart from the wall time: 5,000,000,000 ns become 5000 ticks of a
  // millisecond.
  scope.clock.setMonotonicNanoseconds(5'000'000'000ULL);

  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(text(st), "2024-06-30 22:59:59.250 dow0");
  GetLocalTime(&st);
  EXPECT_EQ(text(st), "2024-06-30 23:59:59.250 dow0");
  EXPECT_EQ(GetTickCount(), 5000u);

  // One advance moves both the wall time and the monotonic reading, as the date and the tick count
  // below show.
  scope.clock.advance(std::chrono::milliseconds(750));
  GetLocalTime(&st);
  EXPECT_EQ(text(st), "2024-07-01 00:00:00.000 dow1") << "crosses local midnight";
  EXPECT_EQ(GetTickCount(), 5750u);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  EXPECT_EQ(platform::fileTimeValue(now), scope.clock.wallTime());

  LARGE_INTEGER frequency{};
  LARGE_INTEGER counter{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  // Ten million counts a second make each count 100 ns, so 5,750,000,000 ns come to 57,500,000
  // counts.
  EXPECT_EQ(frequency.QuadPart, 10000000);
  EXPECT_EQ(counter.QuadPart, 57500000) << "5.75 s at 10 MHz";
}

TEST(Time, TickCountWrapsAt32Bits) {
  ClockScope scope;
  // Ten milliseconds short of 2^32 ms, given in nanoseconds. Advancing by 25 ms uses up those ten
  // and leaves 15 after the wrap.
  const std::uint64_t justBefore = (0x100000000ULL - 10) * 1000000ULL;
  scope.clock.setMonotonicNanoseconds(justBefore);
  DWORD start = GetTickCount();
  EXPECT_EQ(start, 0xFFFFFFF6u);
  scope.clock.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(GetTickCount(), 15u);
  EXPECT_EQ(GetTickCount() - start, 25u) << "unsigned difference spans the wrap";
  // The 64-bit count does not wrap and carries on past 2^32.
  EXPECT_EQ(GetTickCount64(), 0x100000000ULL + 15);
}

TEST(Time, SystemClockMovesForward) {
  // The real clock: readings are plausible and never go back.
  ULONGLONG first = GetTickCount64();
  LARGE_INTEGER c1{};
  LARGE_INTEGER c2{};
  QueryPerformanceCounter(&c1);
  QueryPerformanceCounter(&c2);
  // Equal readings are allowed, since both calls may fall within the same 100 ns count.
  EXPECT_GE(c2.QuadPart, c1.QuadPart);
  EXPECT_GE(GetTickCount64(), first);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

// platform/ui/tests/ui_date_time_picker_test.cpp - the date and time picker's value and notices

#include "platform/ui/ui_date_time_picker.h"

#include "platform/base/clock.h"
#include "platform/ui/ui_test_driver_pickers.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using platform::ui::testing::UiTest;

// Filled by recordChanges, which SetUp puts in front of the parent window's own procedure, and
// emptied in SetUp, so a test sees just the notices its own picker caused.
std::vector<SYSTEMTIME> gChanges;
WNDPROC gParentProc = nullptr;
// Notes a change when it comes from child 7 and carries a valid value, then hands every message on
// to the former procedure, so the parent goes on behaving as a dialog window.
LRESULT recordChanges(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    // The cast comes before the kind of notice is known. That works because each WM_NOTIFY
    // structure begins with an NMHDR, and the later fields are read only once the code has
    // matched.
    auto *change = reinterpret_cast<const NMDATETIMECHANGE *>(lParam);
    if (change->nmhdr.code == DTN_DATETIMECHANGE && change->nmhdr.idFrom == 7 &&
        change->dwFlags == GDT_VALID)
      gChanges.push_back(change->st);
  }
  return CallWindowProcA(gParentProc, hwnd, message, wParam, lParam);
}

// Checks no ranges, so tests can build dates that do not exist. The weekday stays 0; a weekday
// seen later in held() was therefore worked out by the picker.
SYSTEMTIME timeOf(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  return st;
}

// Milliseconds are left out, so two times within the same second compare equal.
std::string text(const SYSTEMTIME &st) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u day %u", st.wYear,
                st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wDayOfWeek);
  return buffer;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the read fails,
// the text normally shows the zeroed date and the caller's comparison fails too.
std::string held(HWND picker) {
  SYSTEMTIME st{};
  EXPECT_EQ(DateTime_GetSystemtime(picker, &st), static_cast<DWORD>(GDT_VALID));
  return text(st);
}

class DateTimePickerTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    parent_ = CreateWindowExA(0, "#32770", "Dates", WS_POPUP, 0, 0, 400, 200, nullptr, nullptr,
                              nullptr, nullptr);
    ShowWindow(parent_, SW_SHOW);
    // SetWindowLongPtrA returns the procedure it replaces, which recordChanges needs for passing
    // messages on.
    gParentProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(recordChanges)));
    gChanges.clear();
  }
  // For a child window the menu argument is its id. The 7 must match the id that recordChanges
  // filters on, or no change would be recorded.
  HWND add(DWORD style) {
    return CreateWindowExA(0, DATETIMEPICK_CLASSA, "", WS_CHILD | WS_VISIBLE | style, 10, 10, 200,
                           24, parent_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(7)), nullptr,
                           nullptr);
  }
  HWND parent_ = nullptr;
};

TEST_F(DateTimePickerTest, ANewPickerHoldsTheClocksLocalTime) {
  platform::ManualClock clock;
  clock.setUnixTime(1781000000); // June 2026
  // The clock is in place both when the picker is made and when GetLocalTime is called, so the two
  // values come from one source.
  platform::setClock(&clock);
  HWND picker = add(DTS_SHORTDATEFORMAT);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Done before the first ASSERT, which would leave the test early with the global clock pointing
  // at a dead local.
  platform::setClock(nullptr);
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(held(picker), text(now));
}

TEST_F(DateTimePickerTest, TheUserChangesWhatIsShownAndThePartNotShownIsKept) {
  HWND picker = add(DTS_SHORTDATEFORMAT);
  SYSTEMTIME set = timeOf(2027, 3, 5, 14, 25, 9);
  ASSERT_TRUE(DateTime_SetSystemtime(picker, GDT_VALID, &set));
  EXPECT_EQ(held(picker), "2027-03-05 14:25:09 day 5");
  EXPECT_NE(platform::ui::pickerShownText(picker).find("2027"), std::string::npos)
      << "a date shows its year whole: " << platform::ui::pickerShownText(picker);
  EXPECT_TRUE(gChanges.empty()) << "a program's change is not the user's";

  // 2028 is a leap year, so the 29th is accepted. The picker shows a date alone, yet 14:25:09 from
  // the earlier set must survive the pick.
  ASSERT_TRUE(platform::ui::pickDate(picker, 2028, 2, 29));
  EXPECT_EQ(held(picker), "2028-02-29 14:25:09 day 2");
  ASSERT_EQ(gChanges.size(), 1u);
  EXPECT_EQ(text(gChanges[0]), "2028-02-29 14:25:09 day 2");

  EnableWindow(picker, FALSE);
  EXPECT_FALSE(platform::ui::pickDate(picker, 2029, 1, 1)) << "a user cannot pick in a disabled picker";
  EXPECT_EQ(held(picker), "2028-02-29 14:25:09 day 2");

  HWND clock = add(DTS_TIMEFORMAT);
  SYSTEMTIME evening = timeOf(2030, 12, 31, 23, 5, 0);
  ASSERT_TRUE(DateTime_SetSystemtime(clock, GDT_VALID, &evening));
  EXPECT_EQ(platform::ui::pickerShownText(clock), "23:05:00");
  // The reverse case: a time picker keeps the date it does not show. Weekdays count from Sunday as
  // 0, so Tuesday gives 2.
  EXPECT_EQ(held(clock), "2030-12-31 23:05:00 day 2");
}

TEST_F(DateTimePickerTest, ImpossibleValuesAreRefusedAndChangeNothing) {
  HWND picker = add(DTS_LONGDATEFORMAT);
  SYSTEMTIME kept = timeOf(2026, 12, 16, 8, 0, 0);
  ASSERT_TRUE(DateTime_SetSystemtime(picker, GDT_VALID, &kept));
  struct Case {
    const char *what;
    SYSTEMTIME st;
  };
  // Each value breaks one limit. 31 December 1600 is the day before the first year SYSTEMTIME
  // allows, and 2027 is no leap year, so its February ends on the 28th.
  const Case cases[] = {
      {"31 February", timeOf(2027, 2, 31)},    {"month 13", timeOf(2027, 13, 1)},
      {"hour 24", timeOf(2027, 1, 1, 24)},     {"year 1600", timeOf(1600, 12, 31)},
      {"year 10000", timeOf(10000, 1, 1)},     {"29 February 2027", timeOf(2027, 2, 29)},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(DateTime_SetSystemtime(picker, GDT_VALID, &c.st)) << c.what;
    EXPECT_EQ(held(picker), "2026-12-16 08:00:00 day 3") << c.what;
  }
  // The date itself is valid, so the refusal can come from GDT_NONE alone; that flag needs the
  // DTS_SHOWNONE style, which this picker lacks.
  SYSTEMTIME fine = timeOf(2027, 1, 1);
  EXPECT_FALSE(DateTime_SetSystemtime(picker, GDT_NONE, &fine)) << "no 'none' box here";
  EXPECT_FALSE(DateTime_SetSystemtime(picker, GDT_VALID, nullptr));
  EXPECT_EQ(DateTime_GetSystemtime(picker, nullptr), static_cast<DWORD>(GDT_ERROR));
  EXPECT_EQ(held(picker), "2026-12-16 08:00:00 day 3");
  EXPECT_TRUE(gChanges.empty());
}

TEST_F(DateTimePickerTest, ATimeInTheSpringGapOfTheLocalZoneIsKeptAsGiven) {
  const char *before = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer is just
  // tested for null, to tell an unset TZ from an empty one.
  std::string saved = before ? before : "";
  setenv("TZ", "Europe/London", 1);
  tzset();
  HWND picker = add(DTS_TIMEFORMAT);
  SYSTEMTIME gap = timeOf(2026, 3, 29, 1, 30, 0); // clocks go from 01:00 to 02:00
  // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore TZ for the
  // tests that follow.
  EXPECT_TRUE(DateTime_SetSystemtime(picker, GDT_VALID, &gap));
  EXPECT_EQ(held(picker), "2026-03-29 01:30:00 day 0");
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library must reread TZ after it is put back, or later local times would still follow
  // London.
  tzset();
}

} // namespace

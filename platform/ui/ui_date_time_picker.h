// platform/ui/ui_date_time_picker.h - the date and time picker ("SysDateTimePick32")
//
// One date and time of day, shown as a short or long date (with a calendar to drop
// down) or as a time of day (with arrows, DTS_TIMEFORMAT or DTS_UPDOWN). Windows rules
// kept:
// - A new control holds the current local time (of the process's clock).
// - DTM_GETSYSTEMTIME fills the SYSTEMTIME (wDayOfWeek included, 0 Sunday) and answers
//   GDT_VALID. DTM_SETSYSTEMTIME with GDT_VALID sets it; the part the control does not
//   show (the time of a date, the date of a time) is kept as given, and the user's edits
//   change only what is shown.
// - The parent hears WM_NOTIFY DTN_DATETIMECHANGE (NMDATETIMECHANGE, the new value in
//   `st`) for what the user changes, never for DTM_SETSYSTEMTIME.
// - Years run from 1601 to 9999.
// Failures: DTM_GETSYSTEMTIME answers GDT_ERROR for a null pointer; DTM_SETSYSTEMTIME
//   answers FALSE, changing nothing, for a null pointer, GDT_NONE (no DTS_SHOWNONE box
//   here), a field out of range (31 February) or a year outside the control's.
#pragma once

#include "platform/base/time.h"
#include "platform/ui/ui_property_sheet.h" // NMHDR
#include "platform/ui/ui_types.h"
#include "platform/ui/ui_window.h" // SendMessageA

#define DATETIMEPICK_CLASSA "SysDateTimePick32"

#define DTS_SHORTDATEFORMAT 0x0000u
#define DTS_UPDOWN 0x0001u
#define DTS_LONGDATEFORMAT 0x0004u
#define DTS_TIMEFORMAT 0x0009u

#define DTM_FIRST 0x1000u
#define DTM_GETSYSTEMTIME (DTM_FIRST + 1)
#define DTM_SETSYSTEMTIME (DTM_FIRST + 2)

#define GDT_ERROR (-1)
#define GDT_VALID 0
#define GDT_NONE 1

#define DTN_FIRST2 (0U - 753U)
#define DTN_DATETIMECHANGE (DTN_FIRST2 - 6)

struct NMDATETIMECHANGE {
  NMHDR nmhdr;
  DWORD dwFlags; // GDT_VALID
  SYSTEMTIME st;
};
using LPNMDATETIMECHANGE = NMDATETIMECHANGE *;

// The commctrl.h helpers over the messages above.
inline DWORD DateTime_GetSystemtime(HWND picker, SYSTEMTIME *time) {
  return static_cast<DWORD>(
      SendMessageA(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(time)));
}
inline BOOL DateTime_SetSystemtime(HWND picker, DWORD flag, const SYSTEMTIME *time) {
  return static_cast<BOOL>(
      SendMessageA(picker, DTM_SETSYSTEMTIME, flag, reinterpret_cast<LPARAM>(time)));
}

namespace platform::ui {

// The class procedure of DATETIMEPICK_CLASSA (a predefined class of the window layer).
LRESULT dateTimePickerClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace platform::ui

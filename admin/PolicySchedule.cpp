// admin/PolicySchedule.cpp - the schedule of one policy

#include "admin/PolicySchedule.h"

#include "admin/VoskAdminApp.h"

#include "policy/Schedule.h"

#include "common/ExecutionTrace.h"

#include "platform/base/time.h"
#include "platform/ui/ui_date_time_picker.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <charconv>
#include <ctime>
#include <memory>
#include <optional>

namespace {

// Shows one policy's schedule in a dialog and writes the changes back into m_schedule when OK is
// accepted. OnInitDialog copies the schedule into plain members, DoDataExchange moves those to and
// from the controls, and OnOK checks them all before it stores any, so Cancel or a refused value
// leaves m_schedule as it was. Which fields are enabled follows the radio buttons, read from the
// controls themselves, while the preview follows the weeks and the weekday. The date picker and
// the recipients are handled outside the data exchange.
constexpr DWORD kNumber = ES_NUMBER | WS_BORDER | WS_TABSTOP;
// UDS_AUTOBUDDY ties a spin to the control created just before it, so in the template each spin
// has to follow its own edit directly. UDS_SETBUDDYINT makes the spin write its number into that
// edit.
constexpr DWORD kSpin = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT;
// The position in this table is the combo box index and also the value stored in
// RegularWhenWhichDayOfWeek, so Monday must stay 0 and Sunday 6.
constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

platform::ui::DialogTemplate scheduleTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "pol sched";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 300;
  t.cy = 233;
  const DWORD radio = BS_AUTORADIOBUTTON;
  const DWORD check = BS_AUTOCHECKBOX | WS_TABSTOP;
  // The seven time labels take consecutive ids from here, label to label + 6, because
  // UpdateKindEnabling switches them in one loop.
  const int label = IDC_SCHEDULE_TIME_LABEL;
  // Radio buttons and day boxes are found by first id plus index, so their ids must stay
  // consecutive and in this order. WS_GROUP on the first of each set ends the set before it;
  // without it, choosing a time mode would clear the chosen kind.
  t.items = {
      {IDC_SCHEDULE_NEVER, "Button", "&Never", radio | WS_GROUP | WS_TABSTOP, 0, 7, 7, 100, 10},
      {IDC_SCHEDULE_NEVER + 1, "Button", "&Every day", radio, 0, 7, 19, 100, 10},
      {IDC_SCHEDULE_NEVER + 2, "Button", "On Selected Da&ys", radio, 0, 7, 31, 100, 10},
      {IDC_SCHEDULE_NEVER + 3, "Button", "&On Selected Weeks", radio, 0, 7, 43, 100, 10},
      {IDC_SCHEDULE_NEVER + 4, "Button", "On S&pecified Date", radio, 0, 7, 55, 100, 10},
      {IDC_SCHEDULE_MONDAY, "Button", "&Monday", check | WS_GROUP, 0, 115, 7, 70, 10},
      {IDC_SCHEDULE_MONDAY + 1, "Button", "&Tuesday", check, 0, 115, 19, 70, 10},
      {IDC_SCHEDULE_MONDAY + 2, "Button", "We&dnesday", check, 0, 115, 31, 70, 10},
      {IDC_SCHEDULE_MONDAY + 3, "Button", "T&hursday", check, 0, 115, 43, 70, 10},
      {IDC_SCHEDULE_MONDAY + 4, "Button", "&Friday", check, 0, 200, 7, 70, 10},
      {IDC_SCHEDULE_MONDAY + 5, "Button", "S&aturday", check, 0, 200, 19, 70, 10},
      {IDC_SCHEDULE_MONDAY + 6, "Button", "S&unday", check, 0, 200, 31, 70, 10},
      {IDC_SCHEDULE_DATE, DATETIMEPICK_CLASSA, "", DTS_LONGDATEFORMAT | WS_TABSTOP, 0, 115, 54, 120,
       13},
      {0, "Static", "Once every &how many weeks", SS_LEFT, 0, 7, 74, 103, 10},
      {IDC_SCHEDULE_WEEKS, "Edit", "", kNumber, 0, 115, 72, 28, 12},
      {IDC_SCHEDULE_WEEKS_SPIN, UPDOWN_CLASSA, "", kSpin, 0, 143, 72, 10, 12},
      {0, "Static", "On which day of the &week", SS_LEFT, 0, 7, 90, 103, 10},
      {IDC_SCHEDULE_DAY_OF_WEEK, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 115, 88, 80, 80},
      {IDC_SCHEDULE_PREVIEW, "Static", "", SS_LEFT, 0, 7, 104, 286, 10},
      {IDC_SCHEDULE_AT_HOUR, "Button", "At this &hour", radio | WS_GROUP | WS_TABSTOP, 0, 7, 120,
       60, 10},
      {IDC_SCHEDULE_AT_HOUR + 1, "Button", "E&very", radio, 0, 7, 138, 60, 10},
      {IDC_SCHEDULE_HOUR, "Edit", "", kNumber | WS_GROUP, 0, 70, 118, 24, 12},
      {IDC_SCHEDULE_HOUR + 1, UPDOWN_CLASSA, "", kSpin, 0, 94, 118, 10, 12},
      {label, "Static", ":", SS_LEFT, 0, 106, 120, 4, 10},
      {IDC_SCHEDULE_MINUTE, "Edit", "", kNumber, 0, 112, 118, 24, 12},
      {IDC_SCHEDULE_MINUTE + 1, UPDOWN_CLASSA, "", kSpin, 0, 136, 118, 10, 12},
      {IDC_SCHEDULE_EVERY_HOURS, "Edit", "", kNumber, 0, 70, 136, 24, 12},
      {IDC_SCHEDULE_EVERY_HOURS + 1, UPDOWN_CLASSA, "", kSpin, 0, 94, 136, 10, 12},
      {label + 1, "Static", "hours", SS_LEFT, 0, 106, 138, 22, 10},
      {IDC_SCHEDULE_EVERY_MINUTES, "Edit", "", kNumber, 0, 130, 136, 24, 12},
      {IDC_SCHEDULE_EVERY_MINUTES + 1, UPDOWN_CLASSA, "", kSpin, 0, 154, 136, 10, 12},
      {label + 2, "Static", "minutes", SS_LEFT, 0, 166, 138, 30, 10},
      {label + 3, "Static", "Hours to Process", SS_LEFT, 0, 7, 156, 60, 10},
      {label + 4, "Static", "starting at", SS_LEFT, 0, 70, 156, 38, 10},
      {IDC_SCHEDULE_START_HOUR, "Edit", "", kNumber, 0, 108, 154, 24, 12},
      {IDC_SCHEDULE_START_HOUR + 1, UPDOWN_CLASSA, "", kSpin, 0, 132, 154, 10, 12},
      {IDC_SCHEDULE_START_MINUTE, "Edit", "", kNumber, 0, 144, 154, 24, 12},
      {IDC_SCHEDULE_START_MINUTE + 1, UPDOWN_CLASSA, "", kSpin, 0, 168, 154, 10, 12},
      {label + 5, "Static", "ending at", SS_LEFT, 0, 182, 156, 34, 10},
      {IDC_SCHEDULE_END_HOUR, "Edit", "", kNumber, 0, 218, 154, 24, 12},
      {IDC_SCHEDULE_END_HOUR + 1, UPDOWN_CLASSA, "", kSpin, 0, 242, 154, 10, 12},
      {IDC_SCHEDULE_END_MINUTE, "Edit", "", kNumber, 0, 254, 154, 24, 12},
      {IDC_SCHEDULE_END_MINUTE + 1, UPDOWN_CLASSA, "", kSpin, 0, 278, 154, 10, 12},
      {label + 6, "Static", "(24 Hour Clock)", SS_LEFT, 0, 218, 168, 70, 10},
      {IDC_SCHEDULE_RECIPIENTS, "Button", "Mail &results\n  to whom", BS_PUSHBUTTON | WS_TABSTOP, 0,
       7, 184, 70, 24},
      {IDC_SCHEDULE_RECIPIENT_NAMES, "Static", "", SS_LEFT, 0, 82, 184, 211, 24},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 133, 212, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 188, 212, 50, 14},
      {IDC_SCHEDULE_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 212, 50, 14},
  };
  return t;
}

// The number edits, each with its spin at id + 1 and the spin's range.
struct NumberField {
  int id, low, high;
};
// The ranges bind only the spin's arrows. A number can still be typed outside them, which is why
// OnOK checks the limits again.
constexpr NumberField kNumberFields[] = {
    {IDC_SCHEDULE_WEEKS, 1, 52},         {IDC_SCHEDULE_HOUR, 0, 23},
    {IDC_SCHEDULE_MINUTE, 0, 59},        {IDC_SCHEDULE_EVERY_HOURS, 0, 23},
    {IDC_SCHEDULE_EVERY_MINUTES, 0, 59}, {IDC_SCHEDULE_START_HOUR, 0, 23},
    {IDC_SCHEDULE_START_MINUTE, 0, 59},  {IDC_SCHEDULE_END_HOUR, 0, 23},
    {IDC_SCHEDULE_END_MINUTE, 0, 59},
};

// The text goes in as an argument and not as the format, so a percent sign in it does no harm.
void show(const char* text) { Trace(0, "%s", text); }

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

// The edit's text as a number; false while it reads as none (being typed, say).
bool editNumber(HWND edit, int& value) {
  // The whole text must be a number: "12" gives 12, while "", "1x" and a number too large for an
  // int return false. For an empty text value keeps what the caller put there.
  const std::string text = platform::ui::windowText(edit);
  const char* last = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), last, value, 10);
  return !text.empty() && error == std::errc() && at == last;
}

// Current time in seconds since 1970, the same scale as RegularWhenDate.
std::int64_t now() {
  FILETIME t{};
  GetSystemTimeAsFileTime(&t);
  return static_cast<std::int64_t>(platform::timeTFromFileTime(t));
}

// A local time value broken down as the picker takes it.
bool localSystemTime(std::int64_t value, SYSTEMTIME& st) {
  FILETIME utc = platform::fileTimeFromTimeT(static_cast<std::time_t>(value));
  FILETIME local{};
  return FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &st);
}

std::string runDayText(std::int64_t day) {
  const std::time_t t = static_cast<std::time_t>(day);
  std::tm local{};
  char text[128] = {};
  // An empty string comes back when the time cannot be broken down or the text does not fit.
  if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, "%A, %B %d, %Y", &local))
    return {};
  return text;
}

// The kind radios run Never first; the record's kinds put it last.
int kindOfIndex(int index) { return index == 0 ? kScheduleNever : index - 1; }
// Must stay the exact inverse of kindOfIndex, or the dialog would reopen on another kind than the
// one stored. On Selected Weeks, for example, is radio 3 and record kind 2: OnOK stores 3 - 1 = 2,
// and here 2 + 1 gives 3 again.
int indexOfKind(int kind) { return kind == kScheduleNever ? 0 : kind + 1; }

} // namespace

INT_PTR PolicySchedule::DoModal(HWND parent) {
  static const platform::ui::DialogTemplate dialog = scheduleTemplate();
  return DataDialog::DoModal(dialog, parent);
}

// The spin ranges, the combo entries and the members have to be ready before the base class call,
// which puts the members into the controls. The enabling comes after it, because it reads the
// radio buttons and not the members.
BOOL PolicySchedule::OnInitDialog() {
  Trace(1, "PolicySchedule called for policy '%s'", m_policyName.c_str());
  const std::string title = "Schedule for policy '" + m_policyName + "'";
  SetWindowTextA(m_hWnd, title.c_str());
  for (const NumberField& f : kNumberFields)
    SendMessageA(GetDlgItem(m_hWnd, f.id + 1), UDM_SETRANGE32, static_cast<WPARAM>(f.low),
                 static_cast<LPARAM>(f.high));
  HWND days = GetDlgItem(m_hWnd, IDC_SCHEDULE_DAY_OF_WEEK);
  for (const char* day : kDayNames)
    SendMessageA(days, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(day));

  const CSchedule& s = m_schedule;
  // Box d counts from Monday; WeekdayOfBox turns it into the schedule's own weekday. OnOK uses the
  // same mapping on the way back.
  for (int d = 0; d < 7; ++d)
    m_days[d] = *s.WeekdayFlag(CSchedule::WeekdayOfBox(d)) ? BST_CHECKED : BST_UNCHECKED;
  m_timeMode = s.RegularWhenSelectedHours ? 1 : 0;
  m_hour = s.RegularWhenHour;
  m_minute = s.RegularWhenMinute;
  m_everyHours = s.RegularWhenEveryHours;
  m_everyMinutes = s.RegularWhenEveryMinutes;
  m_startHour = s.RegularWhenStartingHour;
  m_startMinute = s.RegularWhenStartingMinute;
  m_endHour = s.RegularWhenEndingHour;
  m_endMinute = s.RegularWhenEndingMinute;
  m_weeks = s.RegularWhenHowManyWeeks;
  SYSTEMTIME date{};
  // A date already past, such as a stored 0, or one that cannot be converted is shown as today.
  if (s.RegularWhenDate < now() || !localSystemTime(s.RegularWhenDate, date))
    GetLocalTime(&date);
  DateTime_SetSystemtime(GetDlgItem(m_hWnd, IDC_SCHEDULE_DATE), GDT_VALID, &date);
  // The dialog works on its own copies, so recipients chosen before a Cancel do not reach the
  // schedule. Null entries are left out because OnOK dereferences each one.
  m_addresses.clear();
  for (const auto& address : s.Addresses)
    if (address)
      m_addresses.push_back(std::make_unique<ExtendedUserId>(*address));
  m_recipientNames = VoskAdminApp::JoinUserNames(m_addresses);
  // Values out of range fall back to Monday here and to Never in the next line, so that a list
  // entry and a radio button are always selected.
  m_dayOfWeek = inRange(s.RegularWhenWhichDayOfWeek, 0, 6) ? s.RegularWhenWhichDayOfWeek : 0;
  m_kind = inRange(s.RegularWhat, 0, 4) ? indexOfKind(s.RegularWhat) : 0;

  const BOOL shown = DataDialog::OnInitDialog();
  // The kind must come last: in a dialog that is not editable it disables the fields that this
  // call may have enabled.
  UpdateTimeEnabling();
  UpdateKindEnabling();
  // Filling the edits can send EN_CHANGE before the other controls hold their values. Until this
  // is set UpdatePreview does nothing, so the first preview is made by the call below.
  m_ready = true;
  UpdatePreview();
  return shown;
}

// Runs in both directions, as dx says. The preview and the recipient names are in it too, so their
// members must be kept current or a later UpdateData(FALSE) would bring back old text.
void PolicySchedule::DoDataExchange(CDataExchange* dx) {
  DDX_Radio(dx, IDC_SCHEDULE_NEVER, m_kind);
  for (int d = 0; d < 7; ++d)
    DDX_Check(dx, IDC_SCHEDULE_MONDAY + d, m_days[d]);
  DDX_Text(dx, IDC_SCHEDULE_WEEKS, m_weeks);
  DDX_CBIndex(dx, IDC_SCHEDULE_DAY_OF_WEEK, m_dayOfWeek);
  DDX_Radio(dx, IDC_SCHEDULE_AT_HOUR, m_timeMode);
  DDX_Text(dx, IDC_SCHEDULE_HOUR, m_hour);
  DDX_Text(dx, IDC_SCHEDULE_MINUTE, m_minute);
  DDX_Text(dx, IDC_SCHEDULE_EVERY_HOURS, m_everyHours);
  DDX_Text(dx, IDC_SCHEDULE_EVERY_MINUTES, m_everyMinutes);
  DDX_Text(dx, IDC_SCHEDULE_START_HOUR, m_startHour);
  DDX_Text(dx, IDC_SCHEDULE_START_MINUTE, m_startMinute);
  DDX_Text(dx, IDC_SCHEDULE_END_HOUR, m_endHour);
  DDX_Text(dx, IDC_SCHEDULE_END_MINUTE, m_endMinute);
  DDX_Text(dx, IDC_SCHEDULE_PREVIEW, m_preview);
  DDX_Text(dx, IDC_SCHEDULE_RECIPIENT_NAMES, m_recipientNames);
}

// Asks the buttons, because a click does not change m_kind or m_timeMode until the next
// UpdateData(TRUE). Gives -1 when none is checked.
int PolicySchedule::CheckedIndex(int firstId, int count) const {
  for (int i = 0; i < count; ++i)
    if (SendMessageA(GetDlgItem(m_hWnd, firstId + i), BM_GETCHECK, 0, 0) == BST_CHECKED)
      return i;
  return -1;
}

void PolicySchedule::UpdateTimeEnabling() {
  // Everything but the second radio counts as a fixed hour, including -1 for no choice. The two
  // groups of fields are always switched opposite to each other, each edit together with its spin
  // at id + 1.
  const BOOL fixed = CheckedIndex(IDC_SCHEDULE_AT_HOUR, 2) != 1 ? TRUE : FALSE;
  for (int id : {IDC_SCHEDULE_HOUR, IDC_SCHEDULE_MINUTE})
    for (int part : {id, id + 1})
      EnableWindow(GetDlgItem(m_hWnd, part), fixed);
  for (int id : {IDC_SCHEDULE_EVERY_HOURS, IDC_SCHEDULE_EVERY_MINUTES, IDC_SCHEDULE_START_HOUR,
                 IDC_SCHEDULE_START_MINUTE, IDC_SCHEDULE_END_HOUR, IDC_SCHEDULE_END_MINUTE})
    for (int part : {id, id + 1})
      EnableWindow(GetDlgItem(m_hWnd, part), !fixed);
}

void PolicySchedule::UpdateKindEnabling() {
  auto enable = [this](int id, bool on) { EnableWindow(GetDlgItem(m_hWnd, id), on ? TRUE : FALSE); };
  // This is the radio index, not the record's kind: 0 Never, 1 every day, 2 selected days, 3
  // selected weeks, 4 a date.
  const int kind = CheckedIndex(IDC_SCHEDULE_NEVER, 5);
  // Only a selected-weeks schedule has a next run day to preview.
  ShowWindow(GetDlgItem(m_hWnd, IDC_SCHEDULE_PREVIEW), kind == 3 ? SW_SHOW : SW_HIDE);
  // Without edit rights everything except OK, Cancel and Help is disabled, labels included. The
  // return keeps the code below from enabling anything again.
  if (!m_editable) {
    for (HWND child = FindWindowExA(m_hWnd, nullptr, nullptr, nullptr); child;
         child = FindWindowExA(m_hWnd, child, nullptr, nullptr)) {
      const int id = GetDlgCtrlID(child);
      if (id != IDOK && id != IDCANCEL && id != IDC_SCHEDULE_HELP)
        EnableWindow(child, FALSE);
    }
    return;
  }
  for (int d = 0; d < 7; ++d)
    enable(IDC_SCHEDULE_MONDAY + d, kind == 2);
  enable(IDC_SCHEDULE_WEEKS, kind == 3);
  enable(IDC_SCHEDULE_WEEKS_SPIN, kind == 3);
  enable(IDC_SCHEDULE_DAY_OF_WEEK, kind == 3);
  enable(IDC_SCHEDULE_DATE, kind == 4);
  // Never runs at no time: its time fields mean nothing.
  const bool timed = kind != 0;
  enable(IDC_SCHEDULE_AT_HOUR, timed);
  enable(IDC_SCHEDULE_AT_HOUR + 1, timed);
  for (int id = IDC_SCHEDULE_TIME_LABEL; id <= IDC_SCHEDULE_TIME_LABEL + 6; ++id)
    enable(id, timed);
  // For a kind that runs, the time mode decides which of the two groups is open, so that choice is
  // left to UpdateTimeEnabling.
  if (timed) {
    UpdateTimeEnabling();
    return;
  }
  // The weeks field is skipped because it depends on the kind and was already set above.
  for (const NumberField& f : kNumberFields)
    if (f.id != IDC_SCHEDULE_WEEKS) {
      enable(f.id, false);
      enable(f.id + 1, false);
    }
}

void PolicySchedule::UpdatePreview() {
  if (!m_ready)
    return;
  int weeks = 0;
  int hour = 0;
  // The result is not needed: an empty hour leaves 0, and the preview is worked out for that hour.
  editNumber(GetDlgItem(m_hWnd, IDC_SCHEDULE_HOUR), hour);
  const int day =
      static_cast<int>(SendMessageA(GetDlgItem(m_hWnd, IDC_SCHEDULE_DAY_OF_WEEK), CB_GETCURSEL, 0, 0));
  std::string text;
  // Only a missing number or one below 1 is reported here; the upper limit of 52 is left to OnOK.
  // If NextWeeklyRunDate finds no date the text stays empty and clears the old preview.
  if (!editNumber(GetDlgItem(m_hWnd, IDC_SCHEDULE_WEEKS), weeks) || weeks <= 0)
    text = "Invalid number of weeks specified";
  else if (auto run = NextWeeklyRunDate(weeks, day, hour))
    text = "Next run will be on: " + runDayText(*run);
  // Kept in the member as well, since the UpdateData(FALSE) in OnRecipients writes m_preview back
  // to the control.
  m_preview = text;
  SetDlgItemTextA(m_hWnd, IDC_SCHEDULE_PREVIEW, text.c_str());
}

BOOL PolicySchedule::OnCommand(int id, int code) {
  if (id >= IDC_SCHEDULE_NEVER && id < IDC_SCHEDULE_NEVER + 5 && code == BN_CLICKED) {
    UpdateKindEnabling();
    return TRUE;
  }
  if ((id == IDC_SCHEDULE_AT_HOUR || id == IDC_SCHEDULE_AT_HOUR + 1) && code == BN_CLICKED) {
    // UpdateTimeEnabling does not look at m_editable itself and would open fields of a read-only
    // dialog.
    if (m_editable)
      UpdateTimeEnabling();
    return TRUE;
  }
  // A click on the weeks spin arrives here too, because the spin changes the text of its edit.
  if ((id == IDC_SCHEDULE_WEEKS && code == EN_CHANGE) ||
      (id == IDC_SCHEDULE_DAY_OF_WEEK && code == CBN_SELCHANGE)) {
    UpdatePreview();
    return TRUE;
  }
  switch (id) {
  case IDC_SCHEDULE_RECIPIENTS: OnRecipients(); return TRUE;
  case IDC_SCHEDULE_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(IDD_POLICY_SCHEDULE);
    return TRUE;
  default: return FALSE;
  }
}

void PolicySchedule::OnRecipients() {
  CWaitCursor wait;
  // Saves what has been typed so far. The UpdateData(FALSE) at the end rewrites the controls from
  // the members and would otherwise undo those entries; if a field cannot be read, the address
  // book is not opened.
  if (!UpdateData(TRUE))
    return;
  VoskAdminApp* app = AdminStoreSession();
  if (!app)
    return;
  BOOL cancelled = FALSE;
  app->AdminStore().ChooseFromAddressBook(m_hWnd, m_addresses, "Choose addresses", "Selected Mailboxes",
                                          "Add", "EX", TRUE, &cancelled);
  app->MakeLongTermMailboxList(m_addresses);
  m_recipientNames = VoskAdminApp::JoinUserNames(m_addresses);
  UpdateData(FALSE);
}

// Works in two stages: all values are read and checked first, and only then is the schedule
// written. A failure in the first stage returns with the dialog open and m_schedule untouched.
void PolicySchedule::OnOK() {
  if (!UpdateData(TRUE))
    return;
  struct Check {
    bool passes;
    const char* message;
  };
  // The order decides which message appears, since only the first failure is shown. The checks
  // apply whatever kind or time mode is chosen. An interval of 0 hours and 0 minutes is refused,
  // while 0 hours and 30 minutes passes.
  const Check checks[] = {
      {inRange(m_startHour, 0, 23), "The start hour specified is invalid"},
      {inRange(m_endHour, 0, 23), "The end hour specified is invalid"},
      {inRange(m_hour, 0, 23), "The hour specified is invalid"},
      {inRange(m_everyHours, 0, 23), "The frequency specified for continuous tasks is invalid"},
      {inRange(m_minute, 0, 59), "The minute specified is invalid"},
      {inRange(m_everyMinutes, 0, 59) && (m_everyHours != 0 || m_everyMinutes != 0),
       "The frequency specified for continuous tasks is invalid"},
      {inRange(m_startMinute, 0, 59), "The start minute specified is invalid"},
      {inRange(m_endMinute, 0, 59), "The end minute specified is invalid"},
      {inRange(m_weeks, 1, 52), "The number of weeks specified is invalid"},
  };
  for (const Check& check : checks)
    if (!check.passes) {
      show(check.message);
      return;
    }
  SYSTEMTIME date{};
  // Stays empty when the picker gives no valid date, and the schedule then keeps the date it had.
  std::optional<std::int64_t> day;
  if (DateTime_GetSystemtime(GetDlgItem(m_hWnd, IDC_SCHEDULE_DATE), &date) == GDT_VALID)
    day = LocalTimeValue(date.wYear, date.wMonth, date.wDay);
  CSchedule& s = m_schedule;
  for (int d = 0; d < 7; ++d)
    *s.WeekdayFlag(CSchedule::WeekdayOfBox(d)) = m_days[d] == BST_CHECKED ? TRUE : FALSE;
  s.RegularWhenHour = m_hour;
  s.RegularWhenSelectedHours = m_timeMode == 1 ? TRUE : FALSE;
  // The cast cannot lose anything, as the hour has been checked to lie between 0 and 23.
  s.RegularWhenStartingHour = static_cast<SHORT>(m_startHour);
  s.RegularWhenEndingHour = m_endHour;
  s.RegularWhenEveryHours = m_everyHours;
  s.RegularWhenHowManyWeeks = m_weeks;
  // With no selection the index is negative and Monday is stored; the kind is treated the same way
  // below and becomes Never.
  s.RegularWhenWhichDayOfWeek = m_dayOfWeek < 0 ? 0 : m_dayOfWeek;
  if (day)
    s.RegularWhenDate = *day;
  s.RegularWhat = kindOfIndex(m_kind < 0 ? 0 : m_kind);
  s.RegularWhenMinute = m_minute;
  s.RegularWhenEveryMinutes = m_everyMinutes;
  s.RegularWhenStartingMinute = m_startMinute;
  s.RegularWhenEndingMinute = m_endMinute;
  // Replaces the old list with fresh copies, so the schedule and the dialog each own their
  // entries.
  s.Addresses.clear();
  for (const auto& address : m_addresses)
    s.Addresses.push_back(std::make_unique<ExtendedUserId>(*address));
  Trace(1, "PolicySchedule done");
  EndDialog(m_hWnd, IDOK);
}

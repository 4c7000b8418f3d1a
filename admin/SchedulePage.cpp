// admin/SchedulePage.cpp - the schedule page

#include "admin/SchedulePage.h"

#include "admin/PageInputs.h"
#include "admin/VoskAdminApp.h"

#include "policy/Schedule.h"
#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <sstream>

namespace {

// Shows one schedule record on a tab page and writes it back when the page is left. OnSetActive
// reads the record from its file into the members, and DoDataExchange moves those to and from the
// controls; the kind buttons are set and read directly. While the admin works, OnCommand keeps the
// enabled inputs and the next-run line in step with the controls. OnKillActive fetches and checks
// the input and compares its Signature with the one taken at load before it touches the record.
// Bind must have come first: without a record both handlers return at once.
constexpr const char* kNextRunPrefix = "Next run will be on: ";
constexpr const char* kInvalidWeeks = "Invalid number of weeks specified";
constexpr const char* kBadStartHour = "The start hour specified is invalid";
constexpr const char* kBadEndHour = "The end hour specified is invalid";
constexpr const char* kBadHour = "The hour specified is invalid";
constexpr const char* kBadFrequency = "The frequency specified for continuous tasks is invalid";
constexpr const char* kBadWeeks = "The number of weeks specified is invalid";
constexpr const char* kBadDate = "The date specified is invalid: type it as dd/mm/yyyy";
constexpr const char* kNotSaved = "The schedule could not be saved in '%s'";

// Monday first. The combo box is filled in this order and its index is stored as
// RegularWhenWhichDayOfWeek, so another order would change the meaning of records already saved.
constexpr const char* kDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
// The kind buttons in the order of the kinds (0 every day ... 4 never).
constexpr int kKindButtons[] = {IDC_SCHED_EVERY_DAY, IDC_SCHED_SELECTED_DAYS,
                                IDC_SCHED_SELECTED_WEEKS, IDC_SCHED_SPECIFIED_DATE,
                                IDC_SCHED_NEVER};
// Position n belongs to m_days[n] and to CSchedule::WeekdayOfBox(n). The control ids do not run in
// day order (Thursday is 1023, Tuesday 1024), so a box must be found through this table and not by
// adding to Monday's id.
constexpr int kDayBoxes[] = {IDC_SCHED_MONDAY,   IDC_SCHED_TUESDAY,  IDC_SCHED_WEDNESDAY,
                             IDC_SCHED_THURSDAY, IDC_SCHED_FRIDAY,   IDC_SCHED_SATURDAY,
                             IDC_SCHED_SUNDAY};
// What a read-only page disables besides the kind buttons. An input added to the template must be
// added here too, or it stays usable on such a page.
constexpr int kAllInputs[] = {
    IDC_SCHED_MONDAY, IDC_SCHED_TUESDAY, IDC_SCHED_WEDNESDAY, IDC_SCHED_THURSDAY,
    IDC_SCHED_FRIDAY, IDC_SCHED_SATURDAY, IDC_SCHED_SUNDAY, IDC_SCHED_WEEKS, IDC_SCHED_WEEKS_SPIN,
    IDC_SCHED_DAY_OF_WEEK, IDC_SCHED_DATE, IDC_SCHED_AT_HOUR, IDC_SCHED_EVERY, IDC_SCHED_HOUR,
    IDC_SCHED_HOUR_SPIN, IDC_SCHED_EVERY_N, IDC_SCHED_EVERY_N_SPIN, IDC_SCHED_START,
    IDC_SCHED_START_SPIN, IDC_SCHED_END, IDC_SCHED_END_SPIN, IDC_SCHED_STARTING_LABEL,
    IDC_SCHED_ENDING_LABEL, IDC_SCHED_MAIL_TO};

platform::ui::DialogTemplate makeTemplate() {
  using platform::ui::DialogTemplate;
  DialogTemplate t;
  t.title = "Compression Schedule";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  const DWORD radio = BS_AUTORADIOBUTTON | WS_TABSTOP;
  const DWORD box = BS_AUTOCHECKBOX | WS_TABSTOP;
  const DWORD edit = ES_LEFT | WS_BORDER | WS_TABSTOP;
  // UDS_AUTOBUDDY ties a spin control to the window created just before it, so each spin must
  // directly follow its edit field in the item list.
  const DWORD spin = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT;
  // WS_GROUP marks where a radio group starts and where the next one begins. The five kinds end at
  // "Mon", the two hour modes end at the hour field; without these marks a click in one set could
  // clear the button of the other.
  t.items = {
      {IDC_SCHED_EVERY_DAY, "Button", "&Every day", radio | WS_GROUP, 0, 10, 8, 80, 10},
      {IDC_SCHED_SELECTED_DAYS, "Button", "On Selected Da&ys", radio, 0, 10, 22, 80, 10},
      {IDC_SCHED_SELECTED_WEEKS, "Button", "On Selected &Weeks", radio, 0, 10, 50, 80, 10},
      {IDC_SCHED_SPECIFIED_DATE, "Button", "On S&pecified Date", radio, 0, 10, 78, 80, 10},
      {IDC_SCHED_NEVER, "Button", "&Never", radio, 0, 10, 92, 80, 10},
      {IDC_SCHED_MONDAY, "Button", "Mon", box | WS_GROUP, 0, 96, 22, 30, 10},
      {IDC_SCHED_TUESDAY, "Button", "Tue", box, 0, 126, 22, 30, 10},
      {IDC_SCHED_WEDNESDAY, "Button", "Wed", box, 0, 156, 22, 30, 10},
      {IDC_SCHED_THURSDAY, "Button", "Thu", box, 0, 186, 22, 30, 10},
      {IDC_SCHED_FRIDAY, "Button", "Fri", box, 0, 216, 22, 30, 10},
      {IDC_SCHED_SATURDAY, "Button", "Sat", box, 0, 246, 22, 30, 10},
      {IDC_SCHED_SUNDAY, "Button", "Sun", box, 0, 276, 22, 30, 10},
      {0, "Static", "every", SS_LEFT, 0, 96, 38, 22, 10},
      {IDC_SCHED_WEEKS, "Edit", "", edit, 0, 120, 36, 24, 12},
      {IDC_SCHED_WEEKS_SPIN, UPDOWN_CLASSA, "", spin, 0, 144, 36, 10, 12},
      {0, "Static", "weeks on", SS_LEFT, 0, 158, 38, 34, 10},
      {IDC_SCHED_DAY_OF_WEEK, "ComboBox", "", CBS_DROPDOWNLIST | WS_TABSTOP, 0, 194, 36, 70, 14},
      {IDC_SCHED_NEXT_RUN, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 96, 52, 214, 10},
      {IDC_SCHED_DATE, "Edit", "", edit, 0, 96, 76, 60, 12},
      {IDC_SCHED_AT_HOUR, "Button", "At this &hour", radio | WS_GROUP, 0, 10, 112, 70, 10},
      {IDC_SCHED_EVERY, "Button", "E&very", radio, 0, 10, 128, 40, 10},
      {IDC_SCHED_HOUR, "Edit", "", edit | WS_GROUP, 0, 84, 110, 24, 12},
      {IDC_SCHED_HOUR_SPIN, UPDOWN_CLASSA, "", spin, 0, 108, 110, 10, 12},
      {IDC_SCHED_EVERY_N, "Edit", "", edit, 0, 52, 126, 24, 12},
      {IDC_SCHED_EVERY_N_SPIN, UPDOWN_CLASSA, "", spin, 0, 76, 126, 10, 12},
      {0, "Static", "hours", SS_LEFT, 0, 90, 128, 24, 10},
      {IDC_SCHED_STARTING_LABEL, "Static", "starting at", SS_LEFT, 0, 116, 128, 40, 10},
      {IDC_SCHED_START, "Edit", "", edit, 0, 158, 126, 24, 12},
      {IDC_SCHED_START_SPIN, UPDOWN_CLASSA, "", spin, 0, 182, 126, 10, 12},
      {IDC_SCHED_ENDING_LABEL, "Static", "ending at", SS_LEFT, 0, 196, 128, 36, 10},
      {IDC_SCHED_END, "Edit", "", edit, 0, 234, 126, 24, 12},
      {IDC_SCHED_END_SPIN, UPDOWN_CLASSA, "", spin, 0, 258, 126, 10, 12},
      {IDC_SCHED_MAIL_TO, "Button", "&Mail results to...", BS_PUSHBUTTON | WS_TABSTOP, 0, 10,
       148, 70, 14},
      {IDC_SCHED_ADDRESSES, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 86, 150, 224, 10},
  };
  return t;
}

// Day first with leading zeros, the form parseDate reads back: 5 March 2024 gives "05/03/2024".
std::string dateText(std::int64_t localDate) {
  SYSTEMTIME t = LocalTimeOfValue(localDate);
  char text[40];
  std::snprintf(text, sizeof text, "%02u/%02u/%04u", t.wDay, t.wMonth, t.wYear);
  return text;
}

std::optional<std::int64_t> parseDate(const std::string& text) {
  int day = 0, month = 0, year = 0;
  char end = 0;
  // The last %c is there to catch anything typed after the year: "5/3/2024" converts 3 fields and
  // passes, "5/3/2024x" converts 4 and "5/3" only 2, and both are refused. The blanks in the
  // format let spaces around the date through. Only the year is tested here; day and month go to
  // LocalTimeValue as typed.
  if (std::sscanf(text.c_str(), " %d/%d/%d %c", &day, &month, &year, &end) != 3 ||
      year < kScheduleMinYear || year > kScheduleMaxYear)
    return std::nullopt;
  return LocalTimeValue(year, month, day);
}

} // namespace

const platform::ui::DialogTemplate* SchedulePage::Template() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid.
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

void SchedulePage::Bind(CSchedule* schedule, std::function<bool()> editable) {
  // Keeps the pointer only. Binding another record while the page is shown would make OnKillActive
  // write changed input into the new record, as the values on the page still come from the old
  // one.
  m_schedule = schedule;
  m_isEditable = std::move(editable);
}

// Gives an empty string when there is no application object or no settings folder. OnSetActive
// then shows the record as it is in memory, and OnKillActive reports that it could not be saved.
std::string SchedulePage::ScheduleFile(const std::string& section) {
  VoskAdminApp* app = AdminApp();
  std::string folder = app ? app->SettingsFolder() : std::string();
  if (folder.empty())
    return {};
  if (section == kDataScheduleSection)
    return folder + kScheduleFile;
  if (section == kCompressionScheduleSection)
    return folder + kCompressionFile;
  return folder + kMaintenanceFile;
}

std::string SchedulePage::NextRunText(int weeks, int dayOfWeek, int hour) {
  std::optional<std::int64_t> run;
  // A weekday below 0, which is what a combo box without a selection reports, counts as Monday,
  // and the hour is forced into 0 to 23, so half-typed input still gives a day. Weeks above 52 are
  // not refused here but when the page is left.
  if (weeks > 0)
    run = NextWeeklyRunDate(weeks, dayOfWeek < 0 ? 0 : dayOfWeek % 7,
                            hour < 0 ? 0 : (hour > 23 ? 23 : hour));
  if (!run)
    return kInvalidWeeks;
  SYSTEMTIME t = LocalTimeOfValue(*run);
  char text[128];
  // SYSTEMTIME counts days from Sunday = 0 and months from January = 1, the tables from Monday and
  // January = 0. Sunday gives (0 + 6) % 7 = 6, Monday (1 + 6) % 7 = 0; March gives (3 + 11) % 12 =
  // 2. The result reads "Next run will be on: Tuesday, March 05, 2024".
  std::snprintf(text, sizeof text, "%s%s, %s %02u, %u", kNextRunPrefix,
                kDayNames[(t.wDayOfWeek + 6) % 7], kMonthNames[(t.wMonth + 11) % 12], t.wDay,
                t.wYear);
  return text;
}

BOOL SchedulePage::OnInitDialog() {
  HWND combo = GetDlgItem(m_hWnd, IDC_SCHED_DAY_OF_WEEK);
  for (const char* day : kDayNames)
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(day));
  auto range = [&](int spin, int low, int high) {
    SendMessageA(GetDlgItem(m_hWnd, spin), UDM_SETRANGE32, static_cast<WPARAM>(low), high);
  };
  // The same limits as in OnKillActive. They bind the arrows only: a number typed into the field
  // can still lie outside and is caught there, so the two lists must be changed together.
  range(IDC_SCHED_WEEKS_SPIN, 1, 52);
  range(IDC_SCHED_HOUR_SPIN, 0, 23);
  range(IDC_SCHED_EVERY_N_SPIN, 1, 23);
  range(IDC_SCHED_START_SPIN, 0, 23);
  range(IDC_SCHED_END_SPIN, 0, 23);
  // The address-book chooser is not there yet: the list is kept as it is stored.
  EnableWindow(GetDlgItem(m_hWnd, IDC_SCHED_MAIL_TO), FALSE);
  return TRUE;
}

// Runs in both directions, as dx says. The kind buttons are left out: OnSetActive checks them and
// CheckedKind reads them, so UpdateData alone neither shows nor fetches the kind.
void SchedulePage::DoDataExchange(CDataExchange* dx) {
  for (int n = 0; n < 7; ++n)
    DDX_Check(dx, kDayBoxes[n], m_days[n]);
  DDX_Radio(dx, IDC_SCHED_AT_HOUR, m_mode);
  DDX_Text(dx, IDC_SCHED_HOUR, m_hour);
  DDX_Text(dx, IDC_SCHED_EVERY_N, m_everyN);
  DDX_Text(dx, IDC_SCHED_START, m_start);
  DDX_Text(dx, IDC_SCHED_END, m_end);
  DDX_Text(dx, IDC_SCHED_WEEKS, m_weeks);
  DDX_CBIndex(dx, IDC_SCHED_DAY_OF_WEEK, m_dayOfWeek);
  DDX_Text(dx, IDC_SCHED_DATE, m_date);
  DDX_Text(dx, IDC_SCHED_NEXT_RUN, m_nextRun);
  DDX_Text(dx, IDC_SCHED_ADDRESSES, m_addressText);
}

bool SchedulePage::Checked(int id) const { return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; }

void SchedulePage::Enable(int id, bool enable) {
  EnableWindow(GetDlgItem(m_hWnd, id), enable ? TRUE : FALSE);
}

// The position in kKindButtons is the number stored in RegularWhat, so the order of that table
// must match the kinds. Gives -1 when no button is checked, as after loading a record whose kind
// lies outside 0 to 4.
int SchedulePage::CheckedKind() const {
  for (int kind = 0; kind < 5; ++kind)
    if (Checked(kKindButtons[kind]))
      return kind;
  return -1;
}

std::string SchedulePage::Signature() const {
  // Joins what the admin can edit into one text to compare. Monday and Friday at 9 gives for
  // example "1000100 1 0 9 1 0 0 1 0 05/03/2024". The kind comes from the buttons but the rest
  // from the members, so UpdateData(TRUE) must run before a comparison. The date counts as typed:
  // "5/3/2024" instead of "05/03/2024" is a change.
  std::ostringstream out;
  for (int day : m_days)
    out << day;
  out << ' ' << CheckedKind() << ' ' << m_mode << ' ' << m_hour << ' ' << m_everyN << ' '
      << m_start << ' ' << m_end << ' ' << m_weeks << ' ' << m_dayOfWeek << ' ' << m_date;
  return out.str();
}

BOOL SchedulePage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild || !m_schedule)
    return TRUE;
  // Without a bound function the page is read-only.
  m_editable = m_isEditable && m_isEditable();
  CSchedule& s = *m_schedule;
  std::string file = ScheduleFile(s.Section);
  // Read again each time the page is shown, so it starts from what the file holds now and not from
  // an earlier visit.
  if (!file.empty())
    s.Read(file.c_str());
  for (int n = 0; n < 7; ++n)
    m_days[n] = *s.WeekdayFlag(CSchedule::WeekdayOfBox(n)) ? BST_CHECKED : BST_UNCHECKED;
  m_mode = s.RegularWhenSelectedHours ? 1 : 0;
  m_hour = s.RegularWhenHour;
  m_everyN = s.RegularWhenEveryHours;
  m_start = s.RegularWhenStartingHour;
  m_end = s.RegularWhenEndingHour;
  m_weeks = s.RegularWhenHowManyWeeks;
  m_dayOfWeek = s.RegularWhenWhichDayOfWeek;
  m_date = dateText(s.RegularWhenDate);
  // The page keeps copies of its own, as OnKillActive empties the record's list before filling it
  // again from these.
  m_addresses.clear();
  for (const auto& entry : s.Addresses)
    m_addresses.push_back(std::make_unique<ExtendedUserId>(*entry));
  m_addressText = VoskAdminApp::JoinUserNames(m_addresses);
  // Filling an edit field sends EN_CHANGE just as typing does. Without this flag OnCommand would
  // answer while only part of the fields are filled, and the start-hour handling could act on the
  // end hour being loaded.
  m_filling = true;
  UpdateData(FALSE);
  for (int kind = 0; kind < 5; ++kind)
    CheckDlgButton(m_hWnd, kKindButtons[kind], kind == s.RegularWhat ? BST_CHECKED : BST_UNCHECKED);
  m_filling = false;
  // The kind comes after the mode because it has the last word: for "Never" or on a read-only page
  // it disables the hour fields the mode has just enabled.
  UpdateModeControls();
  UpdateKindControls();
  UpdateNextRun();
  // Taken last, since UpdateModeControls may have set m_mode to 0 for a record without an hour
  // window. That correction then does not count as a change by the admin.
  m_readSignature = Signature();
  return TRUE;
}

void SchedulePage::UpdateModeControls() {
  if (!m_schedule)
    return;
  if (!m_schedule->WindowAllowed) {
    // Changes the record in memory as well as the buttons and m_mode, so all three agree on the
    // fixed hour.
    m_schedule->RegularWhenSelectedHours = 0;
    CheckDlgButton(m_hWnd, IDC_SCHED_AT_HOUR, BST_CHECKED);
    CheckDlgButton(m_hWnd, IDC_SCHED_EVERY, BST_UNCHECKED);
    m_mode = 0;
    Enable(IDC_SCHED_EVERY, false);
    Enable(IDC_SCHED_STARTING_LABEL, false);
    Enable(IDC_SCHED_ENDING_LABEL, false);
  }
  // Asks the button and not m_mode, which after a click keeps its old value until the next
  // UpdateData(TRUE).
  bool atHour = Checked(IDC_SCHED_AT_HOUR);
  for (int id : {IDC_SCHED_HOUR, IDC_SCHED_HOUR_SPIN})
    Enable(id, atHour);
  for (int id : {IDC_SCHED_EVERY_N, IDC_SCHED_EVERY_N_SPIN, IDC_SCHED_START, IDC_SCHED_START_SPIN,
                 IDC_SCHED_END, IDC_SCHED_END_SPIN})
    Enable(id, !atHour);
}

void SchedulePage::UpdateKindControls() {
  int kind = CheckedKind();
  HWND nextRun = GetDlgItem(m_hWnd, IDC_SCHED_NEXT_RUN);
  // Has to return here: the code below enables inputs by kind and would open a read-only page
  // again.
  if (!m_editable) {
    for (int id : kAllInputs)
      Enable(id, false);
    for (int id : kKindButtons)
      Enable(id, false);
    // The next run is a weeks schedule's; a read-only page shows it for that kind too.
    ShowWindow(nextRun, kind == kScheduleSelectedWeeks ? SW_SHOW : SW_HIDE);
    return;
  }
  auto enableAll = [&](std::initializer_list<int> ids, bool enable) {
    for (int id : ids)
      Enable(id, enable);
  };
  const std::initializer_list<int> days = {IDC_SCHED_MONDAY,   IDC_SCHED_TUESDAY,
                                           IDC_SCHED_WEDNESDAY, IDC_SCHED_THURSDAY,
                                           IDC_SCHED_FRIDAY,   IDC_SCHED_SATURDAY,
                                           IDC_SCHED_SUNDAY};
  const std::initializer_list<int> weeks = {IDC_SCHED_WEEKS, IDC_SCHED_WEEKS_SPIN,
                                            IDC_SCHED_DAY_OF_WEEK};
  if (kind == kScheduleNever) {
    enableAll({IDC_SCHED_HOUR, IDC_SCHED_HOUR_SPIN, IDC_SCHED_EVERY_N, IDC_SCHED_EVERY_N_SPIN,
               IDC_SCHED_START, IDC_SCHED_START_SPIN, IDC_SCHED_END, IDC_SCHED_END_SPIN,
               IDC_SCHED_AT_HOUR, IDC_SCHED_EVERY, IDC_SCHED_STARTING_LABEL,
               IDC_SCHED_ENDING_LABEL},
              false);
  } else {
    enableAll({IDC_SCHED_AT_HOUR, IDC_SCHED_EVERY, IDC_SCHED_STARTING_LABEL,
               IDC_SCHED_ENDING_LABEL},
              true);
    // Must follow the enabling above. It picks the fields of the checked hour mode and disables
    // "Every" again for a record that allows no window.
    UpdateModeControls();
  }
  enableAll(days, kind == kScheduleSelectedDays);
  enableAll(weeks, kind == kScheduleSelectedWeeks);
  Enable(IDC_SCHED_DATE, kind == kScheduleSpecifiedDate);
  ShowWindow(nextRun, kind == kScheduleSelectedWeeks ? SW_SHOW : SW_HIDE);
}

void SchedulePage::UpdateNextRun() {
  int weeks = 0, hour = 0;
  // Reads the controls rather than the members, so the line follows each keystroke without a full
  // exchange. Weeks that are no number become 0 and lead to the invalid-weeks text; an hour that
  // is no number counts as midnight.
  if (!EditNumber(m_hWnd, IDC_SCHED_WEEKS, &weeks))
    weeks = 0;
  if (!EditNumber(m_hWnd, IDC_SCHED_HOUR, &hour))
    hour = 0;
  int day = static_cast<int>(SendMessageA(GetDlgItem(m_hWnd, IDC_SCHED_DAY_OF_WEEK), CB_GETCURSEL, 0, 0));
  m_nextRun = NextRunText(weeks, day, hour);
  SetDlgItemTextA(m_hWnd, IDC_SCHED_NEXT_RUN, m_nextRun.c_str());
}

void SchedulePage::OnStartHourChanged() {
  FollowStartHour(m_hWnd, IDC_SCHED_START, IDC_SCHED_END, IDC_SCHED_END_SPIN);
}

BOOL SchedulePage::OnCommand(int id, int code) {
  if (m_filling)
    return FALSE;
  if (code == BN_CLICKED) {
    for (int kind : kKindButtons)
      if (id == kind) {
        UpdateKindControls();
        return TRUE;
      }
    if (id == IDC_SCHED_AT_HOUR || id == IDC_SCHED_EVERY) {
      UpdateModeControls();
      return TRUE;
    }
  }
  if (code == EN_CHANGE && id == IDC_SCHED_START) {
    OnStartHourChanged();
    return TRUE;
  }
  // Notification codes have a meaning only for their kind of control, so each code is tested
  // together with its ids.
  if ((code == EN_CHANGE && (id == IDC_SCHED_WEEKS || id == IDC_SCHED_HOUR)) ||
      (code == CBN_SELCHANGE && id == IDC_SCHED_DAY_OF_WEEK)) {
    UpdateNextRun();
    return TRUE;
  }
  return FALSE;
}

BOOL SchedulePage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild || !m_schedule || !m_hWnd)
    return TRUE;
  // Nothing can be saved on a read-only page, so nothing there can keep the admin.
  if (!m_editable)
    return TRUE;
  // From here on FALSE keeps the admin on the page. The record is not touched until all checks
  // have passed.
  if (!UpdateData(TRUE))
    return FALSE;
  // Tests every number whatever the kind or mode, so a frequency of 0 stops even a schedule that
  // runs at a fixed hour. It also comes before the comparison below, so an unchanged page has to
  // pass it too.
  if (!CheckRanges({{m_start, 0, 23, kBadStartHour},
                    {m_end, 0, 23, kBadEndHour},
                    {m_hour, 0, 23, kBadHour},
                    {m_everyN, 1, 23, kBadFrequency},
                    {m_weeks, 1, 52, kBadWeeks}}))
    return FALSE;
  int kind = CheckedKind();
  std::optional<std::int64_t> date = parseDate(m_date);
  // A date that cannot be read matters only to the kind that uses it. For the others the page may
  // be left, and the record keeps the date it had.
  if (!date && kind == kScheduleSpecifiedDate) {
    app->ShowMessage(0, TRUE, "%s", kBadDate);
    return FALSE;
  }
  if (Signature() == m_readSignature)
    return TRUE;
  CSchedule& s = *m_schedule;
  for (int n = 0; n < 7; ++n)
    *s.WeekdayFlag(CSchedule::WeekdayOfBox(n)) = m_days[n] == BST_CHECKED ? TRUE : FALSE;
  s.RegularWhenHour = m_hour;
  s.RegularWhenSelectedHours = m_mode == 1 ? TRUE : FALSE;
  s.RegularWhenStartingHour = static_cast<SHORT>(m_start);
  s.RegularWhenEndingHour = m_end;
  s.RegularWhenEveryHours = m_everyN;
  s.RegularWhenHowManyWeeks = m_weeks;
  // No selection in the combo box (-1) is stored as Monday.
  s.RegularWhenWhichDayOfWeek = m_dayOfWeek < 0 ? 0 : m_dayOfWeek;
  if (date)
    s.RegularWhenDate = *date;
  s.RegularWhat = kind;
  s.Addresses.clear();
  for (const auto& entry : m_addresses)
    s.Addresses.push_back(std::make_unique<ExtendedUserId>(*entry));
  std::string file = ScheduleFile(s.Section);
  // On failure the record in memory already holds the new values, but m_readSignature is still the
  // old one, so the next attempt to leave tries the write again.
  if (file.empty() || !s.Write(file.c_str())) {
    app->ShowMessage(0, TRUE, kNotSaved, file.c_str());
    return FALSE;
  }
  // The saved state becomes the new base: leaving again without a further change writes nothing.
  m_readSignature = Signature();
  return TRUE;
}

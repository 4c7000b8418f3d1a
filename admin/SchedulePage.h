// admin/SchedulePage.h - the schedule page: when the service runs one of its tasks
//
// Page 175 ("Compression Schedule" on the Compression tab) edits one schedule record
// (CSchedule) in the settings file of its section on the server's share: the
// compression schedule in BxComp.qarv, the data-collection schedule in BxSched.qarv,
// any other in BxMaint.qarv. The kind (every day, selected days, every N weeks on a
// weekday, one date, never) enables the inputs it uses; a record that allows no
// every-N-hours window runs once at a fixed hour. For a weeks schedule the page shows
// the next run day (NextWeeklyRunDate, from the process's clock). The date is typed as
// dd/mm/yyyy. Leaving the page checks the hours, the frequency, the weeks and the date,
// in that order, and writes the record: what the service reads on its next minute.
// A page bound read-only, or left unchanged, writes nothing.
// Failures: a value out of range, or a record that could not be written, keeps the admin
//   on the page with a message.
#pragma once

#include "common/ExtendedUserId.h"

#include "platform/ui/ui_data_exchange.h"

#include <functional>
#include <string>

class CSchedule;

inline constexpr int IDD_SCHEDULE_PAGE = 175;
inline constexpr int IDC_SCHED_EVERY_DAY = 1210;
inline constexpr int IDC_SCHED_SELECTED_DAYS = 1206;
inline constexpr int IDC_SCHED_SELECTED_WEEKS = 1207;
inline constexpr int IDC_SCHED_SPECIFIED_DATE = 1208;
inline constexpr int IDC_SCHED_NEVER = 1209;
inline constexpr int IDC_SCHED_MONDAY = 1022;
inline constexpr int IDC_SCHED_TUESDAY = 1024;
inline constexpr int IDC_SCHED_WEDNESDAY = 1025;
inline constexpr int IDC_SCHED_THURSDAY = 1023;
inline constexpr int IDC_SCHED_FRIDAY = 1026;
inline constexpr int IDC_SCHED_SATURDAY = 1027;
inline constexpr int IDC_SCHED_SUNDAY = 1028;
inline constexpr int IDC_SCHED_WEEKS = 1110;
inline constexpr int IDC_SCHED_WEEKS_SPIN = 1034;
inline constexpr int IDC_SCHED_DAY_OF_WEEK = 1111;
inline constexpr int IDC_SCHED_DATE = 1169;
inline constexpr int IDC_SCHED_AT_HOUR = 1222;
inline constexpr int IDC_SCHED_EVERY = 1223;
inline constexpr int IDC_SCHED_HOUR = 1213;
inline constexpr int IDC_SCHED_HOUR_SPIN = 1214;
inline constexpr int IDC_SCHED_EVERY_N = 1215;
inline constexpr int IDC_SCHED_EVERY_N_SPIN = 1216;
inline constexpr int IDC_SCHED_START = 1217;
inline constexpr int IDC_SCHED_START_SPIN = 1218;
inline constexpr int IDC_SCHED_END = 1219;
inline constexpr int IDC_SCHED_END_SPIN = 1226;
inline constexpr int IDC_SCHED_STARTING_LABEL = 1243;
inline constexpr int IDC_SCHED_ENDING_LABEL = 1244;
inline constexpr int IDC_SCHED_NEXT_RUN = 1112;
inline constexpr int IDC_SCHED_MAIL_TO = 1229;
inline constexpr int IDC_SCHED_ADDRESSES = 1228;

class SchedulePage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  // The record to edit (kept by the caller) and whether it may be changed, asked each
  // time the page is shown (the access levels change with every login).
  void Bind(CSchedule* schedule, std::function<bool()> editable);
  // The settings file of a schedule section on the current server's share.
  static std::string ScheduleFile(const std::string& section);
  // "Next run will be on: <day>" for a weeks value above 0 (from the clock), else
  // "Invalid number of weeks specified".
  static std::string NextRunText(int weeks, int dayOfWeek, int hour);

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void UpdateModeControls();
  void UpdateKindControls();
  void UpdateNextRun();
  void OnStartHourChanged();
  int CheckedKind() const;
  bool Checked(int id) const;
  void Enable(int id, bool enable);
  std::string Signature() const;

  CSchedule* m_schedule = nullptr;
  std::function<bool()> m_isEditable;
  bool m_editable = false;
  bool m_filling = false;
  ExtendedUserIdArray m_addresses;
  int m_days[7] = {}; // Monday first
  int m_mode = 0;     // 0 at a fixed hour, 1 every N hours
  int m_hour = 0, m_everyN = 1, m_start = 0, m_end = 0, m_weeks = 1;
  int m_dayOfWeek = 0;
  std::string m_date;
  std::string m_nextRun;
  std::string m_addressText;
  std::string m_readSignature;
};

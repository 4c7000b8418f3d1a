// admin/PolicySchedule.h - "Schedule for policy": when a policy runs and who gets its
// results
//
// Edits copies of the policy's schedule record and writes them on OK only: the kind
// (never, every day, selected days, every few weeks on one day, one date), one time of
// day or an interval within a daily window, and the recipients chosen in the address
// book. A date already past opens as today. For selected weeks it previews the next run
// day. OK checks the numbers in a fixed order, whatever the kind and time mode, and
// stops at the first that fails. Read-only (the list file not writable) shows the values
// with every control but OK, Cancel and Help disabled.
// Failures: messages at level 0; the dialog stays open with its values.
#pragma once

#include "common/ExtendedUserId.h"

#include "platform/ui/ui_data_exchange.h"

#include <string>

class CSchedule;

inline constexpr int IDD_POLICY_SCHEDULE = 4011;
inline constexpr int IDC_SCHEDULE_NEVER = 1001; // then every day, days, weeks, date
inline constexpr int IDC_SCHEDULE_MONDAY = 1010; // to 1016 Sunday
inline constexpr int IDC_SCHEDULE_WEEKS = 1020;
inline constexpr int IDC_SCHEDULE_WEEKS_SPIN = 1021;
inline constexpr int IDC_SCHEDULE_DAY_OF_WEEK = 1022;
inline constexpr int IDC_SCHEDULE_PREVIEW = 1023;
inline constexpr int IDC_SCHEDULE_DATE = 1024;
inline constexpr int IDC_SCHEDULE_AT_HOUR = 1030; // then 1031 "E&very"
inline constexpr int IDC_SCHEDULE_HOUR = 1032;    // each number edit has its spin at id + 1
inline constexpr int IDC_SCHEDULE_MINUTE = 1034;
inline constexpr int IDC_SCHEDULE_EVERY_HOURS = 1036;
inline constexpr int IDC_SCHEDULE_EVERY_MINUTES = 1038;
inline constexpr int IDC_SCHEDULE_START_HOUR = 1040;
inline constexpr int IDC_SCHEDULE_START_MINUTE = 1042;
inline constexpr int IDC_SCHEDULE_END_HOUR = 1044;
inline constexpr int IDC_SCHEDULE_END_MINUTE = 1046;
inline constexpr int IDC_SCHEDULE_TIME_LABEL = 1050; // to 1056: the time fields' labels
inline constexpr int IDC_SCHEDULE_RECIPIENTS = 1060;
inline constexpr int IDC_SCHEDULE_RECIPIENT_NAMES = 1061;
inline constexpr int IDC_SCHEDULE_HELP = 9;

class PolicySchedule : public platform::ui::DataDialog {
public:
  PolicySchedule(CSchedule& schedule, bool editable) : m_schedule(schedule), m_editable(editable) {}
  INT_PTR DoModal(HWND parent);

  std::string m_policyName;

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  int CheckedIndex(int firstId, int count) const;
  void UpdateTimeEnabling();
  void UpdateKindEnabling();
  void UpdatePreview();
  void OnRecipients();

  CSchedule& m_schedule;
  bool m_editable;
  bool m_ready = false;
  int m_kind = 0; // radio index: 0 never, 1 every day, 2 days, 3 weeks, 4 date
  int m_days[7] = {};
  int m_weeks = 1;
  int m_dayOfWeek = 0;
  int m_timeMode = 0;
  int m_hour = 0, m_minute = 0;
  int m_everyHours = 0, m_everyMinutes = 0;
  int m_startHour = 0, m_startMinute = 0, m_endHour = 0, m_endMinute = 0;
  std::string m_preview;
  std::string m_recipientNames;
  ExtendedUserIdArray m_addresses;
};

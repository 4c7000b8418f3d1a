// admin/ServerStatusPage.h - the server status page: is the service there, and what it did
//
// Page 155 ("Plim Service Status") of the General tab. While it is the visible page it
// ticks 50 ms after being shown and then every 5 seconds: whether the compression
// service answers and runs a batch compression, the times it last checked its schedules,
// ran its continuous tasks and beat ("Never" for none), from BxSettings.qarv, and its
// task history, TaskHistory.log on the share, read on from where the last tick ended (a
// file that became shorter, rewritten or cut, is read again from its start). Once the
// service could not be reached the page stops asking until Retest or until it is shown
// again. The view button opens the history in the text editor (an argument vector).
// The timer runs on the process's clock (window timers), so tests step its ticks.
// Failures: service failures are traced and shown as "Not running"; file failures are
//   traced and leave the text as it was.
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <cstdint>
#include <string>

inline constexpr int IDD_SERVER_STATUS_PAGE = 155;
inline constexpr int IDC_STATUS_HISTORY = 1128;
inline constexpr int IDC_STATUS_SERVICE = 1021;
inline constexpr int IDC_STATUS_COMPRESSION = 1022;
inline constexpr int IDC_STATUS_SCHEDULE_CHECK = 1146;
inline constexpr int IDC_STATUS_CONTINUOUS = 1145;
inline constexpr int IDC_STATUS_HEARTBEAT = 1147;
inline constexpr int IDC_STATUS_POLICY = 1023;
inline constexpr int IDC_STATUS_RETEST = 1100;
inline constexpr int IDC_STATUS_VIEW_HISTORY = 1227;
inline constexpr UINT_PTR kServerStatusTimer = 1;
inline constexpr UINT kServerStatusFirstMs = 50;
inline constexpr UINT kServerStatusPeriodMs = 5000;

class ServerStatusPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;
  BOOL OnApply() override { return TRUE; }

  void OnTimer();
  void OnRetest();
  void OnViewHistory();
  void UpdateTaskHistory();
  // "H:MM:SS on Day D Month, YYYY" in local time; "Never" for 0.
  static std::string TimeText(std::int64_t unixSeconds);

protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
  void UpdateStatus();

  std::string m_service, m_compression, m_scheduleCheck, m_continuous, m_heartbeat, m_policy;
  std::string m_historyPath;
  std::string m_history;
  std::uint64_t m_offset = 0;
  bool m_unreachable = false;
  bool m_firstTick = false;
  bool m_shown = false;
};

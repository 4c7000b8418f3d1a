// admin/CompStatusPage.h - the compression status page: start and stop a batch run, watch its log
//
// Page 110 ("Compression Control") of the Compression tab. While it is the visible page
// a one-second timer asks the compression service whether a batch run is going (status
// "Running" or "Not running"; Start and Stop only at write access to BxComp.qarv) and
// shows the run's log, compression.log on the server's share: it is read again on the
// tick that sees its last-write time change and on the three ticks after, then not
// until it changes again (a missing log on every tick: "No compression has been
// started"). Every character of the log is shown; long and unended lines stay whole.
// Start checks that no task is running and that something is chosen to compress, then
// asks the service for a run; Stop asks it to stop the run. "View historical log" opens
// comp_historical.log in the text editor (an argument vector, no shell).
// The timer runs on the process's clock (window timers), so tests step its ticks.
// Failures: every service failure is a message box; a failed poll clears the service
//   connection, stops the timer and leaves the status "Unknown" with both buttons off
//   until the page is shown again.
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <cstdint>
#include <string>

inline constexpr int IDD_COMP_STATUS_PAGE = 110;
inline constexpr int IDC_COMP_START = 1079;
inline constexpr int IDC_COMP_STOP = 1080;
inline constexpr int IDC_COMP_HISTORICAL = 1070;
inline constexpr int IDC_COMP_LOG = 1020;
inline constexpr int IDC_COMP_STATUS = 1021;
inline constexpr UINT_PTR kCompStatusTimer = 1;
inline constexpr UINT kCompStatusPeriodMs = 1000;

class CompStatusPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;
  BOOL OnApply() override { return TRUE; }

  // The button handlers and the tick, as the controls and the timer call them.
  void OnCompStart();
  void OnCompStop();
  void OnTimer();
  void OnViewHistoricalLog();

protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
  void Enable(int id, bool enable);
  void ShowLog();

  std::string m_logText;
  std::string m_statusText;
  std::string m_logPath;
  std::uint64_t m_lastWrite = 0;
  int m_repeat = 0;
  bool m_starting = false;
  bool m_shown = false;
};

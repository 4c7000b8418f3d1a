// clientext/MonitorBatchComp.h - the window that shows the batch compressor's log as it grows
//
// MonitorBatchComp (template 141) shows <temp>compression.log in its edit control 1006,
// looked at every second (timer 13) and once at the start. A tick reads the log's last
// write time: a time not seen before, or a log that cannot be looked at, shows the log
// and sets the repeat flag; the same time again shows it once more when the flag is set
// ("MonitorBatchComp doing a no-update display", level 1) and clears it, else does
// nothing. So each change shows on two ticks and then not again until the log changes.
// Showing reads the log line by line in pieces of at most 99 characters, each piece a
// line of the control (a line of 250 characters shows as 99, 99 and 52); a log that
// cannot be opened shows "No compression has been started" and traces
// "MonitorBatchComp:fopen for '%s' returned %d" (level 1, the path and errno). The
// control changes only for a text of more than 4 characters. Done ends the timer.
// Runs modally on the client's UI thread.
// Failures: as above; nothing is written anywhere.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

inline constexpr int IDD_MONITORBATCH = 141;
inline constexpr int IDC_MONITOR_LOG = 1006;
inline constexpr UINT_PTR kMonitorTimer = 13;
inline constexpr UINT kMonitorPeriod = 1000;

class MonitorBatchComp {
public:
  MonitorBatchComp() = default;
  MonitorBatchComp(const MonitorBatchComp &) = delete;
  MonitorBatchComp &operator=(const MonitorBatchComp &) = delete;

  INT_PTR DoModal(HWND owner);
  static void AddTemplates();

  // The control's text for the log at `path` (what showing puts there).
  static std::string LogText(const std::string &path);

private:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnTick();
  void Show();

  HWND m_hwnd = nullptr;
  std::string m_text;
  std::string m_logPath;
  unsigned long long m_lastWrite = 0;
  bool m_repeat = false;
};

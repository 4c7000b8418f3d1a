// admin/DiagnosticsPage.h - the diagnostics page: the service's trace switch and its traces
//
// Page 213 ("Diagnostics") of the General tab. Its box switches the compression service's
// trace (`Trace` under the service's parameters key in the registry of the machine that
// runs it, Settings/VoskServer, reached as that machine's registry) and the console's own
// trace with it. Its two buttons gather the service's current or previous traces from the
// share's logs folder (the start-up trace, the service trace and every thread trace, the
// previous ones named with ".old" added) and the console's own trace into one HTML page
// with an index, and open it in the viewer through the shell's open action (xdg-open
// from an argument vector), falling back to the text editor. The traces' text is escaped, so markup a
// trace carries from mail (subjects, names, addresses) is shown, never run; the copies
// are made in a new private work folder that goes with everything in it.
// Failures: registry failures are silent (the box reads unticked and, when the key cannot
//   be opened for writing, is disabled); a missing trace leaves its section out, an
//   unreadable one shows "Failed to read file '<path>'".
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_DIAGNOSTICS_PAGE = 213;
inline constexpr int IDC_DIAG_SERVICE_TRACE = 1201;
inline constexpr int IDC_DIAG_VIEW_TRACE = 1229;
inline constexpr int IDC_DIAG_VIEW_PREVIOUS = 1230;
inline constexpr int IDC_DIAG_ADMIN_TRACE = 1276;
inline constexpr int IDC_DIAG_VIEW_ADMIN = 1227;

class DiagnosticsPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnApply() override { return TRUE; }

  void OnServiceTraceClicked();
  // Builds the composite of the traces with `suffix` ("" or ".old") and opens it; the
  // composite's path ("" when there was nothing to show).
  std::string ViewHtmlTrace(const std::string& suffix);
  // The composite's file name in the console's trace folder.
  static std::string CompositeName(const std::string& suffix);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  int ReadServiceTrace(bool* writable);

  std::string m_serviceMachine;
  int m_serviceTrace = 0;
  int m_adminTrace = 0;
  bool m_activated = false;
};

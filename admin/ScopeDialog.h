// admin/ScopeDialog.h - the one-time choice of how the compression service's work is split
//
// Dialog 181 ("Folder Processing Scope") asks whether one service handles the whole site
// or administrative group (button 1217: Settings/ProcessingScope and
// Settings/AllMboxesMeansSite of the current server's BxSettings.qarv both 1) or one
// service runs per Exchange server (button 1218: both 0). Either closes the dialog;
// Help opens help context 181. Closing it any other way writes nothing.
// Failures: DoModal gives IDOK when the choice was written, IDABORT when a write failed
// (the settings file read-only, the server gone), IDCANCEL when the admin chose nothing,
// -1 when the dialog cannot be made.
#pragma once

#include "platform/base/types.h"

inline constexpr int IDD_SCOPE_DIALOG = 181;
inline constexpr int IDC_SCOPE_SITE = 1217;
inline constexpr int IDC_SCOPE_SERVER = 1218;
inline constexpr int IDC_SCOPE_HELP = 9;

class ScopeDialog {
public:
  ScopeDialog() = default;

  // Runs the dialog modally over `parent`; blocks until the admin chooses.
  INT_PTR DoModal(HWND parent);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

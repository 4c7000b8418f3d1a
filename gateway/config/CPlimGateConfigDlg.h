// gateway/config/CPlimGateConfigDlg.h - the binding program's dialog: servers with check boxes
//
// Template 102: the SMTP virtual servers of this computer in a sorted check-list box
// (control 1005), each item its server's description with the server's number as item
// data, ticked when the server is bound. OK binds the newly ticked servers and unbinds
// the cleared ones (keeping their settings), with one notice per server bound or
// unbound; Cancel changes nothing. OK acts on the state read when the dialog opened.
// Its system menu ends with "&About PlimGateConfig...", which opens the About box.
// The program icon is its large and small window icon (the desktop draws it minimised).
// Failures: when the servers cannot be read the dialog says so and ends at once with
//   kGateConfigInitFailedResult; DoModal gives -1 when the dialog cannot be made.
//   Failed bindings are shown per server, and the walk goes on.
#pragma once

#include "gateway/config/PlimGateConfig.h"
#include "gateway/config/ProgramIcon.h"

#include "platform/ui/ui_check_list_box.h"

class CPlimGateConfigDlg {
public:
  // mainWindow: the dialog is the application's main window while it runs.
  explicit CPlimGateConfigDlg(bool mainWindow = false)
      : m_mainWindow(mainWindow), m_hIcon(LoadProgramIcon()) {}

  // Runs the dialog modally; blocks until it ends. IDOK, IDCANCEL,
  // kGateConfigInitFailedResult or -1.
  INT_PTR DoModal(HWND parent = nullptr);

  HWND m_hWnd = nullptr;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnOK();
  void OnDestroy();

  bool m_mainWindow = false;
  HICON m_hIcon = nullptr; // shared: never destroyed
  CCheckListBox m_instanceList;
  InstanceMap m_instances;
};

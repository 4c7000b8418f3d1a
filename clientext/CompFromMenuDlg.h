// clientext/CompFromMenuDlg.h - the batch-compression dialog the Tools menu command opens
//
// CompFromMenuDlg (template 139) offers the batch compression of the client window's
// folder, of that folder and its subfolders, or of every private folder, by the outside
// compressor (CompressorProcess.h); the compression type (ZIP or self-extracting
// program, hidden with ZIP used when AllowUseExe is off); the alert at the end; whether
// the folder takes part in batch compression (its option 1); the monitor of the
// compressor's log (MonitorBatchComp). The status line says every second whether a
// compressor runs (timer 13). Enabling: a folder whose options cannot be read, or
// whose PR_ACCESS lacks the modify bit, cannot be started on alone or included; a
// public-folder store (PR_STORE_SUPPORT_MASK bit 0x4000, or a mask that cannot be read)
// offers only "Start on all personal/private folders". Done writes the type and
// Silent (= alert off) under BatchCompression\CompressionDialog; Cancel (Escape, the
// close button) writes nothing. The dialog stays open after a start.
// Runs modally on the client's UI thread.
// Failures: messages to the user (701 a compressor runs, 702 the folder is excluded, 703
//   the start failed) are level-0 lines (message boxes); the reads that fail are traced
//   ("CompFromMenuDlg:Get for support mask" at 1, "CompFromMenuDlg:PR_ACCESS=0x%x" or
//   "CompFromMenuDlg:Get for PR_ACCESS failed" at 3).
#pragma once

#include "common/StoreContext.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchext.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>

inline constexpr int IDD_COMPFROMMENU = 139;
inline constexpr UINT_PTR kBatchStatusTimer = 13;
inline constexpr UINT kBatchStatusPeriod = 1000;

// Control ids of template 139.
enum CompFromMenuControl : int {
  IDC_BATCH_STATUS = 1011,
  IDC_BATCH_ZIP = 1012,
  IDC_BATCH_EXE = 1013,
  IDC_BATCH_ALERT = 1014,
  IDC_BATCH_MESSAGE = 1015,
  IDC_BATCH_INCLUDE = 1039,
  IDC_BATCH_START_FOLDER = 1040,
  IDC_BATCH_START_ALL = 1041,
  IDC_BATCH_MONITOR = 1042,
  IDC_BATCH_START_TREE = 1043,
  IDC_BATCH_HELP = 1054,
  IDC_BATCH_TYPE_GROUP = 1065,
};

class CompFromMenuDlg {
public:
  explicit CompFromMenuDlg(LPEXCHEXTCALLBACK callback);
  ~CompFromMenuDlg(); // releases the session, store and folder; destroys the context
  CompFromMenuDlg(const CompFromMenuDlg &) = delete;
  CompFromMenuDlg &operator=(const CompFromMenuDlg &) = delete;

  // Runs the dialog modally over the client's window; IDOK (Done), IDCANCEL or -1.
  INT_PTR DoModal();

  static void AddTemplates();

private:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnTimer();
  void OnCommand(int id);
  void TakeControls();
  bool ReadFolderOptionOne(BOOL *include);
  void Start(bool onFolder, bool all, BOOL hierarchy);
  void OnDone();

  LPEXCHEXTCALLBACK m_callback;
  HWND m_hwnd = nullptr;
  platform::com::ComPtr<IMAPISession> m_session;
  platform::com::ComPtr<IMsgStore> m_store;
  platform::com::ComPtr<IMAPIFolder> m_folder;
  StoreContext *m_context = nullptr;
  std::string m_logPath;
  int m_type = 0;     // 0 ZIP, 1 self-extracting program
  BOOL m_alert = FALSE;
  BOOL m_include = FALSE;
  bool m_useExeAllowed = false;
};

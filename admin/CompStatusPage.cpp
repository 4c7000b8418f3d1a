// admin/CompStatusPage.cpp - the compression status page

#include "admin/CompStatusPage.h"

#include "admin/ShareTextFile.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"

namespace {

// Drives a property page from a window timer. OnSetActive resets the page and starts the timer; a
// tick polls the service when there is a connection, sets the status text and the buttons, then
// compares the log's last-write time to decide whether ShowLog reads the log again. Start and Stop
// send requests to the service, and the ticks show what came of them. m_starting links the two: it
// holds the "Initialising" text from a Start click until a tick gets past the log check.
// DoDataExchange carries the status and log strings to the controls on each UpdateData(FALSE).
constexpr const char* kUnknown = "Unknown";
constexpr const char* kInitialising = "Initialising";
constexpr const char* kRunning = "Running";
constexpr const char* kNotRunning = "Not running";
constexpr const char* kNoCompression = "No compression has been started";
constexpr const char* kConnectingWait = "Connecting to Plim Compression Service: Please Wait";
constexpr const char* kNotRunningMessage =
    "The Plim Compression Service appears not to be running on the NT server, so you cannot get "
    "compression status (error 0x%x)";
constexpr const char* kContactMessage =
    "There has been a problem trying to contact the server - error=0x%x";
constexpr const char* kAnotherTaskMessage =
    "You cannot start Compression as there is another task currently running on the Plim "
    "Compression Service";
constexpr const char* kNoFolderMessage =
    "As you have opted to process a selected folder, you must specify which public folder to "
    "compress. Go to the 'Compression Settings' page and click on the 'Configure' button";
constexpr const char* kNothingMessage =
    "You have not selected to process any mailboxes or public folders. Click on 'Configure what "
    "to compress' on the 'Compression Settings' page.";
constexpr const char* kStartFailedMessage =
    "Failed to contact the server to start compression - error %x";
constexpr const char* kStopFailedMessage =
    "Failed to contact the server to stop compression - error %x";
constexpr const char* kNoHistoryMessage =
    "Compression has not been run, so there is no log of past runs";
// A new last-write time sets m_repeat to 3; the next three ticks with that same time show the log
// again and count down 2, 1, 0, and the tick after them returns early.
constexpr int kRepeatTicks = 3;

platform::ui::DialogTemplate makeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Compression Control";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  t.items = {
      {0, "Static", "Compression is currently:", SS_LEFT, 0, 10, 10, 90, 10},
      {IDC_COMP_STATUS, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 100, 10, 100, 10},
      {IDC_COMP_START, "Button", "&Start now", BS_PUSHBUTTON | WS_TABSTOP, 0, 10, 26, 70, 14},
      {IDC_COMP_STOP, "Button", "S&top now", BS_PUSHBUTTON | WS_TABSTOP, 0, 86, 26, 70, 14},
      {IDC_COMP_HISTORICAL, "Button", "&View historical log", BS_PUSHBUTTON | WS_TABSTOP, 0, 220,
       26, 90, 14},
      {IDC_COMP_LOG, "Edit", "",
       ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 10, 46, 300, 118},
  };
  return t;
}

// Uses the server being administered at the time of the call: for a server MAIL1 and
// compression.log the result is \\MAIL1\Add-ins\PlimServer\compression.log. Without an application
// object the server part is empty.
std::string sharePath(const char* file) {
  VoskAdminApp* app = AdminApp();
  return "\\\\" + (app ? app->m_currentServer : std::string()) + "\\Add-ins\\PlimServer\\" + file;
}

} // namespace

// The template is built on the first call and kept in a static, so the returned pointer stays
// valid and the caller must not free it.
const platform::ui::DialogTemplate* CompStatusPage::Template() {
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

void CompStatusPage::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_COMP_LOG, m_logText);
  DDX_Text(dx, IDC_COMP_STATUS, m_statusText);
}

void CompStatusPage::Enable(int id, bool enable) {
  EnableWindow(GetDlgItem(m_hWnd, id), enable ? TRUE : FALSE);
}

BOOL CompStatusPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  // With m_tabRebuild set nothing is reset or started here, and OnKillActive leaves the timer
  // alone to match, so a watch already going on is not disturbed.
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "CompStatusPage::OnSetActive in");
  m_shown = true;
  if (!app->CompServer()) {
    HRESULT hr = app->EstablishServerConnection(app->m_currentServer.c_str(), TRUE);
    if (FAILED(hr))
      app->ShowMessage(0, TRUE, kNotRunningMessage, static_cast<unsigned>(hr));
  }
  // The timer starts even when the connection failed: ticks then skip the service poll and still
  // show the log, while the status stays "Unknown" and both buttons stay off.
  SetTimer(m_hWnd, kCompStatusTimer, kCompStatusPeriodMs, nullptr);
  m_statusText = kUnknown;
  Enable(IDC_COMP_START, false);
  Enable(IDC_COMP_STOP, false);
  m_logPath = sharePath("compression.log");
  // Zero makes the first tick take the log's time as a change, so a log that was finished long ago
  // is still shown once the page opens.
  m_lastWrite = 0;
  m_repeat = 0;
  m_starting = false;
  UpdateData(FALSE);
  Trace(1, "CompStatusPage::OnSetActive out");
  return TRUE;
}

BOOL CompStatusPage::OnKillActive() {
  Trace(1, "CompStatusPage::OnKillActive in");
  VoskAdminApp* app = AdminApp();
  if (m_hWnd && !(app && app->m_tabRebuild))
    KillTimer(m_hWnd, kCompStatusTimer);
  return TRUE;
}

// The property sheet can be cancelled without this page ever having been activated; m_shown limits
// the timer clean-up to a page that was.
BOOL CompStatusPage::OnQueryCancel() {
  if (m_shown)
    OnKillActive();
  return TRUE;
}

BOOL CompStatusPage::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_COMP_START: OnCompStart(); return TRUE;
  case IDC_COMP_STOP: OnCompStop(); return TRUE;
  case IDC_COMP_HISTORICAL: OnViewHistoricalLog(); return TRUE;
  default: return FALSE;
  }
}

BOOL CompStatusPage::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  if (message != WM_TIMER || wParam != kCompStatusTimer)
    return FALSE;
  OnTimer();
  return TRUE;
}

void CompStatusPage::OnCompStart() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  Trace(1, "CompStatusPage::OnCompStart");
  m_logText.clear();
  m_statusText = kInitialising;
  // Drops repeats left from the previous log while m_lastWrite keeps its value: as long as the old
  // log is unchanged, OnTimer returns before it clears m_starting, so "Initialising" stays until
  // the log changes or is found missing.
  m_repeat = 0;
  m_starting = true;
  Enable(IDC_COMP_START, false);
  UpdateData(FALSE);
  CWaitCursor wait;
  Trace(2, "%s", kConnectingWait);
  HRESULT hr = S_OK;
  if (!app->CompServer())
    hr = app->EstablishServerConnection(app->m_currentServer.c_str(), FALSE);
  // Nothing may be running: asked before the settings are read and again just before
  // the start, as the service may have begun a scheduled run in between.
  auto nothingRunning = [&]() -> bool {
    // hr is captured by reference, so a failed connection attempt above skips the question to the
    // service and is reported here with its own code.
    LONG running = 0;
    if (SUCCEEDED(hr) && app->CompServer())
      hr = app->CompServer()->IsServerBatchCompressionRunning(&running);
    else if (SUCCEEDED(hr))
      hr = E_POINTER;
    if (FAILED(hr)) {
      app->ShowMessage(0, TRUE, kContactMessage, static_cast<unsigned>(hr));
      return false;
    }
    // Any value but 0 refuses, while OnTimer takes only 1 as a running compression. A value of 2
    // would show "Not running" on the page and still be refused here as another task.
    if (running != 0) {
      app->ShowMessage(0, TRUE, "%s", kAnotherTaskMessage);
      return false;
    }
    return true;
  };
  if (!nothingRunning())
    return;
  std::string root = app->ReadINIString("Compression", "CompressWhatFolderRootID");
  // CompressWhatFolders is -1 for all folders, 0 for a selected one and 1 for none. With neither
  // setting present the defaults are 1 and 0, which ends in the "nothing selected" message below.
  int folders = app->ReadINIInt("Compression", "CompressWhatFolders", 1);
  if (folders == 0 && root.empty()) {
    app->ShowMessage(0, TRUE, "%s", kNoFolderMessage);
    return;
  }
  int mailboxes = app->ReadINIInt("Compression", "CompressWhatMBoxes", 0);
  if (folders == 1 && mailboxes == 0) {
    app->ShowMessage(0, TRUE, "%s", kNothingMessage);
    return;
  }
  if (!nothingRunning())
    return;
  // The pointer needs no test here: nothingRunning returns true only after a successful call
  // through it.
  hr = app->CompServer()->ServerBatchCompression();
  if (FAILED(hr))
    app->ShowMessage(0, TRUE, kStartFailedMessage, static_cast<unsigned>(hr));
}

// Leaves the status text and buttons as they are; the next poll that finds the run ended changes
// them.
void CompStatusPage::OnCompStop() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  Trace(1, "CompStatusPage::OnCompStop");
  CWaitCursor wait;
  Trace(2, "%s", kConnectingWait);
  HRESULT hr = S_OK;
  if (!app->CompServer())
    hr = app->EstablishServerConnection(app->m_currentServer.c_str(), FALSE);
  if (SUCCEEDED(hr))
    hr = app->CompServer() ? app->CompServer()->StopServerBatchCompression() : E_POINTER;
  if (FAILED(hr))
    app->ShowMessage(0, TRUE, kStopFailedMessage, static_cast<unsigned>(hr));
}

void CompStatusPage::OnTimer() {
  VoskAdminApp* app = AdminApp();
  if (!app || !m_hWnd)
    return;
  if (ICompServer* service = app->CompServer()) {
    LONG running = 0;
    HRESULT hr = service->IsServerBatchCompressionRunning(&running);
    if (FAILED(hr)) {
      app->ClearServerConnection(TRUE);
      // The timer is stopped before the message box opens, because the box runs its own message
      // loop and further ticks would arrive while it is up.
      KillTimer(m_hWnd, kCompStatusTimer);
      m_statusText = kUnknown;
      Enable(IDC_COMP_START, false);
      Enable(IDC_COMP_STOP, false);
      UpdateData(FALSE);
      app->ShowMessage(0, TRUE, kContactMessage, static_cast<unsigned>(hr));
      return;
    }
    // After a Start click the poll result is ignored until the log check has cleared m_starting;
    // otherwise a tick before the run begins would replace "Initialising" with "Not running" and
    // enable Start again.
    if (!m_starting) {
      bool writable = app->m_access.compression == kReadWrite;
      std::string status = running == 1 ? kRunning : kNotRunning;
      Enable(IDC_COMP_START, running != 1 && writable);
      Enable(IDC_COMP_STOP, running == 1 && writable);
      // UpdateData rewrites the log control as well as the status, so it is called only when the
      // status differs.
      if (status != m_statusText) {
        m_statusText = status;
        UpdateData(FALSE);
      }
    }
  }
  ShareFileState state;
  // A missing log sets the count without touching m_lastWrite, and the tick goes on to ShowLog,
  // which puts up the "no compression" text.
  if (!StatShareFile(m_logPath, &state)) {
    m_repeat = kRepeatTicks;
  } else if (state.lastWrite == m_lastWrite) {
    if (m_repeat == 0)
      return;
    Trace(1, "CompStatusPage doing a no-update display");
    --m_repeat;
  } else {
    m_lastWrite = state.lastWrite;
    m_repeat = kRepeatTicks;
  }
  m_starting = false;
  ShowLog();
}

void CompStatusPage::ShowLog() {
  std::string bytes;
  if (ReadShareFileFrom(m_logPath, 0, &bytes, nullptr)) {
    m_logText = WithCrLf(bytes);
  } else {
    Trace(1, "CompStatusPage::OnTimer:fopen failed for file '%s' - error=%d", m_logPath.c_str(),
          static_cast<int>(GetLastError()));
    m_logText = kNoCompression;
  }
  // Text of 0 to 4 characters, such as a log just created, does not replace what is on screen.
  // m_logText holds it all the same, so a later status change writes it out.
  if (m_logText.size() > 4)
    UpdateData(FALSE);
}

void CompStatusPage::OnViewHistoricalLog() {
  VoskAdminApp* app = AdminApp();
  std::string path = sharePath("comp_historical.log");
  // Any failure to get the attributes, an unreachable share included, counts as having no history.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (app)
      app->ShowMessage(0, TRUE, "%s", kNoHistoryMessage);
    return;
  }
  if (!platform::ui::openInTextEditor(path))
    Trace(1, "CompStatusPage: the text editor could not be started for '%s'", path.c_str());
}

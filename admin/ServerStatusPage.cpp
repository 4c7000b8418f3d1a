// admin/ServerStatusPage.cpp - the server status page

#include "admin/ServerStatusPage.h"

#include "admin/ShareTextFile.h"
#include "admin/VoskAdminApp.h"

#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"

namespace {

// Shows whether the service answers, when it last worked, and its growing task history.
// OnSetActive resets the page and starts a timer; each tick runs UpdateStatus, shows the members
// through UpdateData and lets UpdateTaskHistory add what is new in the log. After a failed call
// m_unreachable stops further connection attempts until Retest or the next showing of the page.
// m_offset remembers how far the log has been read.
constexpr const char* kRunning = "Running";
constexpr const char* kNotRunning = "Not running";
constexpr const char* kNever = "Never";
constexpr const char* kNoHistoryMessage = "There is not yet any task history file to view";
constexpr size_t kPiece = 1023;

platform::ui::DialogTemplate makeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Plim Service Status";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  const DWORD label = SS_LEFT;
  const DWORD value = SS_LEFT | SS_NOPREFIX;
  // Two pairs of values share a place: compression with policy, and schedule check with
  // continuous. One of each pair must stay hidden, which OnSetActive sees to.
  t.items = {
      {0, "Static", "Plim Compression Service:", label, 0, 10, 8, 110, 10},
      {IDC_STATUS_SERVICE, "Static", "", value, 0, 122, 8, 100, 10},
      {0, "Static", "Compression process:", label, 0, 10, 20, 110, 10},
      {IDC_STATUS_COMPRESSION, "Static", "", value, 0, 122, 20, 100, 10},
      {IDC_STATUS_POLICY, "Static", "", value, 0, 122, 20, 100, 10},
      {0, "Static", "Last schedule check:", label, 0, 10, 32, 110, 10},
      {IDC_STATUS_SCHEDULE_CHECK, "Static", "", value, 0, 122, 32, 190, 10},
      {IDC_STATUS_CONTINUOUS, "Static", "", value, 0, 122, 32, 190, 10},
      {0, "Static", "Most recent heartbeat:", label, 0, 10, 44, 110, 10},
      {IDC_STATUS_HEARTBEAT, "Static", "", value, 0, 122, 44, 190, 10},
      {0, "Static",
       "Once the service was found not running these details are not updated until you press "
       "Retest.",
       label, 0, 10, 58, 230, 20},
      {IDC_STATUS_RETEST, "Button", "&Retest Service", BS_PUSHBUTTON | WS_TABSTOP, 0, 246, 58, 64,
       14},
      {0, "Static", "Task history:", label, 0, 10, 84, 100, 10},
      {IDC_STATUS_VIEW_HISTORY, "Button", "&View task history file", BS_PUSHBUTTON | WS_TABSTOP,
       0, 220, 80, 90, 14},
      {IDC_STATUS_HISTORY, "Edit", "", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER, 0, 10,
       96, 300, 68},
  };
  return t;
}

bool endsWithCrLf(const std::string& text) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

} // namespace

const platform::ui::DialogTemplate* ServerStatusPage::Template() {
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

std::string ServerStatusPage::TimeText(std::int64_t unixSeconds) {
  // 0 is also the default UpdateStatus passes for a key that is not there, so a missing time reads
  // "Never" too.
  return unixSeconds == 0 ? kNever : FormatLongLocalTime(LocalTimeOfValue(unixSeconds));
}

void ServerStatusPage::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_STATUS_SERVICE, m_service);
  DDX_Text(dx, IDC_STATUS_COMPRESSION, m_compression);
  DDX_Text(dx, IDC_STATUS_SCHEDULE_CHECK, m_scheduleCheck);
  DDX_Text(dx, IDC_STATUS_CONTINUOUS, m_continuous);
  DDX_Text(dx, IDC_STATUS_HEARTBEAT, m_heartbeat);
  DDX_Text(dx, IDC_STATUS_POLICY, m_policy);
}

BOOL ServerStatusPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  // The continuous-tasks and policy-manager lines are not shown.
  ShowWindow(GetDlgItem(m_hWnd, IDC_STATUS_CONTINUOUS), SW_HIDE);
  ShowWindow(GetDlgItem(m_hWnd, IDC_STATUS_POLICY), SW_HIDE);
  m_shown = true;
  m_unreachable = false;
  m_historyPath = "\\\\" + app->m_currentServer + "\\Add-ins\\PlimServer\\TaskHistory.log";
  // Offset and text are reset together, so the first tick reads the log of the current server from
  // its start.
  m_offset = 0;
  m_history.clear();
  SetDlgItemTextA(m_hWnd, IDC_STATUS_HISTORY, "");
  // Only the first tick uses this interval. OnTimer then sets the same timer id again, which
  // replaces the interval with the regular period.
  SetTimer(m_hWnd, kServerStatusTimer, kServerStatusFirstMs, nullptr);
  m_firstTick = true;
  UpdateData(FALSE);
  return TRUE;
}

BOOL ServerStatusPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (m_hWnd && !(app && app->m_tabRebuild))
    KillTimer(m_hWnd, kServerStatusTimer);
  return TRUE;
}

BOOL ServerStatusPage::OnQueryCancel() {
  // Cancelling the sheet must stop the timer too; a page that was never shown has none.
  if (m_shown)
    OnKillActive();
  return TRUE;
}

BOOL ServerStatusPage::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  if (id == IDC_STATUS_RETEST) {
    OnRetest();
    return TRUE;
  }
  if (id == IDC_STATUS_VIEW_HISTORY) {
    OnViewHistory();
    return TRUE;
  }
  return FALSE;
}

BOOL ServerStatusPage::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  if (message != WM_TIMER || wParam != kServerStatusTimer)
    return FALSE;
  OnTimer();
  return TRUE;
}

void ServerStatusPage::OnTimer() {
  if (!m_hWnd)
    return;
  if (m_firstTick) {
    SetTimer(m_hWnd, kServerStatusTimer, kServerStatusPeriodMs, nullptr);
    m_firstTick = false;
  }
  // UpdateStatus only fills the members, so UpdateData has to follow it. The history is not part
  // of the exchange and sets its own control.
  UpdateStatus();
  UpdateData(FALSE);
  UpdateTaskHistory();
}

void ServerStatusPage::OnRetest() {
  // Without this UpdateStatus would skip the connection and repeat "Not running".
  m_unreachable = false;
  UpdateStatus();
  UpdateData(FALSE);
}

void ServerStatusPage::UpdateStatus() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  // The times come from the settings and not through the service connection, so they are read
  // whether or not the service answers.
  m_scheduleCheck = TimeText(app->ReadINIInt("Settings", "ServerDailyLastProcessedTime", 0));
  m_continuous = TimeText(app->ReadINIInt("Settings", "ServerContinuousLastProcessedTime", 0));
  m_heartbeat = TimeText(app->ReadINIInt("Settings", "ServerAnyLastProcessedTime", 0));
  LONG running = 0;
  // Connects only when there is no connection and no earlier attempt failed; otherwise each tick
  // would try an unreachable server again.
  if (!m_unreachable && !app->CompServer()) {
    HRESULT hr = app->EstablishServerConnection(app->m_currentServer.c_str(), TRUE);
    if (FAILED(hr)) {
      Trace(1, "ServerStatusPage:EstablishServerConnection failed 0x%x", static_cast<unsigned>(hr));
      m_unreachable = true;
    }
  }
  if (!m_unreachable && app->CompServer()) {
    HRESULT hr = app->CompServer()->IsServerBatchCompressionRunning(&running);
    if (FAILED(hr)) {
      // Drops the connection that failed, so that a Retest makes a new one instead of asking the
      // old one again.
      app->ClearServerConnection(TRUE);
      Trace(1, "ServerStatusPage:IsServerBatchCompressionRunning failed 0x%x",
            static_cast<unsigned>(hr));
      m_unreachable = true;
    }
  }
  m_service = m_unreachable ? kNotRunning : kRunning;
  m_compression = !m_unreachable && running == 1 ? kRunning : kNotRunning;
  m_policy = kNotRunning;
}

void ServerStatusPage::UpdateTaskHistory() {
  ShareFileState state;
  // When the log cannot be reached, the text already shown and the offset stay as they are for the
  // next tick.
  if (!StatShareFile(m_historyPath, &state)) {
    Trace(1, "UpdateTaskHistory failed to stat into file, err %d", static_cast<int>(GetLastError()));
    return;
  }
  if (state.size == m_offset) {
    Trace(4, "UpdateTaskHistory no change in size");
    return;
  }
  // A history that became shorter was rewritten or cut: it is read again whole.
  if (state.size < m_offset) {
    Trace(1, "UpdateTaskHistory file shrank from %llu to %llu, reading it again",
          static_cast<unsigned long long>(m_offset), static_cast<unsigned long long>(state.size));
    m_offset = 0;
  }
  if (m_offset > 0)
    Trace(1, "UpdateTaskHistory skipping forward to %d", static_cast<int>(m_offset));
  std::string bytes;
  std::uint64_t end = 0;
  if (!ReadShareFileFrom(m_historyPath, m_offset, &bytes, &end)) {
    Trace(1, "UpdateTaskHistory failed to open file %d", static_cast<int>(GetLastError()));
    // Makes the next successful read start from the beginning.
    m_offset = 0;
    return;
  }
  // Cleared only after a successful read, so the old text stays visible until there is something
  // to replace it.
  if (m_offset == 0)
    m_history.clear();
  // The kept text has lost its last line end (see the end of this method), so it is put back
  // before more is added: "Started" and a new "Ended" become two lines.
  if (m_history.size() > 2 && !endsWithCrLf(m_history))
    m_history += "\r\n";
  // Lines as the service wrote them, in pieces of at most 1023 characters.
  size_t at = 0;
  while (at < bytes.size()) {
    size_t lineEnd = bytes.find('\n', at);
    size_t stop = lineEnd == std::string::npos ? bytes.size() : lineEnd + 1;
    // A line of 2000 characters plus CR LF is shown as two lines, of 1023 and 977 characters. stop
    // is always beyond at, so the loop ends.
    stop = std::min(stop, at + kPiece);
    std::string piece = bytes.substr(at, stop - at);
    // Taking off LF and then CR lets both kinds of line end come out as the CR LF a multi-line
    // edit field needs.
    if (!piece.empty() && piece.back() == '\n')
      piece.pop_back();
    if (!piece.empty() && piece.back() == '\r')
      piece.pop_back();
    m_history += piece + "\r\n";
    at = stop;
  }
  // The end the read reported, not the size found before it, since the log may have grown in
  // between.
  m_offset = end;
  Trace(4, "UpdateTaskHistory file size now %d", static_cast<int>(m_offset));
  // Keeps an empty line from showing below the last entry.
  if (endsWithCrLf(m_history))
    m_history.resize(m_history.size() - 2);
  SetDlgItemTextA(m_hWnd, IDC_STATUS_HISTORY, m_history.c_str());
}

void ServerStatusPage::OnViewHistory() {
  VoskAdminApp* app = AdminApp();
  std::string path =
      "\\\\" + (app ? app->m_currentServer : std::string()) + "\\Add-ins\\PlimServer\\TaskHistory.log";
  // Any failure to reach the file, an unreachable share included, gives the same message.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (app)
      app->ShowMessage(0, TRUE, "%s", kNoHistoryMessage);
    return;
  }
  if (!platform::ui::openInTextEditor(path))
    Trace(1, "ServerStatusPage: the text editor could not be started for '%s'", path.c_str());
}

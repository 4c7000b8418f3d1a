// admin/OddsPage.cpp - the processing-scope, data-collection and continuous-tasks pages

#include "admin/OddsPage.h"

#include "admin/PageInputs.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_window.h"

#include <algorithm>

namespace {

// Drives three settings pages that share one cycle: activation loads values through the app
// object, keeps them as a baseline and pushes them into the controls, and leaving pulls the
// controls back and compares them with that baseline. A FALSE from OnKillActive holds the admin on
// the page, so it is returned for unreadable input, a value out of range or a failed write. While
// the app's m_tabRebuild is set, both steps return at once and touch neither controls nor
// settings. The baseline moves forward only after a complete write, so a failed save is tried
// again on the next leave.
constexpr const char* kMergedMessage =
    "Your current configuration has the 'mailboxes' setting which used to be on this dialog set "
    "different from the 'folders' setting. These setting have been merged into one";
constexpr const char* kDescription =
    "Which folders and mailboxes do you want to consider processing? This affects the list of "
    "mailboxes which appears on the 'Mailbox Settings' page";
constexpr const char* kNotSaved = "The settings could not be saved in '%s'";
constexpr const char* kBadStartHour = "The start hour specified is invalid";
constexpr const char* kBadEndHour = "The end hour specified is invalid";
constexpr const char* kBadPoll = "The frequency specified for continuous tasks is invalid";

platform::ui::DialogTemplate oddsTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Site or Admin Group Settings";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  // WS_GROUP is added to the first radio button only. The group runs until the next control with
  // WS_GROUP, here the port label, so the three buttons exclude one another and nothing after
  // them.
  const DWORD radio = BS_AUTORADIOBUTTON | WS_TABSTOP;
  t.items = {
      {IDC_ODDS_DESCRIPTION, "Static", "", SS_LEFT, 0, 10, 8, 300, 24},
      {IDC_ODDS_SERVER, "Button",
       "Only folders homed on this Exchange Server, and mailboxes on it", radio | WS_GROUP, 0, 10,
       36, 300, 12},
      {IDC_ODDS_SITE, "Button",
       "Folders homed in the site or administrative group, and mailboxes on any of its servers",
       radio, 0, 10, 52, 300, 12},
      {IDC_ODDS_REPLICAS, "Button",
       "All folders homed in or replicated to the site or administrative group, and those "
       "mailboxes",
       radio, 0, 10, 68, 300, 12},
      {0, "Static", "&LDAP port:", SS_LEFT | WS_GROUP, 0, 10, 92, 50, 10},
      {IDC_ODDS_PORT, "Edit", "", ES_LEFT | WS_BORDER | WS_TABSTOP, 0, 62, 90, 40, 12},
  };
  return t;
}

platform::ui::DialogTemplate dataTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Data Collection";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  const DWORD radio = BS_AUTORADIOBUTTON | WS_TABSTOP;
  t.items = {
      {IDC_DATA_SCOPE_FIRST, "Button", "Use the setting of the 'Site or Admin Group' page",
       radio | WS_GROUP, 0, 10, 10, 300, 12},
      {IDC_DATA_SCOPE_FIRST + 1, "Button",
       "All folders with a replica in the site or administrative group, and all its mailboxes",
       radio, 0, 10, 26, 300, 12},
      {IDC_DATA_SCOPE_FIRST + 2, "Button",
       "All folders, also those reached only through affinity, and all its mailboxes", radio, 0,
       10, 42, 300, 12},
  };
  return t;
}

platform::ui::DialogTemplate configTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Continuous Tasks";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  const DWORD edit = ES_LEFT | WS_BORDER | WS_TABSTOP;
  // UDS_AUTOBUDDY ties a spin control to the control created just before it, so each spin must
  // directly follow its edit in the list. UDS_SETBUDDYINT then writes the spin's position into
  // that edit.
  const DWORD spin = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT;
  t.items = {
      {IDC_CONFIG_COMPRESSION, "Button", "On-demand &compression", BS_AUTOCHECKBOX | WS_TABSTOP, 0,
       10, 10, 150, 12},
      {IDC_CONFIG_AUDIT, "Button", "Event &auditing", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10, 26, 150,
       12},
      {0, "Static", "Check every (minutes):", SS_LEFT, 0, 10, 46, 90, 10},
      {IDC_CONFIG_POLL, "Edit", "", edit, 0, 102, 44, 30, 12},
      {1069, UPDOWN_CLASSA, "", spin, 0, 132, 44, 10, 12},
      {0, "Static", "Starting at:", SS_LEFT, 0, 10, 64, 90, 10},
      {IDC_CONFIG_START, "Edit", "", edit, 0, 102, 62, 30, 12},
      {1235, UPDOWN_CLASSA, "", spin, 0, 132, 62, 10, 12},
      {0, "Static", "Ending at:", SS_LEFT, 0, 10, 82, 90, 10},
      {IDC_CONFIG_END, "Edit", "", edit, 0, 102, 80, 30, 12},
      {1236, UPDOWN_CLASSA, "", spin, 0, 132, 80, 10, 12},
      {IDC_CONFIG_HOUSEKEEPING, "Edit", "", edit, 0, 102, 98, 30, 12},
      {1237, UPDOWN_CLASSA, "", spin, 0, 132, 98, 10, 12},
  };
  return t;
}

} // namespace

// ---- OddsPage

const platform::ui::DialogTemplate* OddsPage::Template() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid and the caller does not own it.
  static const platform::ui::DialogTemplate dialog = oddsTemplate();
  return &dialog;
}

void OddsPage::DoDataExchange(CDataExchange* dx) {
  // The id must be that of the group's first button; m_scope is the position within the group, so
  // 0, 1 and 2 mean server, site and replicas.
  DDX_Radio(dx, IDC_ODDS_SERVER, m_scope);
  DDX_Text(dx, IDC_ODDS_PORT, m_port);
}

BOOL OddsPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "OddsPage::OnSetActive in");
  m_shown = true;
  m_readScope = app->ReadINIInt("Settings", "ProcessingScope", 0);
  m_readMailboxScope = app->ReadINIInt("Settings", "AllMboxesMeansSite", 0);
  // The two settings are kept as separate baselines. With ProcessingScope 2 and AllMboxesMeansSite
  // 0 the page shows 2, and since 2 differs from the second baseline, leaving the page writes 2 to
  // both keys even if the admin changed nothing.
  if (m_readScope != m_readMailboxScope)
    app->ShowMessage(0, TRUE, "%s", kMergedMessage);
  m_scope = m_readScope;
  m_port = m_readPort = app->ReadINIInt("Settings", "LDAPPort", 389);
  bool writable = app->m_writable != 0 && app->m_access.settings == kReadWrite;
  for (int id : {IDC_ODDS_SERVER, IDC_ODDS_SITE, IDC_ODDS_REPLICAS})
    EnableWindow(GetDlgItem(m_hWnd, id), writable ? TRUE : FALSE);
  bool platinum = app->ReadINIInt("Server", "Platinum", 0) != 0;
  // The port edit needs write access and also a zero Platinum value; when disabled it still shows
  // the port that was read.
  EnableWindow(GetDlgItem(m_hWnd, IDC_ODDS_PORT), writable && !platinum ? TRUE : FALSE);
  SetDlgItemTextA(m_hWnd, IDC_ODDS_DESCRIPTION, kDescription);
  // This must come after the members are set, as it copies them into the controls.
  UpdateData(FALSE);
  return TRUE;
}

BOOL OddsPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild || !m_hWnd)
    return TRUE;
  Trace(1, "OddsPage::OnKillActive in");
  // Text that cannot be exchanged, such as letters in the port edit, stops the leave before
  // anything is compared or written.
  if (!UpdateData(TRUE))
    return FALSE;
  // Nothing is written where nothing may be, or where nothing changed.
  if (app->m_access.settings != kReadWrite ||
      (m_scope == m_readScope && m_scope == m_readMailboxScope && m_port == m_readPort))
    return TRUE;
  BOOL written = app->WriteINIInt("Settings", "ProcessingScope", m_scope);
  // The write stands before "&& written" so that it still runs after an earlier one failed; the
  // other order would skip the remaining keys.
  written = app->WriteINIInt("Settings", "AllMboxesMeansSite", m_scope) && written;
  written = app->WriteINIInt("Settings", "LDAPPort", m_port) && written;
  if (!written) {
    app->ShowMessage(0, TRUE, kNotSaved, app->SectionFileName("Settings").c_str());
    return FALSE;
  }
  // Both scope baselines take the one merged value, so a second leave without edits writes
  // nothing.
  m_readScope = m_readMailboxScope = m_scope;
  m_readPort = m_port;
  Trace(1, "OddsPage::OnKillActive out");
  return TRUE;
}

BOOL OddsPage::OnQueryCancel() {
  // A page that was not activated has no values read from the settings, so it is skipped. For one
  // that was, cancelling also stores pending edits, and the result is dropped so that a failed
  // save cannot hold the dialog open.
  if (m_shown)
    OnKillActive();
  return TRUE;
}

// ---- DataCollectionPage

const platform::ui::DialogTemplate* DataCollectionPage::Template() {
  static const platform::ui::DialogTemplate dialog = dataTemplate();
  return &dialog;
}

void DataCollectionPage::DoDataExchange(CDataExchange* dx) {
  // The position in the group is also the offset from IDC_DATA_SCOPE_FIRST, so the three ids have
  // to stay consecutive and in template order.
  DDX_Radio(dx, IDC_DATA_SCOPE_FIRST, m_scope);
}

BOOL DataCollectionPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "DataCollectionPage::OnSetActive in");
  m_shown = true;
  // One assignment sets both the edited value and its baseline; they differ later only if the
  // admin picks another button.
  m_scope = m_readScope = app->ReadINIInt("Settings", "DataCollectionProcessingScope", 0);
  bool writable = app->m_writable != 0 && app->m_access.settings == kReadWrite;
  for (int n = 0; n < 3; ++n)
    EnableWindow(GetDlgItem(m_hWnd, IDC_DATA_SCOPE_FIRST + n), writable ? TRUE : FALSE);
  UpdateData(FALSE);
  return TRUE;
}

BOOL DataCollectionPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild || !m_hWnd)
    return TRUE;
  if (!UpdateData(TRUE))
    return FALSE;
  if (app->m_access.settings != kReadWrite || m_scope == m_readScope)
    return TRUE;
  if (!app->WriteINIInt("Settings", "DataCollectionProcessingScope", m_scope)) {
    app->ShowMessage(0, TRUE, kNotSaved, app->SectionFileName("Settings").c_str());
    return FALSE;
  }
  m_readScope = m_scope;
  return TRUE;
}

BOOL DataCollectionPage::OnQueryCancel() {
  if (m_shown)
    OnKillActive();
  return TRUE;
}

// ---- ConfigPage

const platform::ui::DialogTemplate* ConfigPage::Template() {
  static const platform::ui::DialogTemplate dialog = configTemplate();
  return &dialog;
}

void ConfigPage::DoDataExchange(CDataExchange* dx) {
  // The housekeeping edit takes no part in the exchange, so whatever it holds is neither read nor
  // stored.
  DDX_Check(dx, IDC_CONFIG_COMPRESSION, m_compression);
  DDX_Check(dx, IDC_CONFIG_AUDIT, m_audit);
  DDX_Text(dx, IDC_CONFIG_POLL, m_poll);
  DDX_Text(dx, IDC_CONFIG_START, m_start);
  DDX_Text(dx, IDC_CONFIG_END, m_end);
}

BOOL ConfigPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "ConfigPage::OnSetActive in");
  m_shown = true;
  // Any nonzero setting counts as on and is shown as a ticked box.
  m_compression = app->ReadINIInt("Schedule", "ContinuousCompression", 0) ? BST_CHECKED : 0;
  m_audit = app->ReadINIInt("Schedule", "ContinuousAudit", 0) ? BST_CHECKED : 0;
  m_poll = app->ReadINIInt("Schedule", "GeneralPollTime", 5);
  m_start = app->ReadINIInt("Schedule", "ContinuousStartHour", 8);
  m_end = app->ReadINIInt("Schedule", "ContinuousEndHour", 18);
  // The order compression, audit, poll, start, end is shared with the values and keys arrays in
  // OnKillActive. A new setting must take the same place in all of them.
  const int read[5] = {m_compression, m_audit, m_poll, m_start, m_end};
  std::copy(read, read + 5, m_read);
  // The ranges bind the spin arrows only; a number typed into the edit can still lie outside,
  // which is why OnKillActive checks again.
  SendMessageA(GetDlgItem(m_hWnd, 1069), UDM_SETRANGE32, 1, 1440);
  for (int spin : {1235, 1236, 1237})
    SendMessageA(GetDlgItem(m_hWnd, spin), UDM_SETRANGE32, 0, 23);
  // The hidden audit box still takes part in the data exchange, so its stored value is carried
  // through a save unchanged.
  ShowWindow(GetDlgItem(m_hWnd, IDC_CONFIG_AUDIT), SW_HIDE);
  for (int id : {IDC_CONFIG_HOUSEKEEPING, 1237})
    ShowWindow(GetDlgItem(m_hWnd, id), SW_HIDE);
  bool writable = app->m_access.schedule == kReadWrite;
  for (int id : {IDC_CONFIG_COMPRESSION, IDC_CONFIG_AUDIT, IDC_CONFIG_POLL, IDC_CONFIG_START,
                 IDC_CONFIG_END})
    EnableWindow(GetDlgItem(m_hWnd, id), writable ? TRUE : FALSE);
  // Setting an edit's text sends EN_CHANGE at once. Without the flag, filling the start hour would
  // run FollowStartHour against an end-hour edit that is not filled yet.
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  Trace(1, "ConfigPage::OnSetActive out");
  return TRUE;
}

BOOL ConfigPage::OnCommand(int id, int code) {
  // Only a change of the start hour made after filling gets through; other commands are left
  // unhandled.
  if (m_filling || id != IDC_CONFIG_START || code != EN_CHANGE || !m_hWnd)
    return FALSE;
  FollowStartHour(m_hWnd, IDC_CONFIG_START, IDC_CONFIG_END, 1236);
  Trace(1, "ConfigPage::OnChangeStartHour out");
  return TRUE;
}

BOOL ConfigPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild || !m_hWnd)
    return TRUE;
  // Tested before the controls are read, so an admin without write access can leave whatever the
  // edits hold.
  if (app->m_access.schedule != kReadWrite)
    return TRUE;
  if (!UpdateData(TRUE))
    return FALSE;
  // The order decides which message appears when several values are wrong: start hour, then end
  // hour, then poll time.
  if (!CheckRanges({{m_start, 0, 23, kBadStartHour},
                    {m_end, 0, 23, kBadEndHour},
                    {m_poll, 1, 1440, kBadPoll}}))
    return FALSE;
  // Check states are reduced to 0 or 1 on both sides, so the comparison and the stored values do
  // not depend on how a ticked box is represented.
  const int values[5] = {m_compression ? 1 : 0, m_audit ? 1 : 0, m_poll, m_start, m_end};
  const int read[5] = {m_read[0] ? 1 : 0, m_read[1] ? 1 : 0, m_read[2], m_read[3], m_read[4]};
  if (std::equal(values, values + 5, read))
    return TRUE;
  const char* keys[5] = {"ContinuousCompression", "ContinuousAudit", "GeneralPollTime",
                         "ContinuousStartHour", "ContinuousEndHour"};
  BOOL written = TRUE;
  // One changed value causes all five keys to be written, and a failure does not stop the later
  // ones.
  for (int n = 0; n < 5; ++n)
    written = app->WriteINIInt("Schedule", keys[n], values[n]) && written;
  if (!written) {
    app->ShowMessage(0, TRUE, kNotSaved, app->SectionFileName("Schedule").c_str());
    return FALSE;
  }
  std::copy(values, values + 5, m_read);
  return TRUE;
}

BOOL ConfigPage::OnQueryCancel() {
  if (m_shown)
    OnKillActive();
  return TRUE;
}

// admin/GeneralPage.cpp - the login page

#include "admin/GeneralPage.h"

#include "admin/CheckServer.h"
#include "admin/CriticalErrorDialog.h"
#include "admin/ProfileStringList.h"
#include "admin/ScopeDialog.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <cctype>

namespace {

// Runs the login step of the console: it takes a server name, checks it, and lets the admin go on
// only when the checks succeed. OnGeneralTest does this on request and OnKillActive does it again
// on leaving the page, where CheckServer is skipped if the app's m_serverChecked is still set.
// Both end in VersionAccepted and then a rebuild of the tabs. Control texts travel through member
// strings and UpdateData, so members must be set before UpdateData(FALSE) and read after
// UpdateData(TRUE). Editing the server name clears m_serverChecked, which forces the full check
// next time.
constexpr const char* kPageTitle = "Server Login";
constexpr const char* kClickTestServer = "<Click 'Test server access'>";
constexpr const char* kClickTestServerShort = "<Click 'Test server'>";
constexpr const char* kHelpText = "Enter the Exchange Server name and click on 'Test server access'.";
constexpr const char* kTitleText = "Plim Compression Server";
constexpr const char* kLabelText = "Plim Compression Service on:";
constexpr const char* kVersionFormat = "Version: %s";
constexpr const char* kMainTitle = "Qarv Plim Compression Admin";
constexpr const char* kMainTitlePrefix = "Qarv Plim Compression Admin - ";

constexpr const char* kNoNameMessage = "You must specify an Exchange Server name";
constexpr const char* kNotExchangeMessage = "'%s' is not an Exchange Server";
constexpr const char* kEnterMailboxMessage =
    "Server checked OK - you should now enter a suitable primary mailbox to be used by the "
    "Brindle Service";
constexpr const char* kCheckedMessage = "Server checked OK";
constexpr const char* kNeverRunMessage =
    "The Plim Compression Service has not yet been run against this Exchange Server - you will "
    "need to do this before any Plim Compression Server functions will work";
constexpr const char* kNeverRunLeaveMessage =
    "The Plim Compression Service has not yet been run against this Exchange Server - you will "
    "need to do this before any Plim Compression Server functions will work. Check that the "
    "Exchange Server you have specified here is the same one as you specified when installing "
    "the Plim Compression Service, and check the Event Log on the Plim Compression Service "
    "system";
constexpr const char* kReadOnlyMessage =
    "You don't have permission to edit the configuration on the server, but you may read it";
constexpr const char* kVersionMessage =
    "ERROR - your Plim Admin and Service are from different versions of Plim Compression "
    "Server. You should upgrade your software so they are the same version. You may not proceed "
    "to use that server.";
// Passed as the default when reading the version, so a missing setting can be told apart from a
// real mismatch.
constexpr int kVersionAbsent = -7;
// Serves as both the default and the compared value, so a missing setting and a stored 7 both lead
// to the scope dialog.
constexpr int kScopeNeverChosen = 7;

constexpr const char* kServersSection = "Servers";
constexpr const char* kServerValuePrefix = "Name";
constexpr const char* kCriticalErrorFile = "CriticalError.txt";


platform::ui::DialogTemplate makeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kPageTitle;
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  // Order matters for the keyboard: the mnemonic of a static label moves the focus to the control
  // that follows it, so each label stays directly before its field. Items with empty text are
  // filled later by DoDataExchange. SS_NOPREFIX on the service machine makes an ampersand in the
  // name show as typed.
  t.items = {
      {IDC_LOGIN_TITLE, "Static", "", SS_LEFT, 0, 10, 8, 200, 10},
      {IDC_VERSION_TEXT, "Static", "", SS_LEFT, 0, 220, 8, 95, 10},
      {0, "Static", "&Exchange Server:", SS_LEFT, 0, 10, 26, 80, 10},
      {IDC_SERVER_COMBO, "ComboBox", "", CBS_DROPDOWN | WS_TABSTOP, 0, 90, 24, 130, 14},
      {IDC_TEST_SERVER, "Button", "&Test server access", BS_PUSHBUTTON | WS_TABSTOP, 0, 228, 23, 85,
       14},
      {IDC_SERVICE_LABEL, "Static", "", SS_LEFT, 0, 10, 46, 120, 10},
      {IDC_SERVICE_MACHINE, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 130, 46, 180, 10},
      {IDC_PRIMARY_LABEL, "Static", "&Primary mailbox:", SS_LEFT, 0, 10, 66, 80, 10},
      {IDC_PRIMARY_MAILBOX, "Edit", "", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 90,
       64, 130, 12},
      {IDC_TEST_MAILBOX, "Button", "Test &mailbox access", BS_PUSHBUTTON | WS_TABSTOP, 0, 228, 63,
       85, 14},
      {IDC_LOGIN_HELP, "Static", "", SS_LEFT, 0, 10, 90, 300, 40},
  };
  return t;
}

} // namespace

const platform::ui::DialogTemplate* GeneralPage::Template() {
  // Built on the first call and kept as a static, so the returned pointer stays valid for every
  // later page.
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

void GeneralPage::DoDataExchange(CDataExchange* dx) {
  DDX_CBString(dx, IDC_SERVER_COMBO, m_server);
  DDX_Text(dx, IDC_PRIMARY_MAILBOX, m_mailbox);
  DDX_Text(dx, IDC_VERSION_TEXT, m_versionText);
  DDX_Text(dx, IDC_SERVICE_MACHINE, m_serviceMachine);
  DDX_Text(dx, IDC_LOGIN_HELP, m_helpText);
  DDX_Text(dx, IDC_LOGIN_TITLE, m_title);
  DDX_Text(dx, IDC_SERVICE_LABEL, m_label);
}

// Expects a format with one string argument. Fixed texts are passed as the argument of "%s", so a
// percent sign in them is never read as a format, and a null argument becomes an empty string.
void GeneralPage::Message(const char* format, const char* argument) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, TRUE, format, argument ? argument : "");
}

void GeneralPage::CloseMainWindow() {
  // Posted rather than sent, so the close is handled only after the current page handler has
  // returned and no window vanishes beneath it.
  if (HWND frame = m_frame ? m_frame->FrameWindow() : nullptr)
    PostMessageA(frame, WM_CLOSE, 0, 0);
}

void GeneralPage::SetFrameTitle() {
  if (HWND frame = m_frame ? m_frame->FrameWindow() : nullptr)
    SetWindowTextA(frame, (kMainTitlePrefix + m_server).c_str());
}

// Saves the list to the profile and gives the app the same copy, so the two agree after each
// write.
void GeneralPage::WriteHistory() {
  ProfileStringList(kServersSection).Write(kServerValuePrefix, m_history);
  if (VoskAdminApp* app = AdminApp())
    app->m_serverHistory = m_history;
}

BOOL GeneralPage::OnInitDialog() {
  Trace(1, "GeneralPage::OnInitDialog in");
  VoskAdminApp* app = AdminApp();
  ProfileStringList(kServersSection).Read(kServerValuePrefix, m_history);
  HWND combo = GetDlgItem(m_hWnd, IDC_SERVER_COMBO);
  m_serverCombo.SubclassWindow(combo);
  SStringArray listed;
  for (const std::string& entry : m_history) {
    // Names that differ only in case get one row. Each row goes in at index 0, so a history of a,
    // b, c shows as c, b, a; row 0 is then the last entry, the same one m_server takes below.
    if (std::any_of(listed.begin(), listed.end(),
                    [&](const std::string& seen) { return platform::iequals(seen, entry); }))
      continue;
    listed.push_back(entry);
    SendMessageA(combo, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
  }
  SendMessageA(combo, CB_SETCURSEL, 0, 0);
  m_server = m_history.empty() ? std::string() : m_history.back();
  char version[128];
  // The output is cut to fit the buffer: after the 9 characters of the prefix, 118 characters of
  // the version remain plus the terminator.
  std::snprintf(version, sizeof version, kVersionFormat,
                app ? app->m_productVersion.c_str() : "");
  m_versionText = version;
  m_closing = false;
  for (int id : {IDC_TEST_MAILBOX, IDC_PRIMARY_MAILBOX}) {
    EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
    ShowWindow(GetDlgItem(m_hWnd, id), SW_HIDE);
  }
  ShowWindow(GetDlgItem(m_hWnd, IDC_PRIMARY_LABEL), SW_HIDE);
  m_mailbox = kClickTestServer;
  m_serviceMachine = kClickTestServer;
  m_helpText = kHelpText;
  m_title = kTitleText;
  m_label = kLabelText;
  EnableWindow(combo, TRUE);
  // Writing the mailbox edit raises EN_CHANGE just as typing does. The flag tells OnCommand that
  // the change comes from the page itself.
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  Trace(1, "GeneralPage::OnInitDialog out");
  return TRUE;
}

BOOL GeneralPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return TRUE;
  EnableWindow(GetDlgItem(m_hWnd, IDC_PRIMARY_MAILBOX), app->m_access.settings == kReadWrite);
  // Coming back to this page drops the server connection, so the admin has to pass through
  // OnKillActive again to move on.
  app->ClearServerConnection(TRUE);
  return TRUE;
}

BOOL GeneralPage::OnQueryCancel() {
  // Must be set before the page is left: OnKillActive tests it and lets the page go without
  // checking the server, so closing works even with an empty or wrong name.
  m_closing = true;
  WriteHistory();
  return TRUE;
}

BOOL GeneralPage::OnCommand(int id, int code) {
  if (id == IDC_TEST_SERVER && code == BN_CLICKED) {
    OnGeneralTest();
    return TRUE;
  }
  if (id == IDC_SERVER_COMBO && (code == CBN_EDITCHANGE || code == CBN_SELCHANGE)) {
    OnServerEdited();
    return TRUE;
  }
  if (id == IDC_PRIMARY_MAILBOX && code == EN_CHANGE) {
    VoskAdminApp* app = AdminApp();
    // Only the first real edit after the mailbox was known has an effect: it enables the test
    // button and clears the flag, so later keystrokes do nothing here.
    if (app && app->m_mailboxDNKnown && !m_filling) {
      EnableWindow(GetDlgItem(m_hWnd, IDC_TEST_MAILBOX), TRUE);
      app->m_mailboxDNKnown = 0;
    }
    return TRUE;
  }
  return FALSE;
}

// Acts once per successful check. After the first keystroke m_serverChecked is 0 and further edits
// return at once, so the store is not closed again for each character.
void GeneralPage::OnServerEdited() {
  VoskAdminApp* app = AdminApp();
  if (!app || !app->m_serverChecked)
    return;
  app->m_serverChecked = 0;
  EnableWindow(GetDlgItem(m_hWnd, IDC_TEST_SERVER), TRUE);
  EnableWindow(GetDlgItem(m_hWnd, IDC_TEST_MAILBOX), FALSE);
  EnableWindow(GetDlgItem(m_hWnd, IDC_PRIMARY_MAILBOX), FALSE);
  m_filling = true;
  SetDlgItemTextA(m_hWnd, IDC_PRIMARY_MAILBOX, kClickTestServerShort);
  SetDlgItemTextA(m_hWnd, IDC_SERVICE_MACHINE, kClickTestServerShort);
  m_filling = false;
  m_mailbox = kClickTestServerShort;
  m_serviceMachine = kClickTestServerShort;
  app->DeinitialiseStore();
  SetFocus(GetDlgItem(m_hWnd, IDC_SERVER_COMBO));
}

// Removes every entry equal to the name without regard to case, then appends it with the new
// spelling. With ten servers stored, adding a known one leaves ten; adding a new one makes eleven,
// and the oldest at the front is dropped. The combo box gains a row only for a new name, and only
// if the page has a window.
void GeneralPage::AddServerToHistory(const std::string& server) {
  bool known = false;
  for (auto it = m_history.begin(); it != m_history.end();) {
    if (platform::iequals(*it, server)) {
      it = m_history.erase(it);
      known = true;
    } else {
      ++it;
    }
  }
  m_history.push_back(server);
  while (m_history.size() > static_cast<size_t>(kServerHistoryMax))
    m_history.erase(m_history.begin());
  if (!known && m_hWnd)
    SendMessageA(GetDlgItem(m_hWnd, IDC_SERVER_COMBO), CB_INSERTSTRING, 0,
                 reinterpret_cast<LPARAM>(server.c_str()));
}

// An absent version is accepted. On a mismatch the window is already asked to close when this
// returns false, so callers must stop there and not rebuild the tabs.
bool GeneralPage::VersionAccepted() {
  VoskAdminApp* app = AdminApp();
  int version = app->ReadINIInt("Settings", "Version", kVersionAbsent);
  if (version == kVersionAbsent || version == kConfigVersion)
    return true;
  Trace(1, "ERROR!  Admin config version=%d  Server config version=%d", kConfigVersion, version);
  Message("%s", kVersionMessage);
  CloseMainWindow();
  return false;
}

void GeneralPage::OnGeneralTest() {
  Trace(1, "GeneralPage::OnGeneralTest in");
  VoskAdminApp* app = AdminApp();
  UpdateData(TRUE);
  if (m_server.empty()) {
    Message("%s", kNoNameMessage);
    return;
  }
  // Filled by CheckServer. A nonzero value suppresses the plain "checked OK" message, though the
  // login itself still goes on.
  int degraded = 0;
  if (!IsExchangeServer(m_server.c_str())) {
    Message(kNotExchangeMessage, m_server.c_str());
    app->m_serverChecked = 0;
    SetFocus(GetDlgItem(m_hWnd, IDC_SERVER_COMBO));
  } else if (!CheckServer(m_server.c_str(), &degraded)) {
    app->m_serverChecked = 0;
  } else {
    SetFrameTitle();
    AddServerToHistory(m_server);
    // An empty machine name is taken to mean that the service has never run against this server.
    // Here that only gives a message; in OnKillActive it keeps the admin on the page.
    m_serviceMachine = app->ReadINIString("Settings", "VoskServer");
    m_mailbox = app->m_primaryMailboxName;
    UpdateData(FALSE);
    if (!m_serviceMachine.empty()) {
      if (m_mailbox.empty())
        Message("%s", kEnterMailboxMessage);
      else if (!degraded)
        Message("%s", kCheckedMessage);
    } else {
      Message("%s", kNeverRunMessage);
    }
    if (!app->m_writable)
      Message("%s", kReadOnlyMessage);
    app->m_currentServer = m_server;
    if (!VersionAccepted())
      return;
    if (m_frame)
      m_frame->RebuildTabs();
  }
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  Trace(1, "GeneralPage::OnGeneralTest out");
}

BOOL GeneralPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  // While the tabs are being rebuilt the page agrees at once, so the rebuild does not set off the
  // login and its message boxes.
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "GeneralPage::OnKillActive in");
  UpdateData(TRUE);
  if (m_closing)
    return TRUE;
  if (m_server.empty()) {
    Message("%s", kNoNameMessage);
    return FALSE;
  }
  if (!IsExchangeServer(m_server.c_str())) {
    Message(kNotExchangeMessage, m_server.c_str());
    app->m_serverChecked = 0;
    return FALSE;
  }
  // The name test above runs on every leave, but this costlier check runs only if the test button
  // has not already passed or the name was edited since.
  if (!app->m_serverChecked) {
    int degraded = 0;
    if (!CheckServer(m_server.c_str(), &degraded))
      return FALSE;
    SetFrameTitle();
    AddServerToHistory(m_server);
  }
  m_serviceMachine = app->ReadINIString("Settings", "VoskServer");
  if (m_serviceMachine.empty()) {
    Message("%s", kNeverRunLeaveMessage);
    return FALSE;
  }
  EnableWindow(GetDlgItem(m_hWnd, IDC_TEST_MAILBOX), app->m_writable ? TRUE : FALSE);
  EnableWindow(GetDlgItem(m_hWnd, IDC_PRIMARY_MAILBOX), app->m_writable ? TRUE : FALSE);
  // Zeroed beforehand, so a failed GetComputerNameA only puts an empty name in the trace.
  char computer[256] = {};
  DWORD size = sizeof computer;
  GetComputerNameA(computer, &size);
  Trace(1,
        "This Plim Compression Admin is on a %s system called '%s' connecting to an Exchange "
        "server called '%s' which was last connected to by a Plim Compression Service on '%s'",
        app->m_ntFlag ? "Windows NT or 2000" : "Windows 9X", computer, m_server.c_str(),
        m_serviceMachine.c_str());
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  WriteHistory();
  if (app->ReadINIInt("Settings", "ProcessingScope", kScopeNeverChosen) == kScopeNeverChosen) {
    HWND sheet = GetParent(m_hWnd);
    // The dialog's owner is the frame, so the sheet is disabled separately while it is open. It
    // must be enabled again whatever the dialog returns, or the page would stay dead.
    EnableWindow(sheet, FALSE);
    ScopeDialog scope;
    scope.DoModal(m_frame ? m_frame->FrameWindow() : sheet);
    EnableWindow(sheet, TRUE);
  }
  if (!VersionAccepted())
    return FALSE;
  std::string critical = app->SettingsFolder() + kCriticalErrorFile;
  // The existence of the file is the signal. IDOK closes the console and refuses the leave; any
  // other answer continues to the tabs.
  if (GetFileAttributesA(critical.c_str()) != INVALID_FILE_ATTRIBUTES) {
    CriticalErrorDialog dialog(critical);
    if (dialog.DoModal(m_frame ? m_frame->FrameWindow() : m_hWnd) == IDOK) {
      CloseMainWindow();
      return FALSE;
    }
  }
  if (m_frame)
    m_frame->RebuildTabs();
  Trace(1, "GeneralPage::OnKillActive out");
  return TRUE;
}

// admin/StatisticsPage.cpp - the statistics page and its two counting walks

#include "admin/StatisticsPage.h"

#include "admin/ProgDlg.h"
#include "admin/VoskAdminApp.h"

#include "server/MailboxIterator.h"

#include "common/ExecutionTrace.h"
#include "common/FolderIterator.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <thread>

namespace {

// Counts mailboxes or public folders when a button is pressed and shows the result beside it. One
// table ties button, text control, label and scope together, and its row order is also the order
// of m_texts, so the template, the data exchange and the command handler agree by index. A press
// goes from OnCommand to CountMailboxes or CountFolders, which makes sure of the admin's session,
// opens a progress window and runs a walk object. The walk objects only count and watch for
// Cancel; their base classes do the walking.
constexpr const char* kClickCount = "Click 'Count'";
constexpr const char* kCancelled = "Cancelled";
constexpr const char* kUnknown = "Unknown";
constexpr const char* kFailedAccess = "Failed access";
constexpr const char* kFailedToCount = "Failed to count";
constexpr const char* kNoRightsMessage =
    "You are not logged in as an administrative user, so do not have the appropriate "
    "permission to access the required directory details";
constexpr const char* kNoExchangeMessage =
    "Unable to access the Exchange system - this may be because you are using an Exchange 5.5 "
    "system installed on Windows 2000, in which case you need to reconfigure Exchange's LDAP "
    "port - see the manual";

// Buttons and their result texts in the order of the page's texts: mailboxes at scopes
// 2, 1, 0, then public folders at scopes 0 to 3.
struct Count {
  int button, text;
  bool mailboxes;
  // The two walks number their scopes differently: 0 is the whole organization for mailboxes but
  // this server for public folders, so a scope means nothing without the `mailboxes` flag.
  int scope;
  const char* label;
};
// The loops over seven rows and the size of m_texts depend on this table's length, so a new row
// needs all of them changed.
constexpr Count kCounts[] = {
    {IDC_STATS_MBOX_SERVER, IDC_STATS_MBOX_SERVER_TEXT, true, 2, "On this server:"},
    {IDC_STATS_MBOX_SITE, IDC_STATS_MBOX_SITE_TEXT, true, 1, "In this site or admin group:"},
    {IDC_STATS_MBOX_ORG, IDC_STATS_MBOX_ORG_TEXT, true, 0, "In this organization:"},
    {IDC_STATS_FOLDERS_SERVER, IDC_STATS_FOLDERS_SERVER_TEXT, false, 0, "Homed on this server:"},
    {IDC_STATS_FOLDERS_SITE, IDC_STATS_FOLDERS_SITE_TEXT, false, 1,
     "Homed at this site or admin group:"},
    {IDC_STATS_FOLDERS_REPLICATED, IDC_STATS_FOLDERS_REPLICATED_TEXT, false, 2,
     "Replicated or homed at this site or admin group:"},
    {IDC_STATS_FOLDERS_VISIBLE, IDC_STATS_FOLDERS_VISIBLE_TEXT, false, 3,
     "Visible from this server:"},
};

platform::ui::DialogTemplate makeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Statistics";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  t.items.push_back({0, "Button", "Mailboxes", BS_GROUPBOX, 0, 6, 4, 308, 56});
  t.items.push_back({0, "Button", "Public folders", BS_GROUPBOX, 0, 6, 64, 308, 70});
  short y = 16;
  for (const Count& c : kCounts) {
    // The mailbox rows stand at 16, 30 and 44. The next would be 58, which is still inside the
    // first group box, so the first folder row jumps to 76 and the rest follow at 90, 104 and 118.
    if (!c.mailboxes && y < 76)
      y = 76;
    const short text = static_cast<short>(y + 2);
    t.items.push_back({0, "Static", c.label, SS_LEFT, 0, 14, text, 170, 10});
    t.items.push_back({c.text, "Static", kClickCount, SS_LEFT | SS_NOPREFIX, 0, 188, text, 70, 10});
    t.items.push_back({c.button, "Button", "Count", BS_PUSHBUTTON | WS_TABSTOP, 0, 262, y, 46, 12});
    y = static_cast<short>(y + 14);
  }
  return t;
}

// Counts the public folders of one scope of the admin's session.
class StatisticsIterator final : public FolderIterator {
public:
  StatisticsIterator(const FolderIteratorParameters& parameters, ProgDlg& progress)
      : FolderIterator(parameters), progress_(progress) {}
  // Only public stores are accepted, which keeps mailbox folders out of the count.
  bool FoundStore(LPMDB, const SString&, bool isPublic) override { return isPublic; }
  bool FoundFolder(LPMAPIFOLDER, const SString&, const SString&) override {
    ++count;
    char text[64];
    std::snprintf(text, sizeof text, "Counting Folders: Found %d", count);
    progress_.SetText(text);
    progress_.Tick();
    return true;
  }
  // Cancel is noticed here and not in FoundFolder, which lets the walk go on after each folder.
  bool ShouldIteratorAbort() override {
    if (!progress_.IsCancelled())
      return false;
    Trace(1, "StatisticsIterator::User canceled iteration");
    return true;
  }
  int count = 0;

private:
  ProgDlg& progress_;
};

// Counts the mailboxes of one scope of the directory, as the service walks them.
class StatisticsMailboxIterator final : public MailboxIterator {
public:
  StatisticsMailboxIterator(IAddrBook* addressBook, const SString& siteDN, const SString& server,
                            int scope, int port, ProgDlg& progress)
      : MailboxIterator(addressBook, siteDN, server, scope, false), progress_(progress) {
    // The base constructor takes no port, so it is set here, before a walk can start.
    ldapPort = port;
  }
  // Returning false asks the walk to stop. The mailbox at hand is already counted by then, which
  // does no harm because CountMailboxes drops the number after a cancel.
  bool FoundMailbox(const SString&, const SString&, const SString&, LPUNKNOWN) override {
    ++count;
    std::this_thread::yield();
    if (progress_.IsCancelled())
      return false;
    char text[64];
    std::snprintf(text, sizeof text, "Counting Users: Found %d", count);
    progress_.SetText(text);
    progress_.Tick();
    return true;
  }
  int count = 0;

private:
  ProgDlg& progress_;
};

} // namespace

const platform::ui::DialogTemplate* StatisticsPage::Template() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

void StatisticsPage::DoDataExchange(CDataExchange* dx) {
  for (size_t n = 0; n < 7; ++n)
    DDX_Text(dx, kCounts[n].text, m_texts[n]);
}

void StatisticsPage::ResetTexts() {
  for (std::string& text : m_texts)
    text = kClickCount;
}

BOOL StatisticsPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  m_activated = true;
  // The first text is empty only before the page was first shown. After that the counts are
  // cleared only if the server changed since OnKillActive noted it: leaving on server A and coming
  // back on B clears them, coming back on A keeps them.
  if (m_texts[0].empty() || (app && app->m_currentServer != m_server)) {
    ResetTexts();
    UpdateData(FALSE);
  }
  return TRUE;
}

BOOL StatisticsPage::OnKillActive() {
  if (VoskAdminApp* app = AdminApp())
    m_server = app->m_currentServer;
  return TRUE;
}

BOOL StatisticsPage::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  for (size_t n = 0; n < 7; ++n) {
    if (kCounts[n].button != id)
      continue;
    if (kCounts[n].mailboxes) {
      // The result goes into m_texts as well as to the control, so a later data exchange shows the
      // same text.
      m_texts[n] = CountMailboxes(kCounts[n].scope);
    } else {
      int count = CountFolders(kCounts[n].scope);
      m_texts[n] = count < 0 ? std::string(kCancelled) : std::to_string(count);
    }
    SetDlgItemTextA(m_hWnd, kCounts[n].text, m_texts[n].c_str());
    return TRUE;
  }
  return FALSE;
}

int StatisticsPage::CountFolders(int scope) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return 0;
  FolderIteratorParameters parameters;
  parameters.processingScope = scope;
  parameters.serverName = app->m_currentServer;
  parameters.siteDN = app->ReadINIString("Server", "SiteDN");
  parameters.mailboxScope = kMailboxScopeFromProcessing;
  parameters.settingsFolder = kServiceFolder;
  // The session is read from the admin store further down, so the logon must come first; this also
  // replaces a session that has died.
  if (!app->InitaliseStore()) {
    app->ShowStoreLogonError();
    return 0;
  }
  // The walk keeps a reference to the progress window, so the window is declared first and
  // destroyed last.
  ProgDlg progress(m_hWnd, "Counting Folders: Please Wait", TRUE, 10);
  StatisticsIterator walk(parameters, progress);
  walk.SetLdapPort(app->ReadINIInt("Settings", "LDAPPort", 389));
  walk.SetProcessRange(true, false, ExchangeEntryId(), SString(), nullptr);
  if (m_onProgress)
    m_onProgress(progress);
  LPMAPISESSION session = app->AdminStore().Session();
  progress.Run([&] { walk.IterateStores(session); });
  // The count is read only after Run has come back; -1 keeps a cancel apart from a true count of
  // 0.
  return progress.IsCancelled() ? -1 : walk.count;
}

std::string StatisticsPage::CountMailboxes(int scope) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return kUnknown;
  {
    // The inner block ends the wait cursor before the progress window opens, so that its Cancel
    // button is used with the normal cursor.
    CWaitCursor wait;
    Trace(2, "Preparing to Count Users: Please Wait");
    if (!app->InitaliseStore()) {
      app->ShowStoreLogonError();
      return kUnknown;
    }
  }
  ProgDlg progress(m_hWnd, "Counting Users - Please Wait", TRUE, 10);
  StatisticsMailboxIterator counter(app->AddressBook(), app->ReadINIString("Server", "SiteDN"),
                                    app->m_currentServer, scope,
                                    app->ReadINIInt("Settings", "LDAPPort", 389), progress);
  if (m_onProgress)
    m_onProgress(progress);
  // Starting from the failed value means a walk that never sets a result is shown as "Failed to
  // count" and not as a number.
  int result = MailboxIterator::kWalkFailed;
  progress.Run([&] { result = counter.IterateMailboxes(); });
  // Cancel is tested before the result, because a walk stopped by the user may also report that it
  // did not complete.
  if (progress.IsCancelled())
    return kCancelled;
  if (result == MailboxIterator::kWalkAccessDenied) {
    app->ShowMessage(0, TRUE, "%s", kNoRightsMessage);
    return kFailedAccess;
  }
  if (result == MailboxIterator::kWalkOperationsError) {
    app->ShowMessage(0, TRUE, "%s", kNoExchangeMessage);
    return kFailedAccess;
  }
  if (result != MailboxIterator::kWalkCompleted)
    return kFailedToCount;
  return std::to_string(counter.count);
}

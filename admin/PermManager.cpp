// admin/PermManager.cpp - the Permissions Manager page

#include "admin/PermManager.h"

#include "admin/PermDialogs.h"
#include "admin/PermResults.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <mutex>

namespace {

// Lets an administrator set up a permission search, runs it and opens the results dialog. The
// steps share one m_criteria: OnInitDialog fills it from PermSettings and the stored user lists,
// the dialogs opened by RunDialog work on it, OnRunSearch hands it to a PermIterator, and
// OnKillActive writes it back. OnInitDialog has to run first because it makes m_settings; until
// then OnSetActive and OnKillActive only call the base class. OnSetActive brings the criteria into
// line with the current server and the user's access before the page is shown.
platform::ui::DialogTemplate contactTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Permissions Manager";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 280;
  t.cy = 120;
  t.items = {
      {0, "Static",
       "The permissions of some folders could not be retrieved with the Exchange rights of the "
       "current Windows user.",
       SS_LEFT, 0, 8, 6, 264, 18},
      {0, "Static", "Logging on as an Exchange administrator may show more of them.", SS_LEFT, 0, 8, 28,
       264, 10},
      {0, "Static", "Such folders are listed with the permissions 'Contact'", SS_LEFT, 0, 8, 44, 264, 10},
      {0, "Static", "and the folder contact shown as 'Mailbox'.", SS_LEFT, 0, 8, 58, 264, 10},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 112, 96, 54, 14},
  };
  return t;
}

// The notice for a search that could not read every list. call_once registers the template before
// its first use and keeps later notices from registering it again. DoDataExchange is empty because
// the dialog holds only fixed text and OK.
class PermContact : public platform::ui::DataDialog {
public:
  INT_PTR DoModal(HWND parent) {
    static std::once_flag once;
    std::call_once(once, [] { platform::ui::addDialogTemplate(nullptr, IDD_PERM_CONTACT, contactTemplate()); });
    return DataDialog::DoModal(nullptr, IDD_PERM_CONTACT, parent);
  }

protected:
  void DoDataExchange(CDataExchange*) override {}
};

// Requires that AdminApp() is not null; showMessage tests for that itself and then shows nothing.
VoskAdminApp& app() { return *AdminApp(); }

void showMessage(const char* text) {
  if (VoskAdminApp* a = AdminApp())
    a->ShowMessage(0, TRUE, "%s", text);
}

} // namespace

// The first failing test decides the message, so a user with several problems sees them one at a
// time. Reassigning needs exactly one user, while adding takes one or more. A value of 1 in
// WhatMBoxes or WhatFolders needs its list or folder id; 0 in both leaves nothing to walk. The
// texts are literals, so the caller frees nothing.
const char* PermSearchRefusal(const PermSearchCriteria& c) {
  if (c.SearchAssignee == kAssignListed && c.SearchUsers.empty())
    return "You have specified searching for a user, but none is specified - aborting search";
  if (c.WhatMBoxes == 1 && c.PolicyMailboxes.empty())
    return "You have specified searching in specified mailboxes, but none are specified - aborting "
           "search";
  if (c.WhatFolders == 1 && c.WhatFolderRootID.GetSize() == 0)
    return "You have specified searching in a specified folder, but have not specified one - "
           "aborting search";
  if (c.DoAction == kActionReassign && c.ReassignUsers.size() != 1)
    return "You have specified reassigning permissions, but have not specified to which user - "
           "aborting search";
  if (c.DoAction == kActionAdd && c.AddNewUsers.empty())
    return "You have specified adding new permissions, but have not specified for which user - "
           "aborting search";
  if (c.WhatFolders == 0 && c.WhatMBoxes == 0)
    return "You have not specified where to search - aborting search";
  return nullptr;
}

// Every part ends in a blank so that the pieces join without further tests. With 1 and 2 the text
// reads "failed to access 1 public folder and 2 mailboxes due to permissions"; with 0 and 2 both
// the first part and "and" drop out.
std::string PermAccessFailureMessage(int publicFailed, int mailboxesFailed) {
  if (!publicFailed && !mailboxesFailed)
    return {};
  std::string text = "Permissions Manager failed to access ";
  char part[64];
  if (publicFailed) {
    std::snprintf(part, sizeof part, "%d public folder%s ", publicFailed, publicFailed == 1 ? "" : "s");
    text += part;
  }
  if (publicFailed && mailboxesFailed)
    text += "and ";
  if (mailboxesFailed) {
    std::snprintf(part, sizeof part, "%d mailbox%s ", mailboxesFailed, mailboxesFailed == 1 ? "" : "es");
    text += part;
  }
  return text + "due to permissions and/or connectivity issues. These will be excluded from the results.";
}

// "\Sales\Europe" gives "\Sales", "\Sales" gives "\" because its only backslash is at position 0,
// and "Sales" gives an empty string.
std::string PermRootPath(const std::string& folderName) {
  size_t slash = folderName.rfind('\\');
  if (slash == std::string::npos)
    return {};
  return slash == 0 ? std::string("\\") : folderName.substr(0, slash);
}

PermManager::PermManager() { m_criteria.SetFirstStart(); }

PermManager::~PermManager() = default;

// Built on the first call and kept in a static, so the returned pointer stays valid for later
// calls.
const platform::ui::DialogTemplate* PermManager::Template() {
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Permissions Manager";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 200;
    constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
    t.items = {
        {0, "Static",
         "This page allows you to search in public and private folders for permissions assigned to "
         "users, and optionally reassign or remove them.",
         SS_LEFT, 0, 8, 6, 284, 18},
        {IDC_PERM_WHAT_BUTTON, "Button", "What to search &for", kButton, 0, 8, 30, 104, 14},
        {IDC_PERM_WHAT_TEXT, "Static", "", SS_LEFT, 0, 118, 30, 176, 28},
        {IDC_PERM_FOLDERS_BUTTON, "Button", "What &folders to search for", kButton, 0, 8, 62, 104, 14},
        {IDC_PERM_FOLDERS_TEXT, "Static", "", SS_LEFT, 0, 118, 62, 176, 28},
        {IDC_PERM_WHERE_BUTTON, "Button", "Where to &search", kButton, 0, 8, 94, 104, 14},
        {IDC_PERM_WHERE_TEXT, "Static", "", SS_LEFT, 0, 118, 94, 176, 28},
        {IDC_PERM_DO_BUTTON, "Button", "What to &do", kButton, 0, 8, 126, 104, 14},
        {IDC_PERM_DO_TEXT, "Static", "", SS_LEFT, 0, 118, 126, 176, 28},
        {IDC_PERM_RUN, "Button", "&Run search", kButton, 0, 8, 176, 104, 14},
        {IDC_PERM_RESET, "Button", "R&eset critreria", kButton, 0, 118, 176, 90, 14},
    };
    return t;
  }();
  return &dialog;
}

// Anything but kReadWrite counts as read-only, and so does a missing application object.
void PermManager::SetReadOnly() {
  VoskAdminApp* a = AdminApp();
  m_readOnly = !a || a->m_access.permissions != kReadWrite;
}

BOOL PermManager::OnInitDialog() {
  CWaitCursor wait;
  // Made with the page's window: the console names its profile after the page objects.
  m_settings = std::make_unique<PermSettings>();
  m_settings->CopyTo(m_criteria);
  ReadPermUserLists(m_criteria);
  // Set after CopyTo, so the scope starts at 0 whatever the settings held.
  m_criteria.WhatScope = 0;
  SetReadOnly();
  return DataPropertyPage::OnInitDialog();
}

// Raises all four changed flags even for lists that were already empty, so that clearing counts as
// a change like any edit.
void PermManager::ClearLists() {
  for (ExtendedUserIdArray* list : {&m_criteria.SearchUsers, &m_criteria.PolicyMailboxes,
                                    &m_criteria.ReassignUsers, &m_criteria.AddNewUsers})
    list->clear();
  m_criteria.SearchUsersChanged = m_criteria.WhereMailboxesChanged = true;
  m_criteria.ReassignUsersChanged = m_criteria.AddNewUsersChanged = true;
}

// Leaves the criteria alone while the tabs are being rebuilt or before OnInitDialog has made
// m_settings. Otherwise an empty stored server means a first use and gets the full reset, a
// different server drops only what belonged to the old one, and an equal server keeps everything.
BOOL PermManager::OnSetActive() {
  VoskAdminApp* a = AdminApp();
  if (!a || a->m_tabRebuild || !m_settings)
    return DataPropertyPage::OnSetActive();
  m_activated = true;
  SetReadOnly();
  StringSetting& server = m_settings->ServerForValues();
  const std::string& current = a->m_currentServer;
  if (server.Get().empty()) {
    OnReset();
    server.Set(current);
  } else if (server.Get() != current) {
    server.Set(current);
    ClearLists();
    m_criteria.WhatFolderRoot.clear();
    m_criteria.WhatFolderRootID = ExchangeEntryId();
    PermSearchCriteria& c = m_criteria;
    // Tested before the choices below are set back, since afterwards nothing would show that one
    // of them was in use. The lists and the folder id are already empty here, so keeping such a
    // choice would make PermSearchRefusal stop the next search.
    if (c.SearchAssignee == kAssignListed || c.WhatMBoxes == 1 || c.WhatFolders == 1 ||
        c.DoAction == kActionReassign || c.DoAction == kActionAdd) {
      showMessage(kPermServerChanged);
      if (c.SearchAssignee == kAssignListed)
        c.SearchAssignee = 0;
      if (c.WhatMBoxes == 1)
        c.WhatMBoxes = 0;
      if (c.WhatFolders == 1)
        c.WhatFolders = 0;
      if (c.DoAction == kActionReassign || c.DoAction == kActionAdd)
        c.DoAction = kActionList;
    }
    // The kept results hold entry ids of the previous server's stores and folders.
    m_results.clear();
    SetReadOnly();
  }
  // Runs at each activation, after any server change, so that an action restored from the settings
  // cannot stay in force for a read-only user.
  if (m_readOnly) {
    showMessage(kPermReadOnly);
    m_criteria.DoAction = kActionList;
  }
  {
    CWaitCursor wait;
    // Returning FALSE refuses the activation, because the search needs the session of the admin's
    // store.
    if (!a->InitaliseStore()) {
      a->ShowStoreLogonError();
      return FALSE;
    }
  }
  ShowDescriptions();
  return DataPropertyPage::OnSetActive();
}

BOOL PermManager::OnKillActive() {
  VoskAdminApp* a = AdminApp();
  if (a && !a->m_tabRebuild && m_settings) {
    m_settings->CopyFrom(m_criteria);
    WriteChangedPermUserLists(m_criteria);
  }
  return DataPropertyPage::OnKillActive();
}

// Cancelling the sheet still saves the criteria, but only if OnSetActive got far enough to set
// m_activated; a page that was never shown has nothing to store.
BOOL PermManager::OnQueryCancel() {
  if (m_activated)
    OnKillActive();
  return TRUE;
}

void PermManager::OnReset() {
  m_criteria.SetReset();
  ClearLists();
  m_results.clear();
  ShowDescriptions();
}

// May be called before the page has a window, when there are no controls to fill.
void PermManager::ShowDescriptions() {
  if (!m_hWnd)
    return;
  SetDlgItemTextA(m_hWnd, IDC_PERM_WHAT_TEXT, DescribeWhat(m_criteria).c_str());
  SetDlgItemTextA(m_hWnd, IDC_PERM_FOLDERS_TEXT, DescribeFolderFilter(m_criteria).c_str());
  SetDlgItemTextA(m_hWnd, IDC_PERM_WHERE_TEXT, DescribeWhere(m_criteria).c_str());
  SetDlgItemTextA(m_hWnd, IDC_PERM_DO_TEXT, DescribeDo(m_criteria).c_str());
}

// The dialog gets no parent window, so the sheet around the page is disabled by hand to make the
// dialog modal and enabled again afterwards. The rights are recomputed before the texts, as the
// dialog may have changed the roles they depend on.
template <typename Dialog> void PermManager::RunDialog() {
  Dialog dialog(m_criteria);
  HWND holder = GetParent(m_hWnd);
  EnableWindow(holder, FALSE);
  dialog.DoModal(nullptr);
  EnableWindow(holder, TRUE);
  m_criteria.ComputeRights();
  ShowDescriptions();
}

BOOL PermManager::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_PERM_WHAT_BUTTON: RunDialog<PermWhat>(); return TRUE;
  case IDC_PERM_FOLDERS_BUTTON: RunDialog<PermFoldersDlg>(); return TRUE;
  case IDC_PERM_WHERE_BUTTON: RunDialog<PermWhere>(); return TRUE;
  case IDC_PERM_DO_BUTTON: RunDialog<PermDo>(); return TRUE;
  case IDC_PERM_RESET: OnReset(); return TRUE;
  case IDC_PERM_RUN: OnRunSearch(); return TRUE;
  default: return FALSE;
  }
}

// Runs in a fixed order: check the criteria, set the walk's range, walk, report what could not be
// read, then show the results. The iterator keeps references to m_criteria and m_results, so
// neither may be replaced during the walk.
void PermManager::OnRunSearch() {
  VoskAdminApp& a = app();
  int scope = a.ReadINIInt("Settings", "ProcessingScope", 0);
  std::string siteDN = a.ReadINIString("Server", "SiteDN");
  PermIterator walk(m_hWnd, m_criteria, m_results, a.m_currentServer, siteDN, scope != 0);
  walk.SetLdapPort(a.ReadINIInt("Settings", "LDAPPort", kDefaultLdapPort));
  // Cleared before the check, so that a refused search does not leave the results of an earlier
  // one behind.
  m_results.clear();
  if (const char* refusal = PermSearchRefusal(m_criteria)) {
    showMessage(refusal);
    return;
  }
  // Only a chosen folder has a parent path; the other choices pass an empty root and an empty id.
  std::string root = m_criteria.WhatFolders == 1 ? PermRootPath(m_criteria.WhatFolderRoot) : "";
  walk.SetProcessRange(m_criteria.WhatFolders == 2, m_criteria.WhatMBoxes == 2,
                       m_criteria.WhatFolders == 1 ? m_criteria.WhatFolderRootID : ExchangeEntryId(),
                       root, m_criteria.WhatMBoxes == 1 ? &m_criteria.PolicyMailboxes : nullptr);
  // The sheet stays enabled: the progress window it owns takes the Cancel.
  bool done = walk.Run(a.AdminStore().Session());
  // A cancelled walk opens no results dialog, even if it had already found entries.
  if (!done)
    return;
  // Store and folder failures are added together as public folders: 1 store and 2 folders are
  // reported as "3 public folders".
  std::string failures = PermAccessFailureMessage(walk.GetStoreFailures() + walk.GetFolderFailures(),
                                                  walk.GetMailboxFailures());
  if (!failures.empty())
    Trace(0, "%s", failures.c_str());
  // Comes before the test for no results, so that the user learns of unreadable lists even when
  // nothing matched.
  if (walk.IsIncomplete()) {
    PermContact notice;
    notice.DoModal(m_hWnd);
  }
  if (m_results.empty()) {
    showMessage(kPermNoMatch);
    return;
  }
  // As in RunDialog, the results dialog has a null parent and the sheet is disabled for as long as
  // it is open.
  HWND holder = GetParent(m_hWnd);
  EnableWindow(holder, FALSE);
  PermResults results(nullptr, m_criteria, m_results);
  results.DoModal();
  EnableWindow(holder, TRUE);
}

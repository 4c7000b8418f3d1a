// admin/PolicyWhere.cpp - where a policy searches

#include "admin/PolicyWhere.h"

#include "admin/AdminPolicyConsole.h"
#include "admin/BrowseFolder.h"
#include "admin/FoldersPage2.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

// Equal paths count as overlapping at once. Otherwise the longer path must begin with the shorter
// one, and the character right after that prefix must be a backslash, so the match ends at a whole
// folder name. An empty path therefore overlaps every path that starts with a backslash.
bool FoldersOverlap(const std::string& a, const std::string& b) {
  if (platform::iequals(a, b))
    return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  // The size test comes before the index, so longer[shorter.size()] stays in range. Two different
  // paths of equal length stop at that test or at the prefix comparison and give false.
  return platform::iequals(longer.substr(0, shorter.size()), shorter) &&
         longer.size() > shorter.size() && longer[shorter.size()] == '\\';
}

// ---- The dialog ---------------------------------------------------------------------------

namespace {

platform::ui::DialogTemplate whereTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Where to search";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 352;
  t.cy = 301;
  // Item order matters as well as position. WS_GROUP on a first radio button opens a group, and
  // the next WS_GROUP control closes it. That is why "All" is listed ahead of the path edit
  // although it is drawn below it: each set of three buttons must stay together for automatic
  // unchecking and for DDX_Radio.
  t.items = {
      {0, "Button", "Which public folders to search", BS_GROUPBOX, 0, 7, 7, 338, 98},
      {0, "Static", "Choose the public folders this policy searches.", SS_LEFT, 0, 14, 18, 320, 10},
      {IDC_WHERE_FOLDERS_NONE, "Button", "&None", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 14, 32, 200, 10},
      {IDC_WHERE_FOLDERS_NONE + 1, "Button", "Selected &folder and all subfolders:", BS_AUTORADIOBUTTON, 0, 14,
       44, 200, 10},
      {IDC_WHERE_FOLDERS_NONE + 2, "Button", "&All", BS_AUTORADIOBUTTON, 0, 14, 86, 200, 10},
      {IDC_WHERE_FOLDER_PATH, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_GROUP, 0, 26, 56, 240, 13},
      {IDC_WHERE_FOLDER_BROWSE, "Button", "&Browse", BS_PUSHBUTTON | WS_TABSTOP, 0, 272, 55, 60, 14},
      {IDC_WHERE_FOLDER_ONLY, "Button", "This folder only", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 26, 72, 120, 10},
      {IDC_WHERE_SCOPE, "Button", "&Configure Folder Scope", BS_PUSHBUTTON | WS_TABSTOP, 0, 232, 84, 100, 14},
      {0, "Button", "Which mailboxes to search", BS_GROUPBOX, 0, 7, 110, 338, 80},
      {0, "Static", "Choose the mailboxes this policy searches.", SS_LEFT, 0, 14, 121, 320, 10},
      {IDC_WHERE_MAILBOXES_NONE, "Button", "N&one", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 14, 135, 200,
       10},
      {IDC_WHERE_MAILBOXES_NONE + 1, "Button", "Selected &mailboxes or dlists:", BS_AUTORADIOBUTTON, 0, 14, 147,
       200, 10},
      {IDC_WHERE_MAILBOXES_NONE + 2, "Button", "A&ll", BS_AUTORADIOBUTTON, 0, 14, 175, 200, 10},
      {IDC_WHERE_MAILBOX_NAMES, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_GROUP, 0, 26, 159, 240,
       13},
      {IDC_WHERE_MAILBOX_BROWSE, "Button", "B&rowse", BS_PUSHBUTTON | WS_TABSTOP, 0, 272, 158, 60, 14},
      {0, "Button", "Search retained deleted items", BS_GROUPBOX, 0, 7, 195, 338, 80},
      {0, "Static",
       "This option selects whether deleted items should be searched. These are items retained "
       "in the 'dumpster' if 'deleted item retention' is configured. This does not refer to items "
       "in a mailbox's 'deleted items' folder.",
       SS_LEFT, 0, 14, 206, 320, 28},
      {IDC_WHERE_DELETED_NONE, "Button", "Don't search deleted items", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP,
       0, 14, 236, 200, 10},
      {IDC_WHERE_DELETED_NONE + 1, "Button", "Search both normal and deleted items", BS_AUTORADIOBUTTON, 0, 14,
       248, 200, 10},
      {IDC_WHERE_DELETED_NONE + 2, "Button", "Only search deleted items", BS_AUTORADIOBUTTON, 0, 14, 260, 200, 10},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 181, 280, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 237, 280, 50, 14},
      {IDC_WHERE_HELP, "Button", "Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 295, 280, 50, 14},
  };
  return t;
}

// The text goes through "%s", so a percent sign in a message is not read as a format.
void show(const char* text) { Trace(0, "%s", text); }

constexpr const char* kOverlapWarning =
    "Your source and destination folder hierarchies appear to overlap. You should change one of "
    "these unless this is your intention";
constexpr const char* kDeletedItemsWarning =
    "You have set the action to move messages to the Deleted Items folder. You should be aware "
    "that matched messages will ony be moved if the source folder is in a mailbox - for the "
    "selected public folder, matched messages will be deleted.";

} // namespace

INT_PTR PolicyWhere::DoModal(HWND parent) {
  // Built on the first call and reused by later ones; the title that names the policy is set in
  // OnInitDialog.
  static const platform::ui::DialogTemplate dialog = whereTemplate();
  return DataDialog::DoModal(dialog, parent);
}

BOOL PolicyWhere::OnInitDialog() {
  Trace(1, "PolicyWhere called for policy '%s'", m_policyName.c_str());
  SetWindowTextA(m_hWnd, ("Where to search for policy '" + m_policyName + "'").c_str());
  // Reset at each opening, so that afterwards the caller can tell whether the mailbox choice was
  // touched during this showing.
  m_mailboxesChanged = false;
  m_folderPath = m_where.WhatFolderRoot;
  m_folderId = m_where.WhatFolderRootID;
  m_mailboxNames = VoskAdminApp::JoinUserNames(m_where.PolicyMailboxes);
  m_mailboxChoice = m_where.WhatMBoxes;
  // The record keeps four folder values, but the dialog has three radio buttons and a check box. A
  // stored 3 opens as button 1 with "This folder only" ticked; 0, 1 and 2 select their own button
  // with the box clear. OnOK packs the pair again.
  m_folderChoice = m_where.WhatFolders == 3 ? 1 : m_where.WhatFolders;
  m_folderOnly = m_where.WhatFolders == 3 ? 1 : 0;
  m_deletedChoice = m_where.WhatFolderDelete;
  // The members are filled from the record before the base class initialises the dialog, and
  // UpdateEnabling follows because it decides from m_folderChoice and m_mailboxChoice.
  DataDialog::OnInitDialog();
  UpdateEnabling();
  return TRUE;
}

// One list serves both directions: UpdateData(TRUE) reads the controls into the members and
// UpdateData(FALSE) writes them back. A radio member holds the index within its group, so control
// 1002 gives m_folderChoice 1. The folder's entry id has no control and is carried in m_folderId
// alone.
void PolicyWhere::DoDataExchange(CDataExchange* dx) {
  DDX_Radio(dx, IDC_WHERE_FOLDERS_NONE, m_folderChoice);
  DDX_Text(dx, IDC_WHERE_FOLDER_PATH, m_folderPath);
  DDX_Check(dx, IDC_WHERE_FOLDER_ONLY, m_folderOnly);
  DDX_Radio(dx, IDC_WHERE_MAILBOXES_NONE, m_mailboxChoice);
  DDX_Text(dx, IDC_WHERE_MAILBOX_NAMES, m_mailboxNames);
  DDX_Radio(dx, IDC_WHERE_DELETED_NONE, m_deletedChoice);
}

void PolicyWhere::UpdateEnabling() {
  auto enable = [&](int id, bool on) { EnableWindow(GetDlgItem(m_hWnd, id), on ? TRUE : FALSE); };
  if (!m_editable) {
    // Relies on the ids running without a break from 1001 to 1015. OK, Cancel and Help lie outside
    // that range and stay usable. The scope button is left enabled because OnCommand can open that
    // dialog with its editable flag FALSE.
    for (int id = IDC_WHERE_FOLDERS_NONE; id <= IDC_WHERE_DELETED_NONE + 2; ++id)
      if (id != IDC_WHERE_SCOPE)
        enable(id, false);
    return;
  }
  // Decides from the members and not from the buttons, so UpdateData(TRUE) has to run first after
  // a click.
  for (int id : {IDC_WHERE_FOLDER_BROWSE, IDC_WHERE_FOLDER_PATH, IDC_WHERE_FOLDER_ONLY})
    enable(id, m_folderChoice == 1);
  for (int id : {IDC_WHERE_MAILBOX_BROWSE, IDC_WHERE_MAILBOX_NAMES})
    enable(id, m_mailboxChoice == 1);
}

BOOL PolicyWhere::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  if (id >= IDC_WHERE_FOLDERS_NONE && id <= IDC_WHERE_FOLDERS_NONE + 2) {
    UpdateData(TRUE);
    UpdateEnabling();
    return TRUE;
  }
  if (id >= IDC_WHERE_MAILBOXES_NONE && id <= IDC_WHERE_MAILBOXES_NONE + 2) {
    // A click on any of the three mailbox buttons sets the flag, even if the choice ends up where
    // it began.
    m_mailboxesChanged = true;
    UpdateData(TRUE);
    UpdateEnabling();
    return TRUE;
  }
  switch (id) {
  case IDC_WHERE_FOLDER_BROWSE: OnFolderBrowse(); return TRUE;
  case IDC_WHERE_MAILBOX_BROWSE: OnMailboxBrowse(); return TRUE;
  case IDC_WHERE_SCOPE: {
    // FolderScope receives a pointer to the record's own WhatScope, not to a copy, so what it
    // writes there does not wait for OK in this dialog.
    FolderScope scope(m_hWnd, &m_where.WhatScope, m_editable ? TRUE : FALSE);
    scope.DoModal();
    return TRUE;
  }
  case IDC_WHERE_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(IDD_POLICY_WHERE);
    return TRUE;
  default: return FALSE;
  }
}

void PolicyWhere::OnFolderBrowse() {
  CWaitCursor wait;
  // Picks up the current state of "This folder only", which selects the prompt below and decides
  // what choosing the root means. It also keeps the other edits from being overwritten by the
  // UpdateData(FALSE) at the end.
  UpdateData(TRUE);
  LPMDB store = AdminPublicStore("OnWhereFolderBrowse:Public store NULL, aborting");
  if (!store)
    return;
  int rootChosen = 0;
  BrowseFolder browse(m_hWnd, store,
                      m_folderOnly ? "Select the folder which you want to search"
                                   : "Select the folder from which you want to search - all "
                                     "subfolders will also be searched.",
                      &rootChosen, 0, IDD_BROWSE_FOLDER, 0);
  if (browse.DoModal() != IDOK)
    return;
  // The root is turned into a radio choice instead of a path. With "This folder only" ticked, it
  // selects "None" and clears the tick; without it, the choice becomes "All".
  if (rootChosen) {
    if (m_folderOnly) {
      m_folderOnly = 0;
      m_folderChoice = 0;
    } else {
      m_folderChoice = 2;
    }
  } else {
    // Path and entry id are replaced together, since OnOK checks the path alone but stores both.
    m_folderPath = browse.GetFolderPath();
    m_folderId = browse.GetFolderEntryId();
  }
  UpdateData(FALSE);
  UpdateEnabling();
}

void PolicyWhere::OnMailboxBrowse() {
  CWaitCursor wait;
  UpdateData(TRUE);
  VoskAdminApp* app = AdminStoreSession();
  if (!app)
    return;
  BOOL cancelled = FALSE;
  // The address book works directly on the record's list, so OnOK has no mailbox list to copy and
  // tests the record itself for being empty.
  app->AdminStore().ChooseFromAddressBook(m_hWnd, m_where.PolicyMailboxes, "Choose mailboxes",
                                          "Selected Mailboxes", "Add", "EX", TRUE, &cancelled);
  app->MakeLongTermMailboxList(m_where.PolicyMailboxes);
  // Rebuilt from the list after the long-term step, so the field shows what the record now holds.
  m_mailboxNames = VoskAdminApp::JoinUserNames(m_where.PolicyMailboxes);
  m_mailboxesChanged = true;
  UpdateData(FALSE);
}

// Each refusal returns with the dialog open, while the two warnings fall through to the next
// check. The choices are copied to the record only after the last check, so a refused OK leaves
// those fields as they were.
void PolicyWhere::OnOK() {
  if (!UpdateData(TRUE))
    return;
  if (m_folderChoice == 0 && m_mailboxChoice == 0) {
    show("You must select at least a folder or a mailbox to search");
    return;
  }
  if (m_folderChoice == 1 && m_folderPath.empty()) {
    show("If you choose 'Selected folder' you must choose a folder by clicking the 'Browse' button");
    return;
  }
  // Skipped when no public folder is searched. The overlap test also needs a destination that has
  // been chosen, hence the size check on its id. With destination \Sales\Old and search path
  // \Sales the warning appears and OK carries on; with "All" and an empty path, a destination such
  // as \Archive warns too.
  if (m_folderChoice != 0) {
    const int action = m_where.Action;
    if ((action == kPolicyActionCopy || action == kPolicyActionMove) && m_where.ActionFolderId.GetSize() != 0 &&
        FoldersOverlap(m_where.ActionFolderName, m_folderPath))
      show(kOverlapWarning);
    if (action == kPolicyActionMoveToDeletedItems)
      show(kDeletedItemsWarning);
  }
  if (m_mailboxChoice == 1 && m_where.PolicyMailboxes.empty()) {
    show("If you choose 'Selected mailboxes' you must choose at least one mailbox by clicking the "
         "'Browse' button");
    return;
  }
  m_where.WhatMBoxes = m_mailboxChoice;
  // The tick counts only with "Selected folder": choice 1 with the tick is stored as 3 and without
  // it as 1, while choice 2 stays 2 whatever the box says.
  m_where.WhatFolders = m_folderChoice == 1 && m_folderOnly ? 3 : m_folderChoice;
  m_where.WhatFolderRoot = m_folderPath;
  m_where.WhatFolderRootID = m_folderId;
  m_where.WhatFolderDelete = m_deletedChoice;
  Trace(1, "PolicyWhere done");
  EndDialog(m_hWnd, IDOK);
}

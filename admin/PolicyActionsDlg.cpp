// admin/PolicyActionsDlg.cpp - what a policy does with its matches

#include "admin/PolicyActionsDlg.h"

#include "admin/AdminPolicyConsole.h"
#include "admin/BrowseFolder.h"
#include "admin/PolicyRights.h"
#include "admin/PolicyWhere.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <vector>

// Edits what a policy does with its matches: the dialog copies the policy's record into members,
// shows the controls of the chosen action and writes the members back on OK. A click that changes
// the layout reads the controls into the members, and ApplyLayout then pushes them out again. OnOK
// gets the action code from ChosenAction and runs its checks before it stores the other fields.
// The tag name is edited in a second dialog on copies, which the first takes over on IDOK. The PST
// name check returns null for an acceptable name, so its result serves as both test and message.
const char* PstNameProblem(const std::string& name) {
  if (name.empty())
    return kPstNameMissing;
  // Two dots in a row are refused wherever they stand, so "a..b" fails as well as "..\x"; a single
  // dot, as in "mail.pst", passes.
  if (name.find_first_of("\\/:*?\"<>|") != std::string::npos || name.find("..") != std::string::npos)
    return kPstNameInvalid;
  // The loop variable is unsigned so that bytes from 0x80 up, as in accented letters, stay above
  // 0x20. As signed chars they would be negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F)
      return kPstNameInvalid;
  }
  // The length comes last and is counted in bytes: 50 pass and 51 fail. A name that is both too
  // long and has a bad character gets the message about the character.
  if (name.size() > kMaxPstName)
    return kPstNameTooLong;
  return nullptr;
}

// ---- The actions dialog ------------------------------------------------------------------

namespace {

// These numbers overlap the action dialog's own (1001 is also IDC_ACTION_CHOICE), which works
// because an id is looked up within one dialog window.
constexpr int IDC_TAG_NAME = 1001;
constexpr int IDC_TAG_STATUS = 1002;
constexpr int IDD_POLICY_ACTION_TAG = 4018;

// The controls of the different actions share the same area: the PST radio button, the delete
// group and the subject line all start near y = 40. The template is usable only after ApplyLayout
// has hidden the sets that don't belong to the chosen action.
platform::ui::DialogTemplate actionsTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Policy Actions";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 291;
  t.cy = 226;
  // The order of the items matters. WS_GROUP opens a radio group that runs to the next item with
  // WS_GROUP, so the serial tag check box ends the delete options and the administrators' edit
  // ends the mail options. Moving an item or dropping the style would merge groups and upset the
  // radio indexes.
  t.items = {
      {0, "Static", "What do you want to do with messages that match the search criteria?", SS_LEFT, 0, 7, 7,
       277, 10},
      {IDC_ACTION_CHOICE, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, 20, 200, 100},
      {IDC_ACTION_ONLY_MODIFIED, "Button",
       "Only process messages created or modified since the last time this policy was run",
       BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 180, 277, 10},
      {IDC_ACTION_SET_TAG, "Button", "Set tag name", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 192, 60, 14},
      {IDC_ACTION_PST, "Button", "Destination PST", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 7, 40, 100, 10},
      {IDC_ACTION_PST + 1, "Button", "Destination folder", BS_AUTORADIOBUTTON, 0, 7, 96, 100, 10},
      {IDC_ACTION_PST_TEXT, "Static", "The PST will be created by Brindle. It will be found in:", SS_LEFT, 0,
       19, 54, 260, 10},
      {IDC_ACTION_PST_LOCATION, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 19, 64, 260, 10},
      {IDC_ACTION_PST_LABEL, "Static", "PST Name", SS_LEFT, 0, 19, 78, 40, 10},
      {IDC_ACTION_PST_NAME, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 62, 76, 160, 13},
      {IDC_ACTION_BROWSE, "Button", "Browse for folder", BS_PUSHBUTTON | WS_TABSTOP, 0, 19, 110, 70, 14},
      {IDC_ACTION_FOLDER, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 95, 112, 190, 10},
      {IDC_ACTION_DELETE_GROUP, "Button", "Delete Options", BS_GROUPBOX, 0, 7, 40, 277, 70},
      {IDC_ACTION_DELETE_MESSAGE, "Button", "Delete the message", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0,
       14, 52, 200, 10},
      {IDC_ACTION_DELETE_MESSAGE + 1, "Button", "Move to 'Deleted Items' folder", BS_AUTORADIOBUTTON, 0, 14, 64,
       200, 10},
      {IDC_ACTION_DELETE_MESSAGE + 2, "Button", "Delete matching attachments", BS_AUTORADIOBUTTON, 0, 14, 76,
       200, 10},
      {IDC_ACTION_SERIAL_TAG, "Button", "Tag each message processed with a serial number in the subject line",
       BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 0, 14, 92, 265, 10},
      {IDC_ACTION_SUBJECT_LABEL, "Static", "E-mail subject", SS_LEFT, 0, 7, 42, 60, 10},
      {IDC_ACTION_SUBJECT, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 70, 40, 214, 13},
      {IDC_ACTION_TEXT_LABEL, "Static", "E-mail text", SS_LEFT, 0, 7, 60, 60, 10},
      {IDC_ACTION_TEXT, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 70, 58, 214, 13},
      {IDC_ACTION_MAIL_GROUP, "Button", "Mail Options", BS_GROUPBOX, 0, 7, 76, 277, 36},
      {IDC_ACTION_MAIL_OWNER, "Button", "Mail Owner", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 14, 90, 100,
       10},
      {IDC_ACTION_MAIL_OWNER + 1, "Button", "Mail Administrator", BS_AUTORADIOBUTTON, 0, 120, 90, 100, 10},
      {IDC_ACTION_ADMIN_LABEL, "Static", "Administrator E-mail address", SS_LEFT, 0, 7, 118, 120, 10},
      {IDC_ACTION_ADMINS, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_GROUP, 0, 7, 130, 210, 13},
      {IDC_ACTION_ADMIN_BROWSE, "Button", "Browse", BS_PUSHBUTTON | WS_TABSTOP, 0, 224, 129, 60, 14},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 120, 206, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 176, 206, 50, 14},
      {IDC_ACTION_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 234, 206, 50, 14},
  };
  return t;
}

platform::ui::DialogTemplate tagTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Policy Action Tag";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 244;
  t.cy = 175;
  t.items = {
      {0, "Static",
       "A Policy Action Tag name is used in conjunction with the \"only process messages modified "
       "since the last run\" option. The tag is written to each message processed, and is used to "
       "identify whether the message has been modified since the last run.",
       SS_LEFT, 0, 7, 7, 230, 40},
      {0, "Static",
       "If you change this tag name, this policy will 'forget' all the messages it has previously "
       "processed.",
       SS_LEFT, 0, 7, 50, 230, 20},
      {0, "Static",
       "If you use the same tag name as another policy, then this policy will only process "
       "messages modified since the other policy ran.",
       SS_LEFT, 0, 7, 72, 230, 20},
      {IDC_TAG_NAME, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 98, 230, 13},
      {IDC_TAG_STATUS, "Static", "", SS_LEFT, 0, 7, 116, 230, 20},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 73, 154, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 129, 154, 50, 14},
      {IDC_ACTION_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 187, 154, 50, 14},
  };
  return t;
}

// The text is passed as an argument to "%s", so a percent sign in a message is not read as a
// format.
void show(const char* text) { Trace(0, "%s", text); }

// The order must match the kActionItem constants, because the position in the drop-down is used
// directly as m_item. The combo box has no sort style, so the items keep this order.
constexpr const char* kItems[] = {"Nothing, just list them", "Copy them to the selected folder",
                                  "Move them to the selected folder", "Delete", "Mail Results"};

} // namespace

INT_PTR CPolicyActionsDlg3::DoModal(HWND parent) {
  // The template is built at the first call and shared by later ones; what differs between
  // policies is filled in by OnInitDialog.
  static const platform::ui::DialogTemplate dialog = actionsTemplate();
  return DataDialog::DoModal(dialog, parent);
}

// Loads the members from the policy and fills the drop-down before values are sent to the
// controls, since an index can't be selected in an empty list. ApplyLayout then needs m_item,
// m_location and the other choices to be set already.
BOOL CPolicyActionsDlg3::OnInitDialog() {
  SetWindowTextA(m_hWnd, ("Actions for policy '" + m_policyName + "'").c_str());
  const WhereCriteria& w = m_policy.Where;
  m_onlyModified = w.OnlyModified ? 1 : 0;
  m_tagMessages = w.TagMessages ? 1 : 0;
  m_createGhosts = w.CreateGhosts;
  m_tagName = w.OnlyModifiedTagName;
  m_tagFixed = w.OnlyModifiedTagNameFixed;
  // A tag that isn't fixed is replaced when the dialog was opened under a name other than the
  // stored one. With stored name "Old" and dialog name "New", an unfixed tag becomes "New", while
  // a fixed one keeps its stored value.
  if (!m_tagFixed && m_policy.GetName() != m_policyName)
    m_tagName = m_policyName; // the tag follows the policy's name
  m_pstName = w.ActionPSTName;
  // Any stored location other than the PST one selects the folder button.
  m_location = w.ActionLocation == kActionLocationPst ? 0 : 1;
  m_folderName = w.ActionFolderName;
  m_folderId = w.ActionFolderId;
  m_admins = VoskAdminApp::JoinUserNames(w.PolicyAdmins);
  std::string service;
  if (VoskAdminApp* app = AdminApp())
    service = app->ReadINIString("Settings", "VoskServer");
  // This path is for display; OnOK doesn't store it. Without an application object the server part
  // stays empty.
  m_pstLocation = "\\\\" + service + "\\CorvPol_PST_for_retrievals";
  for (const char* item : kItems)
    SendMessageA(GetDlgItem(m_hWnd, IDC_ACTION_CHOICE), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  switch (w.Action) {
  case kPolicyActionCopy: m_item = kActionItemCopy; break;
  case kPolicyActionMove: m_item = kActionItemMove; break;
  case kPolicyActionDeleteMessages:
  case kPolicyActionMoveToDeletedItems:
  case kPolicyActionDeleteAttachments:
    m_item = kActionItemDelete;
    // The subtraction turns the action code into a radio index, so the three delete codes must be
    // consecutive and in the order of the buttons: message, Deleted Items, attachments.
    // ChosenAction adds the same base back.
    m_deleteChoice = w.Action - kPolicyActionDeleteMessages;
    break;
  case kPolicyActionMailAdministrator:
    m_item = kActionItemMail;
    m_mailChoice = 1;
    break;
  // m_mailChoice keeps its initial 0 here, which is the owner button.
  case kPolicyActionMailUser: m_item = kActionItemMail; break;
  // Action codes that have no entry of their own in the drop-down show as the list item.
  default: m_item = kActionItemList; break;
  }
  DataDialog::OnInitDialog();
  ApplyLayout();
  // The loop relies on the ids from 1001 to 1026 being contiguous. OK, Cancel and Help lie outside
  // that range and stay usable when the policy is read-only.
  if (!m_editable)
    for (int id = IDC_ACTION_CHOICE; id <= IDC_ACTION_ADMIN_BROWSE; ++id)
      EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
  return TRUE;
}

// Runs in both directions: UpdateData(TRUE) fills the members from the controls and
// UpdateData(FALSE) does the reverse. The tag name, its fixed flag, the folder's entry id and
// m_createGhosts have no control here, so they change only by direct assignment.
void CPolicyActionsDlg3::DoDataExchange(CDataExchange* dx) {
  DDX_CBIndex(dx, IDC_ACTION_CHOICE, m_item);
  DDX_Check(dx, IDC_ACTION_ONLY_MODIFIED, m_onlyModified);
  DDX_Radio(dx, IDC_ACTION_PST, m_location);
  DDX_Text(dx, IDC_ACTION_PST_LOCATION, m_pstLocation);
  DDX_Text(dx, IDC_ACTION_PST_NAME, m_pstName);
  DDX_Text(dx, IDC_ACTION_FOLDER, m_folderName);
  DDX_Radio(dx, IDC_ACTION_DELETE_MESSAGE, m_deleteChoice);
  DDX_Check(dx, IDC_ACTION_SERIAL_TAG, m_tagMessages);
  DDX_Text(dx, IDC_ACTION_SUBJECT, m_subject);
  DDX_Text(dx, IDC_ACTION_TEXT, m_text);
  DDX_Radio(dx, IDC_ACTION_MAIL_OWNER, m_mailChoice);
  DDX_Text(dx, IDC_ACTION_ADMINS, m_admins);
}

// Sends the members to the controls and then shows or hides each set by m_item. Callers that react
// to a click must call UpdateData(TRUE) first, or the push would overwrite what the admin has just
// entered.
void CPolicyActionsDlg3::ApplyLayout() {
  auto place = [&](int id, bool shown, bool enabled = true) {
    HWND control = GetDlgItem(m_hWnd, id);
    ShowWindow(control, shown ? SW_SHOW : SW_HIDE);
    // A hidden control is disabled too, and a read-only dialog keeps its controls disabled however
    // often the layout is redone.
    EnableWindow(control, shown && enabled && m_editable ? TRUE : FALSE);
  };
  const bool tag = m_item == kActionItemList || m_item == kActionItemCopy || m_item == kActionItemMove;
  const bool destination = m_item == kActionItemCopy || m_item == kActionItemMove;
  const bool remove = m_item == kActionItemDelete;
  const bool mail = m_item == kActionItemMail;
  if (mail) {
    m_subject = m_policy.Where.MailSubject;
    m_text = m_policy.Where.MailBodyText;
  }
  UpdateData(FALSE);
  place(IDC_ACTION_CHOICE, true);
  // For a move the box is visible but greyed out. OnCommand has cleared it when the admin switches
  // to that item.
  place(IDC_ACTION_ONLY_MODIFIED, tag, m_item != kActionItemMove);
  // The tag button follows the check box, which is why a click on IDC_ACTION_ONLY_MODIFIED also
  // redoes the layout.
  place(IDC_ACTION_SET_TAG, tag, m_onlyModified != 0);
  const bool pst = m_location == 0;
  place(IDC_ACTION_PST, destination);
  place(IDC_ACTION_PST + 1, destination);
  for (int id : {IDC_ACTION_PST_TEXT, IDC_ACTION_PST_LOCATION, IDC_ACTION_PST_LABEL, IDC_ACTION_PST_NAME})
    place(id, destination, pst);
  for (int id : {IDC_ACTION_BROWSE, IDC_ACTION_FOLDER})
    place(id, destination, !pst);
  // Covers ids 1012 to 1015, the group box and its three radio buttons. The serial tag box, 1016,
  // is left out because it has a narrower condition of its own.
  for (int id = IDC_ACTION_DELETE_GROUP; id <= IDC_ACTION_DELETE_MESSAGE + 2; ++id)
    place(id, remove);
  // Index 1 is the move to Deleted Items, the one delete option that offers the serial number.
  place(IDC_ACTION_SERIAL_TAG, remove && m_deleteChoice == 1);
  // Runs from 1017 to 1023, that is the subject and text fields with their labels, the mail group
  // box and both mail buttons.
  for (int id = IDC_ACTION_SUBJECT_LABEL; id <= IDC_ACTION_MAIL_OWNER + 1; ++id)
    place(id, mail);
  for (int id : {IDC_ACTION_ADMIN_LABEL, IDC_ACTION_ADMINS, IDC_ACTION_ADMIN_BROWSE})
    place(id, mail && m_mailChoice == 1);
}

// The reverse of the switch in OnInitDialog. Item 3 with m_deleteChoice 2 gives
// kPolicyActionDeleteMessages + 2, the code that OnInitDialog maps back to "Delete matching
// attachments".
int CPolicyActionsDlg3::ChosenAction() const {
  switch (m_item) {
  case kActionItemCopy: return kPolicyActionCopy;
  case kActionItemMove: return kPolicyActionMove;
  case kActionItemDelete: return kPolicyActionDeleteMessages + m_deleteChoice;
  case kActionItemMail: return m_mailChoice == 1 ? kPolicyActionMailAdministrator : kPolicyActionMailUser;
  default: return kPolicyActionList;
  }
}

BOOL CPolicyActionsDlg3::OnCommand(int id, int code) {
  if (id == IDC_ACTION_CHOICE) {
    if (code == CBN_SELCHANGE) {
      UpdateData(TRUE);
      // Both flags are cleared after UpdateData(TRUE), which would otherwise read the old tick
      // back in, and before ApplyLayout, which sends the cleared box to the screen.
      m_onlyModified = 0;
      m_createGhosts = FALSE;
      ApplyLayout();
    }
    return TRUE;
  }
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_ACTION_PST:
  case IDC_ACTION_PST + 1:
  case IDC_ACTION_DELETE_MESSAGE:
  case IDC_ACTION_DELETE_MESSAGE + 1:
  case IDC_ACTION_DELETE_MESSAGE + 2:
  case IDC_ACTION_MAIL_OWNER:
  case IDC_ACTION_MAIL_OWNER + 1:
  case IDC_ACTION_ONLY_MODIFIED:
    UpdateData(TRUE);
    ApplyLayout();
    return TRUE;
  case IDC_ACTION_SET_TAG: {
    UpdateData(TRUE);
    // The tag dialog gets copies, so Cancel there leaves this dialog's tag alone. The accepted
    // values stay in members until OnOK writes them to the policy.
    PolActionTagDlg tag(m_tagName, m_tagFixed, m_policy.Server);
    if (tag.DoModal(m_hWnd) == IDOK) {
      m_tagName = tag.m_tagName;
      // A tag already used on messages counts as fixed from here on, so a later change of the
      // policy's name doesn't replace it.
      m_tagFixed = tag.m_used;
    }
    return TRUE;
  }
  case IDC_ACTION_BROWSE: OnBrowse(); return TRUE;
  case IDC_ACTION_ADMIN_BROWSE: OnAdminBrowse(); return TRUE;
  case IDC_ACTION_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(193);
    return TRUE;
  default: return FALSE;
  }
}

void CPolicyActionsDlg3::OnBrowse() {
  CWaitCursor wait;
  // Saves a PST name being typed, which the UpdateData(FALSE) at the end would otherwise replace
  // with the older member value.
  UpdateData(TRUE);
  LPMDB store = AdminPublicStore("PolicyActionsDlg::OnBrowse:Public store NULL, aborting");
  if (!store)
    return;
  int rootChosen = 0;
  BrowseFolder browse(m_hWnd, store, "Select the folder into which you want to move or copy the matched messages.",
                      &rootChosen, 0, IDD_BROWSE_FOLDER, 0);
  // The path and the entry id are taken together, so the name shown and the folder used stay a
  // pair. Choosing the root, like cancelling, keeps the earlier folder.
  if (browse.DoModal() == IDOK && !rootChosen) {
    m_folderName = browse.GetFolderPath();
    m_folderId = browse.GetFolderEntryId();
  }
  UpdateData(FALSE);
}

void CPolicyActionsDlg3::OnAdminBrowse() {
  CWaitCursor wait;
  UpdateData(TRUE);
  VoskAdminApp* app = AdminStoreSession();
  if (!app)
    return;
  BOOL cancelled = FALSE;
  // The list is edited in the policy's own record, with no copy in between, so cancelling this
  // dialog later doesn't bring the earlier administrators back.
  app->AdminStore().ChooseFromAddressBook(m_hWnd, m_policy.Where.PolicyAdmins, "Choose mailboxes",
                                          "Selected Mailboxes", "Add", "EX", TRUE, &cancelled);
  app->MakeLongTermMailboxList(m_policy.Where.PolicyAdmins);
  m_admins = VoskAdminApp::JoinUserNames(m_policy.Where.PolicyAdmins);
  UpdateData(FALSE);
}

// A refusal shows its message and returns with the dialog open. The order matters: destination and
// administrators are checked first, then the rights for a changed action, and the remaining fields
// are written once nothing can refuse any more.
void CPolicyActionsDlg3::OnOK() {
  if (!UpdateData(TRUE))
    return;
  WhereCriteria& w = m_policy.Where;
  const int action = ChosenAction();
  const bool copyOrMove = action == kPolicyActionCopy || action == kPolicyActionMove;
  if (m_location == 1) {
    // The entry id decides whether a folder was chosen, not the displayed path.
    if (copyOrMove && m_folderId.GetSize() == 0) {
      char text[128];
      std::snprintf(text, sizeof text, "You must select a public folder to %s messages into",
                    action == kPolicyActionCopy ? "copy" : "move");
      show(text);
      return;
    }
    // An overlap is a warning and doesn't stop the OK.
    if (copyOrMove && w.WhatFolders != 0 && FoldersOverlap(w.WhatFolderRoot, m_folderName))
      show("Your source and destination folder hierarchies appear to overlap. You should change one "
           "of these unless this is your intention");
  } else if (const char* problem = PstNameProblem(m_pstName)) {
    show(problem);
    return;
  }
  if (action == kPolicyActionMailAdministrator && w.PolicyAdmins.empty()) {
    show("If you choose 'Mail results to an administrator' you must choose at least one mailbox by "
         "clicking the 'Settings' and then 'Browse' button");
    return;
  }
  // The two permission tests run when the action differs from the stored one; other settings of a
  // policy can be edited without them.
  if (action != w.Action) {
    VoskAdminApp* app = AdminApp();
    // A new policy skips this test, and a missing application object is treated like the NT case.
    if (!m_new && !PolicyWin9xTest(!app || app->m_ntFlag, m_policy.Server)) {
      show("You are not allowed to change policy actions using this version of Windows, since it "
           "cannot enforce the security level required for that action. You should use Windows NT "
           "to edit the policy, or ask your administrator to lift the restriction.");
      return;
    }
    // The new action goes into the record before GetPermsRefFile is called, so the test sees the
    // policy as it would become. On refusal the old code is put back, and a later Cancel then
    // leaves the action unchanged.
    const int old = w.Action;
    w.Action = action;
    if (!PolicyRightsTest(m_policy.GetPermsRefFile())) {
      show("You are not allowed to create policies with that action. Choose a different action, or "
           "see your administrator.");
      w.Action = old;
      return;
    }
  }
  w.ActionFolderName = m_folderName;
  w.ActionFolderId = m_folderId;
  if (action == kPolicyActionMoveToDeletedItems && w.WhatFolders != 0)
    show("You have set the action to move messages to the Deleted Items folder. You should be aware "
         "that matched messages will ony be moved if the source folder is in a mailbox - for the "
         "selected public folder, matched messages will be deleted.");
  w.OnlyModified = m_onlyModified ? TRUE : FALSE;
  w.TagMessages = m_tagMessages ? TRUE : FALSE;
  w.OnlyModifiedTagName = m_tagName;
  w.OnlyModifiedTagNameFixed = m_tagFixed;
  w.CreateGhosts = m_createGhosts;
  // ApplyLayout loads the subject and text when the mail item is shown. Storing them for another
  // action could overwrite the policy's saved mail text with empty members.
  if (m_item == kActionItemMail) {
    w.MailBodyText = m_text;
    w.MailSubject = m_subject;
  }
  w.ActionPSTName = m_pstName;
  w.ActionLocation = m_location == 0 ? kActionLocationPst : kActionLocationFolder;
  Trace(1, "PolicyActionsDlg done for policy '%s'", m_policyName.c_str());
  EndDialog(m_hWnd, IDOK);
}

// ---- The tag dialog ---------------------------------------------------------------------------

INT_PTR PolActionTagDlg::DoModal(HWND parent) {
  static const platform::ui::DialogTemplate dialog = tagTemplate();
  return DataDialog::DoModal(dialog, parent);
}

// The text as opened is kept in m_opened, so that OnOK can tell a real change from a plain OK.
BOOL PolActionTagDlg::OnInitDialog() {
  SetDlgItemTextA(m_hWnd, IDC_TAG_STATUS,
                  m_used ? "This Policy Action Tag name has been used on at least one message already"
                         : "This Policy Action Tag name has not yet been used on any messages");
  m_opened = m_tagName;
  return DataDialog::OnInitDialog();
}

void PolActionTagDlg::DoDataExchange(CDataExchange* dx) { DDX_Text(dx, IDC_TAG_NAME, m_tagName); }

void PolActionTagDlg::OnOK() {
  if (!UpdateData(TRUE))
    return;
  // An unchanged name closes at once without questions, even when it is in use.
  if (m_tagName == m_opened) {
    EndDialog(m_hWnd, IDOK);
    return;
  }
  if (m_used) {
    if (!AskQuestion("Warning - if you change this Policy Action Tag name then the next time it runs it "
                     "will process all messages which match the search criteria, whether this policy "
                     "has processed the message before or not. Are you sure you want to change the tag "
                     "name?"))
      return;
    // The new name starts as unused; the search below sets the flag again if another policy has
    // it. Changing used "A" to a free "C" asks one question and ends with FALSE, while changing it
    // to a taken "B" asks two and ends with TRUE.
    m_used = FALSE;
  }
  std::vector<std::string> tags;
  ReadPolicyActionTags(m_server, tags);
  for (const std::string& tag : tags) {
    if (tag == m_tagName) {
      if (!AskQuestion("Warning - the Policy Action Tag name you have chosen has already been used by "
                       "another policy. If you use this tag name, then this policy will not process any "
                       "messages that have not been modified since the last time the other policy ran. "
                       "Are you sure you want to change the tag name?"))
        return;
      // One match is enough, so the question isn't repeated when several policies share the tag.
      m_used = TRUE;
      break;
    }
  }
  EndDialog(m_hWnd, IDOK);
}

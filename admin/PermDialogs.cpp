// admin/PermDialogs.cpp - the criteria dialogs of the Permissions Manager

#include "admin/PermDialogs.h"

#include "admin/BrowseFolder.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

using Item = platform::ui::DialogItemTemplate;

// Builds the criteria dialogs of the Permissions Manager from templates made in memory and carries
// a search's settings between m_criteria and the controls. DoModal registers the templates,
// OnInitDialog fills the controls, Enable greys whatever the current choice does not use, and OnOK
// copies the result back and closes. Radio choices are stored as positions in the lists of ids
// below, so those lists tie the screen to the stored values. User and mailbox lists are changed in
// m_criteria as soon as the chooser returns, whereas folder and custom-rights choices wait in
// members until OK. PermCustom is opened from two of the other dialogs to edit a set of rights
// bits.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kCombo = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// Adds the OK, Cancel and optional Help buttons in a column at the right edge. With cx 330 they
// start at 270 and, being 54 wide, end 6 units before the edge, so content has to stay left of cx
// - 60 in the rows they occupy. They are appended last and so follow the content in tab order.
platform::ui::DialogTemplate dialog(const char* title, short cx, short cy, std::vector<Item> items,
                                    bool help = true) {
  platform::ui::DialogTemplate t;
  t.title = title;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = cx;
  t.cy = cy;
  items.push_back({IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0,
                   static_cast<short>(cx - 60), 6, 54, 14});
  items.push_back({IDCANCEL, "Button", "Cancel", kButton, 0, static_cast<short>(cx - 60), 24, 54, 14});
  if (help)
    items.push_back({IDC_PERM_DIALOG_HELP, "Button", "Help", kButton, 0,
                     static_cast<short>(cx - 60), 42, 54, 14});
  t.items = std::move(items);
  return t;
}

void addTemplates() {
  static std::once_flag once;
  // Each DoModal calls this, but registration runs once per process, also if two threads arrive
  // together. The null module and the ids used here are the ones DoModal passes when it opens a
  // dialog.
  std::call_once(once, [] {
    // Two radio groups share this dialog. The WS_GROUP on "Any" ends the assignee group; without
    // it, picking a comparison would clear the chosen assignee. The height of 100 given to the
    // combo boxes covers their dropped list, not just the closed field.
    platform::ui::addDialogTemplate(
        nullptr, IDD_PERM_WHAT,
        dialog("What to search for", 330, 220,
               {
                   {0, "Button", "Search for permissions assigned to what", BS_GROUPBOX, 0, 6, 4, 250, 70},
                   {IDC_WHAT_ANY_USERS, "Button", "&Any users", kRadio | WS_GROUP, 0, 12, 16, 100, 10},
                   {IDC_WHAT_USERS, "Button", "&Users:", kRadio, 0, 12, 30, 40, 10},
                   {IDC_WHAT_USERS_EDIT, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 54, 29, 150, 12},
                   {IDC_WHAT_BROWSE, "Button", "&Browse", kButton, 0, 208, 28, 44, 14},
                   {IDC_WHAT_INVALID, "Button", "Any &invalid user", kRadio, 0, 12, 44, 100, 10},
                   {IDC_WHAT_DEFAULT, "Button", "Include 'default'", kCheck, 0, 12, 78, 100, 10},
                   {IDC_WHAT_ANONYMOUS, "Button", "Include 'anonymous'", kCheck, 0, 120, 78, 100, 10},
                   {0, "Button", "What permissions to search for", BS_GROUPBOX, 0, 6, 92, 250, 80},
                   {IDC_WHAT_ANY, "Button", "A&ny", kRadio | WS_GROUP, 0, 12, 104, 100, 10},
                   {IDC_WHAT_AT_LEAST, "Button", "At &least this role:", kRadio, 0, 12, 118, 100, 10},
                   {IDC_WHAT_AT_LEAST_ROLE, "ComboBox", "", kCombo, 0, 120, 116, 120, 100},
                   {IDC_WHAT_LESS, "Button", "Less &than this role:", kRadio, 0, 12, 134, 100, 10},
                   {IDC_WHAT_LESS_ROLE, "ComboBox", "", kCombo, 0, 120, 132, 120, 100},
                   {IDC_WHAT_EXACTLY, "Button", "&Exactly this role:", kRadio, 0, 12, 150, 100, 10},
                   {IDC_WHAT_EXACTLY_ROLE, "ComboBox", "", kCombo, 0, 120, 148, 120, 100},
                   {IDC_PERM_DEFINE_CUSTOM, "Button", "Define\nCustom\nrole", kButton | BS_MULTILINE, 0, 266,
                    120, 54, 36},
                   {0, "Static",
                    "Note that groups and the 'default' permissions are not taken into account when "
                    "determining a user's permissions",
                    SS_LEFT, 0, 6, 180, 250, 24},
               }));
    // Check boxes only, so no button here excludes another by itself; the link between the type
    // box and the six kinds is made in PermFoldersDlg::OnCommand.
    platform::ui::addDialogTemplate(
        nullptr, IDD_PERM_FOLDERS,
        dialog("What folders to search for", 330, 190,
               {
                   {IDC_FOLDERS_BYNAME, "Button", "Search only for folders with exactly this name:", kCheck, 0, 6,
                    6, 200, 10},
                   {IDC_FOLDERS_NAME, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 18, 20, 180, 12},
                   {IDC_FOLDERS_BYTYPE, "Button",
                    "Search only for folders which by default contain these sorts of items:", kCheck, 0, 6, 40,
                    250, 10},
                   {IDC_FOLDERS_MSG, "Button", "Normal messages", kCheck, 0, 18, 54, 90, 10},
                   {IDC_FOLDERS_APPT, "Button", "Appointments", kCheck, 0, 18, 66, 90, 10},
                   {IDC_FOLDERS_CONT, "Button", "Contacts", kCheck, 0, 18, 78, 90, 10},
                   {IDC_FOLDERS_TASK, "Button", "Tasks", kCheck, 0, 120, 54, 90, 10},
                   {IDC_FOLDERS_JOURNAL, "Button", "Journal entries", kCheck, 0, 120, 66, 90, 10},
                   {IDC_FOLDERS_NOTE, "Button", "Notes", kCheck, 0, 120, 78, 90, 10},
                   {IDC_FOLDERS_TOP, "Button", "Search for top level mailbox folders in addition to the above",
                    kCheck, 0, 6, 98, 250, 10},
                   {IDC_FOLDERS_FREEBUSY, "Button", "Search for free/busy folder in addition any other folders",
                    kCheck, 0, 6, 112, 250, 10},
                   {0, "Static", "The name is compared without regard to case.", SS_LEFT, 0, 6, 130, 250, 10},
                   {0, "Static", "A folder without a default item class holds normal messages.", SS_LEFT, 0, 6,
                    144, 250, 10},
                   {0, "Static", "The free/busy folder of a mailbox is hidden from its owner.", SS_LEFT, 0, 6,
                    158, 250, 10},
               }));
    // Folders and mailboxes are separate radio groups, so one choice does not disturb the other.
    // Captions that occur in both groups use different access keys, such as &None and N&one, so
    // that each can be reached from the keyboard.
    platform::ui::addDialogTemplate(
        nullptr, IDD_PERM_WHERE,
        dialog("Where to search", 330, 170,
               {
                   {0, "Button", "Which public folders to search", BS_GROUPBOX, 0, 6, 4, 250, 62},
                   {IDC_WHERE_FOLDER_NONE, "Button", "&None", kRadio | WS_GROUP, 0, 12, 16, 100, 10},
                   {IDC_WHERE_FOLDER_SELECTED, "Button", "Selected &folder and all subfolders:", kRadio, 0, 12,
                    30, 140, 10},
                   {IDC_WHERE_FOLDER_ALL, "Button", "&All", kRadio, 0, 12, 44, 100, 10},
                   {IDC_WHERE_FOLDER_EDIT, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 120, 42, 90, 12},
                   {IDC_WHERE_FOLDER_BROWSE, "Button", "&Browse", kButton, 0, 212, 41, 40, 14},
                   {0, "Button", "Which mailboxes to search", BS_GROUPBOX, 0, 6, 72, 250, 62},
                   {IDC_WHERE_MBOX_NONE, "Button", "N&one", kRadio | WS_GROUP, 0, 12, 84, 100, 10},
                   {IDC_WHERE_MBOX_SELECTED, "Button", "Selected &mailboxes and dlists:", kRadio, 0, 12, 98,
                    140, 10},
                   {IDC_WHERE_MBOX_ALL, "Button", "A&ll", kRadio, 0, 12, 112, 100, 10},
                   {IDC_WHERE_MBOX_EDIT, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 120, 110, 90, 12},
                   {IDC_WHERE_MBOX_BROWSE, "Button", "B&rowse", kButton, 0, 212, 109, 40, 14},
                   {0, "Static",
                    "Whether 'All' mailboxes means this server's or the whole site's is chosen on the "
                    "console's scope page.",
                    SS_LEFT, 0, 6, 142, 250, 20},
               }));
    // The five actions form one radio group although edits, combos and labels stand between them,
    // so WS_GROUP must not be given to a control in the middle. The user edits are read-only:
    // names come in through the Browse buttons alone.
    platform::ui::addDialogTemplate(
        nullptr, IDD_PERM_DO,
        dialog("What to do", 330, 190,
               {
                   {0, "Button", "What to do once a folder meeting the search criteria is found", BS_GROUPBOX, 0, 6,
                    4, 256, 140},
                   {IDC_DO_NOTHING, "Button", "&Nothing, just list folders found", kRadio | WS_GROUP, 0, 12, 16,
                    160, 10},
                   {IDC_DO_DELETE, "Button", "&Delete the permission assignment", kRadio, 0, 12, 30, 160, 10},
                   {IDC_DO_REASSIGN, "Button", "&Reassign to user:", kRadio, 0, 12, 44, 80, 10},
                   {IDC_DO_REASSIGN_EDIT, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 94, 43, 120, 12},
                   {IDC_DO_REASSIGN_BROWSE, "Button", "&Browse", kButton, 0, 218, 42, 40, 14},
                   {IDC_DO_ASSIGN, "Button", "&Assign role:", kRadio, 0, 12, 62, 80, 10},
                   {IDC_DO_ASSIGN_ROLE, "ComboBox", "", kCombo, 0, 94, 60, 120, 100},
                   {IDC_DO_ADD, "Button", "Add new &permissions:", kRadio, 0, 12, 80, 100, 10},
                   {IDC_DO_ADD_USER_LABEL, "Static", "&User", SS_LEFT, 0, 24, 96, 30, 10},
                   {IDC_DO_ADD_EDIT, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 60, 95, 154, 12},
                   {IDC_DO_ADD_BROWSE, "Button", "B&rowse", kButton, 0, 218, 94, 40, 14},
                   {IDC_DO_ADD_ROLE_LABEL, "Static", "R&ole", SS_LEFT, 0, 24, 114, 30, 10},
                   {IDC_DO_ADD_ROLE, "ComboBox", "", kCombo, 0, 60, 112, 154, 100},
                   {IDC_PERM_DEFINE_CUSTOM, "Button", "Define\nCustom role", kButton | BS_MULTILINE, 0, 266, 100,
                    54, 28},
                   {0, "Static", "The action you choose is shown for your confirmation before it is made.",
                    SS_LEFT, 0, 6, 150, 256, 20},
               }));
    // Edit and delete rights are each a three-way choice and need their own WS_GROUP. Help is left
    // out, and PermCustom::OnCommand has no case for it: it takes a click on anything but OK and
    // Cancel as a change of rights.
    platform::ui::addDialogTemplate(
        nullptr, IDD_PERM_CUSTOM,
        dialog("Custom permissions", 260, 150,
               {
                   {IDC_CUSTOM_CREATE, "Button", "Create", kCheck, 0, 6, 6, 90, 10},
                   {IDC_CUSTOM_READ, "Button", "Read", kCheck, 0, 6, 20, 90, 10},
                   {IDC_CUSTOM_SUBFOLDERS, "Button", "Create subfolders", kCheck, 0, 6, 34, 90, 10},
                   {IDC_CUSTOM_OWNER, "Button", "Owner", kCheck, 0, 100, 6, 90, 10},
                   {IDC_CUSTOM_CONTACT, "Button", "Contact", kCheck, 0, 100, 20, 90, 10},
                   {IDC_CUSTOM_VISIBLE, "Button", "Visible", kCheck, 0, 100, 34, 90, 10},
                   {0, "Button", "Edit items", BS_GROUPBOX, 0, 6, 50, 90, 52},
                   {IDC_CUSTOM_EDIT_NONE, "Button", "None", kRadio | WS_GROUP, 0, 12, 62, 70, 10},
                   {IDC_CUSTOM_EDIT_OWN, "Button", "Own", kRadio, 0, 12, 74, 70, 10},
                   {IDC_CUSTOM_EDIT_ALL, "Button", "All", kRadio, 0, 12, 86, 70, 10},
                   {0, "Button", "Delete items", BS_GROUPBOX, 0, 100, 50, 90, 52},
                   {IDC_CUSTOM_DELETE_NONE, "Button", "None", kRadio | WS_GROUP, 0, 106, 62, 70, 10},
                   {IDC_CUSTOM_DELETE_OWN, "Button", "Own", kRadio, 0, 106, 74, 70, 10},
                   {IDC_CUSTOM_DELETE_ALL, "Button", "All", kRadio, 0, 106, 86, 70, 10},
                   {IDC_CUSTOM_ROLE_TEXT, "Static", "", SS_CENTER, 0, 6, 110, 184, 10},
               },
               false));
  });
}

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }
void check(HWND dialog, int id, bool on) { CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED); }
void enable(HWND dialog, int id, bool on) { EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE); }
// The role is the position in the combo box; with nothing selected the result is CB_ERR, which is
// -1.
int comboIndex(HWND dialog, int id) {
  return static_cast<int>(SendMessageA(GetDlgItem(dialog, id), CB_GETCURSEL, 0, 0));
}
// The index in `ids` of the button checked, -1 for none.
int radioIndex(HWND dialog, std::initializer_list<int> ids) {
  // Counts positions rather than ids, so the ids themselves may have any values, but their order
  // in the list is part of the result.
  int n = 0;
  for (int id : ids) {
    if (checked(dialog, id))
      return n;
    ++n;
  }
  return -1;
}
// Writes every button in the list, because setting a check from code does not clear the others in
// the group as a click does. Index 1 of three gives off, on, off; an index outside the list, such
// as -1, clears them all. No click is reported either, so callers run Enable themselves.
void setRadio(HWND dialog, std::initializer_list<int> ids, int index) {
  int n = 0;
  for (int id : ids)
    check(dialog, id, n++ == index);
}
// The dialog's own template id serves as the help topic.
void help(int topic) {
  if (VoskAdminApp* app = AdminApp())
    app->WinHelp(static_cast<DWORD_PTR>(topic));
}
// The text goes in as an argument of "%s", so a percent sign in it is not taken as a format.
void message(const char* text) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, TRUE, "%s", text);
}

// The address-book chooser on `list`; false when the admin's session cannot be had.
bool choose(HWND parent, ExtendedUserIdArray& list, const char* caption, const char* title,
            const char* addressType) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return false;
  CWaitCursor wait;
  // The address book needs the admin's store session, so it is set up first; on failure the error
  // is shown here and callers can simply return.
  if (!app->InitaliseStore()) {
    app->ShowStoreLogonError();
    return false;
  }
  BOOL cancelled = FALSE;
  // The return value tells that the chooser was run, not that somebody was picked: a cancelled run
  // also ends in true. Callers that need an entry have to look at the list itself.
  app->AdminStore().ChooseFromAddressBook(parent, list, caption, title, "Add", addressType, TRUE,
                                          &cancelled);
  // Runs after the chooser so that entries just added are covered too.
  app->MakeLongTermMailboxList(list);
  return true;
}

// The position of a button is the value of SearchAssignee, and kAssignNone is used as a position
// as well. Reordering the list would change the meaning of criteria already held.
constexpr std::initializer_list<int> kAssigneeRadios = {IDC_WHAT_ANY_USERS, IDC_WHAT_USERS,
                                                        IDC_WHAT_INVALID};
// Positions are compared with the kCompare constants in PermWhat::OnOK, so the order has to match
// them.
constexpr std::initializer_list<int> kComparisonRadios = {IDC_WHAT_ANY, IDC_WHAT_AT_LEAST,
                                                          IDC_WHAT_LESS, IDC_WHAT_EXACTLY};
// Position 0 is none, 1 is selected and 2 is all, here and in the mailbox list below; PermWhere
// uses these numbers directly.
constexpr std::initializer_list<int> kFolderRadios = {IDC_WHERE_FOLDER_NONE, IDC_WHERE_FOLDER_SELECTED,
                                                      IDC_WHERE_FOLDER_ALL};
constexpr std::initializer_list<int> kMailboxRadios = {IDC_WHERE_MBOX_NONE, IDC_WHERE_MBOX_SELECTED,
                                                       IDC_WHERE_MBOX_ALL};
// The position is stored as DoAction, so it has to agree with the kAction constants, such as
// kActionList.
constexpr std::initializer_list<int> kActionRadios = {IDC_DO_NOTHING, IDC_DO_DELETE, IDC_DO_REASSIGN,
                                                      IDC_DO_ASSIGN, IDC_DO_ADD};
// The same order is repeated in the arrays of type fields in PermFoldersDlg's OnInitDialog and
// OnOK; the entries are paired by index alone.
const int kKindBoxes[] = {IDC_FOLDERS_MSG,  IDC_FOLDERS_APPT,    IDC_FOLDERS_CONT,
                          IDC_FOLDERS_TASK, IDC_FOLDERS_JOURNAL, IDC_FOLDERS_NOTE};

} // namespace

// ---- Custom permissions

INT_PTR PermCustom::DoModal(HWND parent) {
  // The template has to be registered before the dialog is opened by its id, and this may be the
  // first dialog used.
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_PERM_CUSTOM, parent);
}

BOOL PermCustom::OnInitDialog() {
  DataDialog::OnInitDialog();
  const std::pair<int, int> boxes[] = {{IDC_CUSTOM_CREATE, kRightCreate},       {IDC_CUSTOM_READ, kRightReadAny},
                                       {IDC_CUSTOM_SUBFOLDERS, kRightCreateSubfolder},
                                       {IDC_CUSTOM_OWNER, kRightOwner},         {IDC_CUSTOM_CONTACT, kRightContact},
                                       {IDC_CUSTOM_VISIBLE, kRightVisible}};
  // These six rights are independent bits, one for each box; the edit and delete rights follow as
  // three-way choices.
  for (auto [id, bit] : boxes)
    check(m_hWnd, id, (m_rights & bit) != 0);
  // The wider right wins: if both kRightEditAll and kRightEditOwn are set, the button shown is
  // All. Delete works the same way below.
  check(m_hWnd, m_rights & kRightEditAll    ? IDC_CUSTOM_EDIT_ALL
                : m_rights & kRightEditOwn  ? IDC_CUSTOM_EDIT_OWN
                                            : IDC_CUSTOM_EDIT_NONE,
        true);
  check(m_hWnd, m_rights & kRightDeleteAll    ? IDC_CUSTOM_DELETE_ALL
                : m_rights & kRightDeleteOwn  ? IDC_CUSTOM_DELETE_OWN
                                              : IDC_CUSTOM_DELETE_NONE,
        true);
  // Setting checks from code reports no click, so without this call the role text would stay blank
  // until the admin's first change. It also normalises the rights passed in.
  ReadControls();
  return TRUE;
}

void PermCustom::ReadControls() {
  // The two None buttons have no entry because they stand for the absence of a bit. The rights are
  // rebuilt from 0, so a bit without a control here is not carried over from the old value.
  const std::pair<int, int> boxes[] = {
      {IDC_CUSTOM_CREATE, kRightCreate},        {IDC_CUSTOM_READ, kRightReadAny},
      {IDC_CUSTOM_SUBFOLDERS, kRightCreateSubfolder}, {IDC_CUSTOM_OWNER, kRightOwner},
      {IDC_CUSTOM_CONTACT, kRightContact},      {IDC_CUSTOM_VISIBLE, kRightVisible},
      {IDC_CUSTOM_EDIT_ALL, kRightEditAll},     {IDC_CUSTOM_EDIT_OWN, kRightEditOwn},
      {IDC_CUSTOM_DELETE_ALL, kRightDeleteAll}, {IDC_CUSTOM_DELETE_OWN, kRightDeleteOwn}};
  int rights = 0;
  for (auto [id, bit] : boxes)
    if (checked(m_hWnd, id))
      rights |= bit;
  // m_rights takes the normalised value, and the role text describes that value; the boxes are not
  // redrawn from it.
  m_rights = NormaliseRights(rights);
  SetDlgItemTextA(m_hWnd, IDC_CUSTOM_ROLE_TEXT, DescribeRights(m_rights, false).c_str());
}

BOOL PermCustom::OnCommand(int id, int code) {
  // OK and Cancel are passed on as unhandled so that they can still close the dialog. Any other
  // click recomputes the rights and the role text.
  if (code != BN_CLICKED || id == IDOK || id == IDCANCEL)
    return FALSE;
  ReadControls();
  return TRUE;
}

void PermCustom::OnOK() {
  // m_rights also changes while the dialog is open, so callers must take Rights() only after IDOK.
  ReadControls();
  EndDialog(m_hWnd, IDOK);
}

// ---- What to search for

INT_PTR PermWhat::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_PERM_WHAT, parent);
}

BOOL PermWhat::OnInitDialog() {
  DataDialog::OnInitDialog();
  // The stored number is used directly as a position, the reverse of radioIndex in OnOK.
  setRadio(m_hWnd, kAssigneeRadios, m_criteria.SearchAssignee);
  setRadio(m_hWnd, kComparisonRadios, m_criteria.SearchPermission);
  check(m_hWnd, IDC_WHAT_ANONYMOUS, m_criteria.SearchAnon != 0);
  check(m_hWnd, IDC_WHAT_DEFAULT, m_criteria.SearchDefault != 0);
  // Custom rights are edited in this copy and reach the criteria in OnOK, so cancelling this
  // dialog leaves the stored ones alone.
  m_custom = m_criteria.SearchCustomPerms;
  // One stored role fills all three combo boxes, so the admin starts from the same role whichever
  // comparison is chosen next.
  for (int combo : {IDC_WHAT_AT_LEAST_ROLE, IDC_WHAT_LESS_ROLE, IDC_WHAT_EXACTLY_ROLE})
    FillRoleCombo(GetDlgItem(m_hWnd, combo), m_criteria.SearchRole);
  SetDlgItemTextA(m_hWnd, IDC_WHAT_USERS_EDIT, DescribeUsers(m_criteria.SearchUsers).c_str());
  // Enable reads the button states, so it has to follow the setRadio calls.
  Enable();
  return TRUE;
}

void PermWhat::Enable() {
  // Everything is derived from the buttons as they stand, so this can be called at any time and in
  // any order after a change.
  bool users = checked(m_hWnd, IDC_WHAT_USERS);
  enable(m_hWnd, IDC_WHAT_USERS_EDIT, users);
  enable(m_hWnd, IDC_WHAT_BROWSE, users);
  enable(m_hWnd, IDC_WHAT_AT_LEAST_ROLE, checked(m_hWnd, IDC_WHAT_AT_LEAST));
  enable(m_hWnd, IDC_WHAT_LESS_ROLE, checked(m_hWnd, IDC_WHAT_LESS));
  enable(m_hWnd, IDC_WHAT_EXACTLY_ROLE, checked(m_hWnd, IDC_WHAT_EXACTLY));
}

void PermWhat::OnBrowse() {
  if (!choose(m_hWnd, m_criteria.SearchUsers, "Choose users", "Selected users", nullptr))
    return;
  // Set after each completed run of the chooser, without comparing the old and new lists.
  m_criteria.SearchUsersChanged = true;
  SetDlgItemTextA(m_hWnd, IDC_WHAT_USERS_EDIT, DescribeUsers(m_criteria.SearchUsers).c_str());
  // A search for chosen users makes no sense with an empty list, so the choice falls back to
  // kAssignNone. The button is set from code, which does not run the click handling in OnCommand,
  // so the 'default' and 'anonymous' boxes keep their state and Enable is called by hand.
  if (m_criteria.SearchUsers.empty()) {
    m_criteria.SearchAssignee = kAssignNone;
    setRadio(m_hWnd, kAssigneeRadios, kAssignNone);
    Enable();
  }
}

BOOL PermWhat::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_WHAT_ANY_USERS:
    // Picking an assignee presets both boxes: on for any users, off for chosen or invalid ones. It
    // is only a preset, since the boxes stay enabled and their own clicks are not intercepted;
    // picking an assignee button again presets them anew.
    check(m_hWnd, IDC_WHAT_DEFAULT, true);
    check(m_hWnd, IDC_WHAT_ANONYMOUS, true);
    Enable();
    return TRUE;
  case IDC_WHAT_USERS:
  case IDC_WHAT_INVALID:
    check(m_hWnd, IDC_WHAT_DEFAULT, false);
    check(m_hWnd, IDC_WHAT_ANONYMOUS, false);
    Enable();
    return TRUE;
  case IDC_WHAT_ANY:
  case IDC_WHAT_AT_LEAST:
  case IDC_WHAT_LESS:
  case IDC_WHAT_EXACTLY: Enable(); return TRUE;
  case IDC_WHAT_BROWSE: OnBrowse(); return TRUE;
  case IDC_PERM_DEFINE_CUSTOM: {
    // The dialog starts from the working copy, so opening it twice continues from the first
    // result; a cancelled run changes nothing here.
    PermCustom custom(m_custom);
    if (custom.DoModal(m_hWnd) == IDOK)
      m_custom = custom.Rights();
    return TRUE;
  }
  case IDC_PERM_DIALOG_HELP: help(IDD_PERM_WHAT); return TRUE;
  default: return FALSE;
  }
}

void PermWhat::OnOK() {
  PermSearchCriteria& c = m_criteria;
  // radioIndex gives -1 if no button in the group is checked, and that is stored as it is.
  c.SearchPermission = radioIndex(m_hWnd, kComparisonRadios);
  c.SearchAssignee = radioIndex(m_hWnd, kAssigneeRadios);
  c.SearchAnon = checked(m_hWnd, IDC_WHAT_ANONYMOUS);
  c.SearchDefault = checked(m_hWnd, IDC_WHAT_DEFAULT);
  c.SearchCustomPerms = m_custom;
  // No control sets this, so each OK resets it to 0.
  c.SearchCheckGroups = 0;
  // Only the combo box beside the chosen comparison counts. With "Less than" chosen, its combo at
  // 3 and the "Exactly" combo at 5, SearchRole becomes 3. For "Any" the role is 0.
  switch (c.SearchPermission) {
  case kCompareAtLeast: c.SearchRole = comboIndex(m_hWnd, IDC_WHAT_AT_LEAST_ROLE); break;
  case kCompareLessThan: c.SearchRole = comboIndex(m_hWnd, IDC_WHAT_LESS_ROLE); break;
  case kCompareExactly: c.SearchRole = comboIndex(m_hWnd, IDC_WHAT_EXACTLY_ROLE); break;
  default: c.SearchRole = 0; break;
  }
  EndDialog(m_hWnd, IDOK);
}

// ---- What folders

INT_PTR PermFoldersDlg::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_PERM_FOLDERS, parent);
}

BOOL PermFoldersDlg::OnInitDialog() {
  DataDialog::OnInitDialog();
  const PermSearchCriteria& c = m_criteria;
  check(m_hWnd, IDC_FOLDERS_BYNAME, c.byname != 0);
  SetDlgItemTextA(m_hWnd, IDC_FOLDERS_NAME, c.folder_name.c_str());
  check(m_hWnd, IDC_FOLDERS_BYTYPE, c.bytype != 0);
  // Listed in the order of kKindBoxes, so kinds[3], the task flag, goes to IDC_FOLDERS_TASK.
  const int kinds[] = {c.type_msg, c.type_appt, c.type_cont, c.type_task, c.type_journal, c.type_note};
  for (size_t i = 0; i < 6; ++i)
    check(m_hWnd, kKindBoxes[i], kinds[i] != 0);
  check(m_hWnd, IDC_FOLDERS_TOP, c.mboxtype_top != 0);
  check(m_hWnd, IDC_FOLDERS_FREEBUSY, c.freebusy != 0);
  Enable();
  return TRUE;
}

void PermFoldersDlg::Enable() {
  // Greying leaves the contents alone: the name stays in its edit while the box beside it is off.
  enable(m_hWnd, IDC_FOLDERS_NAME, checked(m_hWnd, IDC_FOLDERS_BYNAME));
  for (int id : kKindBoxes)
    enable(m_hWnd, id, checked(m_hWnd, IDC_FOLDERS_BYTYPE));
}

BOOL PermFoldersDlg::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  if (id == IDC_PERM_DIALOG_HELP) {
    help(IDD_PERM_FOLDERS);
    return TRUE;
  }
  if (id == IDC_FOLDERS_BYTYPE) {
    // Clicking the type box clears the six kinds whether it was switched on or off, so a type
    // search starts with no kind ticked.
    for (int kind : kKindBoxes)
      check(m_hWnd, kind, false);
  } else if (std::find(std::begin(kKindBoxes), std::end(kKindBoxes), id) != std::end(kKindBoxes)) {
    // Unticking the last kind also switches off the type box, and Enable then greys all six. With
    // Contacts and Tasks ticked, unticking Tasks changes nothing else; unticking Contacts as well
    // ends the search by type.
    bool any = false;
    for (int kind : kKindBoxes)
      any = any || checked(m_hWnd, kind);
    if (!any)
      check(m_hWnd, IDC_FOLDERS_BYTYPE, false);
  } else if (id != IDC_FOLDERS_BYNAME) {
    // Top-level, free/busy, OK and Cancel clicks end here; they affect no other control in this
    // dialog.
    return FALSE;
  }
  Enable();
  return TRUE;
}

void PermFoldersDlg::OnOK() {
  PermSearchCriteria& c = m_criteria;
  char name[256] = {};
  // At most 255 characters are taken, since the buffer also holds the closing null; longer text is
  // cut.
  GetDlgItemTextA(m_hWnd, IDC_FOLDERS_NAME, name, sizeof name);
  bool anyKind = false;
  for (int kind : kKindBoxes)
    anyKind = anyKind || checked(m_hWnd, kind);
  // The name test counts only with its box ticked and some text present, so an empty name cannot
  // become a criterion.
  c.byname = checked(m_hWnd, IDC_FOLDERS_BYNAME) && name[0];
  // The text is kept even if the box is off, so it appears again the next time the dialog is
  // opened on these criteria.
  c.folder_name = name;
  // Likewise, a type box ticked with no kind chosen is stored as no type search.
  c.bytype = checked(m_hWnd, IDC_FOLDERS_BYTYPE) && anyKind;
  int* kinds[] = {&c.type_msg, &c.type_appt, &c.type_cont, &c.type_task, &c.type_journal, &c.type_note};
  for (size_t i = 0; i < 6; ++i)
    *kinds[i] = checked(m_hWnd, kKindBoxes[i]);
  c.mboxtype_top = checked(m_hWnd, IDC_FOLDERS_TOP);
  c.freebusy = checked(m_hWnd, IDC_FOLDERS_FREEBUSY);
  // The dialog has no controls for these four, so OK clears whatever they held.
  c.mboxtype = c.mboxtype_deleted = c.mboxtype_oubox = c.mboxtype_sent = 0;
  EndDialog(m_hWnd, IDOK);
}

// ---- Where

INT_PTR PermWhere::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_PERM_WHERE, parent);
}

BOOL PermWhere::OnInitDialog() {
  DataDialog::OnInitDialog();
  // The folder path and id are edited as copies and stored together in OnOK. The mailbox list has
  // no such copy: the chooser works on m_criteria.PolicyMailboxes itself.
  m_folderPath = m_criteria.WhatFolderRoot;
  m_folderId = m_criteria.WhatFolderRootID;
  SetDlgItemTextA(m_hWnd, IDC_WHERE_FOLDER_EDIT, m_folderPath.c_str());
  SetDlgItemTextA(m_hWnd, IDC_WHERE_MBOX_EDIT,
                  VoskAdminApp::JoinUserNames(m_criteria.PolicyMailboxes).c_str());
  setRadio(m_hWnd, kFolderRadios, m_criteria.WhatFolders);
  setRadio(m_hWnd, kMailboxRadios, m_criteria.WhatMBoxes);
  Enable();
  return TRUE;
}

void PermWhere::Enable() {
  // Edits and Browse buttons are usable only while "Selected" is chosen in their own half of the
  // dialog.
  bool folder = checked(m_hWnd, IDC_WHERE_FOLDER_SELECTED);
  enable(m_hWnd, IDC_WHERE_FOLDER_EDIT, folder);
  enable(m_hWnd, IDC_WHERE_FOLDER_BROWSE, folder);
  bool mailboxes = checked(m_hWnd, IDC_WHERE_MBOX_SELECTED);
  enable(m_hWnd, IDC_WHERE_MBOX_EDIT, mailboxes);
  enable(m_hWnd, IDC_WHERE_MBOX_BROWSE, mailboxes);
}

void PermWhere::OnFolderBrowse() {
  LPMDB store = AdminPublicStore("OnWhereFolderBrowse:Public store NULL, aborting");
  // Without a public store there is nothing to browse, and the earlier folder choice stays.
  if (!store)
    return;
  int rootChosen = 0;
  BrowseFolder browser(m_hWnd, store,
                       "Select the folder from which you want to search - all subfolders will also be "
                       "searched.",
                       &rootChosen, 0, IDD_BROWSE_FOLDER, 0);
  if (browser.DoModal() != IDOK)
    return;
  // Choosing the root means searching every public folder, so the choice becomes "All", position
  // 2, instead of a path. The path and id from an earlier browse are left as they were.
  if (rootChosen) {
    setRadio(m_hWnd, kFolderRadios, 2);
    Enable();
    return;
  }
  // Path and id are replaced together, so the text shown and the id searched from describe the
  // same folder.
  m_folderPath = browser.GetFolderPath();
  m_folderId = browser.GetFolderEntryId();
  SetDlgItemTextA(m_hWnd, IDC_WHERE_FOLDER_EDIT, m_folderPath.c_str());
}

void PermWhere::OnMailboxBrowse() {
  if (!choose(m_hWnd, m_criteria.PolicyMailboxes, "Choose mailboxes", "Selected Mailboxes", "EX"))
    return;
  // Set as soon as the chooser has run, not at OK, because the list itself has already been handed
  // to it.
  m_criteria.WhereMailboxesChanged = true;
  SetDlgItemTextA(m_hWnd, IDC_WHERE_MBOX_EDIT,
                  VoskAdminApp::JoinUserNames(m_criteria.PolicyMailboxes).c_str());
}

BOOL PermWhere::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_WHERE_FOLDER_BROWSE: OnFolderBrowse(); return TRUE;
  case IDC_WHERE_MBOX_BROWSE: OnMailboxBrowse(); return TRUE;
  case IDC_PERM_DIALOG_HELP: help(IDD_PERM_WHERE); return TRUE;
  // These two need their own cases: falling into default would report them as handled, and they
  // would not get through to close the dialog.
  case IDOK:
  case IDCANCEL: return FALSE;
  // Any other click may have moved a radio button, so the greying is simply worked out again.
  default: Enable(); return TRUE;
  }
}

void PermWhere::OnOK() {
  int folders = radioIndex(m_hWnd, kFolderRadios);
  int mailboxes = radioIndex(m_hWnd, kMailboxRadios);
  // Catches both "None" (0) and no button at all (-1). One half is enough: all folders with no
  // mailboxes passes.
  if (folders <= 0 && mailboxes <= 0) {
    message(kMustChooseWhere);
    return;
  }
  // "Selected" needs something selected. Each failed check returns without EndDialog, so the
  // dialog stays open, and the search choices are written only after all three checks have passed.
  if (folders == 1 && m_folderPath.empty()) {
    message(kMustBrowseFolder);
    return;
  }
  if (mailboxes == 1 && m_criteria.PolicyMailboxes.empty()) {
    message(kMustBrowseMailbox);
    return;
  }
  // No button checked is stored as none: positions 2 and -1 give WhatFolders 2 and WhatMBoxes 0.
  m_criteria.WhatMBoxes = mailboxes < 0 ? 0 : mailboxes;
  m_criteria.WhatFolders = folders < 0 ? 0 : folders;
  m_criteria.WhatFolderRoot = m_folderPath;
  m_criteria.WhatFolderRootID = m_folderId;
  EndDialog(m_hWnd, IDOK);
}

// ---- What to do

INT_PTR PermDo::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_PERM_DO, parent);
}

BOOL PermDo::OnInitDialog() {
  DataDialog::OnInitDialog();
  VoskAdminApp* app = AdminApp();
  // A missing app object counts as no write access, so the dialog then offers listing alone.
  bool readWrite = app && app->m_access.permissions == kReadWrite;
  // Without write access a stored delete or reassign is not shown; the list action is selected
  // instead, and OnOK then stores that.
  int action = readWrite ? m_criteria.DoAction : kActionList;
  setRadio(m_hWnd, kActionRadios, action);
  m_custom = m_criteria.DoCustomPerms;
  FillRoleCombo(GetDlgItem(m_hWnd, IDC_DO_ASSIGN_ROLE), m_criteria.DoAssignRole);
  FillRoleCombo(GetDlgItem(m_hWnd, IDC_DO_ADD_ROLE), m_criteria.DoAddnewRole);
  SetDlgItemTextA(m_hWnd, IDC_DO_REASSIGN_EDIT, DescribeUsers(m_criteria.ReassignUsers).c_str());
  SetDlgItemTextA(m_hWnd, IDC_DO_ADD_EDIT, DescribeUsers(m_criteria.AddNewUsers).c_str());
  // Enable does not touch these four radio buttons, so disabling them once here lasts while the
  // dialog is open.
  if (!readWrite)
    for (int id : {IDC_DO_DELETE, IDC_DO_REASSIGN, IDC_DO_ASSIGN, IDC_DO_ADD})
      enable(m_hWnd, id, false);
  Enable();
  return TRUE;
}

void PermDo::Enable() {
  // The three actions that need input each unlock their own controls; listing and deleting need
  // none.
  bool reassign = checked(m_hWnd, IDC_DO_REASSIGN);
  enable(m_hWnd, IDC_DO_REASSIGN_EDIT, reassign);
  enable(m_hWnd, IDC_DO_REASSIGN_BROWSE, reassign);
  enable(m_hWnd, IDC_DO_ASSIGN_ROLE, checked(m_hWnd, IDC_DO_ASSIGN));
  bool add = checked(m_hWnd, IDC_DO_ADD);
  for (int id : {IDC_DO_ADD_BROWSE, IDC_DO_ADD_EDIT, IDC_DO_ADD_ROLE, IDC_DO_ADD_USER_LABEL,
                 IDC_DO_ADD_ROLE_LABEL})
    enable(m_hWnd, id, add);
}

void PermDo::OnReassignBrowse() {
  // Each browse starts from an empty list, so the old user is gone even if the chooser cannot be
  // opened.
  m_criteria.ReassignUsers.clear();
  m_criteria.ReassignUsersChanged = true;
  // Permissions can be reassigned to exactly one user. No entry or two entries both bring the
  // message, and the list is emptied rather than cut down to one.
  if (choose(m_hWnd, m_criteria.ReassignUsers, "Choose users", "Selected users", "EX") &&
      m_criteria.ReassignUsers.size() != 1) {
    message(kSingleUser);
    m_criteria.ReassignUsers.clear();
  }
  // Reached on every path, because the list was cleared at the start and the edit must not go on
  // showing the old name.
  SetDlgItemTextA(m_hWnd, IDC_DO_REASSIGN_EDIT, DescribeUsers(m_criteria.ReassignUsers).c_str());
}

void PermDo::OnAddBrowse() {
  // Unlike reassigning, this hands the current list to the chooser without clearing it and accepts
  // any number of users.
  if (!choose(m_hWnd, m_criteria.AddNewUsers, "Choose users", "Selected users", "EX"))
    return;
  m_criteria.AddNewUsersChanged = true;
  SetDlgItemTextA(m_hWnd, IDC_DO_ADD_EDIT, DescribeUsers(m_criteria.AddNewUsers).c_str());
}

BOOL PermDo::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_DO_REASSIGN_BROWSE: OnReassignBrowse(); return TRUE;
  case IDC_DO_ADD_BROWSE: OnAddBrowse(); return TRUE;
  case IDC_PERM_DEFINE_CUSTOM: {
    // The same m_custom serves both role combos of this dialog; it is stored as DoCustomPerms at
    // OK.
    PermCustom custom(m_custom);
    if (custom.DoModal(m_hWnd) == IDOK)
      m_custom = custom.Rights();
    return TRUE;
  }
  case IDC_PERM_DIALOG_HELP: help(IDD_PERM_DO); return TRUE;
  // As in PermWhere, kept out of default so that OK and Cancel are not reported as handled.
  case IDOK:
  case IDCANCEL: return FALSE;
  default: Enable(); return TRUE;
  }
}

void PermDo::OnOK() {
  int action = radioIndex(m_hWnd, kActionRadios);
  // With no button checked the harmless list action is stored, so an action that changes
  // permissions needs an explicit choice.
  m_criteria.DoAction = action < 0 ? kActionList : action;
  m_criteria.DoCustomPerms = m_custom;
  // Both roles are stored whatever the action, so DoAction decides which of them applies, and both
  // are shown again next time.
  m_criteria.DoAssignRole = comboIndex(m_hWnd, IDC_DO_ASSIGN_ROLE);
  m_criteria.DoAddnewRole = comboIndex(m_hWnd, IDC_DO_ADD_ROLE);
  EndDialog(m_hWnd, IDOK);
}

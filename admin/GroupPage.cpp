// admin/GroupPage.cpp - the users-group page and the add-user dialog

#include "admin/GroupPage.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/registry.h"
#include "platform/win/string_resource.h"

#include <cstdio>
#include <mutex>

namespace {

using NetGetDCNameFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, LPBYTE*);
using NetApiBufferFreeFn = NET_API_STATUS (*)(LPVOID);
using NetGroupDelUserFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, LPCWSTR);
using NetGroupAddUserFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, LPCWSTR);
using NetGroupGetUsersFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE*, DWORD, LPDWORD,
                                              LPDWORD, PDWORD_PTR);
using NetWkstaGetInfoFn = NET_API_STATUS (*)(LMSTR, DWORD, LPBYTE*);
using NetWkstaUserGetInfoFn = NET_API_STATUS (*)(LMSTR, DWORD, LPBYTE*);
using NetUserEnumFn = NET_API_STATUS (*)(LPCWSTR, DWORD, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD,
                                         LPDWORD);

// The patterns below are filled by format(), so their conversions have to match the arguments it
// passes: a lone %d where no name is given, otherwise %s first and then, if wanted, %d.
constexpr const char* kCannotLoad =
    "Plim Compression Admin is unable to load the library NetApi32.DLL Error code %d";
constexpr const char* kNoFunctions =
    "Plim Compression Admin is unable to get required functions from the library NetApi32.DLL "
    "Error code %d";
constexpr const char* kNoPermission =
    "Sorry, you do not have permissions to make changes to the group.";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\PlimServer";
constexpr const char* kRemoveCaption = "Remove Users";

// Goes from UTF-16 through UTF-8 to the ANSI code page, and turns a null pointer into an empty
// string. The result is a copy, so the network buffer it came from may be freed right afterwards.
std::string narrow(const WCHAR* text) {
  return text ? platform::utf8ToAnsi(platform::utf16ToUtf8(reinterpret_cast<const char16_t*>(text)))
              : std::string();
}
std::u16string wide(const std::string& text) {
  return platform::utf8ToUtf16(platform::ansiToUtf8(text));
}
// Lends the string's own buffer, so the pointer lives no longer than the string. Calls such as
// w(wide(name)) work because the temporary lasts until the whole call expression ends; keeping the
// pointer in a variable would leave it dangling.
LPCWSTR w(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

// The name decides which arguments are passed. An empty one sends the code alone, so the pattern
// must hold just %d; with "bob" and 5, '%s' takes bob and %d takes 5. A pattern with only %s is
// fine too, since the surplus code is ignored. Text beyond 511 characters is cut.
std::string format(const char* pattern, const std::string& name, long code = 0) {
  char text[512];
  if (name.empty())
    std::snprintf(text, sizeof text, pattern, static_cast<int>(code));
  else
    std::snprintf(text, sizeof text, pattern, name.c_str(), static_cast<int>(code));
  return text;
}

// Inserts `texts` (one per column) at its place in ascending order of the first.
void insertSorted(HWND list, const std::vector<std::string>& texts) {
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  int at = 0;
  char buffer[256];
  // A linear search that relies on the rows already being in order, which holds when the list is
  // filled through this function alone. With Ann and carl present, Bob compares above Ann and
  // below carl, so it stops at 1; if no row is greater, the new one goes at the end.
  for (; at < count; ++at) {
    LVITEMA item{};
    item.iSubItem = 0;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&item));
    // Strictly less, so a text equal to an existing row (ignoring case) lands after it.
    if (lstrcmpiA(texts[0].c_str(), buffer) < 0)
      break;
  }
  LVITEMA item{};
  item.mask = LVIF_TEXT;
  item.iItem = at;
  item.pszText = const_cast<char*>(texts[0].c_str());
  // The other columns can be set only once the item exists, and they use the index the control
  // returned for it.
  int index = static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  for (size_t column = 1; column < texts.size(); ++column) {
    LVITEMA sub{};
    sub.iSubItem = static_cast<int>(column);
    sub.pszText = const_cast<char*>(texts[column].c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&sub));
  }
}

// Reads the first column, since iSubItem stays zero. The buffer starts zeroed, so a row that does
// not exist gives an empty string.
std::string itemText(HWND list, int index) {
  char buffer[256] = {};
  LVITEMA item{};
  item.pszText = buffer;
  item.cchTextMax = sizeof buffer;
  SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  return buffer;
}

std::vector<int> selectedItems(HWND list) {
  std::vector<int> items;
  // The search begins after the index passed, so -1 includes row 0 and each hit becomes the next
  // starting point. A negative answer ends it; the indices come out in ascending order.
  for (int at = -1; (at = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(at),
                                                        LVNI_SELECTED))) >= 0;)
    items.push_back(at);
  return items;
}

// A child style, since the page sits inside the property sheet. The control ids are those
// OnCommand and the list code look up.
platform::ui::DialogTemplate groupTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Users Group";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  t.items = {
      {0, "Static", "&Users allowed to use Plim Admin:", SS_LEFT, 0, 10, 8, 200, 10},
      {IDC_GROUP_MEMBERS, WC_LISTVIEWA, "", LVS_LIST | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
       0, 10, 20, 230, 110},
      {IDC_GROUP_ADD, "Button", "&Add", BS_PUSHBUTTON | WS_TABSTOP, 0, 250, 20, 60, 14},
      {IDC_GROUP_REMOVE, "Button", "&Remove", BS_PUSHBUTTON | WS_TABSTOP, 0, 250, 38, 60, 14},
      {0, "Static",
       "This page allows you to modify the list of NT users allowed to use Plim Admin. Click "
       "'Add' to add a user, or select users and click 'Remove'.",
       SS_LEFT, 0, 10, 136, 300, 24},
  };
  return t;
}

// The text control starts empty and is filled by OnInitDialog. Add carries IDOK as the default
// button, so Enter has the same effect as clicking it; Help has id 9, which dialogProc handles by
// that number.
platform::ui::DialogTemplate addUserTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Add user";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 320;
  t.cy = 180;
  t.items = {
      {IDC_ADD_USER_TEXT, "Static", "", SS_LEFT, 0, 10, 6, 300, 20},
      {IDC_ADD_USER_LIST, WC_LISTVIEWA, "", LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
       0, 10, 28, 300, 124},
      {IDOK, "Button", "Add", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 150, 158, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 205, 158, 50, 14},
      {9, "Button", "Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 260, 158, 50, 14},
  };
  return t;
}

} // namespace

// ---- NetLibrary

bool NetLibrary::Load() {
  // A second call while loaded takes no further reference, so one Unload always balances however
  // many calls to Load came before it.
  if (!m_module)
    m_module = LoadLibraryA("Netapi32.dll");
  return m_module != nullptr;
}

void NetLibrary::Unload() {
  if (m_module)
    FreeLibrary(m_module);
  // Cleared so that a later Unload, such as the destructor's, does not free the module twice, and
  // so that Load can start again. Pointers obtained from Function must not be used after this,
  // which is why the methods here look them up anew instead of storing them.
  m_module = nullptr;
}

FARPROC NetLibrary::Function(const char* name) const {
  return m_module ? GetProcAddress(m_module, name) : nullptr;
}

// ---- GroupPage

const platform::ui::DialogTemplate* GroupPage::Template() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // pointer.
  static const platform::ui::DialogTemplate dialog = groupTemplate();
  return &dialog;
}

void GroupPage::Message(const std::string& text, const char* caption) {
  // Traced before the box opens, because MessageBox does not return until the admin closes it. The
  // text goes in as an argument and not as the format, so a percent sign in it is harmless.
  Trace(1, "%s", text.c_str());
  MessageBoxA(m_hWnd, text.c_str(), caption ? caption : kAdminAppName, MB_OK);
}

BOOL GroupPage::OnInitDialog() {
  SetWindowTextA(m_hWnd, "Vm Users");
  // The window layer shows a list as a report: its one column holds the names.
  LVCOLUMNA column{};
  // Only a width is given; the template hides the header, so a title would not be seen.
  column.mask = LVCF_WIDTH;
  column.cx = 300;
  SendMessageA(GetDlgItem(m_hWnd, IDC_GROUP_MEMBERS), LVM_INSERTCOLUMNA, 0,
               reinterpret_cast<LPARAM>(&column));
  return DataPropertyPage::OnInitDialog();
}

BOOL GroupPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  // While the tabs are being rebuilt the page may be activated without really being shown, so no
  // library is loaded and no server is asked. OnKillActive makes the same test.
  if (!app || app->m_tabRebuild)
    return TRUE;
  Trace(1, "GroupPage OnSetActive in");
  if (!m_library.Load()) {
    Message(format(kCannotLoad, "", static_cast<long>(GetLastError())));
    return FALSE;
  }
  auto userInfo = reinterpret_cast<NetWkstaUserGetInfoFn>(m_library.Function("NetWkstaUserGetInfo"));
  auto dcName = reinterpret_cast<NetGetDCNameFn>(m_library.Function("NetGetDCName"));
  auto bufferFree = reinterpret_cast<NetApiBufferFreeFn>(m_library.Function("NetApiBufferFree"));
  // All the calls the page uses are required here, including those OnRemove and FillMemberList
  // make later, so a missing one is reported before the page appears. The pointers fetched above
  // may be null until this loop has passed.
  for (const char* name : {"NetGetDCName", "NetApiBufferFree", "NetGroupDelUser", "NetGroupGetUsers",
                           "NetWkstaGetInfo", "NetWkstaUserGetInfo"})
    if (!m_library.Function(name)) {
      Message(format(kNoFunctions, "", static_cast<long>(GetLastError())));
      return FALSE;
    }
  // From here on there is something to release, which OnQueryCancel checks before calling
  // OnKillActive.
  m_activated = true;
  LPBYTE buffer = nullptr;
  // Level 1 returns a WKSTA_USER_INFO_1, the structure that holds the logon server. The library
  // allocates the buffer, and it must be given back with NetApiBufferFree.
  NET_API_STATUS status = userInfo(nullptr, 1, &buffer);
  if (status != 0) {
    Message(format("Plim Compression Admin is unable to retrieve information about the user. "
                   "Error code %d",
                   "", static_cast<long>(status)));
    return FALSE;
  }
  // The logon server comes back without leading backslashes, while the next call expects a
  // \\server name; SRV1 becomes \\SRV1. The text is copied before the buffer is freed.
  std::string logonServer =
      "\\\\" + narrow(reinterpret_cast<WKSTA_USER_INFO_1*>(buffer)->wkui1_logon_server);
  bufferFree(buffer);
  buffer = nullptr;
  // The logon server is asked for the controller of its primary domain, as the domain argument is
  // null. The group calls on this page and in the add dialog are sent to the answer.
  status = dcName(w(wide(logonServer)), nullptr, &buffer);
  if (status != 0) {
    Message(format("Plim Compression Admin is unable to identify the Domain Controller. Error "
                   "code %d",
                   "", static_cast<long>(status)));
    return FALSE;
  }
  m_dc = wide(narrow(reinterpret_cast<WCHAR*>(buffer)));
  bufferFree(buffer);
  m_group = app->ReadINIString("Server", "Group name");
  // The service's account, from its record on the machine that runs it.
  std::string machine = app->ReadINIString("Settings", "VoskServer");
  HKEY remote = nullptr;
  // An empty machine name becomes null, which opens the local registry. Failing to connect or to
  // read the value shows no message and does not stop the page.
  if (RegConnectRegistryA(machine.empty() ? nullptr : machine.c_str(), HKEY_LOCAL_MACHINE, &remote) ==
      ERROR_SUCCESS) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(remote, kServiceKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      char account[256] = {};
      // One byte less than the buffer is offered, and the buffer starts zeroed, so the account
      // stays terminated even if the stored value is not.
      DWORD size = sizeof account - 1, type = 0;
      if (RegQueryValueExA(key, "ObjectName", nullptr, &type, reinterpret_cast<BYTE*>(account),
                           &size) == ERROR_SUCCESS &&
          type == REG_SZ)
        m_serviceAccount = account;
      RegCloseKey(key);
    }
    RegCloseKey(remote);
  }
  // Forgotten on each activation because the controller may differ from last time; OnRemove asks
  // for the domain again when it finds this empty.
  m_domain.clear();
  return FillMemberList() ? TRUE : FALSE;
}

bool GroupPage::FillMemberList() {
  HWND list = GetDlgItem(m_hWnd, IDC_GROUP_MEMBERS);
  // Emptied before the server is asked, so after a failure the list shows nothing instead of old
  // members.
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  auto groupUsers = reinterpret_cast<NetGroupGetUsersFn>(m_library.Function("NetGroupGetUsers"));
  auto bufferFree = reinterpret_cast<NetApiBufferFreeFn>(m_library.Function("NetApiBufferFree"));
  if (!groupUsers || !bufferFree)
    return false;
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  // Level 0 gives the names alone, and MAX_PREFERRED_LENGTH lets the call allocate as much as the
  // members need.
  NET_API_STATUS status = groupUsers(w(m_dc), w(wide(m_group)), 0, &buffer, MAX_PREFERRED_LENGTH,
                                     &read, &total, nullptr);
  if (status != 0) {
    Message(format("Plim Compression Admin is unable to get the members of the group. Error code %d",
                   "", static_cast<long>(status)));
    return false;
  }
  auto* members = reinterpret_cast<GROUP_USERS_INFO_0*>(buffer);
  for (DWORD n = 0; n < read; ++n)
    insertSorted(list, {narrow(members[n].grui0_name)});
  // The rows hold their own copies of the names by now, so the buffer can go.
  bufferFree(buffer);
  return true;
}

std::vector<std::string> GroupPage::Members() const {
  std::vector<std::string> names;
  HWND list = GetDlgItem(m_hWnd, IDC_GROUP_MEMBERS);
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int n = 0; n < count; ++n)
    names.push_back(itemText(list, n));
  return names;
}

BOOL GroupPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (app && app->m_tabRebuild)
    return TRUE;
  // OnSetActive sets the controller and loads the library again, so nothing on the page may call
  // the network between the two.
  m_dc.clear();
  m_library.Unload();
  return TRUE;
}

BOOL GroupPage::OnQueryCancel() {
  // Cancelling the sheet releases the library through OnKillActive, but only if the page got as
  // far as having its calls; a page never opened has nothing to release.
  if (m_activated)
    OnKillActive();
  return TRUE;
}

BOOL GroupPage::OnCommand(int id, int code) {
  // Other notifications, and the ids not handled below, return FALSE as not handled here.
  if (code != BN_CLICKED)
    return FALSE;
  if (id == IDC_GROUP_ADD) {
    OnAdd();
    return TRUE;
  }
  if (id == IDC_GROUP_REMOVE) {
    OnRemove();
    return TRUE;
  }
  return FALSE;
}

void GroupPage::OnAdd() {
  // The dialog takes copies of the controller and group names and loads the library through its
  // own NetLibrary, so its Unload does not take the module from this page.
  AddUserDialog dialog(m_dc, wide(m_group));
  HWND sheet = GetParent(m_hWnd);
  // The dialog is opened without an owner, so Windows does not disable the sheet by itself. Doing
  // it by hand keeps the admin from changing pages, which would clear m_dc, while the dialog is
  // open.
  EnableWindow(sheet, FALSE);
  INT_PTR answer = dialog.DoModal(nullptr);
  EnableWindow(sheet, TRUE);
  // The members are read again from the server, so the rows show what the group really holds.
  if (answer == IDOK)
    FillMemberList();
}

void GroupPage::OnRemove() {
  HWND list = GetDlgItem(m_hWnd, IDC_GROUP_MEMBERS);
  std::vector<int> selected = selectedItems(list);
  if (selected.empty()) {
    Message("You must first select a user to remove from the group", kRemoveCaption);
    return;
  }
  char question[128];
  std::snprintf(question, sizeof question, "Are you sure you want to remove %d %s from the group?",
                static_cast<int>(selected.size()), selected.size() == 1 ? "user" : "users");
  if (MessageBoxA(m_hWnd, question, kRemoveCaption, MB_YESNO) != IDYES)
    return;
  // The names are taken out before anything is deleted, because each deleted row shifts the
  // indices of those after it.
  std::vector<std::string> names;
  for (int index : selected)
    names.push_back(itemText(list, index));
  auto bufferFree = reinterpret_cast<NetApiBufferFreeFn>(m_library.Function("NetApiBufferFree"));
  // Asked for once per activation and then kept. The domain is needed only for the comparison with
  // the service's account, which is stored together with its domain.
  if (m_domain.empty()) {
    auto info = reinterpret_cast<NetWkstaGetInfoFn>(m_library.Function("NetWkstaGetInfo"));
    LPBYTE buffer = nullptr;
    std::u16string dc = m_dc;
    NET_API_STATUS status = info ? info(const_cast<LMSTR>(w(dc)), 100, &buffer) : ERROR_PROC_NOT_FOUND;
    if (status != 0) {
      Message(format("Failed to get the domain name. Error code %d", "", static_cast<long>(status)));
      return;
    }
    // Level 100 returns a WKSTA_INFO_100, whose langroup is the domain the controller belongs to.
    m_domain = narrow(reinterpret_cast<WKSTA_INFO_100*>(buffer)->wki100_langroup);
    bufferFree(buffer);
  }
  auto delUser = reinterpret_cast<NetGroupDelUserFn>(m_library.Function("NetGroupDelUser"));
  for (const std::string& name : names) {
    // The list has bare names and the service record a qualified one, so with domain DOM the
    // member svc is compared as DOM\svc. A match is reported and skipped, and the remaining names
    // are still tried.
    if (platform::iequals(m_domain + "\\" + name, m_serviceAccount)) {
      Message(format("You cannot remove user '%s', it is required by the Brindle Service", name));
      continue;
    }
    NET_API_STATUS status = delUser(w(m_dc), w(wide(m_group)), w(wide(name)));
    if (status == 0) {
      // The row is found again by name, since earlier removals have moved it: with rows 1 and 3
      // selected, the second one stands at 2 once row 1 is gone.
      int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
      for (int n = 0; n < count; ++n)
        if (itemText(list, n) == name) {
          SendMessageA(list, LVM_DELETEITEM, static_cast<WPARAM>(n), 0);
          break;
        }
    } else if (status == ERROR_ACCESS_DENIED) {
      // Ends the whole run, as does any other failure below. Users removed before this point stay
      // removed, and their rows are already gone.
      Message(kNoPermission);
      return;
    } else {
      Message(format("Failed to remove user '%s' from the group. Error code %d", name,
                     static_cast<long>(status)));
      return;
    }
  }
}

// ---- AddUserDialog

const platform::ui::DialogTemplate* AddUserDialog::Template() {
  static const platform::ui::DialogTemplate dialog = addUserTemplate();
  return &dialog;
}

INT_PTR AddUserDialog::DoModal(HWND parent) {
  static std::once_flag once;
  // The template is registered once per process, however many dialogs are opened; later calls only
  // refer to it by id. The object itself travels as the last argument and reaches dialogProc with
  // WM_INITDIALOG.
  std::call_once(once, [] { platform::ui::addDialogTemplate(nullptr, IDD_ADD_USER, *Template()); });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_ADD_USER), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

void AddUserDialog::Message(const std::string& text, const char* caption) {
  Trace(1, "%s", text.c_str());
  MessageBoxA(m_hWnd, text.c_str(), caption ? caption : kAdminAppName, MB_OK);
}

void AddUserDialog::OnInitDialog() {
  CWaitCursor wait;
  Trace(2, "Retrieving mailbox list");
  HWND list = GetDlgItem(m_hWnd, IDC_ADD_USER_LIST);
  // This failure and the next leave the dialog open with an empty list, so Add then finds nothing
  // selected and only Cancel closes it.
  if (!m_library.Load()) {
    Message(format(kCannotLoad, "", static_cast<long>(GetLastError())));
    return;
  }
  auto userEnum = reinterpret_cast<NetUserEnumFn>(m_library.Function("NetUserEnum"));
  auto bufferFree = reinterpret_cast<NetApiBufferFreeFn>(m_library.Function("NetApiBufferFree"));
  // NetGroupAddUser is not called until OnOK, but is checked here so that the admin does not pick
  // users in vain.
  if (!userEnum || !bufferFree || !m_library.Function("NetGroupAddUser")) {
    Message(format(kNoFunctions, "", static_cast<long>(GetLastError())));
    return;
  }
  // Both columns must exist before the rows go in, as insertSorted writes the full name into the
  // second one.
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = 100;
  column.pszText = const_cast<char*>("Account");
  SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
  column.cx = 200;
  column.pszText = const_cast<char*>("Full name");
  SendMessageA(list, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  // Level 10 carries the account name and full name shown here. The filter keeps to normal user
  // accounts, leaving out computer and trust accounts.
  NET_API_STATUS status = userEnum(w(m_dc), 10, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH,
                                   &read, &total, nullptr);
  if (status != 0) {
    Message(format("Failed to get the list of users on the selected domain. Error code %d", "",
                   static_cast<long>(status)));
  } else {
    auto* users = reinterpret_cast<USER_INFO_10*>(buffer);
    for (DWORD n = 0; n < read; ++n)
      insertSorted(list, {narrow(users[n].usri10_name), narrow(users[n].usri10_full_name)});
    bufferFree(buffer);
  }
  SetDlgItemTextA(m_hWnd, IDC_ADD_USER_TEXT,
                  "Select a user and click 'Add' to add them to the group of users allowed to use "
                  "Plim Compression Admin");
}

void AddUserDialog::OnOK() {
  HWND list = GetDlgItem(m_hWnd, IDC_ADD_USER_LIST);
  std::vector<int> selected = selectedItems(list);
  if (selected.empty()) {
    Message("You must first select a user to add to the group", kAdminAppName);
    return;
  }
  auto addUser = reinterpret_cast<NetGroupAddUserFn>(m_library.Function("NetGroupAddUser"));
  if (!addUser)
    return;
  for (int index : selected) {
    std::string account = itemText(list, index);
    NET_API_STATUS status = addUser(w(m_dc), w(m_group), w(wide(account)));
    if (status == 0)
      continue;
    // Being a member already is the result the admin wanted, so it is reported and the loop goes
    // on to the next user.
    if (status == NERR_UserInGroup) {
      Message(format("User '%s' is already in the group", account));
      continue;
    }
    if (status == ERROR_ACCESS_DENIED)
      Message(kNoPermission);
    else
      Message(format("Failed to add user '%s' to the group. Error code %d", account,
                     static_cast<long>(status)));
    // The dialog stays open with the library still loaded, so the admin can change the selection
    // and try again. Users added before the failure remain in the group.
    return;
  }
  m_library.Unload();
  EndDialog(m_hWnd, IDOK);
}

INT_PTR AddUserDialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<AddUserDialog*>(lParam);
    // Stored with the window because later messages do not carry the object. The handle is set
    // before OnInitDialog, which needs it to reach the controls.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    self->OnInitDialog();
    return TRUE;
  }
  auto* self = reinterpret_cast<AddUserDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Windows sends some messages, WM_SETFONT among them, before WM_INITDIALOG, when no object is
  // stored yet.
  if (!self)
    return FALSE;
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<LPNMHDR>(lParam);
    // A double click on the list does the same as the Add button, including the message when
    // nothing is selected.
    if (header->idFrom == IDC_ADD_USER_LIST && header->code == NM_DBLCLK) {
      self->OnOK();
      return TRUE;
    }
    return FALSE;
  }
  if (message != WM_COMMAND)
    return FALSE;
  switch (LOWORD(wParam)) {
  case IDOK: self->OnOK(); return TRUE;
  case IDCANCEL:
    self->m_library.Unload();
    EndDialog(hwnd, IDCANCEL);
    return TRUE;
  case 9:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(IDD_GROUP_PAGE);
    return TRUE;
  default: return FALSE;
  }
}

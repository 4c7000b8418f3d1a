// admin/policy_page1.cpp - the policy list page

#include "admin/policy_page1.h"

#include "admin/BrowseFolder.h"
#include "admin/PolicyConfirmDelete.h"
#include "admin/PolicyDefinitionDlg.h"
#include "admin/PolicyHistory.h"
#include "admin/PolicyRights.h"
#include "admin/VoskAdminApp.h"

#include "policy/PolicyPropertyTable.h"
#include "policy/SecurePolicyDirFile.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/base/last_error.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kIntro =
    "This page allows you to configure the rules which Plim Compression Server will use. To "
    "start Plim Compression Server now, go to the Policy Control page";
constexpr const char* kProfileSection = "Policies";
constexpr const char* kLastEditKey = "LastEditPolicy";
// The dialog reads this as pairs of label and pattern, each ended by a NUL, with an empty string
// closing the list. It has to stay a plain literal, since a copy made as a C string would stop at
// the first NUL.
constexpr const char* kExportFilter =
    "Brindle Export Files (*.bxe)\0*.bxe\0All Files (*.*)\0*.*\0\0";
// Size in bytes with the terminator, so a value read from an export file keeps at most 99
// characters; the 32 digits of an identity fit.
constexpr DWORD kImportBuffer = 100;

// What becomes of a policy changed outside the console.
constexpr int kOutsideAccepted = 0; // listed, disabled, signed again when the page is left
constexpr int kOutsideDropped = 1;  // the admin refused it: left out of the list file
constexpr int kOutsideKept = 2;     // the admin may not take it: its name stays listed

// The pattern must hold exactly one %d. Text past 31 characters would be cut, but the longest int
// takes 11, so "Policy %d" needs 18 at most.
std::string format(const char* pattern, int n) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

// Writes the bytes in memory order, not in the usual dashed GUID form: on a little-endian machine
// a first field of 0x01020304 begins "04030201". hexGuid reads the same order back. The digits are
// lower case, and OnSetActive relies on that when it compares them with the stored profile value
// by ==.
std::string guidHex(const GUID& guid) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < sizeof(GUID); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

// The reverse of guidHex, taking either letter case. Anything but exactly 32 hex digits gives
// false, and by then some bytes of *guid may already be overwritten, so callers use it only on
// true.
bool hexGuid(const std::string& hex, GUID* guid) {
  if (hex.size() != 2 * sizeof(GUID))
    return false;
  auto* bytes = reinterpret_cast<unsigned char*>(guid);
  for (size_t i = 0; i < sizeof(GUID); ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + static_cast<size_t>(k)];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0)
        return false;
      // The first digit of a pair is the high half: "a7" gives 10, then 10 * 16 + 7 = 167.
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}

// A missing section or key comes back as an empty string, so callers can't tell it from an empty
// value and must check for emptiness themselves.
std::string exportString(const std::string& file, const std::string& section, const char* key) {
  char value[kImportBuffer] = {};
  GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value, file.c_str());
  return value;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  // The length counts both ends, hence the + 1: for "  ab " first is 2 and the last kept character
  // is at 3, so two characters are copied.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The text goes in as an argument of "%s", so a percent sign in it is shown as it is and not read
// as a format. Without an application object nothing is shown.
void message(const char* text) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, TRUE, "%s", text);
}

// The arguments reach a printf-style pattern unchanged, so strings must be passed as c_str() and
// must match the pattern's specifiers.
template <typename... Args> void messagef(const char* pattern, Args... args) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, TRUE, pattern, args...);
}

// The main windows are disabled while the question is open, so the page can't be operated
// underneath it, and enabled again whatever the answer. Without an application object the question
// is still asked.
bool ask(const std::string& text) {
  VoskAdminApp* app = AdminApp();
  if (app)
    app->EnableMainWindows(FALSE);
  const bool yes = AskQuestion(text.c_str());
  if (app)
    app->EnableMainWindows(TRUE);
  return yes;
}

} // namespace

// ---- Files of a deleted policy -----------------------------------------------------------

void DeleteMatchingFiles(const std::string& wildcard) {
  const auto slash = wildcard.find_last_of('\\');
  // The search returns bare file names, so the folder part is kept with its backslash to build
  // full paths: "x\*.csv" gives "x\". A wildcard without a backslash leaves it empty and the paths
  // relative.
  const std::string folder = slash == std::string::npos ? std::string() : wildcard.substr(0, slash + 1);
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA(wildcard.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    // In a do-while loop, continue jumps to the condition, so skipping a folder still moves on to
    // the next entry.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      continue;
    const std::string path = folder + data.cFileName;
    if (!DeleteFileA(path.c_str()))
      Trace(1, "DeleteMatchingFiles failed to delete '%s', error %d", path.c_str(),
            static_cast<int>(GetLastError()));
  } while (FindNextFileA(find, &data));
  FindClose(find);
}

void DeletePolicyResultFiles(const std::string& server, const std::string& safe) {
  if (!IsUsableSafePolicyName(safe))
    return;
  // The share path is joined directly to what follows here and in DeletePolicyFiles, so it has to
  // end with its separator.
  const std::string share = PolicySharePath(server);
  DeleteMatchingFiles(share + "PolicyData\\" + safe + "\\*.csv");
  DeleteMatchingFiles(share + "Audit\\" + safe + "\\*.csv");
  // RemoveDirectory succeeds only on an empty folder. If Audit\<safe> holds anything besides the
  // csv files just deleted, the folder and those files stay.
  RemoveDirectoryA((share + "Audit\\" + safe).c_str());
}

void DeletePolicyFiles(const std::string& server, const std::string& safe) {
  // Never the share folder's own files: a name without a folder of its own deletes nothing.
  if (!IsUsableSafePolicyName(safe))
    return;
  const std::string folder = PolicySharePath(server) + safe;
  DeleteMatchingFiles(folder + "\\*.htm");
  // The settings file with the lock files its writers keep beside it.
  DeleteMatchingFiles(folder + "\\" + safe + kPolicyFileExtension + "*");
  // Must come after both deletions, because a folder that still holds a file can't be removed;
  // other files in it therefore keep it in place.
  RemoveDirectoryA(folder.c_str());
}

// ---- The page ----------------------------------------------------------------------------

policy_page1::policy_page1() = default;
policy_page1::~policy_page1() = default;

// The template is built once, on the first call, and lives until the program ends, so callers may
// keep the pointer.
const platform::ui::DialogTemplate* policy_page1::Template() {
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Policy Settings";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 201;
    // LBS_SORT makes the list box order its rows by name, so a row number says nothing about a
    // policy's place in m_policies. AddRow stores that place as the row's item data, and every
    // lookup has to go through it.
    t.items = {
        {IDC_POLICY_INTRO, "Static", "", SS_LEFT, 0, 7, 7, 286, 20},
        {0, "Button", "Policies", BS_GROUPBOX, 0, 7, 30, 286, 164},
        {IDC_POLICY_LIST, "ListBox", "", LBS_SORT | LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0,
         14, 42, 200, 100},
        {IDC_POLICY_NEW, "Button", "&New", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 42, 64, 14},
        {IDC_POLICY_DELETE, "Button", "&Delete", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 60, 64, 14},
        {IDC_POLICY_EDIT, "Button", "&Edit", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 78, 64, 14},
        {IDC_POLICY_RESULTS, "Button", "View &Results", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 96, 64, 14},
        {IDC_POLICY_IMPORT, "Button", "&Import", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 114, 64, 14},
        {IDC_POLICY_DESCRIPTION, "Static", "", SS_LEFT, 0, 14, 146, 272, 44},
    };
    return t;
  }();
  return &dialog;
}

std::string policy_page1::Server() const {
  VoskAdminApp* app = AdminApp();
  return app ? app->m_currentServer : std::string();
}

// Without an application object the level is kNoAccess, which leaves New, Import and Delete
// disabled.
int policy_page1::AccessLevel() const {
  VoskAdminApp* app = AdminApp();
  return app ? app->GetAccessLevel(kPolicyFile) : kNoAccess;
}

BOOL policy_page1::OnInitDialog() {
  Trace(1, "policy_page1::OnInitDialog in");
  BuildPolicyPropertyTable();
  // These three act on a selected policy and no row exists yet; EnableForSelection decides on them
  // once OnSetActive has filled the list.
  for (int id : {IDC_POLICY_DELETE, IDC_POLICY_EDIT, IDC_POLICY_RESULTS})
    EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
  return DataPropertyPage::OnInitDialog();
}

// Only the description travels: UpdateData(FALSE) puts m_description into the control,
// UpdateData(TRUE) reads it back.
void policy_page1::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_POLICY_DESCRIPTION, m_description);
}

// Reads the names afresh from the list file, including those of policies that did not load. Name
// checks need these, since m_policies doesn't hold such policies although their folders are taken.
// The cap of 10000 bounds the loop when the stored count is absurd.
std::vector<std::string> policy_page1::ListFileNames() {
  std::vector<std::string> names;
  VoskAdminApp* app = AdminApp();
  if (!app)
    return names;
  const int count = app->ReadINIInt(kPolicySection, kPolicyCountKey, 0);
  for (int i = 0; i < count && i < 10000; ++i)
    names.push_back(app->ReadINIString(kPolicySection, format("Name%d", i).c_str()));
  return names;
}

// Each activation throws away the page's records and loads them again from the server, so no
// pointer or index into m_policies survives it. While the tabs are being rebuilt, both this and
// OnKillActive leave records and files alone.
BOOL policy_page1::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return DataPropertyPage::OnSetActive();
  Trace(1, "policy_page1::OnSetActive in");
  CWaitCursor wait;
  m_shown = true;
  m_policies.clear();
  m_unloadable.clear();
  // Has to be cleared before ReadCriteria, which sets it again when it meets a policy changed
  // outside the console.
  m_changed = false;
  m_lastSelection = -1;
  HWND list = GetDlgItem(m_hWnd, IDC_POLICY_LIST);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  ReadCriteria();
  SetDlgItemTextA(m_hWnd, IDC_POLICY_INTRO, kIntro);
  m_description.clear();
  UpdateData(FALSE);
  const int level = AccessLevel();
  // Resetting the list removed the selection, so a row is chosen here: the one whose identity
  // matches the stored profile value, or else the first.
  if (SendMessageA(list, LB_GETCURSEL, 0, 0) == LB_ERR) {
    const std::string last = app->GetProfileStringA(kProfileSection, kLastEditKey, "");
    int row = -1;
    if (!last.empty()) {
      const int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
      for (int r = 0; r < count && row < 0; ++r) {
        const auto index = static_cast<size_t>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(r), 0));
        if (index < m_policies.size() && guidHex(m_policies[index]->GetPolicyGuid()) == last)
          row = r;
      }
    }
    if (row >= 0) {
      SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
      EnableForSelection(true);
      ShowDescription(Selected());
    } else {
      // LB_SETCURSEL fails on an empty list, so this one call both selects the first row and tells
      // whether there is a policy to enable the buttons for.
      EnableForSelection(SendMessageA(list, LB_SETCURSEL, 0, 0) != LB_ERR);
    }
  }
  EnableWindow(GetDlgItem(m_hWnd, IDC_POLICY_IMPORT), level == kReadWrite);
  EnableWindow(GetDlgItem(m_hWnd, IDC_POLICY_NEW), level == kReadWrite);
  // The button keeps its id and handler; only its label follows the access level.
  SetDlgItemTextA(m_hWnd, IDC_POLICY_EDIT, level == kReadWrite ? "&Edit" : "&View");
  Trace(1, "policy_page1::OnSetActive out");
  return DataPropertyPage::OnSetActive();
}

void policy_page1::EnableForSelection(bool any) {
  EnableWindow(GetDlgItem(m_hWnd, IDC_POLICY_EDIT), any);
  EnableWindow(GetDlgItem(m_hWnd, IDC_POLICY_RESULTS), any);
  // Delete needs write access to the list file as well as a selection, because OnDelete rewrites
  // that file.
  EnableWindow(GetDlgItem(m_hWnd, IDC_POLICY_DELETE), any && AccessLevel() == kReadWrite);
}

// A null policy clears the text, which is how OnDelete empties it after the last policy has gone.
void policy_page1::ShowDescription(const CPolicyCriteria* policy) {
  m_description = policy ? policy->GetDescription() : std::string();
  UpdateData(FALSE);
}

// Decides on a policy whose checksum was wrong or missing. A wrong one is put to the admin as a
// question, a missing one is only announced. The result tells ReadCriteria whether to list the
// policy, drop its name or keep the name unseen.
int policy_page1::AcceptChangedOutside(CPolicyCriteria& policy, int result) {
  // The checksum's key is known to every copy of the program, so a right sum proves
  // nothing: only an admin who may make policies of the class takes the policy back, and
  // then disabled, to be checked before it runs again.
  if (policy.GetName().empty())
    return kOutsideKept;
  // Tested before any question, so that an admin without the right to the policy's action is never
  // offered the choice to accept it.
  if (!PolicyRightsTest(policy.GetPermsRefFile())) {
    messagef("Policy '%s' was changed outside Plim Compression Server Admin, and you are not "
             "allowed to create policies with its action, so it cannot be checked here. It "
             "stays as it is and will not be shown.",
             policy.GetName().c_str());
    return kOutsideKept;
  }
  if (result == kPolicyBadChecksum) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Policy '%s' has failed a security check, either due to an unauthorised edit to "
                  "the policy definition or a recent upgrade of Plim Compression Server. Do you "
                  "want to allow use of this policy?\n\nThe policy will be disabled until you "
                  "check its settings and enable it again.",
                  policy.GetName().c_str());
    if (!ask(text))
      return kOutsideDropped;
  } else {
    messagef("Policy '%s' had no security information. This is expected if the policy was "
             "written using an earlier version of Brindle. It could also mean that the policy "
             "file has been modified directly without going through Admin's security checks - "
             "you should check the policy settings. The security information has now been "
             "updated, and the policy has been disabled until you enable it again.",
             policy.GetName().c_str());
  }
  // Changes only the record in memory. ReadCriteria has set m_changed by now, and that makes
  // OnKillActive write the disabled state and the policy's file.
  policy.SetEnabled(FALSE);
  return kOutsideAccepted;
}

// Loads the policies in list file order and sorts them into m_policies and m_unloadable. Positions
// drift apart once one is left out: if the second of three fails, the third has file index 2 but
// index 1 in m_policies. Rows therefore carry the m_policies index.
void policy_page1::ReadCriteria() {
  CWaitCursor wait;
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  const int count = app->ReadINIInt(kPolicySection, kPolicyCountKey, 0);
  Trace(1, "policy_page1::ReadCriteria reading %d pols", count);
  for (int i = 0; i < count; ++i) {
    // Read separately from the policy itself, so that the name is at hand to be written back even
    // when loading fails.
    const std::string name = app->ReadINIString(kPolicySection, format("Name%d", i).c_str());
    auto policy = std::make_unique<CPolicyCriteria>(Server());
    const int result = policy->LoadCriteriaByIndex(i, TRUE);
    switch (result) {
    case kPolicyLoaded:
      m_policies.push_back(std::move(policy));
      AddRow(static_cast<int>(m_policies.size()) - 1);
      break;
    case kPolicyBadChecksum:
    case kPolicyNoChecksum:
      // Set for all three outcomes, since the list file is then rewritten when the page is left;
      // for a refused policy that write is what removes its name.
      m_changed = true;
      switch (AcceptChangedOutside(*policy, result)) {
      case kOutsideAccepted:
        m_policies.push_back(std::move(policy));
        AddRow(static_cast<int>(m_policies.size()) - 1);
        break;
      case kOutsideKept: m_unloadable.push_back(name); break;
      default: break; // refused by the admin: left out of the list file, its files stay
      }
      break;
    default: m_unloadable.push_back(name); break;
    }
  }
}

// Adds the row for m_policies[index] and returns where sorting put it, negative on failure. With
// "Zeta" at index 0 and "Alpha" at index 1, "Alpha" lands in row 0 and carries the data 1.
int policy_page1::AddRow(int index) {
  HWND list = GetDlgItem(m_hWnd, IDC_POLICY_LIST);
  const int row = static_cast<int>(SendMessageA(
      list, LB_ADDSTRING, 0,
      reinterpret_cast<LPARAM>(m_policies[static_cast<size_t>(index)]->GetName().c_str())));
  if (row >= 0)
    SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(row), index);
  return row;
}

// Needed whenever indexes in m_policies shift or a name changes behind the list's back. It drops
// the selection, so a caller that wants one must set it again.
void policy_page1::RefillPolicyList() {
  SendMessageA(GetDlgItem(m_hWnd, IDC_POLICY_LIST), LB_RESETCONTENT, 0, 0);
  for (size_t i = 0; i < m_policies.size(); ++i)
    AddRow(static_cast<int>(i));
}

// The record stays owned by m_policies, so the pointer is good only until that entry is erased or
// the page reloads. Null means no selection, or item data outside the vector; a failed read turns
// into a huge index and is caught by the same bounds test.
CPolicyCriteria* policy_page1::Selected() const {
  HWND list = GetDlgItem(m_hWnd, IDC_POLICY_LIST);
  const auto row = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (row == LB_ERR)
    return nullptr;
  const auto index = static_cast<size_t>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0));
  return index < m_policies.size() ? m_policies[index].get() : nullptr;
}

// Names are numbered by what is actually written, so no gaps arise: with A, B and C loaded, B
// failing to save and X unloadable, the file gets Name0=A, Name1=C, Name2=X and a count of 3.
void policy_page1::WritePolicyList(bool alreadySaved) {
  CWaitCursor wait;
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  int n = 0;
  for (const auto& policy : m_policies) {
    if (policy->GetName().empty()) {
      message("An internal error has occured - a policy definition cannot be written");
      continue;
    }
    // With alreadySaved false, a policy is named in the list only after its own file was saved.
    // With true, the caller answers for the files and only the list is written.
    if (!alreadySaved && !policy->SaveCriteria()) {
      messagef("A problem has occurred writing policy '%s' - updates may not have been written",
               policy->GetName().c_str());
      continue;
    }
    app->WriteINIString(kPolicySection, format("Name%d", n++).c_str(), policy->GetName().c_str());
  }
  for (const std::string& name : m_unloadable)
    app->WriteINIString(kPolicySection, format("Name%d", n++).c_str(), name.c_str());
  // The count comes last, once n is final. Entries left from a longer list lie at or beyond it,
  // and the readers stop before them.
  app->WriteINIInt(kPolicySection, kPolicyCountKey, n);
}

BOOL policy_page1::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return DataPropertyPage::OnKillActive();
  Trace(1, "policy_page1::OnKillActive in");
  UpdateData(TRUE);
  // Saves every loaded policy, not just the altered one, since the flag covers the whole page. It
  // stays set until the next OnSetActive.
  if (m_changed)
    WritePolicyList(false);
  else
    Trace(1, "policy_page1::OnKillActive no save as no policies changed");
  m_lastSelection = static_cast<int>(SendMessageA(GetDlgItem(m_hWnd, IDC_POLICY_LIST), LB_GETCURSEL, 0, 0));
  // With nothing selected, the identity stored earlier is kept.
  if (CPolicyCriteria* policy = Selected())
    app->WriteProfileString(kProfileSection, kLastEditKey, guidHex(policy->GetPolicyGuid()).c_str());
  Trace(1, "policy_page1::OnKillActive out");
  return DataPropertyPage::OnKillActive();
}

// Both sources are needed: the list file knows the policies that failed to load, while m_policies
// knows those just made and not yet written. Safe forms are compared because they name the
// policy's folder, so two different names may still collide.
bool policy_page1::PolicyNameExists(const std::string& name, const CPolicyCriteria* except) {
  const std::string safe = MakeSafePolicyName(name);
  for (const std::string& listed : ListFileNames()) {
    if (platform::iequals(MakeSafePolicyName(listed), safe))
      return true;
  }
  for (const auto& policy : m_policies) {
    if (policy.get() != except && platform::iequals(policy->GetSafeName(), safe))
      return true;
  }
  return false;
}

// With "Policy 1" and "policy 2" taken, the result is "Policy 3", as letter case doesn't count.
std::string policy_page1::MakeNewPolicyName() {
  for (int k = 1;; ++k) {
    std::string name = format("Policy %d", k);
    if (!PolicyNameExists(name, nullptr))
      return name;
  }
}

BOOL policy_page1::OnCommand(int id, int code) {
  switch (id) {
  case IDC_POLICY_NEW: OnNew(); return TRUE;
  case IDC_POLICY_DELETE: OnDelete(); return TRUE;
  case IDC_POLICY_EDIT: OnEdit(); return TRUE;
  case IDC_POLICY_IMPORT: OnImport(); return TRUE;
  case IDC_POLICY_RESULTS: OnViewResults(); return TRUE;
  case IDC_POLICY_LIST:
    if (code == LBN_SELCHANGE)
      OnSelectionChange();
    else if (code == LBN_DBLCLK)
      OnEdit();
    return TRUE;
  default: return FALSE;
  }
}

void policy_page1::OnSelectionChange() {
  UpdateData(TRUE);
  m_lastSelection = static_cast<int>(SendMessageA(GetDlgItem(m_hWnd, IDC_POLICY_LIST), LB_GETCURSEL, 0, 0));
  CPolicyCriteria* policy = Selected();
  if (policy)
    EnableForSelection(true);
  ShowDescription(policy);
}

// The record belongs to this method until the dialog ends with OK, so Cancel simply discards it.
// The list file doesn't get the name here; that happens at the next write of the list.
void policy_page1::OnNew() {
  auto policy = std::make_unique<CPolicyCriteria>(Server());
  policy->SetName(MakeNewPolicyName());
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) {
    message("Unable to create new Policy");
    return;
  }
  // The identity must be set before the policy joins the list, because the remembered selection
  // and the import both recognise a policy by it.
  policy->SetPolicyGuid(guid);
  PolicyDefinitionDlg dialog(*policy, true, *this);
  if (dialog.DoModal(nullptr) != IDOK)
    return;
  m_policies.push_back(std::move(policy));
  const int row = AddRow(static_cast<int>(m_policies.size()) - 1);
  SendMessageA(GetDlgItem(m_hWnd, IDC_POLICY_LIST), LB_SETCURSEL, static_cast<WPARAM>(row), 0);
  ShowDescription(m_policies.back().get());
  m_changed = true;
  EnableForSelection(true);
}

// The dialog works on the page's own record, so Cancel is undone by reading the file again. That
// is why the record is saved before the dialog opens: changes held only in memory would otherwise
// be lost by the reload.
void policy_page1::OnEdit() {
  CPolicyCriteria* policy = Selected();
  if (!policy)
    return;
  HWND list = GetDlgItem(m_hWnd, IDC_POLICY_LIST);
  const auto row = SendMessageA(list, LB_GETCURSEL, 0, 0);
  // Kept because deleting the row below also discards its item data; the policy's place in
  // m_policies doesn't change.
  const auto index = SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0);
  if (!policy->SaveCriteria())
    Trace(1, "A problem has occurred writing policy '%s' - updates may not have been written",
          policy->GetName().c_str());
  // A copy, since the dialog may rename the record while the file to reload is still the one under
  // the old name.
  const std::string name = policy->GetName();
  PolicyDefinitionDlg dialog(*policy, false, *this);
  if (dialog.DoModal(nullptr) == IDOK) {
    if (!policy->SaveCriteria())
      Trace(1, "A problem has occurred writing policy '%s' - updates may not have been written",
            policy->GetName().c_str());
    // The edited policy was saved just above, so only the list is written, which brings a changed
    // name into it.
    WritePolicyList(true);
    // The row is removed and added again rather than altered, so that the sorted list puts a new
    // name in its proper place.
    SendMessageA(list, LB_DELETESTRING, static_cast<WPARAM>(row), 0);
    const int added = static_cast<int>(
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(policy->GetName().c_str())));
    SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(added), index);
    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(added), 0);
    m_changed = true;
  } else {
    policy->LoadCriteria(name, TRUE);
  }
  ShowDescription(policy);
}

// The files go only as far as the confirmation's boxes say, while the record and its name in the
// list file go in any case.
void policy_page1::OnDelete() {
  CPolicyCriteria* policy = Selected();
  if (!policy)
    return;
  PolicyConfirmDelete confirm(policy->GetName());
  if (confirm.DoModal(nullptr) != IDOK)
    return;
  // Copied while the record still exists; after the erase below, policy points to nothing.
  const std::string safe = policy->GetSafeName();
  if (confirm.m_deleteReportData)
    DeletePolicyResultFiles(Server(), safe);
  if (confirm.m_deleteResultPages)
    DeletePolicyFiles(Server(), safe);
  for (auto it = m_policies.begin(); it != m_policies.end(); ++it) {
    if (it->get() == policy) {
      m_policies.erase(it);
      // Leaving at once is required, as the erase has invalidated the iterator.
      break;
    }
  }
  // Erasing moves later policies down: with index 1 gone, the former index 2 is now 1, and the
  // item data of the old rows would point at the wrong policy.
  RefillPolicyList();
  HWND list = GetDlgItem(m_hWnd, IDC_POLICY_LIST);
  if (SendMessageA(list, LB_SETCURSEL, 0, 0) == LB_ERR) {
    EnableForSelection(false);
    ShowDescription(nullptr);
  } else {
    EnableForSelection(true);
    ShowDescription(Selected());
  }
  // Written at once rather than when the page is left, so the list stops naming a policy whose
  // files may already be gone.
  WritePolicyList(true);
  m_changed = true;
}

void policy_page1::OnViewResults() {
  CPolicyCriteria* policy = Selected();
  if (!policy)
    return;
  PolicyHistory history(policy, Server());
  history.DoModal(nullptr);
}

// ---- Import ------------------------------------------------------------------------------

void policy_page1::OnImport() {
  Trace(1, "policy_page1::OnImport() in");
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  // Zeroed because the dialog takes the buffer's content as the initial file name and returns the
  // chosen path in it.
  char chosen[1024] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = kExportFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = chosen;
  ofn.nMaxFile = sizeof chosen;
  ofn.lpstrTitle = "Import Policy File";
  ofn.lpstrDefExt = "bxe";
  ofn.Flags = OFN_HIDEREADONLY;
  Trace(1, "policy_page1::GetImportFileName in");
  Trace(1, "policy_page1::GetImportFileName created dialog");
  // SafeDoModal supplies the owner window, so the dialog's structure can only be completed inside
  // the callback. Cancel and failure both end as IDCANCEL, hence as an empty file name.
  const INT_PTR result = app->SafeDoModal([&](HWND owner) {
    ofn.hwndOwner = owner;
    return GetOpenFileNameA(&ofn) ? static_cast<INT_PTR>(IDOK) : static_cast<INT_PTR>(IDCANCEL);
  });
  Trace(1, "policy_page1::GetImportFileName theApp.SafeDoModal(dlg) returned %d", static_cast<int>(result));
  const std::string file = result == IDOK ? std::string(chosen) : std::string();
  if (file.empty()) {
    Trace(1, "policy_page1::OnImport got empty ImportFilename");
    return;
  }
  UpdateData(TRUE);
  const int count = static_cast<int>(GetPrivateProfileIntA(kPolicySection, "PolicyCount", 0, file.c_str()));
  if (count <= 0) {
    message("That file does not have any exported policies in it");
    return;
  }
  bool imported = false;
  for (int i = 0; i < count && i < 10000; ++i) {
    bool corrupt = false;
    const int index = FindImportedPolicyByGuid(file, i, &corrupt);
    if (corrupt) {
      message("Policy import file appears to be corrupt");
      continue;
    }
    std::string name;
    if (!ResolveImportName(file, i, index, &name))
      continue;
    if (ImportOnePolicy(file, i, name, index))
      imported = true;
  }
  if (imported)
    message("You should check the imported policies as their list of folders and mailboxes to be "
            "processed and action destination folders may no longer be valid.");
  // The loop doesn't write the list file; this flag has OnKillActive save the imported policies
  // and name them there.
  m_changed = true;
}

// Gives the index of the loaded policy with the same identity, or -1. The -1 alone means a new
// policy; only *corrupt tells it from an unreadable identity, and since it is never reset here,
// the caller must start it at false.
int policy_page1::FindImportedPolicyByGuid(const std::string& file, int i, bool* corrupt) {
  const std::string hex = exportString(file, "Policy-" + std::to_string(i), "PolicyGuid");
  GUID guid{};
  if (!hexGuid(hex, &guid)) {
    *corrupt = true;
    return -1;
  }
  for (size_t k = 0; k < m_policies.size(); ++k) {
    const GUID own = m_policies[k]->GetPolicyGuid();
    if (std::memcmp(&own, &guid, sizeof guid) == 0)
      return static_cast<int>(k);
  }
  return -1;
}

// Tells whether a name typed in for an import is free in the list file, with a message if not.
// When a loaded policy is being replaced, its own listed name doesn't count against it; for a new
// one (index -1) every listed name does.
bool policy_page1::CheckImportName(const std::string& name, int index) {
  const std::string own = index >= 0 ? m_policies[static_cast<size_t>(index)]->GetName() : std::string();
  const std::string safe = MakeSafePolicyName(name);
  for (const std::string& listed : ListFileNames()) {
    if (!platform::iequals(listed, own) && platform::iequals(MakeSafePolicyName(listed), safe)) {
      message("Another policy already has a very similar name. Please try again");
      return false;
    }
  }
  return true;
}

// Settles the name to import under, and false means skip this policy. The order matters: an
// unusable name ends it before any question, and the replacement is confirmed before a new name is
// asked for.
bool policy_page1::ResolveImportName(const std::string& file, int i, int index, std::string* name) {
  *name = trimmed(exportString(file, "Policy-" + std::to_string(i), "Name"));
  // Outside input: a policy without a name (or one that names no folder) would be given the
  // share folder itself.
  if (!IsUsableSafePolicyName(MakeSafePolicyName(*name))) {
    message("Policy import file holds a policy without a usable name - it has been skipped");
    return false;
  }
  if (index >= 0) {
    const std::string& existing = m_policies[static_cast<size_t>(index)]->GetName();
    char text[1024];
    std::snprintf(text, sizeof text,
                  "The imported policy '%s' is the same policy as '%s', which is already defined. "
                  "Do you want to replace the settings of '%s' with the imported ones?",
                  name->c_str(), existing.c_str(), existing.c_str());
    if (!ask(text))
      return false;
  }
  const std::string own = index >= 0 ? m_policies[static_cast<size_t>(index)]->GetName() : std::string();
  for (const std::string& listed : ListFileNames()) {
    if (platform::iequals(listed, own) ||
        !platform::iequals(MakeSafePolicyName(listed), MakeSafePolicyName(*name)))
      continue;
    // Asks until the name is usable, differs from the refused one and is free, or the admin
    // cancels. An entry that fails opens the dialog again with the refused name.
    for (;;) {
      ChangeNameDlg change(nullptr);
      change.m_name = *name;
      if (change.DoModal() != IDOK)
        return false;
      const std::string entered = trimmed(change.m_name);
      // This comparison minds letter case, so "abc" for "Abc" gets past it, but CheckImportName
      // ignores case and turns it down with its message.
      if (IsUsableSafePolicyName(MakeSafePolicyName(entered)) &&
          MakeSafePolicyName(entered) != MakeSafePolicyName(*name) && CheckImportName(entered, index)) {
        *name = entered;
        // No need to go on with the outer loop, as CheckImportName has compared the new name with
        // the whole list.
        return true;
      }
    }
  }
  return true;
}

// Imports into a new record or over the loaded one at index. False means the admin lacks the right
// to the policy's action, and the record has then been taken out or reloaded.
bool policy_page1::ImportOnePolicy(const std::string& file, int i, const std::string& name, int index) {
  CPolicyCriteria* policy = nullptr;
  std::string remembered;
  if (index < 0) {
    m_policies.push_back(std::make_unique<CPolicyCriteria>(Server()));
    policy = m_policies.back().get();
  } else {
    policy = m_policies[static_cast<size_t>(index)].get();
    // Puts the current settings on file, so that the reload below has them to go back to if the
    // import is refused.
    if (!policy->SaveCriteria())
      Trace(1, "A problem has occurred writing policy '%s' - the import may not be successful",
            policy->GetName().c_str());
    remembered = policy->GetName();
  }
  policy->ImportPolicy(file, name, i);
  // Can only be tested after the import, because the reference file is asked of the record, which
  // now holds the imported settings.
  if (!PolicyRightsTest(policy->GetPermsRefFile())) {
    messagef("You are not allowed to import policy '%s' since you are not allowed to create "
             "policies with that type of action.",
             name.c_str());
    if (index < 0)
      m_policies.pop_back();
    else
      policy->LoadCriteria(remembered, TRUE);
    return false;
  }
  if (index < 0)
    AddRow(static_cast<int>(m_policies.size()) - 1);
  else
    RefillPolicyList();
  const std::string safe = policy->GetSafeName();
  // A failure here is only reported: the policy stays imported and the result is still true,
  // leaving the folder's permissions to be set by hand.
  if (!SecurePolicyDirFile(Server(), safe, policy->GetPermsRefDir(), 0)) {
    const std::string folder = PolicySharePath(Server()) + safe;
    messagef("Resetting the permissions on the policy directory and file failed - you should "
             "manually change the permissions on '%s'",
             folder.c_str());
  }
  return true;
}

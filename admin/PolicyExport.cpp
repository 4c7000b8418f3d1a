// admin/PolicyExport.cpp - the policy export page

#include "admin/PolicyExport.h"

#include "admin/VoskAdminApp.h"
#include "admin/policy_page1.h"

#include "policy/PolicyCriteria.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_list_box.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/message_box.h"
#include "platform/win/system_info.h"
#include "platform/win/profile.h"
#include "platform/win/shell_folder.h"

#include <vector>

namespace {

// Lists the current server's policies on a property page and writes the selected ones to a single
// export file. OnSetActive reloads them into m_policies when the page is shown, and each list row
// carries its policy's index there as item data, since the box sorts its rows. The file name
// starts in the documents folder, can be typed or browsed for, and decides whether the Export
// button is enabled. OnExport replaces an existing file after asking, lets each selected policy
// write itself under a running number, and writes the count last.
constexpr const char* kExportFilter =
    "Brindle Export Files (*.bxe)\0*.bxe\0All Files (*.*)\0*.*\0\0";

// The pattern is a printf-style format, so callers pass C strings, not std::string objects.
template <typename... Args> void message(const char* pattern, Args... args) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, FALSE, pattern, args...);
  else
    Trace(0, pattern, args...);
}

// Gives an empty string if either shell call fails. The item list is freed before that test, so it
// is released even when only the path conversion failed.
std::string documentsFolder(HWND owner) {
  PIDLIST_ABSOLUTE list = nullptr;
  char path[MAX_PATH] = {};
  const bool found = SUCCEEDED(SHGetSpecialFolderLocation(owner, CSIDL_PERSONAL, &list)) &&
                     SHGetPathFromIDList(list, path);
  ILFree(list);
  if (!found) {
    Trace(1, "PolicyExport::OnInitDialog SHGetPathFromIDList failed");
    return {};
  }
  return path;
}

// GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut, so both give
// an empty result here. "C:\App\admin.exe" has its last separator at 6 and gives "C:\App".
std::string programFolder() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string program(path, length < sizeof path ? length : 0);
  const auto separator = program.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : program.substr(0, separator);
}

} // namespace

// A dot counts only in the last part of the path. In "C:\my.dir\out" the dot is at 5 and the last
// separator at 9, so ".bxe" is added; "out.txt" keeps its own extension.
std::string ExportFileNameWithExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  const auto separator = name.find_last_of("/\\");
  if (dot == std::string::npos || (separator != std::string::npos && separator > dot))
    return name + ".bxe";
  return name;
}

PolicyExport::PolicyExport() = default;
PolicyExport::~PolicyExport() = default;

// Built on the first call and static, so the returned pointer stays valid for later calls.
const platform::ui::DialogTemplate* PolicyExport::Template() {
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Policy Export";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 201;
    t.items = {
        {0, "Static",
         "This page allows you to export policy definitions. Policy defintions can be imported "
         "using the Import button on the Policy Settings page.",
         SS_LEFT, 0, 7, 7, 286, 20},
        {0, "Static",
         "Select which policies you want to export, and the file to export them to, and click "
         "the 'Export' button.",
         SS_LEFT, 0, 7, 30, 286, 20},
        {IDC_EXPORT_LIST, "ListBox", "",
         LBS_SORT | LBS_NOTIFY | LBS_EXTENDEDSEL | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0, 7, 52,
         200, 90},
        {IDC_EXPORT_DESCRIPTION, "Static", "", SS_LEFT, 0, 214, 52, 79, 90},
        {0, "Static", "Export &File", SS_LEFT, 0, 7, 152, 45, 10},
        {IDC_EXPORT_FILE, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 55, 150, 180, 13},
        {IDC_EXPORT_BROWSE, "Button", "&Browse", BS_PUSHBUTTON | WS_TABSTOP, 0, 240, 150, 53, 14},
        {IDC_EXPORT_EXPORT, "Button", "&Export", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 240, 176, 53, 14},
    };
    return t;
  }();
  return &dialog;
}

BOOL PolicyExport::OnInitDialog() {
  m_fileName = documentsFolder(m_hWnd) + "\\export.bxe";
  return DataPropertyPage::OnInitDialog();
}

void PolicyExport::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_EXPORT_FILE, m_fileName);
  DDX_Text(dx, IDC_EXPORT_DESCRIPTION, m_description);
}

BOOL PolicyExport::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  // During a tab rebuild the list and m_policies are left as they are.
  if (!app || app->m_tabRebuild)
    return DataPropertyPage::OnSetActive();
  CWaitCursor wait;
  // The vector and the list box must be emptied together, because item data left in the box would
  // point at the wrong policies.
  m_policies.clear();
  HWND list = GetDlgItem(m_hWnd, IDC_EXPORT_LIST);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  const int count = app->ReadINIInt(kPolicySection, kPolicyCountKey, 0);
  // The upper bound limits the loop whatever count the settings hold.
  for (int i = 0; i < count && i < 10000; ++i) {
    auto policy = std::make_unique<CPolicyCriteria>(app->m_currentServer);
    // A policy that does not load is skipped, so vector positions can differ from i: if 0 and 2
    // load, they are stored at 0 and 1.
    if (policy->LoadCriteriaByIndex(i, TRUE) != kPolicyLoaded)
      continue;
    const int row = static_cast<int>(
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(policy->GetName().c_str())));
    // The row is where sorting placed the name; the index is the vector's size before push_back.
    // With "Zeta" then "Alpha", Alpha lands in row 0 but carries index 1. The data moves with its
    // row when later names are inserted above.
    SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(row), static_cast<LPARAM>(m_policies.size()));
    m_policies.push_back(std::move(policy));
  }
  m_description.clear();
  UpdateData(FALSE);
  EnableExport();
  return DataPropertyPage::OnSetActive();
}

// Looks only at the file name; a missing selection is reported by OnExport instead.
void PolicyExport::EnableExport() {
  EnableWindow(GetDlgItem(m_hWnd, IDC_EXPORT_EXPORT), m_fileName.empty() ? FALSE : TRUE);
}

BOOL PolicyExport::OnCommand(int id, int code) {
  switch (id) {
  case IDC_EXPORT_LIST:
    if (code == LBN_SELCHANGE) {
      HWND list = GetDlgItem(m_hWnd, IDC_EXPORT_LIST);
      // Several rows can be selected, so the description follows the caret, the row last moved to.
      const int row = ListBox_GetCaretIndex(list);
      // With no caret row the index is set to the vector's size, which fails the range test below
      // and clears the description.
      const auto index = row == LB_ERR ? m_policies.size()
                                       : static_cast<size_t>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0));
      m_description = index < m_policies.size() ? m_policies[index]->GetDescription() : std::string();
      SetDlgItemTextA(m_hWnd, IDC_EXPORT_DESCRIPTION, m_description.c_str());
    }
    return TRUE;
  case IDC_EXPORT_FILE:
    if (code == EN_CHANGE) {
      // The name alone: this also comes while UpdateData shows the values.
      m_fileName = platform::ui::windowText(GetDlgItem(m_hWnd, IDC_EXPORT_FILE));
      EnableExport();
    }
    return TRUE;
  case IDC_EXPORT_BROWSE: OnBrowse(); return TRUE;
  case IDC_EXPORT_EXPORT: OnExport(); return TRUE;
  default: return FALSE;
  }
}

void PolicyExport::OnBrowse() {
  UpdateData(TRUE);
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  const auto separator = m_fileName.rfind('\\');
  // An empty name starts in the program's folder. A name without a backslash gives no start
  // folder, leaving the choice to the system. Otherwise the part before the last backslash is
  // used: "C:\Docs\export.bxe" gives "C:\Docs".
  const std::string start = m_fileName.empty() ? programFolder()
                            : separator == std::string::npos ? std::string()
                                                             : m_fileName.substr(0, separator);
  std::vector<char> chosen(MAX_PATH * 4, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  // The filter holds label and pattern pairs parted by null characters and closed by an extra one.
  // Copied into a std::string from the pointer, it would end at the first null.
  ofn.lpstrFilter = kExportFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = chosen.data();
  ofn.nMaxFile = static_cast<DWORD>(chosen.size());
  ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
  ofn.lpstrTitle = "Export Policy File";
  ofn.lpstrDefExt = "bxe";
  // No overwrite prompt is requested here, as OnExport asks that question itself and would
  // otherwise ask it a second time.
  ofn.Flags = OFN_HIDEREADONLY;
  // The page serves as owner when none is supplied. A cancelled and a failed dialog both give
  // IDCANCEL, which leaves the file name unchanged.
  const INT_PTR result = app->SafeDoModal([&](HWND owner) {
    ofn.hwndOwner = owner ? owner : m_hWnd;
    return GetSaveFileNameA(&ofn) ? static_cast<INT_PTR>(IDOK) : static_cast<INT_PTR>(IDCANCEL);
  });
  if (result != IDOK)
    return;
  m_fileName = chosen.data();
  UpdateData(FALSE);
  EnableExport();
  SendMessageA(GetDlgItem(m_hWnd, IDC_EXPORT_FILE), EM_SETSEL, 0, -1);
}

void PolicyExport::OnExport() {
  UpdateData(TRUE);
  const std::string named = ExportFileNameWithExtension(m_fileName);
  // The completed name is shown in the box before use, so the user sees the name the file really
  // gets.
  if (named != m_fileName) {
    m_fileName = named;
    UpdateData(FALSE);
  }
  HWND list = GetDlgItem(m_hWnd, IDC_EXPORT_LIST);
  const int selected = ListBox_GetSelCount(list);
  // Covers LB_ERR, which is negative, as well as a count of 0, before the value sizes the vector.
  if (selected <= 0) {
    message("%s", "You must select at least one policy from the list");
    return;
  }
  std::vector<int> rows(static_cast<size_t>(selected));
  rows.resize(static_cast<size_t>(ListBox_GetSelItems(list, selected, rows.data())));
  // Points into m_fileName, so that string must not change from here to the end of the method.
  const char* file = m_fileName.c_str();
  if (GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES) {
    char question[MAX_PATH + 128];
    // A very long name is cut in the question only; the file calls use the full name.
    std::snprintf(question, sizeof question, "The file '%s' already exists, do you want to overwrite it?",
                  file);
    if (MessageBoxA(m_hWnd, question, kAdminAppName, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
      return;
    // Replaced whole: sections left from the old file would import as well.
    if (!DeleteFileA(file)) {
      message("The file '%s' could not be replaced", file);
      return;
    }
  }
  CWaitCursor wait;
  int n = 0;
  bool written = true;
  for (int row : rows) {
    const auto index = static_cast<size_t>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0));
    // Numbers run from 0 without gaps, whatever the rows: rows 0, 2 and 5 are written as 0, 1 and
    // 2, and n ends at 3. After the first failure the loop goes on but writes nothing more.
    if (index < m_policies.size() && written)
      written = m_policies[index]->ExportPolicy(m_fileName, n++) == 1;
  }
  // The count is written only if every policy was, since a false "written" ends the test before
  // the call.
  if (!written ||
      !WritePrivateProfileStringA(kPolicySection, kExportFileKey, std::to_string(n).c_str(), file)) {
    message("The policies could not be exported to '%s'", file);
    return;
  }
  message("Policies exported to '%s'", file);
}

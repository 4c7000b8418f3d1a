// admin/CompressionDialogs.cpp - what to compress, single-instance limits, temporary folder

#include "admin/CompressionDialogs.h"

#include "admin/BrowseFolder.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <mutex>
#include <cctype>

namespace {

// Holds three modal dialogs over the compression settings, with templates built in code and
// registered before the first of them opens. CCompressWhat and CompressionSISDialog work on member
// values, which the caller should take only when DoModal returns IDOK; CSetTempFolder reads and
// writes its setting itself. In each, OnOK is the gate: input that breaks a rule gets a message
// and the dialog stays open, and EndDialog with IDOK is reached only after the checks.
constexpr int kSisDefaultCount = 3;
constexpr int kSisDefaultAge = 90;
// The limits bound the two values from opposite sides: at most 5 recipients, at least 30 days. The
// defaults of 3 and 90 lie within both.
constexpr int kSisMaxCount = 5;
constexpr int kSisMinAge = 30;
// Shared by the edit control's limit, the cut made when the setting is loaded and the read buffer,
// which adds one for the terminator; change it here only, so that they stay in step.
constexpr int kTempFolderChars = 260;

constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;

// WS_GROUP on the first radio button and again on the path field marks the three radio buttons as
// one group, so a click on one clears the other two. A control put between them must not carry
// WS_GROUP.
platform::ui::DialogTemplate whatTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "What to compress";
  t.style = kDialogStyle;
  t.cx = 280;
  t.cy = 130;
  t.items = {
      {0, "Button", "Public folders", BS_GROUPBOX, 0, 6, 4, 268, 74},
      {IDC_WHAT_ALL, "Button", "&All", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 12, 16, 100, 10},
      {IDC_WHAT_NONE, "Button", "&None", BS_AUTORADIOBUTTON, 0, 12, 30, 100, 10},
      {IDC_WHAT_SELECTED, "Button", "&Selected folder and all subfolders:", BS_AUTORADIOBUTTON, 0, 12, 44,
       200, 10},
      {IDC_WHAT_PATH, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_GROUP, 0, 24, 58, 180, 12},
      {IDC_WHAT_BROWSE, "Button", "&Browse...", BS_PUSHBUTTON | WS_TABSTOP, 0, 210, 57, 56, 14},
      {IDC_WHAT_MAILBOXES, "Button", "Process the &mailboxes enabled on the Mailbox Settings page",
       BS_AUTOCHECKBOX | WS_TABSTOP, 0, 12, 86, 260, 10},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 100, 108, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 160, 108, 50, 14},
      {9, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 220, 108, 50, 14},
  };
  return t;
}

// ES_NUMBER keeps typed input to digits but knows nothing of the limits, which OnOK checks.
platform::ui::DialogTemplate sisTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Configure SIS Settings";
  t.style = kDialogStyle;
  t.cx = 240;
  t.cy = 100;
  t.items = {
      {IDC_SIS_DEFAULTS, "Button", "Use default values (recommended)", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10,
       8, 200, 10},
      {0, "Static", "Number of message recipients:", SS_LEFT, 0, 10, 26, 130, 10},
      {IDC_SIS_COUNT, "Edit", "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, 150, 24, 40, 12},
      {0, "Static", "Age of messages (days):", SS_LEFT, 0, 10, 44, 130, 10},
      {IDC_SIS_AGE, "Edit", "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, 150, 42, 40, 12},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 60, 76, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 120, 76, 50, 14},
      {9, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 180, 76, 50, 14},
  };
  return t;
}

// The path belongs to the service's machine, so the console judges its form only and does not look
// for the folder.
platform::ui::DialogTemplate tempTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Set temporary directory";
  t.style = kDialogStyle;
  t.cx = 260;
  t.cy = 70;
  t.items = {
      {0, "Static", "Folder on the service's machine for temporary files:", SS_LEFT, 0, 10, 8, 240, 10},
      {IDC_TEMP_FOLDER, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 10, 22, 240, 12},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 140, 46, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 200, 46, 50, 14},
  };
  return t;
}

// Each DoModal calls this first, and the once flag makes the registration happen a single time
// however often the dialogs open. The null module must match the one passed to
// DataDialog::DoModal.
void addTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_COMPRESS_WHAT, whatTemplate());
    platform::ui::addDialogTemplate(nullptr, IDD_SIS_DIALOG, sisTemplate());
    platform::ui::addDialogTemplate(nullptr, IDD_SET_TEMP_FOLDER, tempTemplate());
  });
}

} // namespace

// ---- What to compress

INT_PTR CCompressWhat::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_COMPRESS_WHAT, parent);
}

BOOL CCompressWhat::OnInitDialog() {
  VoskAdminApp* app = AdminApp();
  m_editable = app && app->m_access.compression == kReadWrite;
  // -1 selects All, 0 selects the chosen folder, and every other value, 1 among them, falls to
  // None. OnOK writes the same three values back.
  int checked = m_values.whatFolders == -1  ? IDC_WHAT_ALL
                : m_values.whatFolders == 0 ? IDC_WHAT_SELECTED
                                            : IDC_WHAT_NONE;
  CheckDlgButton(m_hWnd, checked, BST_CHECKED);
  SetFocus(GetDlgItem(m_hWnd, checked));
  CheckDlgButton(m_hWnd, IDC_WHAT_MAILBOXES, m_values.whatMailboxes ? BST_CHECKED : BST_UNCHECKED);
  for (int id : {IDC_WHAT_ALL, IDC_WHAT_NONE, IDC_WHAT_SELECTED, IDC_WHAT_MAILBOXES})
    EnableWindow(GetDlgItem(m_hWnd, id), m_editable);
  // OnOK stores the placeholder kNoFolderChosen as the root when there is no folder, so the
  // placeholder has to be recognised here; testing for an empty string alone would take it for a
  // real folder.
  m_folderChosen = !m_values.folderRoot.empty() && m_values.folderRoot != kNoFolderChosen;
  SetDlgItemTextA(m_hWnd, IDC_WHAT_PATH, m_values.folderRoot.empty() ? kNoFolderChosen
                                                                     : m_values.folderRoot.c_str());
  EnableBrowse();
  // FALSE tells the dialog manager that the focus has been set here, on the checked radio button;
  // TRUE would move it to the first control.
  return FALSE;
}

// Reads the radio button's state from the control, so it has to be called after every change to
// the selection, whether by a click or from code.
void CCompressWhat::EnableBrowse() {
  BOOL on = m_editable && IsDlgButtonChecked(m_hWnd, IDC_WHAT_SELECTED) == BST_CHECKED;
  EnableWindow(GetDlgItem(m_hWnd, IDC_WHAT_BROWSE), on);
  EnableWindow(GetDlgItem(m_hWnd, IDC_WHAT_PATH), on);
}

void CCompressWhat::OnBrowse() {
  LPMDB store = AdminPublicStore("OnWhereFolderBrowse:Public store NULL, aborting");
  if (!store)
    return;
  int rootChosen = 0;
  BrowseFolder browser(m_hWnd, store, kBrowseCaption, &rootChosen, 0, IDD_BROWSE_FOLDER, 0);
  if (browser.DoModal() != IDOK)
    return;
  // Choosing the root means all folders, so the selection moves to All and any earlier folder is
  // kept. CheckDlgButton neither clears the other radio buttons nor sends a click, hence the
  // explicit uncheck and the call to EnableBrowse.
  if (rootChosen) {
    CheckDlgButton(m_hWnd, IDC_WHAT_ALL, BST_CHECKED);
    CheckDlgButton(m_hWnd, IDC_WHAT_SELECTED, BST_UNCHECKED);
    EnableBrowse();
    return;
  }
  // The path shown and the entry ID must describe the same folder, so they are set together. This
  // happens before OK, so m_values can already hold a new folder when the admin cancels.
  m_values.folderRoot = browser.GetFolderPath();
  m_values.folderRootId = browser.GetFolderEntryId().ToHexString();
  m_folderChosen = true;
  SetDlgItemTextA(m_hWnd, IDC_WHAT_PATH, m_values.folderRoot.c_str());
}

void CCompressWhat::OnOK() {
  bool selected = IsDlgButtonChecked(m_hWnd, IDC_WHAT_SELECTED) == BST_CHECKED;
  // m_folderChosen is tested rather than the text of the path field, which is never empty because
  // it shows the placeholder.
  if (selected && !m_folderChosen) {
    if (VoskAdminApp* app = AdminApp())
      app->ShowMessage(0, TRUE, "%s", kSelectedWithoutFolderMessage);
    return;
  }
  m_values.whatFolders = IsDlgButtonChecked(m_hWnd, IDC_WHAT_ALL) == BST_CHECKED ? -1 : selected ? 0 : 1;
  m_values.whatMailboxes = IsDlgButtonChecked(m_hWnd, IDC_WHAT_MAILBOXES) == BST_CHECKED ? 1 : 0;
  // A chosen folder is kept even when All or None is selected, so it is still there if the admin
  // returns to the selected folder later. Without one, the ID is cleared so that no stale ID
  // stands beside the placeholder.
  if (!m_folderChosen) {
    m_values.folderRoot = kNoFolderChosen;
    m_values.folderRootId.clear();
  }
  EndDialog(m_hWnd, IDOK);
}

BOOL CCompressWhat::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_WHAT_ALL:
  case IDC_WHAT_NONE:
  case IDC_WHAT_SELECTED: EnableBrowse(); return TRUE;
  case IDC_WHAT_BROWSE: OnBrowse(); return TRUE;
  case 9:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(IDD_COMPRESSION_PAGE);
    return TRUE;
  default: return FALSE;
  }
}

// ---- Single-instance limits

INT_PTR CompressionSISDialog::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_SIS_DIALOG, parent);
}

void CompressionSISDialog::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_SIS_COUNT, m_count);
  DDX_Text(dx, IDC_SIS_AGE, m_age);
  DDX_Check(dx, IDC_SIS_DEFAULTS, m_defaults);
}

BOOL CompressionSISDialog::OnInitDialog() {
  // The check box is worked out from the two numbers: 3 and 90 check it, 3 and 60 do not. It is
  // set before the base call, and EnableEdits, which reads the control, comes after.
  m_defaults = m_count == kSisDefaultCount && m_age == kSisDefaultAge ? BST_CHECKED : BST_UNCHECKED;
  DataDialog::OnInitDialog();
  EnableEdits();
  return TRUE;
}

void CompressionSISDialog::EnableEdits() {
  BOOL free = IsDlgButtonChecked(m_hWnd, IDC_SIS_DEFAULTS) != BST_CHECKED;
  EnableWindow(GetDlgItem(m_hWnd, IDC_SIS_COUNT), free);
  EnableWindow(GetDlgItem(m_hWnd, IDC_SIS_AGE), free);
}

BOOL CompressionSISDialog::OnCommand(int id, int code) {
  if (id != IDC_SIS_DEFAULTS || code != BN_CLICKED) {
    if (id == 9 && code == BN_CLICKED) {
      if (VoskAdminApp* app = AdminApp())
        app->WinHelp(IDD_SIS_DIALOG);
      return TRUE;
    }
    return FALSE;
  }
  // An automatic check box has already changed when its click arrives, so this tests the new
  // state. Checking it overwrites both numbers with the defaults.
  if (IsDlgButtonChecked(m_hWnd, IDC_SIS_DEFAULTS) == BST_CHECKED) {
    SetDlgItemTextA(m_hWnd, IDC_SIS_COUNT, std::to_string(kSisDefaultCount).c_str());
    SetDlgItemTextA(m_hWnd, IDC_SIS_AGE, std::to_string(kSisDefaultAge).c_str());
  } else if (MessageBoxA(m_hWnd,
                         "You are strongly recommended to use the default values for Single Instance "
                         "Storage detection. If you change these values, it could result in the store "
                         "size increasing. These values should not be changed without a full "
                         "understanding of Single Instance Storage. Do you want to change these values?",
                         kAdminAppName, MB_YESNO | MB_ICONQUESTION) != IDYES) {
    // Any answer but Yes puts the check mark back. The numbers need no rewriting, as the fields
    // were disabled and still hold the defaults; CheckDlgButton sends no click, so the question is
    // not asked again.
    CheckDlgButton(m_hWnd, IDC_SIS_DEFAULTS, BST_CHECKED);
  }
  EnableEdits();
  return TRUE;
}

void CompressionSISDialog::OnOK() {
  if (!UpdateData(TRUE))
    return;
  VoskAdminApp* app = AdminApp();
  // A value out of range is replaced by the limit and shown, and the dialog stays open so that the
  // admin sees the change before confirming it. One limit is handled per press: 9 recipients and
  // 10 days become 5 on the first OK and 30 on the second, and the third closes the dialog.
  // Exactly 5 and exactly 30 pass.
  if (m_count > kSisMaxCount) {
    if (app)
      app->ShowMessage(0, TRUE,
                       "You are not allowed to specify a 'Number of message recipients' of more than %d "
                       "since you would risk compressing all messages, even those highly shared, resulting "
                       "in an increased store size",
                       kSisMaxCount);
    m_count = kSisMaxCount;
    UpdateData(FALSE);
    return;
  }
  if (m_age < kSisMinAge) {
    if (app)
      app->ShowMessage(0, TRUE,
                       "You are not allowed to specify an 'Age of messages' of less than %d days  since "
                       "you would risk compressing all messages, even those highly shared, resulting in "
                       "an increased store size",
                       kSisMinAge);
    m_age = kSisMinAge;
    UpdateData(FALSE);
    return;
  }
  EndDialog(m_hWnd, IDOK);
}

// ---- Temporary folder

bool IsAcceptableTempFolder(const std::string& path) {
  if (path.empty())
    return true; // the service's own default
  // The separator after the colon is required: C:\temp passes, while C:temp, which depends on the
  // drive's current folder, does not. The next test admits /tmp and \\server\share but not \temp,
  // which names no drive.
  bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               (path[2] == '\\' || path[2] == '/');
  bool rooted = !path.empty() && (path[0] == '/' || path.rfind("\\\\", 0) == 0);
  if (!drive && !rooted)
    return false;
  std::string part;
  // The added slash closes the last part, so a path ending in ".." is caught as well. Whole parts
  // are compared: C:\a\..\b is refused, C:\a..b is accepted.
  for (char c : path + "/") {
    if (c == '/' || c == '\\') {
      if (part == "..")
        return false;
      part.clear();
    } else {
      part += c;
    }
  }
  return true;
}

INT_PTR CSetTempFolder::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_SET_TEMP_FOLDER, parent);
}

BOOL CSetTempFolder::OnInitDialog() {
  VoskAdminApp* app = AdminApp();
  std::string folder = app ? app->ReadINIString("Settings", "TempFolder") : std::string();
  SendMessageA(GetDlgItem(m_hWnd, IDC_TEMP_FOLDER), EM_LIMITTEXT, kTempFolderChars, 0);
  // EM_LIMITTEXT restricts what the admin enters, not text set from code, so a longer stored value
  // is cut to 260 characters here.
  SetDlgItemTextA(m_hWnd, IDC_TEMP_FOLDER, folder.substr(0, kTempFolderChars).c_str());
  return TRUE;
}

void CSetTempFolder::OnOK() {
  char text[kTempFolderChars + 1] = {};
  GetDlgItemTextA(m_hWnd, IDC_TEMP_FOLDER, text, sizeof text);
  VoskAdminApp* app = AdminApp();
  // The service makes and deletes files there: only a plain absolute folder.
  if (!IsAcceptableTempFolder(text)) {
    if (app)
      app->ShowMessage(0, TRUE, "The temporary directory must be a full path without '..'");
    return;
  }
  // Empty text passes the check above and is written as an empty setting. When the write fails the
  // dialog stays open, so the text is not lost.
  if (app && !app->WriteINIString("Settings", "TempFolder", text)) {
    app->ShowMessage(0, TRUE, "The temporary directory could not be saved");
    return;
  }
  EndDialog(m_hWnd, IDOK);
}

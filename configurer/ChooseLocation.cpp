// configurer/ChooseLocation.cpp - the location dialog, its checks and the share set-up

#include "configurer/ChooseLocation.h"

#include "configurer/ChooseExchange.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/ConfigurerText.h"
#include "configurer/ServerHistory.h"

#include "server/AddinsShare.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_window.h"
#include "platform/win/app.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"

#include <mutex>
#include <vector>

namespace {

// Asks for one of three kinds of location, checks it and turns it into the full path of the
// settings file. A choice reaches the edit fields by typing, by a browse button or from the
// history list, and OnOK reads only the field of the current m_kind. OnKind keeps that kind, the
// radio buttons and the enabled controls in step. For a server, checkServer may create the share
// and folder before OnOK probes the file. The results are stored and the history is updated only
// when every check that can stop the dialog has passed.
constexpr char kInvalidHistoryEntry[] = "Invalid entry in history!";
// Pairs of description and pattern, each ended by a null. The literal's own terminator supplies
// the extra null that ends the list, so the last "\0" must stay.
constexpr char kLocalFileFilter[] = "Configuration files\0*.QARV\0All files\0*.*\0";
constexpr char kLocalFileExtension[] = "QARV";
constexpr char kBrowseStartFolder[] = "c:\\";
// Must stay the folder part of kTessalyFile: checkServer creates this folder, and OnOK then looks
// for the file in it.
constexpr char kTessalyFolder[] = "\\Add-ins\\Tessaly";
constexpr char kTraceTessalyMade[] = "ChooseLocation created the folder '%s'";

platform::ui::DialogTemplate locationTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Choose configuration file";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 262;
  t.cy = 198;
  const DWORD edit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
  const DWORD button = BS_PUSHBUTTON | WS_TABSTOP;
  // Order matters here. Each label stands directly before its edit field so that its Alt key moves
  // the focus there, and the three radio buttons follow one WS_GROUP so that they exclude each
  // other. The history list has no LBS_SORT and so keeps the order in which its entries are added.
  t.items = {
      {0, "Button", "What type of mail system", BS_GROUPBOX, 0, 7, 5, 248, 92},
      {IDC_EXCHANGE_RADIO, "Button", "E&xchange Server", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP,
       0, 14, 17, 120, 10},
      {IDC_SERVER_LABEL, "Static", "&Server name:", SS_LEFT, 0, 26, 31, 74, 8},
      {IDC_SERVER_EDIT, "Edit", "", edit, 0, 100, 29, 100, 12},
      {IDC_BROWSE_SERVER, "Button", "Browse...", button, 0, 204, 28, 46, 14},
      {IDC_LOCAL_RADIO, "Button", "&Local config file", BS_AUTORADIOBUTTON | WS_TABSTOP, 0, 14, 45,
       120, 10},
      {IDC_LOCAL_LABEL, "Static", "&File name:", SS_LEFT, 0, 26, 59, 74, 8},
      {IDC_LOCAL_EDIT, "Edit", "", edit, 0, 100, 57, 100, 12},
      {IDC_BROWSE_LOCAL, "Button", "Browse...", button, 0, 204, 56, 46, 14},
      {IDC_POSTOFFICE_RADIO, "Button", "&Microsoft Mail Postoffice",
       BS_AUTORADIOBUTTON | WS_TABSTOP, 0, 14, 72, 120, 10},
      {IDC_POSTOFFICE_LABEL, "Static", "&Drive letter or UNC:", SS_LEFT, 0, 26, 84, 74, 8},
      {IDC_POSTOFFICE_EDIT, "Edit", "", edit, 0, 100, 82, 100, 12},
      {IDC_BROWSE_POSTOFFICE, "Button", "Browse...", button, 0, 204, 81, 46, 14},
      {0, "Static", "&Recently accessed configuration files:", SS_LEFT, 0, 7, 103, 200, 8},
      {IDC_HISTORY, "ListBox", "", LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 113, 248,
       60},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 93, 178, 50, 14},
      {IDCANCEL, "Button", "Cancel", button, 0, 149, 178, 50, 14},
      {ID_HELP, "Button", "&Help...", button, 0, 205, 178, 50, 14},
  };
  return t;
}

// Ties a location kind to the four controls that serve it, so that OnKind and OnHistorySelection
// can loop over the kinds instead of naming each control.
struct KindControls {
  int kind;
  int radio, label, edit, browse;
};
constexpr KindControls kKindControls[] = {
    {kLocationExchange, IDC_EXCHANGE_RADIO, IDC_SERVER_LABEL, IDC_SERVER_EDIT, IDC_BROWSE_SERVER},
    {kLocationLocal, IDC_LOCAL_RADIO, IDC_LOCAL_LABEL, IDC_LOCAL_EDIT, IDC_BROWSE_LOCAL},
    {kLocationPostOffice, IDC_POSTOFFICE_RADIO, IDC_POSTOFFICE_LABEL, IDC_POSTOFFICE_EDIT,
     IDC_BROWSE_POSTOFFICE},
};

std::string dialogText(HWND dialog, int id) {
  return platform::ui::windowText(GetDlgItem(dialog, id));
}

bool folderExists(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string addinsShare(const std::string &server) { return "\\\\" + server + "\\Add-ins"; }

// Hides or shows the whole post-office row. It does not change m_kind; callers pair it with
// OnKind.
void showPostOfficeControls(HWND dialog, bool shown) {
  for (int id :
       {IDC_POSTOFFICE_RADIO, IDC_POSTOFFICE_LABEL, IDC_POSTOFFICE_EDIT, IDC_BROWSE_POSTOFFICE})
    ShowWindow(GetDlgItem(dialog, id), shown ? SW_SHOW : SW_HIDE);
}

} // namespace

// "M" becomes "M:", "M:\" becomes "M:" and "\\srv\mail\" becomes "\\srv\mail", so that a path
// starting with a backslash can be appended. Only one trailing backslash is removed, and empty
// text stays empty.
std::string NormalisePostOffice(const std::string &text) {
  std::string result = text;
  if (result.size() == 1)
    result += ":";
  if (!result.empty() && result.back() == '\\')
    result.pop_back();
  return result;
}

// Server "MAIL1" gives "\\MAIL1\Add-ins\Tessaly\CompDB.qarv" and post office "M" gives
// "M:\GLB\CompDB.qarv". A local file is returned just as it was typed.
std::string ConfigFilePath(int kind, const std::string &text) {
  switch (kind) {
  case kLocationExchange: return "\\\\" + text + kTessalyFile;
  case kLocationPostOffice: return NormalisePostOffice(text) + kPostOfficeFile;
  default: return text;
  }
}

std::string HistoryEntry(int kind, const std::string &text) {
  // Letter and space make a prefix of exactly two characters. OnHistorySelection switches on the
  // letter and cuts the two off again, so both places must change together.
  const char *letter = kind == kLocationExchange ? "E " : kind == kLocationLocal ? "L " : "M ";
  return letter + text;
}

bool HasExchangeAddressShare(const std::string &server) {
  // The empty test comes first because a path without a server name would not name a share at all.
  // ChooseExchange uses the same check for the server picked there.
  return !server.empty() && folderExists("\\\\" + server + "\\" + kAddressShare);
}

INT_PTR ChooseLocation::DoModal() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_CHOOSE_LOCATION, locationTemplate());
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CHOOSE_LOCATION), m_parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

BOOL ChooseLocation::OnInitDialog() {
  // The caller's caption replaces the template's title, which is the same for every use of the
  // dialog.
  SetWindowTextA(m_hWnd, m_caption.c_str());
  // The post-office row starts visible only if the caller opens the dialog with that kind.
  showPostOfficeControls(m_hWnd, m_kind == kLocationPostOffice);
  OnKind(m_kind);
  // Without an application object the history list just stays empty.
  if (CWinApp *app = AfxGetApp())
    for (const std::string &entry : ReadServerHistory(*app))
      SendDlgItemMessageA(m_hWnd, IDC_HISTORY, LB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(entry.c_str()));
  return TRUE;
}

void ChooseLocation::OnKind(int kind) {
  m_kind = kind;
  for (const KindControls &controls : kKindControls) {
    bool chosen = controls.kind == kind;
    // All three buttons are set explicitly, because this also runs at start-up and from the
    // history, where no click has moved the mark. Fields of the other kinds are disabled but keep
    // their text.
    CheckDlgButton(m_hWnd, controls.radio, chosen ? BST_CHECKED : BST_UNCHECKED);
    for (int id : {controls.label, controls.edit, controls.browse})
      EnableWindow(GetDlgItem(m_hWnd, id), chosen);
  }
}

void ChooseLocation::OnHistorySelection() {
  HWND list = GetDlgItem(m_hWnd, IDC_HISTORY);
  LRESULT index = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (index < 0)
    return;
  std::string entry(static_cast<std::size_t>(SendMessageA(list, LB_GETTEXTLEN, index, 0)), '\0');
  SendMessageA(list, LB_GETTEXT, index, reinterpret_cast<LPARAM>(entry.data()));
  // "E MAIL1" gives the letter E and the text "MAIL1". An entry of two characters or fewer gives
  // empty text, which OnOK then refuses.
  const std::string text = entry.size() > 2 ? entry.substr(2) : std::string();
  int kind = -1;
  switch (entry.empty() ? '\0' : entry[0]) {
  case 'E': kind = kLocationExchange; break;
  case 'L': kind = kLocationLocal; break;
  case 'M': kind = kLocationPostOffice; break;
  // Returns before any control is touched, so an unknown letter leaves the fields and the kind as
  // they were.
  default: ShowConfigurerMessage(kInvalidHistoryEntry); return;
  }
  // Fills the field of the entry's kind and clears the other two.
  for (const KindControls &controls : kKindControls)
    SetDlgItemTextA(m_hWnd, controls.edit, controls.kind == kind ? text.c_str() : "");
  // Once shown, the row stays visible for the rest of this dialog, even if another entry is
  // selected later.
  if (kind == kLocationPostOffice)
    showPostOfficeControls(m_hWnd, true);
  OnKind(kind);
}

void ChooseLocation::OnBrowseServer() {
  // The network's servers are listed for the choice (every platform here is NT).
  ChooseExchange chooser(m_hWnd);
  // A cancelled or failed choice leaves the typed server name alone.
  if (chooser.DoModal() == IDOK)
    SetDlgItemTextA(m_hWnd, IDC_SERVER_EDIT, chooser.m_server.c_str());
}

void ChooseLocation::OnBrowseLocal() {
  ShowConfigurerMessage(ConfigurerText(m_writing ? IDS_BROWSE_LOCAL_WRITE : IDS_BROWSE_LOCAL_READ));
  // Held in a local because the structure below keeps only a pointer to the text while the file
  // dialog runs.
  std::string title = ConfigurerText(IDS_BROWSE_LOCAL_TITLE);
  std::vector<char> file(MAX_PATH * 4, '\0');
  std::string current = dialogText(m_hWnd, IDC_LOCAL_EDIT);
  // The buffer is both input and output: the current text is offered as the starting name. copy()
  // writes no terminator, so one character less than the size is copied and the zero fill ends the
  // text.
  current.copy(file.data(), file.size() - 1);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = kLocalFileFilter;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = kLocalFileExtension;
  // Saving asks before an existing file is chosen; opening accepts only a file that exists.
  ofn.Flags = OFN_HIDEREADONLY | (m_writing ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  BOOL chosen = m_writing ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  if (chosen)
    SetDlgItemTextA(m_hWnd, IDC_LOCAL_EDIT, file.data());
}

void ChooseLocation::OnBrowsePostOffice() {
  ShowConfigurerMessage(ConfigurerText(IDS_BROWSE_POSTOFFICE));
  std::string title = ConfigurerText(IDS_BROWSE_POSTOFFICE_TITLE);
  std::vector<char> file(MAX_PATH * 4, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrInitialDir = kBrowseStartFolder;
  ofn.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST;
  // The dialog can only pick files, so the user picks one inside the post office and its folder is
  // used.
  if (!GetOpenFileNameA(&ofn))
    return;
  std::string path = file.data();
  std::size_t cut = path.find_last_of("\\/");
  // "M:\x.dat" gives "M:". The temporary made by substr lives until the call returns, so its
  // c_str() is valid here.
  SetDlgItemTextA(m_hWnd, IDC_POSTOFFICE_EDIT,
                  cut == std::string::npos ? path.c_str() : path.substr(0, cut).c_str());
}

// Step 3 for a server: Exchange there, the Add-ins share (made when missing and wanted),
// the Tessaly folder (made when missing). False keeps the dialog open.
bool ChooseLocation::checkServer(const std::string &server, bool &askedCreate) {
  if (server.empty()) {
    ShowConfigurerMessage(ConfigurerText(IDS_NO_SERVER));
    return false;
  }
  if (!HasExchangeAddressShare(server)) {
    ShowConfigurerMessage(ConfigurerText(IDS_NO_EXCHANGE));
    return false;
  }
  if (!folderExists(addinsShare(server))) {
    if (!AskConfigurerQuestion(ConfigurerText(IDS_CREATE_ADDINS))) {
      ShowConfigurerMessage(ConfigurerText(IDS_ADDINS_NEEDED));
      return false;
    }
    // No users group and no anonymous account: only the standard principals get rights.
    if (!CheckAddinsDir(server, ConfigurerText(IDS_ADDINS_REMARK), "", "")) {
      ShowConfigurerMessage(ConfigurerText(IDS_ADDINS_FAILED));
      return false;
    }
  }
  // Tested again after a possible set-up: success reported by CheckAddinsDir is not enough, the
  // share must also be reachable under its network name.
  if (!folderExists(addinsShare(server))) {
    ShowConfigurerMessage(ConfigurerText(IDS_NOT_SERVER));
    return false;
  }
  const std::string tessaly = "\\\\" + server + kTessalyFolder;
  if (folderExists(tessaly))
    return true;
  // When existing files are allowed, a missing folder means the file is missing too, so the
  // question is put before anything is made. askedCreate then keeps OnOK from asking it a second
  // time. Otherwise the folder is made first and OnOK asks when it finds no file.
  if (m_existingAllowed) {
    askedCreate = true;
    if (!AskConfigurerQuestion(ConfigurerText(IDS_CREATE_FILE)))
      return false;
  }
  // Every client reads the file: the standard list gives Everyone read access.
  if (!CreateSecureDirectory(tessaly, "", false, "", true, false)) {
    // Read at once, since the message calls below could change the last error.
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED)
      ShowConfigurerMessage(ConfigurerText(IDS_SHARE_READ_ONLY));
    else
      ShowConfigurerMessage(ConfigurerTextWith(IDS_SHARE_WRITE_ERROR, static_cast<int>(err)));
    return false;
  }
  Trace(1, kTraceTessalyMade, tessaly.c_str());
  return true;
}

// Runs the checks for the current kind, then probes the file. Each early return leaves the dialog
// open with its fields unchanged, so the user can correct the entry and press OK again.
void ChooseLocation::OnOK() {
  std::string text, path;
  bool askedCreate = false;
  switch (m_kind) {
  case kLocationLocal:
    text = dialogText(m_hWnd, IDC_LOCAL_EDIT);
    if (text.empty()) {
      ShowConfigurerMessage(ConfigurerText(IDS_NO_FILENAME));
      return;
    }
    path = ConfigFilePath(m_kind, text);
    break;
  case kLocationPostOffice:
    text = dialogText(m_hWnd, IDC_POSTOFFICE_EDIT);
    if (text.empty()) {
      ShowConfigurerMessage(ConfigurerText(IDS_NO_POSTOFFICE));
      return;
    }
    // Normalised before the test below, so that "M" is looked up as "M:\GLB". The same form goes
    // into the history and m_location.
    text = NormalisePostOffice(text);
    path = ConfigFilePath(m_kind, text);
    if (!folderExists(text + "\\GLB")) {
      ShowConfigurerMessage(ConfigurerText(IDS_NOT_POSTOFFICE));
      return;
    }
    break;
  default:
    text = dialogText(m_hWnd, IDC_SERVER_EDIT);
    if (!checkServer(text, askedCreate))
      return;
    path = ConfigFilePath(m_kind, text);
    break;
  }
  // Step 4: the file itself, opened to see what it is; an existing file is not changed.
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The error is taken before reset(), because closing a handle may overwrite it. Write access is
  // part of the probe so that a read-only file shows up as ERROR_ACCESS_DENIED, and OPEN_EXISTING
  // makes sure that the probe creates nothing.
  DWORD err = file ? ERROR_SUCCESS : GetLastError();
  file.reset();
  if (err == ERROR_SUCCESS) {
    if (!m_existingAllowed) {
      ShowConfigurerMessage(ConfigurerText(IDS_FILE_EXISTS));
      return;
    }
  } else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    if (!askedCreate && !AskConfigurerQuestion(ConfigurerText(IDS_CREATE_FILE)))
      return;
  } else if (err == ERROR_ACCESS_DENIED) {
    ShowConfigurerMessage(ConfigurerText(IDS_FILE_READ_ONLY));
  } else {
    ShowConfigurerMessage(ConfigurerTextWith(IDS_FILE_OPEN_ERROR, static_cast<int>(err)));
  }
  if (CWinApp *app = AfxGetApp())
    AddToServerHistory(*app, HistoryEntry(m_kind, text));
  // Both results are set only here, just before IDOK. m_kind follows the radio buttons instead, so
  // it may have changed even when the dialog is cancelled.
  m_location = text;
  m_path = path;
  EndDialog(m_hWnd, IDOK);
}

INT_PTR ChooseLocation::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<ChooseLocation *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<ChooseLocation *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  // Messages that arrive before WM_INITDIALOG has stored the object must not reach a method.
  if (message != WM_COMMAND || !self)
    return FALSE;
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  switch (id) {
  case IDOK: self->OnOK(); return TRUE;
  case IDCANCEL: EndDialog(hwnd, IDCANCEL); return TRUE;
  case IDC_EXCHANGE_RADIO: self->OnKind(kLocationExchange); return TRUE;
  case IDC_LOCAL_RADIO: self->OnKind(kLocationLocal); return TRUE;
  case IDC_POSTOFFICE_RADIO: self->OnKind(kLocationPostOffice); return TRUE;
  case IDC_BROWSE_SERVER: self->OnBrowseServer(); return TRUE;
  case IDC_BROWSE_LOCAL: self->OnBrowseLocal(); return TRUE;
  case IDC_BROWSE_POSTOFFICE: self->OnBrowsePostOffice(); return TRUE;
  case ID_HELP:
    HtmlHelpA(hwnd, kConfigurerHelpFile, HH_DISPLAY_TOPIC,
              reinterpret_cast<DWORD_PTR>(kConfigurerHelpTopic));
    return TRUE;
  case IDC_HISTORY:
    if (code == LBN_SELCHANGE) {
      self->OnHistorySelection();
      return TRUE;
    }
    if (code == LBN_DBLCLK) {
      // The entry is put into the fields first, because OnOK reads the fields and m_kind, not the
      // list.
      self->OnHistorySelection();
      self->OnOK();
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

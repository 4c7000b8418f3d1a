// configurer/ConfigurerDlg.cpp - the main dialog: the option list and the file commands

#include "configurer/ConfigurerDlg.h"

#include "configurer/CAboutDlg.h"
#include "configurer/ChooseLocation.h"
#include "configurer/ClientSettingsFile.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/ConfigurerText.h"
#include "configurer/ProgramImages.h"
#include "configurer/RegistryExport.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_window.h"
#include "platform/win/app.h"
#include "platform/win/file.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr char kDialogTitle[] = "Plim Compression Configurer";
constexpr char kOwaOnlyText[] = "Show OWA\noptions only";
constexpr char kCannotWriteFile[] = "Can't write to file \"%s\"";
constexpr char kRegistryFilterTail[] = "*.reg";
constexpr char kRegistryExtension[] = "reg";
constexpr char kColumnName[] = "col";
constexpr int kColumnWidth = 150;
constexpr char kTraceExportWriteFailed[] = "Write mailable file: writing '%s' failed, error %d";

// Positions and sizes are in dialog units. Items with id 0 are never looked up again. The order of
// the items is the tab order, and a label's mnemonic moves the focus to the control after it, so
// "&Value:" must stay directly before the IDC_VALUE edit, and likewise for the other labels.
platform::ui::DialogTemplate mainTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kDialogTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER;
  t.cx = 330;
  t.cy = 272;
  const DWORD readOnly = ES_READONLY | ES_MULTILINE | WS_BORDER;
  const DWORD button = BS_PUSHBUTTON | WS_TABSTOP;
  t.items = {
      {IDC_STATUS, "Edit", "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 0, 7, 7, 316, 12},
      {0, "Static", "Only ticked options are present in this configuration:", SS_LEFT, 0, 7, 25,
       150, 16},
      {IDC_OPTION_LIST, WC_LISTVIEWA, "",
       LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_BORDER | WS_TABSTOP,
       0, 7, 42, 150, 148},
      {IDC_SORT, "Button", "Sort options", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 194, 70, 10},
      {IDC_OWA_ONLY, "Button", kOwaOnlyText, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 82, 191, 75, 18},
      {0, "Static", "Option:", SS_LEFT, 0, 166, 25, 30, 8},
      {IDC_OPTION_NAME, "Static", "", SS_LEFT, 0, 198, 25, 125, 8},
      {IDC_PRESENT, "Button", "&Present in configuration file", BS_AUTOCHECKBOX | WS_TABSTOP, 0,
       166, 38, 157, 10},
      {0, "Static", "&Value:", SS_LEFT, 0, 166, 52, 40, 8},
      {IDC_VALUE, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 166, 62, 157, 12},
      {0, "Static", "&Meaning:", SS_LEFT, 0, 166, 78, 60, 8},
      {IDC_MEANING, "Edit", "", readOnly, 0, 166, 88, 157, 44},
      {0, "Static", "Poss&ible values:", SS_LEFT, 0, 166, 136, 60, 8},
      {IDC_POSSIBLE_VALUES, "Edit", "", readOnly, 0, 166, 146, 157, 26},
      {0, "Static", "&Default:", SS_LEFT, 0, 166, 176, 60, 8},
      {IDC_DEFAULT, "Edit", "", readOnly, 0, 166, 186, 157, 20},
      {0, "Button", "Configuration file", BS_GROUPBOX, 0, 7, 210, 316, 32},
      {IDC_NEW, "Button", "&New...", button, 0, 14, 222, 46, 14},
      {IDC_LOAD, "Button", "&Load...", button, 0, 64, 222, 46, 14},
      {IDC_SAVE, "Button", "&Save", button, 0, 114, 222, 46, 14},
      {IDC_COPY, "Button", "&Copy...", button, 0, 164, 222, 46, 14},
      {IDC_WRITE_MAILABLE, "Button", "&Write mailable file...", button, 0, 222, 222, 94, 14},
      {IDC_ABOUT, "Button", "&About...", button, 0, 7, 250, 50, 14},
      {ID_HELP, "Button", "&Help...", button, 0, 63, 250, 50, 14},
      {IDC_EXIT, "Button", "E&xit", button, 0, 273, 250, 50, 14},
  };
  return t;
}

// LVM_SORTITEMS hands over the item data of two items, not their positions. insertRow stores the
// row index there, so both numbers can index kOptionRows directly. Case is ignored.
int compareKeys(LPARAM first, LPARAM second, LPARAM) {
  return _stricmp(kOptionRows[static_cast<std::size_t>(first)].key,
                  kOptionRows[static_cast<std::size_t>(second)].key);
}

unsigned statusTextId(int kind) {
  switch (kind) {
  case kLocationExchange: return IDS_STATUS_SERVER;
  case kLocationPostOffice: return IDS_STATUS_POSTOFFICE;
  default: return IDS_STATUS_LOCAL;
  }
}

} // namespace

namespace {
// Both ways of making the dialog pass through here, so the strings and the template exist even
// when no ConfigurerApp has run. The template is registered under the null module, the same one
// that Create and DoModal name when they ask for it.
void registerMainTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterConfigurerStrings();
    platform::ui::addDialogTemplate(nullptr, IDD_PLIMCFG_DIALOG, mainTemplate());
  });
}
} // namespace

HWND ConfigurerDlg::Create(HWND parent) {
  registerMainTemplate();
  // The object travels as the init parameter and dialogProc keeps the bare pointer in the window,
  // so this object must outlive the window.
  return CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_PLIMCFG_DIALOG), parent, dialogProc,
                            reinterpret_cast<LPARAM>(this));
}

INT_PTR ConfigurerDlg::DoModal(HWND parent) {
  registerMainTemplate();
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_PLIMCFG_DIALOG), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

BOOL ConfigurerDlg::OnInitDialog() {
  if (m_mainWindow)
    if (CWinApp *app = AfxGetApp())
      app->m_pMainWnd = m_hWnd;
  std::string aboutItem = ConfigurerText(IDS_ABOUTBOX);
  // FALSE asks for this window's own copy of the menu, so the added items appear in no other
  // window.
  HMENU systemMenu = GetSystemMenu(m_hWnd, FALSE);
  if (systemMenu && !aboutItem.empty()) {
    AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(systemMenu, MF_STRING, IDM_ABOUTBOX, aboutItem.c_str());
  }
  HICON icon = LoadProgramIcon();
  SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  HWND list = GetDlgItem(m_hWnd, IDC_OPTION_LIST);
  // The list destroys its image list with itself (it does not share it).
  if (HIMAGELIST images = LoadOptionImages())
    SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  // 150 pixels at the least; the layer's font is larger than the original dialog's,
  // so the column takes the list's width.
  RECT client{};
  GetClientRect(list, &client);
  // Four pixels are left free of the list's inner width. A list 220 pixels wide gets a column of
  // 216; one of 140 gets 150, since 136 is below the minimum.
  column.cx = std::max<int>(kColumnWidth, static_cast<int>(client.right - client.left) - 4);
  column.pszText = const_cast<LPSTR>(kColumnName);
  SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
  // The box is ticked and the options are cleared before fillList, which reads the Sort box
  // through sorted() and each row's present flag through insertRow.
  CheckDlgButton(m_hWnd, IDC_SORT, BST_CHECKED);
  ClearOptions(m_options);
  fillList();
  showStatusAndFirstRow();
  return TRUE;
}

bool ConfigurerDlg::sorted() const { return IsDlgButtonChecked(m_hWnd, IDC_SORT) == BST_CHECKED; }

// Turns a list position into an index of kOptionRows and m_options. The two differ once the list
// is sorted or filtered. A negative or out-of-range position gives -1, which callers take as "no
// row", so an m_selectedItem of -1 turns commitCurrentRow into a no-op.
int ConfigurerDlg::rowOfItem(int item) const {
  LVITEMA lvItem{};
  lvItem.mask = LVIF_PARAM;
  lvItem.iItem = item;
  if (item < 0 || !SendDlgItemMessageA(m_hWnd, IDC_OPTION_LIST, LVM_GETITEMA, 0,
                                       reinterpret_cast<LPARAM>(&lvItem)))
    return -1;
  return static_cast<int>(lvItem.lParam);
}

void ConfigurerDlg::insertRow(std::size_t row) {
  HWND list = GetDlgItem(m_hWnd, IDC_OPTION_LIST);
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
  // Inserting at the current count appends, so without sorting the items stand in table order.
  item.iItem = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = const_cast<LPSTR>(kOptionRows[row].key);
  item.iImage = m_options[row].present ? 1 : 0;
  item.lParam = static_cast<LPARAM>(row);
  SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
}

// The item's picture follows the row's present flag.
void ConfigurerDlg::updateRowItem(std::size_t row) {
  HWND list = GetDlgItem(m_hWnd, IDC_OPTION_LIST);
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  // The row has to be searched for, because sorting moves items and the web-only filter leaves
  // rows out. A row without an item changes nothing.
  for (int i = 0; i < count; ++i) {
    if (rowOfItem(i) != static_cast<int>(row))
      continue;
    LVITEMA item{};
    item.mask = LVIF_IMAGE;
    item.iItem = i;
    item.iImage = m_options[row].present ? 1 : 0;
    SendMessageA(list, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item));
    return;
  }
}

// Rebuilds the list from m_options and the two list boxes. Edits still in the controls must be
// committed before the call, since it ends with no current item; callers then show the first one.
// m_filling makes OnListNotify ignore whatever the list reports meanwhile.
void ConfigurerDlg::fillList() {
  HWND list = GetDlgItem(m_hWnd, IDC_OPTION_LIST);
  m_filling = true;
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  const bool webOnly = IsDlgButtonChecked(m_hWnd, IDC_OWA_ONLY) == BST_CHECKED;
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    // A row left out here only lacks an item. Its state stays in m_options, which the write
    // commands pass on whole, so filtering the view never drops a value from a save.
    if (IsHiddenRow(row) || (webOnly && !IsWebOptionRow(row)))
      continue;
    insertRow(row);
  }
  if (sorted())
    SendMessageA(list, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(&compareKeys));
  m_filling = false;
  // The old position may now belong to another row. Without the reset, the next commit would store
  // the displayed value in that row.
  m_selectedItem = -1;
}

// Loads the controls from one row and makes it the current one. It overwrites the value edit, so
// pending text must be committed first. An invalid item leaves both the controls and
// m_selectedItem as they were.
void ConfigurerDlg::showItem(int item) {
  int row = rowOfItem(item);
  if (row < 0)
    return;
  const std::size_t r = static_cast<std::size_t>(row);
  SetDlgItemTextA(m_hWnd, IDC_MEANING, ConfigurerText(MeaningTextId(r)).c_str());
  SetDlgItemTextA(m_hWnd, IDC_POSSIBLE_VALUES, ConfigurerText(PossibleValuesTextId(r)).c_str());
  SetDlgItemTextA(m_hWnd, IDC_DEFAULT, ConfigurerText(DefaultTextId(r)).c_str());
  SetDlgItemTextA(m_hWnd, IDC_VALUE, m_options[r].value.c_str());
  CheckDlgButton(m_hWnd, IDC_PRESENT, m_options[r].present ? BST_CHECKED : BST_UNCHECKED);
  SetDlgItemTextA(m_hWnd, IDC_OPTION_NAME, kOptionRows[r].key);
  // A value can be edited only when a file is loaded and the key is present in it.
  EnableWindow(GetDlgItem(m_hWnd, IDC_VALUE), m_options[r].present && m_loaded);
  m_selectedItem = item;
}

// Copies the edit and the present box back into the current row. Typing sets no flag by itself, so
// m_changed is reliable only after this call; that is why the commands run it before they test the
// flag. With "5" stored and "6" in the edit, the row takes "6" and m_changed is set; with "5" in
// both, nothing happens. An unticked row keeps its value text in memory, so ticking it again
// brings the text back.
void ConfigurerDlg::commitCurrentRow() {
  int row = rowOfItem(m_selectedItem);
  if (row < 0)
    return;
  OptionState &state = m_options[static_cast<std::size_t>(row)];
  std::string value = platform::ui::windowText(GetDlgItem(m_hWnd, IDC_VALUE));
  bool present = IsDlgButtonChecked(m_hWnd, IDC_PRESENT) == BST_CHECKED;
  if (value == state.value && present == state.present)
    return;
  state.value = std::move(value);
  state.present = present;
  m_changed = true;
  updateRowItem(static_cast<std::size_t>(row));
}

// Used after the options have been replaced as a whole. It ends by clearing m_changed, so calling
// it with unsaved edits would make the save question skip them.
void ConfigurerDlg::showStatusAndFirstRow() {
  if (m_loaded) {
    EnableWindow(GetDlgItem(m_hWnd, IDC_PRESENT), TRUE);
    SetDlgItemTextA(m_hWnd, IDC_STATUS,
                    (ConfigurerText(statusTextId(m_kind)) + m_location).c_str());
  } else {
    SetDlgItemTextA(m_hWnd, IDC_STATUS, ConfigurerText(IDS_NOT_LOADED).c_str());
    EnableWindow(GetDlgItem(m_hWnd, IDC_VALUE), FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_PRESENT), FALSE);
  }
  showFirstItem();
  m_changed = false;
}

// Shows item 0 and then selects it in the list. An empty list is left alone, with m_selectedItem
// still -1 from fillList.
void ConfigurerDlg::showFirstItem() {
  HWND list = GetDlgItem(m_hWnd, IDC_OPTION_LIST);
  if (SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) <= 0)
    return;
  showItem(0);
  LVITEMA state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  // The selection change is reported back through WM_NOTIFY while the message is being sent.
  // showItem has already done the work, so the report is suppressed.
  m_filling = true;
  SendMessageA(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
  m_filling = false;
}

// A failed check stops before the write, so the file at m_path is not touched. True asks for all
// rows, not only those written on every save.
bool ConfigurerDlg::validateAndWriteAll() {
  return ValidateOptions(m_options) && WriteConfigFile(m_path, m_options, true);
}

// Passes without a question when no file is loaded or nothing has changed. After a No, m_changed
// stays set: if the user then cancels the location dialog of New, the edits are still there and
// will be asked about again.
bool ConfigurerDlg::askToSave() {
  if (!m_loaded || !m_changed)
    return true;
  if (!AskConfigurerQuestion(ConfigurerText(IDS_SAVE_CHANGES)))
    return true;
  if (!validateAndWriteAll())
    return false; // the edits stay, marked as unsaved
  m_changed = false;
  return true;
}

// Takes over the chosen location with every row absent. The members change only after the chooser
// returns IDOK, so cancelling keeps the current configuration. The options are not written to the
// new path here; that waits for a save.
void ConfigurerDlg::OnNew() {
  commitCurrentRow();
  if (!askToSave())
    return;
  ChooseLocation chooser(m_hWnd, ConfigurerText(IDS_NEW_CAPTION), m_kind, true, false);
  if (chooser.DoModal() != IDOK)
    return;
  m_kind = chooser.m_kind;
  m_location = chooser.m_location;
  m_path = chooser.m_path;
  m_loaded = true;
  ClearOptions(m_options);
  fillList();
  showStatusAndFirstRow();
}

// Has its own question text in place of askToSave, but follows the same rule: a No goes on, a
// failed write stops the command.
void ConfigurerDlg::OnLoad() {
  commitCurrentRow();
  if (m_loaded && m_changed && AskConfigurerQuestion(ConfigurerText(IDS_SAVE_BEFORE_LOAD))) {
    if (!validateAndWriteAll())
      return;
    m_changed = false;
  }
  ChooseLocation chooser(m_hWnd, ConfigurerText(IDS_LOAD_CAPTION), m_kind, false, true);
  if (chooser.DoModal() != IDOK)
    return;
  // Reading goes into a local object, so a refused file leaves the options, path and status of the
  // current configuration as they were.
  ConfigurationOptions read;
  if (DWORD err = ReadConfigFile(chooser.m_path, read); err != ERROR_SUCCESS) {
    // An existing file that cannot be read is not taken as empty: saving that would
    // delete every key of the real file.
    ShowConfigurerMessage(
        ConfigurerTextWith(IDS_FILE_UNREADABLE, chooser.m_path, static_cast<int>(err)));
    return;
  }
  m_kind = chooser.m_kind;
  m_location = chooser.m_location;
  m_path = chooser.m_path;
  m_loaded = true;
  m_options = std::move(read);
  fillList();
  showStatusAndFirstRow();
}

void ConfigurerDlg::OnSave() {
  if (!m_loaded) {
    ShowConfigurerMessage(ConfigurerText(IDS_SAVE_NOT_LOADED));
    return;
  }
  commitCurrentRow();
  // A failed write may have stored some keys already. Because m_changed stays set, the next save
  // goes through all rows again.
  if (validateAndWriteAll())
    m_changed = false;
}

// Writes to another place without moving there: m_path, m_kind and m_changed stay as they are, so
// later saves still go to the loaded file and unsaved edits still count as unsaved. Checking comes
// before the chooser, so no one picks a target for options that cannot be written.
void ConfigurerDlg::OnCopy() {
  if (!m_loaded) {
    ShowConfigurerMessage(ConfigurerText(IDS_COPY_NOT_LOADED));
    return;
  }
  commitCurrentRow();
  if (!ValidateOptions(m_options))
    return;
  ChooseLocation chooser(m_hWnd, ConfigurerText(IDS_COPY_CAPTION), m_kind, true, true);
  if (chooser.DoModal() != IDOK)
    return;
  // A server or post office keeps its own directory server: only the "Y" rows go there.
  WriteConfigFile(chooser.m_path, m_options, chooser.m_kind == kLocationLocal);
}

// Exports the committed options, including edits not yet saved to the settings file, and leaves
// m_changed alone. The registry number check comes on top of the usual validation, and both run
// before the user is asked for a file name.
void ConfigurerDlg::OnWriteMailable() {
  if (!m_loaded) {
    ShowConfigurerMessage(ConfigurerText(IDS_EXPORT_NOT_LOADED));
    return;
  }
  commitCurrentRow();
  if (!ValidateOptions(m_options) || !CheckRegistryNumbers(m_options))
    return;
  ShowConfigurerMessage(ConfigurerText(IDS_EXPORT_EXPLANATION));
  std::string filter = ConfigurerText(IDS_REGISTRY_FILTER);
  // The file dialog expects pairs of label and pattern, each ended by a null, with one more null
  // after the last. The string becomes label, "*.reg", "All files", "*.*", each with its null, and
  // c_str() supplies the closing one. Appending the nulls inside a literal would not work, as +=
  // stops at the first.
  filter.push_back('\0');
  filter += kRegistryFilterTail;
  filter.push_back('\0');
  filter += "All files";
  filter.push_back('\0');
  filter += "*.*";
  filter.push_back('\0');
  // The buffer is zero-filled because string::copy adds no terminator; copying at most size - 1
  // characters keeps the last byte null.
  std::vector<char> file(MAX_PATH * 4, '\0');
  std::string(kRegistryFileDefaultName).copy(file.data(), file.size() - 1);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = kRegistryExtension;
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  // False means a cancel or a failure of the dialog itself; in both cases nothing is written.
  if (!GetSaveFileNameA(&ofn))
    return;
  const std::string path = file.data();
  DWORD err = WriteRegistryFile(path, m_options);
  if (err == ERROR_SUCCESS)
    return;
  Trace(1, kTraceExportWriteFailed, path.c_str(), static_cast<int>(err));
  // Creation failures have the original's text; a failure after that is ours to report.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    Trace(0, kCannotWriteFile, path.c_str());
  else
    ShowConfigurerMessage(ConfigurerTextWith(IDS_EXPORT_WRITE_ERROR, path, static_cast<int>(err)));
}

void ConfigurerDlg::OnExit() {
  commitCurrentRow();
  if (!askToSave())
    return;
  // Set before the window goes, so that a caller using Create, where no modal result comes back,
  // can tell that the dialog has ended.
  m_ended = true;
  EndDialog(m_hWnd, IDOK);
}

// Stores the flag at once so that the list picture and the value edit follow the click.
// commitCurrentRow will then find the flag equal, so m_changed has to be set here. Ticking and
// unticking again still counts as a change.
void ConfigurerDlg::OnPresentClicked() {
  int row = rowOfItem(m_selectedItem);
  if (row < 0)
    return;
  bool present = IsDlgButtonChecked(m_hWnd, IDC_PRESENT) == BST_CHECKED;
  EnableWindow(GetDlgItem(m_hWnd, IDC_VALUE), present && m_loaded);
  m_options[static_cast<std::size_t>(row)].present = present;
  updateRowItem(static_cast<std::size_t>(row));
  m_changed = true;
}

// The commit must precede fillList, which forgets the current item. showFirstItem is called
// directly, not through showStatusAndFirstRow, because that would clear m_changed and lose track
// of unsaved edits.
void ConfigurerDlg::OnListOptionChanged() {
  commitCurrentRow();
  fillList();
  showFirstItem();
}

void ConfigurerDlg::OnAbout() { CAboutDlg().DoModal(m_hWnd); }

void ConfigurerDlg::OnHelp() {
  HtmlHelpA(m_hWnd, kConfigurerHelpFile, HH_DISPLAY_TOPIC,
            reinterpret_cast<DWORD_PTR>(kConfigurerHelpTopic));
}

// Reacts only when an item becomes selected. Moving from item 2 to item 5 reports both: item 2
// loses its selection and is ignored, then item 5 gains it. m_selectedItem is still 2 at that
// point, so the commit stores the controls in the old row before showItem loads the new one.
void ConfigurerDlg::OnListNotify(LPARAM lParam) {
  auto *header = reinterpret_cast<NMHDR *>(lParam);
  if (m_filling || header->code != LVN_ITEMCHANGED)
    return;
  auto *change = reinterpret_cast<NMLISTVIEW *>(lParam);
  if (!(change->uChanged & LVIF_STATE) || !(change->uNewState & LVIS_SELECTED) ||
      (change->uOldState & LVIS_SELECTED) || change->iItem == m_selectedItem)
    return;
  commitCurrentRow();
  showItem(change->iItem);
}

void ConfigurerDlg::OnCommand(int id, int code) {
  // Enter and Esc arrive as IDOK and IDCANCEL with code 0, which equals BN_CLICKED, so they pass.
  // Other codes, such as the edit's change notifications, stop here.
  if (code != BN_CLICKED)
    return;
  switch (id) {
  case IDC_NEW: OnNew(); return;
  case IDC_LOAD: OnLoad(); return;
  case IDC_SAVE: OnSave(); return;
  case IDC_COPY: OnCopy(); return;
  case IDC_WRITE_MAILABLE: OnWriteMailable(); return;
  case IDC_ABOUT: OnAbout(); return;
  case ID_HELP: OnHelp(); return;
  case IDC_PRESENT: OnPresentClicked(); return;
  case IDC_SORT:
  case IDC_OWA_ONLY: OnListOptionChanged(); return;
  // Enter: the row is taken, nothing closes.
  case IDOK: commitCurrentRow(); return;
  // Exit, Esc and the close box all ask the save question.
  case IDC_EXIT:
  case IDCANCEL: OnExit(); return;
  default: return;
  }
}

INT_PTR ConfigurerDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the pointer. Messages can arrive before that, while the
  // controls are being created, so the other cases test it first.
  auto *self = reinterpret_cast<ConfigurerDlg *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<ConfigurerDlg *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  case WM_COMMAND:
    if (!self)
      return FALSE;
    self->OnCommand(LOWORD(wParam), HIWORD(wParam));
    return TRUE;
  case WM_NOTIFY:
    if (self && wParam == IDC_OPTION_LIST)
      self->OnListNotify(lParam);
    return FALSE;
  case WM_SYSCOMMAND:
    // Windows uses the low four bits of a system command itself, so they are masked off: 0x0012
    // becomes 0x0010 and matches. Returning FALSE for the rest keeps moving, minimizing and
    // closing with the default handling, which turns the close box into IDCANCEL.
    if (!self || (wParam & 0xFFF0) != IDM_ABOUTBOX)
      return FALSE;
    self->OnAbout();
    return TRUE;
  case WM_DESTROY:
    // The application's pointer is cleared only if it still names this window, so another main
    // window set meanwhile is kept.
    if (self && self->m_mainWindow)
      if (CWinApp *app = AfxGetApp(); app && app->m_pMainWnd == hwnd)
        app->m_pMainWnd = nullptr;
    return FALSE;
  default: return FALSE;
  }
}

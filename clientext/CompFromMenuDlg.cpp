// clientext/CompFromMenuDlg.cpp - the batch-compression dialog: enabling, starts, choices kept

#include "clientext/CompFromMenuDlg.h"

#include "clientext/BatchCompressionStrings.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientSettings.h"
#include "clientext/CompressorProcess.h"
#include "clientext/ExchangePropertyArrayDiag.h"
#include "clientext/MonitorBatchComp.h"

#include "common/BatchCompressorContract.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/RegistryKey.h"
#include "policy/StoreFolderOptions.h"

#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_window.h"
#include "platform/win/registry.h"

#include "platform/base/win_error.h"

#include <mutex>

namespace {

constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;

platform::ui::DialogTemplate batchTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Batch Compression";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.cx = 280;
  t.cy = 196;
  t.items = {
      {IDC_BATCH_TYPE_GROUP, "Button", "Compression type", BS_GROUPBOX, 0, 6, 4, 268, 40},
      {IDC_BATCH_ZIP, "Button", "Compress to &ZIP files", BS_AUTORADIOBUTTON | WS_GROUP, 0, 14, 16,
       250, 10},
      {IDC_BATCH_EXE, "Button", "Compress to &EXE files where appropriate", BS_AUTORADIOBUTTON, 0,
       14, 28, 250, 10},
      {IDC_BATCH_INCLUDE, "Button", "&Include this folder in batch compression",
       BS_AUTOCHECKBOX | WS_TABSTOP, 0, 6, 50, 268, 10},
      {IDC_BATCH_MESSAGE, "Static", "", SS_LEFT, 0, 6, 64, 268, 10},
      {IDC_BATCH_START_FOLDER, "Button", "Start on this &folder", kButton, 0, 6, 78, 268, 14},
      {IDC_BATCH_START_TREE, "Button", "Start on this folder and &subfolders", kButton, 0, 6, 96,
       268, 14},
      {IDC_BATCH_START_ALL, "Button", "Start on &all personal/private folders", kButton, 0, 6, 114,
       268, 14},
      {IDC_BATCH_ALERT, "Button", "A&lert when compression has finished",
       BS_AUTOCHECKBOX | WS_TABSTOP, 0, 6, 134, 268, 10},
      {0, "Static", "Compressor status:", SS_LEFT, 0, 6, 150, 70, 10},
      {IDC_BATCH_STATUS, "Static", "", SS_LEFT, 0, 80, 150, 194, 10},
      {IDC_BATCH_MONITOR, "Button", "&Monitor compression status", kButton, 0, 6, 174, 110, 14},
      {IDC_BATCH_HELP, "Button", "&Help", kButton, 0, 164, 174, 50, 14},
      {IDOK, "Button", "Done", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 224, 174, 50, 14},
  };
  return t;
}

// OnInitDialog reads this key and OnDone writes it, so both must build the path here for a saved
// choice to be found at the next opening.
std::string dialogKeyPath() {
  return std::string(kBatchCompressorKey) + "\\" + kBatchDialogSubkey;
}

// Registers the strings before the lookup, since a message can be asked for by any command. The
// text goes through "%s" so that a percent sign in it is not taken as a format.
void showMessage(UINT id) {
  RegisterBatchCompressionStrings();
  Trace(0, "%s", LoadClientExtString(id).c_str());
}

} // namespace

CompFromMenuDlg::CompFromMenuDlg(LPEXCHEXTCALLBACK callback) : m_callback(callback) {}

// The context goes first, while the store and folder it worked with are still held. The folder is
// then released before its store, and the store before the session.
CompFromMenuDlg::~CompFromMenuDlg() {
  Vosk_DestroyContext(&m_context);
  m_folder.reset();
  m_store.reset();
  m_session.reset();
}

// The dialog's own template is added once per process, however often DoModal runs. The monitor's
// call sits outside the guard and is repeated each time.
void CompFromMenuDlg::AddTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(GetClientExtResourceModule(), IDD_COMPFROMMENU,
                                    batchTemplate());
  });
  MonitorBatchComp::AddTemplates();
}

// Without a callback the dialog has no owner window. `this` travels as the init parameter, which
// DialogProc stores in the window, so the object must stay alive until the call returns.
INT_PTR CompFromMenuDlg::DoModal() {
  AddTemplates();
  HWND owner = nullptr;
  if (m_callback)
    m_callback->GetWindow(&owner);
  return DialogBoxParamA(GetClientExtResourceModule(), MAKEINTRESOURCEA(IDD_COMPFROMMENU), owner,
                         &CompFromMenuDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

// Windows sends some messages, WM_SETFONT for instance, before WM_INITDIALOG. The stored pointer
// is still null then, hence the tests of `self` in the other cases.
INT_PTR CompFromMenuDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<CompFromMenuDlg *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<CompFromMenuDlg *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hwnd = hwnd;
    self->OnInitDialog();
    return TRUE;
  case WM_TIMER:
    if (self && wParam == kBatchStatusTimer)
      self->OnTimer();
    return TRUE;
  case WM_COMMAND:
    // BN_CLICKED is 0, and the IDCANCEL that Escape or the close button sends also has 0 in its
    // high word, so it passes this test although the template has no Cancel button.
    if (!self || HIWORD(wParam) != BN_CLICKED)
      return FALSE;
    self->OnCommand(LOWORD(wParam));
    return TRUE;
  default: return FALSE;
  }
}

void CompFromMenuDlg::OnInitDialog() {
  m_useExeAllowed = GetAllowUseExe() != 0;
  // The radios are only hidden and still carry the saved type. Start forces ZIP for the run, while
  // Done reads the hidden radio again and so keeps a saved 1.
  if (!m_useExeAllowed)
    for (int id : {IDC_BATCH_TYPE_GROUP, IDC_BATCH_ZIP, IDC_BATCH_EXE})
      ShowWindow(GetDlgItem(m_hwnd, id), SW_HIDE);
  m_logPath = CompressorLogPath();
  Vosk_CreateContext("CompFromMenuDlg", m_logPath.c_str(), &m_context);
  RegisterBatchCompressionStrings();
  SetDlgItemTextA(m_hwnd, IDC_BATCH_STATUS, "Unknown");

  // With no saved key the alert is off: silent stays 1. The value is stored inverted, so a saved 0
  // checks the alert box.
  DWORD silent = 1;
  RegistryKey key;
  // Read only where it exists: opening does not make it.
  if (RegistryKey::UserKeyExists(dialogKeyPath()) && key.CreateUserKey(dialogKeyPath())) {
    silent = key.GetDWORD(kBatchSilentValue, 1);
    m_type = key.GetDWORD(kBatchTypeValue, 0) == 1 ? 1 : 0;
  }
  m_alert = silent == 0;
  CheckRadioButton(m_hwnd, IDC_BATCH_ZIP, IDC_BATCH_EXE, m_type ? IDC_BATCH_EXE : IDC_BATCH_ZIP);
  CheckDlgButton(m_hwnd, IDC_BATCH_ALERT, m_alert ? BST_CHECKED : BST_UNCHECKED);

  // Without a callback the session, store and folder stay empty. The steps below then take the
  // store for public and the folder for unreadable, which leaves only the start on all folders
  // enabled.
  if (m_callback) {
    platform::com::ComPtr<IAddrBook> addressBook;
    m_callback->GetSession(m_session.put(), addressBook.put());
    addressBook.reset(); // only the session is wanted
    platform::com::ComPtr<IMAPIProp> object;
    m_callback->GetObject(m_store.put(), object.put());
    if (object)
      object.as(m_folder);
  }

  // Public is assumed until the mask has been read and shows otherwise, so a failed read restricts
  // the dialog instead of opening it up.
  LONG mask = 0;
  bool publicStore = true;
  {
    ExchangePropertyArrayDiag properties;
    ExchangeLongProperty supportMask(properties, PR_STORE_SUPPORT_MASK, mask);
    if (m_store && properties.Get(m_store.get()))
      publicStore = (static_cast<ULONG>(mask) & STORE_PUBLIC_FOLDERS) != 0;
    else
      Trace(1, "CompFromMenuDlg:Get for support mask");
  }

  // Becomes true only when the options were read and the access mask has the modify bit. The store
  // is attached to the context before the first folder options are requested through it.
  bool changeable = false;
  Vosk_AttachStore(m_context, m_session.get(), m_store.get());
  CompressFolderOptions options;
  if (m_folder && Vosk_GetFolderOptions(m_context, m_folder.get(), &options)) {
    m_include = options.Options[0];
    CheckDlgButton(m_hwnd, IDC_BATCH_INCLUDE, m_include ? BST_CHECKED : BST_UNCHECKED);
    LONG access = 0;
    ExchangePropertyArrayDiag properties;
    ExchangeLongProperty accessProperty(properties, PR_ACCESS, access);
    if (properties.Get(m_folder.get())) {
      Trace(3, "CompFromMenuDlg:PR_ACCESS=0x%x", static_cast<unsigned>(access));
    } else {
      Trace(3, "CompFromMenuDlg:Get for PR_ACCESS failed");
      // A failed read counts as no rights at all, so the modify test below fails.
      access = 0;
    }
    changeable = (static_cast<ULONG>(access) & MAPI_ACCESS_MODIFY) != 0;
    if (!changeable)
      SetDlgItemTextA(m_hwnd, IDC_BATCH_MESSAGE, "You are not allowed to change this folder");
  } else {
    SetDlgItemTextA(m_hwnd, IDC_BATCH_MESSAGE, "You are not allowed to read this folder");
  }
  if (!changeable) {
    EnableWindow(GetDlgItem(m_hwnd, IDC_BATCH_START_FOLDER), FALSE);
    EnableWindow(GetDlgItem(m_hwnd, IDC_BATCH_INCLUDE), FALSE);
  }
  // Comes after the folder checks so that its message replaces theirs when both apply. It also
  // disables the subfolder start, which a folder that merely cannot be changed leaves enabled.
  if (publicStore) {
    EnableWindow(GetDlgItem(m_hwnd, IDC_BATCH_START_FOLDER), FALSE);
    EnableWindow(GetDlgItem(m_hwnd, IDC_BATCH_START_TREE), FALSE);
    SetDlgItemTextA(m_hwnd, IDC_BATCH_MESSAGE, "You cannot compress public folders");
  }
  // The first tick comes after one period, so the status line shows "Unknown" for about a second.
  SetTimer(m_hwnd, kBatchStatusTimer, kBatchStatusPeriod, nullptr);
}

void CompFromMenuDlg::OnTimer() {
  SetDlgItemTextA(m_hwnd, IDC_BATCH_STATUS,
                  LoadClientExtString(IsCompressorRunning() ? IDS_BATCH_RUNNING
                                                            : IDS_BATCH_NOT_RUNNING)
                      .c_str());
}

// OnCommand calls this before each command, so the handlers can rely on the members. An automatic
// check box has already toggled when its click arrives, so m_include holds the new state.
void CompFromMenuDlg::TakeControls() {
  m_type = IsDlgButtonChecked(m_hwnd, IDC_BATCH_EXE) == BST_CHECKED ? 1 : 0;
  m_alert = IsDlgButtonChecked(m_hwnd, IDC_BATCH_ALERT) == BST_CHECKED;
  m_include = IsDlgButtonChecked(m_hwnd, IDC_BATCH_INCLUDE) == BST_CHECKED;
}

// Reads the stored option, not the check box. On failure *include is left untouched, so callers
// must test the result first.
bool CompFromMenuDlg::ReadFolderOptionOne(BOOL *include) {
  CompressFolderOptions options;
  if (!m_folder || !Vosk_GetFolderOptions(m_context, m_folder.get(), &options))
    return false;
  *include = options.Options[0];
  return true;
}

// The three buttons map to (true, false, 0) for this folder, (false, false, 1) for the tree and
// (false, true, 0) for all folders. A compressor already running stops each of them before
// anything else is checked.
void CompFromMenuDlg::Start(bool onFolder, bool all, BOOL hierarchy) {
  if (!m_useExeAllowed)
    m_type = 0;
  if (IsCompressorRunning()) {
    showMessage(IDS_BATCH_ALREADY_RUNNING);
    return;
  }
  // Only the single-folder start requires the folder's own include option; the tree start goes
  // ahead without looking at it.
  if (onFolder) {
    BOOL include = FALSE;
    if (!ReadFolderOptionOne(&include) || !include) {
      showMessage(IDS_BATCH_FOLDER_DISABLED);
      return;
    }
  }
  // Starting on all folders passes null for store and folder and 1 as the third argument. The
  // fourth is silent, the inverse of the alert: a checked alert box gives 0.
  StartCompressionApp(all ? nullptr : m_store.get(), all ? nullptr : m_folder.get(), all ? 1 : 0,
                      m_alert ? 0 : 1, hierarchy, m_type, m_session.get());
}

void CompFromMenuDlg::OnCommand(int id) {
  TakeControls();
  switch (id) {
  case IDC_BATCH_INCLUDE: {
    // The whole set is read, one entry changed and the set written back, so the folder's other
    // options keep their values. The write happens at the click, not at Done.
    CompressFolderOptions options;
    // Nothing is written over options that could not be read.
    if (!m_folder || !Vosk_GetFolderOptions(m_context, m_folder.get(), &options))
      return;
    options.Options[0] = m_include;
    Vosk_SetFolderOptions(m_context, m_folder.get(), options);
    return;
  }
  case IDC_BATCH_START_FOLDER: Start(true, false, 0); return;
  case IDC_BATCH_START_TREE: Start(false, false, 1); return;
  case IDC_BATCH_START_ALL: Start(false, true, 0); return;
  case IDC_BATCH_MONITOR: {
    MonitorBatchComp monitor;
    monitor.DoModal(m_hwnd);
    return;
  }
  case IDC_BATCH_HELP:
    GetClientExtApp().HelpRequest(m_hwnd, kHelpBatchCompressionId, 0);
    return;
  case IDOK: OnDone(); return;
  // Leaves the saved type and alert as they were. An include change was already stored at its
  // click and is not undone here.
  case IDCANCEL:
    KillTimer(m_hwnd, kBatchStatusTimer);
    EndDialog(m_hwnd, IDCANCEL);
    return;
  default: return;
  }
}

// Unlike OnInitDialog, this creates the key when it is missing. If that fails the choices are not
// kept, but the dialog still closes with IDOK.
void CompFromMenuDlg::OnDone() {
  KillTimer(m_hwnd, kBatchStatusTimer);
  RegistryKey key;
  if (key.CreateUserKey(dialogKeyPath())) {
    key.SetDWORD(kBatchTypeValue, static_cast<DWORD>(m_type));
    key.SetDWORD(kBatchSilentValue, m_alert ? 0 : 1);
  }
  EndDialog(m_hwnd, IDOK);
}

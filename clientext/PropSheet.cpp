// clientext/PropSheet.cpp - the options page: GetMaxPageCount, GetPages, FreePages and its
// procedure
//
// The page's object reaches its procedure through the page's lParam, not through a
// process-wide pointer, so two sheets open at once each find their own.

#include "clientext/PropSheet.h"

#include "clientext/AttachmentInfo.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientSettings.h"
#include "clientext/ExchangePropertyArrayDiag.h"
#include "clientext/ExtEntry.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/FunctionTrace.h"

#include "platform/mapi/mapi_tags.h"
#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <mutex>
#include <string>

namespace {

using platform::com::ComPtr;

// Puts one page on the client's options sheet and moves the user's choices between the settings
// and its controls. GetPages takes the session and store from the client, then fills in the page
// with a template, the procedure and a pointer to this object; FreePages releases what was taken.
// PropSheetDlgProc gives each page window its own OptionsPageState, loads the controls on the
// first activation and stores the choices whenever the page is left. The page holds a plain
// pointer to the object, so the object must outlive the page window.
constexpr char kPageTitle[] = "Plim Compression";
// The page asks for the index topic (any identifier but the two special ones).
constexpr DWORD_PTR kHelpIndexId = 0;
constexpr char kTraceNotToolsOptions[] =
    "CmdExtensionPropSheets::GetPages - Request for non-tools/options page is being ignored";
constexpr char kTraceNotActive[] =
    "CmdExtensionPropSheets::GetPages not running because not first DLL load";
constexpr char kTraceGetSession[] = "GetPages:GetSession failed %x";
constexpr char kTraceGetObject[] = "GetPages:GetObject failed %x";
constexpr char kTraceStoreProps[] = "CmdExtensionPropSheets::Get on MDB failed!";
constexpr char kTraceNoObject[] =
    "CmdExtensionPropSheets::PropSheetDlgProc called with prop_sheet_object_ptr NULL";

// Rows are 13 units apart from y = 34. With the EXE choice the radios stand at 34, 47, 60 and 73
// and the check boxes at 96 and 109. Without it, None moves up to 47 and Smart to 60, the check
// boxes go to 83 and 96, and the group box is 13 units lower in height.
platform::ui::DialogTemplate optionsTemplate(bool withExe) {
  platform::ui::DialogTemplate t;
  t.title = kPageTitle;
  t.style = WS_CHILD;
  t.cx = 252;
  t.cy = 150;
  constexpr DWORD kRadio = BS_AUTORADIOBUTTON;
  constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
  short y = 34;
  // Returns the current row and moves on to the next, so the order of the calls below is the order
  // on the page.
  auto next = [&y] {
    short at = y;
    y = static_cast<short>(y + 13);
    return at;
  };
  // The ZIP radio's WS_GROUP opens the radio group and the one on the decompress box closes it.
  // The four radios must stay together in this order, because DDX_Radio works with a button's
  // index within the group.
  t.items = {
      {kOptionsCaption, "Static", kPageTitle, SS_LEFT, 0, 8, 6, 236, 10},
      {kOptionsModeGroup, "Button", "How do you want large attachments to be compressed?",
       BS_GROUPBOX, 0, 6, 20, 240, static_cast<short>(withExe ? 70 : 57)},
      {kOptionsZip, "Button", "Compress to a &ZIP file", kRadio | WS_GROUP | WS_TABSTOP, 0, 14,
       next(), 224, 10},
  };
  // Template 154 keeps the control, hidden, so the group's order stays the same.
  short exeAt = withExe ? next() : y;
  t.items.push_back({kOptionsExe, "Button", "Compress to an &EXE file if appropriate", kRadio, 0,
                     14, exeAt, 224, 10});
  t.items.push_back({kOptionsNone, "Button", "&Do not compress attachments at all", kRadio, 0, 14,
                     next(), 224, 10});
  t.items.push_back({kOptionsSmart, "Button", "&Smart mode - use the most appropriate", kRadio, 0,
                     14, next(), 224, 10});
  y = static_cast<short>(y + 10);
  t.items.push_back({kOptionsDecompressOnDelivery, "Button",
                     "Automatically D&ecompress incoming messages", kCheck | WS_GROUP, 0, 8, next(),
                     236, 10});
  t.items.push_back({kOptionsBatchCompression, "Button",
                     "Enable &Client Batch Compression features", kCheck, 0, 8, next(), 236, 10});
  t.items.push_back({kOptionsVersion, "Static", "", SS_LEFT, 0, 8, 134, 236, 10});
  return t;
}

int asCheck(int value) { return value ? BST_CHECKED : BST_UNCHECKED; }

// What one page window keeps between its notifications.
struct OptionsPageState {
  // Null when the page was made without its object; smartModeValid allows for that.
  CmdExtensionPropSheets *sheets = nullptr;
  // PSN_SETACTIVE comes each time the tab is selected, but the controls are loaded from the
  // settings only while this is true.
  bool firstActivation = true;
  // Set from the result of the help request, so that leaving the page closes help only if it was
  // opened from here.
  bool helpOpen = false;
  int batchSeen = BST_UNCHECKED; // the batch box as first shown; flips with each restart notice
};

// Also false for a page without its object, which leaves the Smart radio disabled.
bool smartModeValid(const OptionsPageState &state) {
  return state.sheets && state.sheets->GetExtension().m_smartConfiguration.valid;
}

void firstActivation(HWND page, OptionsPageState &state) {
  state.firstActivation = false;
  int mode = GetCompressionMode();
  // Without the self-extracting choice a stored one becomes ZIP at once.
  if (!GetAllowUseExe() && mode == kModeSelfExtracting) {
    mode = kModeZip;
    SetCompressionMode(mode);
  }
  state.batchSeen = asCheck(GetBatchCompression());
  // Turns the mode into a zero-based radio index: kModeZip gives 0 and kModeSmart the last button.
  // A stored value outside that range gives -1, which checks no radio.
  int radio = mode >= kModeZip && mode <= kModeSmart ? mode - kModeZip : -1;
  int decompress = asCheck(GetDecompressOnDelivery()), batch = state.batchSeen;
  // FALSE makes the DDX calls copy from the variables into the controls; leavePage passes TRUE for
  // the other direction.
  CDataExchange show(page, FALSE);
  DDX_Radio(&show, kOptionsZip, radio);
  DDX_Check(&show, kOptionsDecompressOnDelivery, decompress);
  DDX_Check(&show, kOptionsBatchCompression, batch);
  if (!smartModeValid(state))
    EnableWindow(GetDlgItem(page, kOptionsSmart), FALSE);
  // This covers the radios and the decompress box but not the batch box, which follows its own
  // setting below.
  if (GetInhibitOptions()) {
    for (int id :
         {kOptionsZip, kOptionsExe, kOptionsNone, kOptionsSmart, kOptionsDecompressOnDelivery})
      EnableWindow(GetDlgItem(page, id), FALSE);
  }
  if (GetInhibitDecOnDel())
    EnableWindow(GetDlgItem(page, kOptionsDecompressOnDelivery), FALSE);
  EnableWindow(GetDlgItem(page, kOptionsBatchCompression),
               GetInhibitBatchCompression() ? FALSE : TRUE);
}

// Leaving the page (another tab, OK, Apply) writes the user's choices; it may always
// be left.
void leavePage(HWND page, OptionsPageState &state) {
  if (state.helpOpen) {
    GetClientExtApp().HelpRequest(nullptr, kHelpCloseAllId, 0);
    state.helpOpen = false;
  }
  // The radios' ids are the modes they stand for; none of the first three checked is smart.
  int mode = kModeSmart;
  // Disabled buttons still report their check state, so a page whose choices are greyed out is
  // read in the same way. With the EXE radio checked the loop stops at its id, 202, and that
  // becomes the mode.
  for (int id : {kOptionsZip, kOptionsExe, kOptionsNone}) {
    if (IsDlgButtonChecked(page, id) == BST_CHECKED) {
      mode = id;
      break;
    }
  }
  SetCompressionMode(mode);
  ResetCompressionTypeFromInsertFile(false);
  CDataExchange take(page, TRUE);
  int decompress = BST_UNCHECKED, batch = BST_UNCHECKED;
  DDX_Check(&take, kOptionsDecompressOnDelivery, decompress);
  DDX_Check(&take, kOptionsBatchCompression, batch);
  SetDecompressOnDelivery(decompress == BST_CHECKED ? 1 : 0);
  SetBatchCompression(batch == BST_CHECKED ? 1 : 0);
  // A page opened with the box clear gives the notice when it is left with the box ticked, and
  // batchSeen becomes checked. Leaving again without a change is silent; clearing the box later
  // gives the notice once more.
  if (batch != state.batchSeen) {
    Trace(0, "%s", LoadClientExtString(IDS_BATCH_OPTION_RESTART).c_str());
    state.batchSeen = state.batchSeen == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  }
}

// The index topic is asked for with this page as the window, and a request that fails leaves
// helpOpen false.
void openHelp(HWND page, OptionsPageState &state) {
  state.helpOpen = GetClientExtApp().HelpRequest(page, kHelpIndexId, 0);
}

} // namespace

// The templates go into the same module that GetPages names in hInstance, which is where the sheet
// looks them up by id. Further calls do nothing.
void AddOptionsPageTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    HINSTANCE module = GetClientExtResourceModule();
    platform::ui::addDialogTemplate(module, IDD_OPTIONS_PAGE, optionsTemplate(true));
    platform::ui::addDialogTemplate(module, IDD_OPTIONS_PAGE_NOEXE, optionsTemplate(false));
  });
}

ULONG CmdExtensionPropSheets::GetMaxPageCount(ULONG flags) {
  // A count of 0 tells the client to expect no page. The context and the setting that inhibits the
  // page are tested here only, not in GetPages.
  if (flags != EEPS_TOOLSOPTIONS || GetContext() != EECONTEXT_PROPERTYSHEETS)
    return 0;
  return GetInhibitToolsOptions() ? 0 : 1;
}

// Returns S_OK on each path; a failure shows only as a count of 0 and a trace line. The count
// becomes 1 at the very end, once the page has been filled in.
HRESULT CmdExtensionPropSheets::GetPages(LPEXCHEXTCALLBACK callback, ULONG flags,
                                         LPPROPSHEETPAGE pages, ULONG *count) {
  FunctionTrace trace("CmdExtensionPropSheets::GetPages", __FILE__, __LINE__);
  ULONG ignored = 0;
  // A null count is accepted: the writes then go to a local variable.
  ULONG &filled = count ? *count : ignored;
  filled = 0;
  if (flags != EEPS_TOOLSOPTIONS) {
    Trace(1, kTraceNotToolsOptions);
    return S_OK;
  }
  if (!m_parent.IsActiveInstance()) {
    Trace(1, kTraceNotActive);
    return S_OK;
  }
  if (!callback || !pages)
    return S_OK;
  ComPtr<IAddrBook> addressBook;
  HRESULT hr = callback->GetSession(m_session.put(), addressBook.put());
  if (FAILED(hr)) {
    Trace(1, kTraceGetSession, static_cast<unsigned>(hr));
    return S_OK;
  }
  // A failure is only traced here. The test of hr further down catches it, so that it shares the
  // cleanup with a failed property read.
  hr = callback->GetObject(m_store.put(), m_object.put());
  if (FAILED(hr))
    Trace(1, kTraceGetObject, static_cast<unsigned>(hr));
  // The two values are not used afterwards; what matters is whether the store can deliver them,
  // since a failed read means that no page is offered.
  ExchangePropertyArrayDiag props;
  LONG supportMask = 0;
  ExchangeEntryId recordKey;
  ExchangeLongProperty mask(props, PR_STORE_SUPPORT_MASK, supportMask);
  ExchangeEntryIdProperty key(props, PR_RECORD_KEY, recordKey);
  if (FAILED(hr) || !m_store || !props.Get(m_store.get())) {
    Trace(1, kTraceStoreProps);
    // The session, and perhaps the store, are already held at this point, so they are released
    // before giving up.
    FreePages(nullptr, flags, 0);
    return S_OK;
  }
  // Must come before the client builds the sheet from the ids given below.
  AddOptionsPageTemplates();
  bool withExe = GetAllowUseExe() != 0;
  PROPSHEETPAGEA &page = pages[0];
  page = PROPSHEETPAGEA{};
  page.dwSize = sizeof(PROPSHEETPAGEA);
  // Enables the sheet's Help button for this page, whose click arrives as PSN_HELP.
  page.dwFlags = PSP_HASHELP;
  page.hInstance = GetClientExtResourceModule();
  page.pszTemplate = MAKEINTRESOURCEA(withExe ? IDD_OPTIONS_PAGE : IDD_OPTIONS_PAGE_NOEXE);
  page.pfnDlgProc = &CmdExtensionPropSheets::PropSheetDlgProc;
  // PropSheetDlgProc reads the object back from this field at WM_INITDIALOG.
  page.lParam = reinterpret_cast<LPARAM>(this);
  filled = 1;
  return S_OK;
}

// Releases in the reverse order of acquisition. The arguments are ignored, so GetPages can call
// this without a page, and a second call finds the pointers already null.
void CmdExtensionPropSheets::FreePages(LPPROPSHEETPAGE, ULONG, ULONG) {
  m_object = nullptr;
  m_store = nullptr;
  m_session = nullptr;
}

INT_PTR CmdExtensionPropSheets::PropSheetDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // For a property page, the lParam of WM_INITDIALOG points to the PROPSHEETPAGE, and the object
    // is in that structure's own lParam.
    auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(lParam);
    auto *state = new OptionsPageState; // deleted with the window (WM_NCDESTROY)
    state->sheets = page ? reinterpret_cast<CmdExtensionPropSheets *>(page->lParam) : nullptr;
    if (!state->sheets)
      Trace(0, kTraceNoObject);
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
    SetDlgItemTextA(hwnd, kOptionsVersion, GetClientExtApp().GetProductVersion().c_str());
    // An integer resource id is carried in the pointer value itself, so comparing pointers
    // compares ids.
    if (page && page->pszTemplate == MAKEINTRESOURCEA(IDD_OPTIONS_PAGE_NOEXE))
      ShowWindow(GetDlgItem(hwnd, kOptionsExe), SW_HIDE);
    return TRUE;
  }
  // Null before WM_INITDIALOG and again after WM_NCDESTROY; messages at those times get the
  // default handling.
  auto *state = reinterpret_cast<OptionsPageState *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!state)
    return FALSE;
  if (message == WM_NCDESTROY) {
    // Cleared before the delete, so that a later message cannot pick up the freed state.
    SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    delete state;
    return FALSE;
  }
  if (message != WM_NOTIFY)
    return FALSE;
  // 0 accepts the activation and lets the page be left; only the help case changes it.
  LONG_PTR result = 0;
  switch (reinterpret_cast<LPNMHDR>(lParam)->code) {
  case PSN_SETACTIVE:
    if (state->firstActivation)
      firstActivation(hwnd, *state);
    break;
  // The sheet sends this for OK and Apply as well, ahead of PSN_APPLY, so PSN_APPLY needs no case
  // of its own. Cancel does not send it.
  case PSN_KILLACTIVE: leavePage(hwnd, *state); break;
  case PSN_HELP:
    openHelp(hwnd, *state);
    result = 1;
    break;
  default: return FALSE;
  }
  // A dialog procedure passes a notification's result through DWLP_MSGRESULT; the TRUE returned
  // only says that the message was handled.
  SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

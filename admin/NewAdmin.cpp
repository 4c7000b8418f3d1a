// admin/NewAdmin.cpp - the console's main window

#include "admin/NewAdmin.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_tab_control.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

// Runs the console's modal main window, where a tab control picks which of several property sheets
// is visible. Sheet n belongs to tab n: BuildTabs creates both together from the admin's access
// levels, and RebuildTabs tears them down and builds them again when those levels may have
// changed. The sheets are popup windows laid over a placeholder control, so the window has to
// move, show, hide and enable them itself. Switching tabs and closing both go through the active
// page's OnKillActive, which can refuse. The application's m_tabRebuild flag tells pages that an
// activation belongs to construction and not to the admin.
constexpr const char* kLoginTab = "Login";
constexpr const char* kCompressionTab = "Compression";
constexpr const char* kGeneralTab = "General";
constexpr const char* kSettingsTab = "Settings";
constexpr const char* kPoliciesTab = "Policies";
constexpr const char* kPermissionsTab = "Permissions";
constexpr const char* kLoginDescription =
    "This section allows you to select which Exchange Server to connect to";
constexpr const char* kCompressionDescription =
    "This section allows you to configure Batch Compression, and run Server Batch Compression "
    "immediately";
constexpr const char* kGeneralDescription =
    "This section allows you to configure and monitor the Plim Compression Service";
constexpr const char* kSettingsDescription =
    "This section allows you to configure various Plim Compression Server settings";
constexpr const char* kPoliciesDescription =
    "This section allows you to define the policies that Plim Compression Server runs";
constexpr const char* kPermissionsDescription =
    "This section allows you to find and change the permissions of public and private folders";
constexpr const char* kMainTitle = "Qarv Plim Compression Admin";
// Tabs are found again by comparing whole texts, so the buffer has to hold the longest title with
// its terminator; a cut-off title would never match itself.
constexpr int kTabTextChars = 64;

// The IDC_SHEET_FRAME control shows nothing; it only reserves the area that FrameRect measures for
// the sheets.
platform::ui::DialogTemplate mainTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kMainTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER;
  t.cx = 360;
  t.cy = 250;
  t.items = {
      {IDC_TAB_DESCRIPTION, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 8, 6, 344, 10},
      {IDC_MAIN_TABS, WC_TABCONTROLA, "", TCS_TABS | WS_TABSTOP, 0, 6, 20, 348, 16},
      {IDC_SHEET_FRAME, "Static", "", SS_LEFT, 0, 6, 36, 348, 186},
      {IDCANCEL, "Button", "Close", BS_PUSHBUTTON | WS_TABSTOP, 0, 190, 230, 50, 14},
      {IDC_MAIN_APPLY, "Button", "&Apply", BS_PUSHBUTTON | WS_TABSTOP, 0, 246, 230, 50, 14},
      {IDC_MAIN_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 302, 230, 50, 14},
  };
  return t;
}

// Gives an empty string when the index has no tab, for instance the -1 that TabCtrl_GetCurSel
// returns when nothing is selected.
std::string tabText(HWND tabs, int index) {
  char text[kTabTextChars] = {};
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  if (!TabCtrl_GetItem(tabs, index, &item))
    return {};
  return text;
}

void insertTab(HWND tabs, int index, const char* text) {
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  // The structure wants a writable pointer because it also serves for reading text back; an
  // insertion only reads it.
  item.pszText = const_cast<char*>(text);
  TabCtrl_InsertItem(tabs, index, &item);
}

} // namespace

// m_loginSlot stores the address of m_generalPage inside this same object, so the login page is
// handled through a slot like the pages handed in from outside.
NewAdmin::NewAdmin(NewAdminPages pages)
    : m_pages(pages), m_generalPage(this),
      m_loginSlot{&m_generalPage, GeneralPage::Template(), IDD_GENERAL_PAGE} {}

NewAdmin::~NewAdmin() {
  // The pointer is cleared only if it still names this window, so destroying an older window does
  // not detach a newer one.
  if (VoskAdminApp* app = AdminApp(); app && app->m_frame == this)
    app->m_frame = nullptr;
}

// The template is registered once per process, however often the window is opened. `this` travels
// as the init parameter and reaches dialogProc with WM_INITDIALOG. The call returns IDCANCEL after
// a normal close.
INT_PTR NewAdmin::DoModal(HWND parent) {
  static std::once_flag once;
  std::call_once(once, [] { platform::ui::addDialogTemplate(nullptr, IDD_NEW_ADMIN, mainTemplate()); });
  if (VoskAdminApp* app = AdminApp())
    app->m_frame = this;
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_NEW_ADMIN), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

HWND NewAdmin::Tabs() const { return GetDlgItem(m_hWnd, IDC_MAIN_TABS); }

// The rectangle is in screen coordinates, which is what popup sheets need for SetWindowPos.
RECT NewAdmin::FrameRect() const {
  RECT rect{};
  GetWindowRect(GetDlgItem(m_hWnd, IDC_SHEET_FRAME), &rect);
  return rect;
}

// Does nothing for a sheet without a window, so a WM_MOVE that arrives before the sheets are
// created is harmless. SWP_NOACTIVATE keeps the focus where it was.
void NewAdmin::PlaceSheet(int sheet) {
  HWND window = m_sheets[static_cast<size_t>(sheet)].GetSafeHwnd();
  if (!window)
    return;
  RECT frame = FrameRect();
  SetWindowPos(window, HWND_TOP, frame.left, frame.top, frame.right - frame.left,
               frame.bottom - frame.top, SWP_NOACTIVATE);
}

// The range check matters after a rebuild, which can leave fewer sheets than m_currentTab counts
// on; the result is then null, as it is for a sheet with no active page.
platform::ui::DataPropertyPage* NewAdmin::ActivePage() const {
  if (m_currentTab < 0 || m_currentTab >= m_sheetsUsed)
    return nullptr;
  return m_sheets[static_cast<size_t>(m_currentTab)].GetActivePage();
}

const AdminPageSlot* NewAdmin::SlotOf(const platform::ui::DataPropertyPage* page) const {
  for (const AdminPageSlot* slot :
       {&m_loginSlot, &m_pages.compression, &m_pages.compressionStatus,
        &m_pages.compressionSchedule, &m_pages.statistics, &m_pages.serverStatus,
        &m_pages.diagnostics, &m_pages.group, &m_pages.odds, &m_pages.folders,
        &m_pages.mailboxList, &m_pages.permissions})
    if (slot->page == page)
      return slot;
  return nullptr;
}

// A slot lacking its page or dialog adds nothing, so a sheet can stay empty even where access is
// granted; BuildTabs then drops its tab.
void NewAdmin::AddSheetPage(int sheet, const AdminPageSlot& slot) {
  if (slot)
    m_sheets[static_cast<size_t>(sheet)].AddPage(*slot.page, slot.dialog);
}

// Expects only the login tab to exist and sheets 1 and up to be empty. With access to compression
// and mailboxes alone, Compression takes index 1, General gets no page and uses no index, and
// Settings takes index 2 with the mailbox page, giving m_sheetsUsed 3.
void NewAdmin::BuildTabs() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  const AccessLevels& access = app->m_access;
  HWND tabs = Tabs();
  int sheet = 1;
  // Closes the sheet being filled. An empty one leaves `sheet` unchanged, so the next group fills
  // the same slot and tab and sheet indexes stay equal.
  auto finish = [&](const char* text, const char* description) {
    MyPropertySheet& built = m_sheets[static_cast<size_t>(sheet)];
    if (built.GetPageCount() == 0)
      return;
    built.m_description = description;
    insertTab(tabs, sheet, text);
    ++sheet;
  };
  if (access.compression > kNoAccess) {
    AddSheetPage(sheet, m_pages.compression);
    AddSheetPage(sheet, m_pages.compressionStatus);
    AddSheetPage(sheet, m_pages.compressionSchedule);
  }
  finish(kCompressionTab, kCompressionDescription);
  if (access.settings > kNoAccess) {
    AddSheetPage(sheet, m_pages.statistics);
    AddSheetPage(sheet, m_pages.serverStatus);
    AddSheetPage(sheet, m_pages.diagnostics);
    if (app->m_ntFlag && !app->ReadINIString("Server", "Group name").empty())
      AddSheetPage(sheet, m_pages.group);
  }
  finish(kGeneralTab, kGeneralDescription);
  if (access.settings > kNoAccess) {
    AddSheetPage(sheet, m_pages.odds);
    AddSheetPage(sheet, m_pages.folders);
  }
  // Mailbox access is tested apart from settings access, so the Settings tab can appear with this
  // page alone.
  if (access.mailboxes > kNoAccess)
    AddSheetPage(sheet, m_pages.mailboxList);
  finish(kSettingsTab, kSettingsDescription);
  if (access.policy > kNoAccess) {
    AddSheetPage(sheet, m_pages.policyList);
    AddSheetPage(sheet, m_pages.policyExport);
  }
  finish(kPoliciesTab, kPoliciesDescription);
  if (access.permissions > kNoAccess)
    AddSheetPage(sheet, m_pages.permissions);
  finish(kPermissionsTab, kPermissionsDescription);
  m_sheetsUsed = sheet;
  // Windows are made only after all pages are placed. Sheet 0 is left out because OnInitDialog
  // creates it and it survives rebuilds.
  for (int n = 1; n < m_sheetsUsed; ++n) {
    MyPropertySheet& built = m_sheets[static_cast<size_t>(n)];
    if (!built.GetSafeHwnd())
      built.Create(m_hWnd, WS_POPUP);
    // Selecting the first page can activate it, so both callers set m_tabRebuild around BuildTabs
    // to keep pages from loading data here.
    built.SetActivePage(0);
    ShowWindow(built.GetSafeHwnd(), SW_HIDE);
  }
}

// Reads the access levels anew, then replaces every tab except Login. The page objects themselves
// are kept and may be placed again; only the sheets' windows and their page lists are discarded.
void NewAdmin::RebuildTabs() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  app->SetAccessPermissions();
  app->m_tabRebuild = 1;
  HWND tabs = Tabs();
  // Runs from the last tab to the first because deleting a tab shifts the later ones down, and the
  // remaining indexes must still match their sheets.
  for (int n = m_sheetsUsed - 1; n >= 1; --n) {
    MyPropertySheet& sheet = m_sheets[static_cast<size_t>(n)];
    while (sheet.GetPageCount() > 0)
      sheet.RemovePage(sheet.GetPageCount() - 1);
    sheet.DestroyWindow();
    TabCtrl_DeleteItem(tabs, n);
  }
  m_sheetsUsed = 1;
  BuildTabs();
  app->m_tabRebuild = 0;
}

// The sheets are top-level popups, so disabling the main window does not disable them; each has to
// be switched on its own.
void NewAdmin::EnableAll(BOOL enable) {
  if (m_hWnd)
    EnableWindow(m_hWnd, enable);
  for (int n = 0; n < m_sheetsUsed; ++n)
    if (HWND sheet = m_sheets[static_cast<size_t>(n)].GetSafeHwnd())
      EnableWindow(sheet, enable);
}

std::vector<std::string> NewAdmin::TabTexts() const {
  std::vector<std::string> texts;
  HWND tabs = Tabs();
  int count = TabCtrl_GetItemCount(tabs);
  for (int n = 0; n < count; ++n)
    texts.push_back(tabText(tabs, n));
  return texts;
}

// An index outside the sheets in use gives an empty vector.
std::vector<platform::ui::DataPropertyPage*> NewAdmin::PagesOf(int index) const {
  std::vector<platform::ui::DataPropertyPage*> pages;
  if (index < 0 || index >= m_sheetsUsed)
    return pages;
  const MyPropertySheet& sheet = m_sheets[static_cast<size_t>(index)];
  for (int n = 0; n < sheet.GetPageCount(); ++n)
    pages.push_back(sheet.GetPage(n));
  return pages;
}

// Login is inserted first so that it holds index 0, which BuildTabs relies on by starting at 1. It
// is created before m_tabRebuild is set, so the login page is activated in the ordinary way.
BOOL NewAdmin::OnInitDialog() {
  VoskAdminApp* app = AdminApp();
  if (app)
    app->m_pMainWnd = m_hWnd;
  MyPropertySheet& login = m_sheets[0];
  login.m_description = kLoginDescription;
  login.AddPage(m_generalPage, m_loginSlot.dialog);
  login.Create(m_hWnd, WS_POPUP);
  insertTab(Tabs(), 0, kLoginTab);
  m_sheetsUsed = 1;
  // The other sheets are built hidden: their pages do their work when their tab is shown.
  if (app)
    app->m_tabRebuild = 1;
  BuildTabs();
  if (app)
    app->m_tabRebuild = 0;
  m_currentTab = 0;
  TabCtrl_SetCurSel(Tabs(), 0);
  PlaceSheet(0);
  ShowWindow(login.GetSafeHwnd(), SW_SHOW);
  SetDlgItemTextA(m_hWnd, IDC_TAB_DESCRIPTION, login.m_description.c_str());
  SetWindowTextA(m_hWnd, kMainTitle);
  return TRUE;
}

// The tab control has already moved its selection when this runs, while m_currentTab still names
// the old tab. The old page is asked to leave first, then the wanted tab is located and its sheet
// shown.
void NewAdmin::OnTabChanged() {
  HWND tabs = Tabs();
  // The title is taken before OnKillActive because that call may rebuild the tabs, after which the
  // selected index could mean a different tab or none.
  std::string wanted = tabText(tabs, TabCtrl_GetCurSel(tabs));
  if (platform::ui::DataPropertyPage* page = ActivePage(); page && !page->OnKillActive()) {
    // Puts the selection back on the tab whose page refused. TabCtrl_SetCurSel sends no
    // TCN_SELCHANGE, so this does not enter OnTabChanged again.
    TabCtrl_SetCurSel(tabs, m_currentTab);
    return;
  }
  // The page just left may have rebuilt the tabs: the tab is found again by its text.
  int found = -1;
  int count = TabCtrl_GetItemCount(tabs);
  for (int n = 0; n < count && found < 0; ++n)
    if (tabText(tabs, n) == wanted)
      found = n;
  if (found < 0) {
    TabCtrl_SetCurSel(tabs, 0);
    found = 0;
    if (VoskAdminApp* app = AdminApp())
      app->ShowMessage(0, TRUE, "%s", kNoLongerAvailableMessage);
  }
  TabCtrl_SetCurSel(tabs, found);
  if (found == m_currentTab)
    return;
  // After a rebuild the old index may lie beyond the sheets in use; there is then no sheet left to
  // hide.
  if (m_currentTab < m_sheetsUsed)
    ShowWindow(m_sheets[static_cast<size_t>(m_currentTab)].GetSafeHwnd(), SW_HIDE);
  m_currentTab = found;
  MyPropertySheet& sheet = m_sheets[static_cast<size_t>(found)];
  // The page is activated while its sheet is still hidden, so a slow load finishes before the
  // sheet appears.
  if (platform::ui::DataPropertyPage* page = sheet.GetActivePage())
    page->OnSetActive();
  PlaceSheet(found);
  ShowWindow(sheet.GetSafeHwnd(), SW_SHOW);
  SetDlgItemTextA(m_hWnd, IDC_TAB_DESCRIPTION, sheet.m_description.c_str());
}

void NewAdmin::OnClose() {
  HWND close = GetDlgItem(m_hWnd, IDCANCEL);
  // Close stays disabled while the page is asked, since leaving can write files or show messages
  // and a second click must not start another close.
  EnableWindow(close, FALSE);
  platform::ui::DataPropertyPage* page = ActivePage();
  // The order matters: OnKillActive, which may save, runs only once OnQueryCancel has agreed.
  // Without an active page the window closes at once.
  if (!page || (page->OnQueryCancel() && page->OnKillActive())) {
    EndDialog(m_hWnd, IDCANCEL);
    return;
  }
  // The page refused to be left: its edits stay, and so does the window.
  EnableWindow(close, TRUE);
}

void NewAdmin::OnApply() {
  if (platform::ui::DataPropertyPage* page = ActivePage())
    page->OnApply();
}

void NewAdmin::OnHelp() {
  const AdminPageSlot* slot = SlotOf(ActivePage());
  if (VoskAdminApp* app = AdminApp(); app && slot)
    app->WinHelp(static_cast<DWORD_PTR>(slot->templateId));
}

// Stores the object pointer in the dialog's user slot at WM_INITDIALOG and fetches it for every
// later message. TRUE means the message was handled; FALSE leaves it to the dialog manager.
INT_PTR NewAdmin::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<NewAdmin*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  auto* self = reinterpret_cast<NewAdmin*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no object is stored yet.
  if (!self)
    return FALSE;
  switch (message) {
  case WM_NOTIFY:
    if (reinterpret_cast<LPNMHDR>(lParam)->idFrom == IDC_MAIN_TABS &&
        reinterpret_cast<LPNMHDR>(lParam)->code == TCN_SELCHANGE) {
      self->OnTabChanged();
      return TRUE;
    }
    return FALSE;
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case IDCANCEL: self->OnClose(); return TRUE;
    case IDC_MAIN_APPLY: self->OnApply(); return TRUE;
    case IDC_MAIN_HELP: self->OnHelp(); return TRUE;
    // Passed on unchanged to the active page, whose own OnCommand decides what selecting all means
    // there.
    case ID_SELECT_ALL_COMMAND:
      if (platform::ui::DataPropertyPage* page = self->ActivePage())
        SendMessageA(page->GetSafeHwnd(), WM_COMMAND, wParam, lParam);
      return TRUE;
    default: return FALSE;
    }
  case WM_CLOSE: self->OnClose(); return TRUE;
  // Popup sheets do not follow their owner, so the visible one is laid over the frame again after
  // each move; the others are placed when their tab is shown.
  case WM_MOVE: self->PlaceSheet(self->m_currentTab); return FALSE;
  case WM_DESTROY:
    // Covers the whole array, including sheets not in use, so no sheet window remains once the
    // main window is gone.
    for (MyPropertySheet& sheet : self->m_sheets)
      sheet.DestroyWindow();
    if (VoskAdminApp* app = AdminApp(); app && app->m_pMainWnd == hwnd)
      app->m_pMainWnd = nullptr;
    return FALSE;
  default: return FALSE;
  }
}

// gateway/config/CPlimGateConfigDlg.cpp - the dialog that binds the sink to chosen servers

#include "gateway/config/CPlimGateConfigDlg.h"

#include "gateway/config/CPlimGateConfigAboutDlg.h"
#include "gateway/config/GatewayExplanationDlg.h"
#include "gateway/config/PlimGateConfigIds.h"
#include "gateway/config/ProgramIcon.h"

#include "common/ExecutionTrace.h"
#include "common/SString.h"

#include "platform/base/hresult.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_window.h"
#include "platform/win/app.h"
#include "platform/win/string_resource.h"

#include <mutex>
#include <vector>

namespace {

// Shows the servers as a check list and hands the ticks to ApplyRegistrationChoices when OK is
// pressed. DoModal passes the object through the creation parameter, dialogProc stores it in the
// window and routes later messages to it. OnInitDialog fills m_instances and the list from one
// read, and OnOK compares against that same map, so the two must stay paired by server number.
constexpr char kDialogTitle[] = "Plim Compression Gateway Configuration Version 5.4.2.1170";
constexpr char kDialogExplanation[] =
    "The following SMTP Virtual Servers are available for registration with Plim Compression "
    "Gateway. Any Servers previously registered for use with Plim Compression Gateway and which "
    "you leave deselected will be deregistered.";
constexpr char kAboutMenuItem[] = "&About PlimGateConfig...";
constexpr char kMessageInitFailed[] = "Initialisation of the Configuration dialog has failed";
constexpr char kTraceInitFailed[] = "CPlimGateConfigDlg::GetSMTPInstances() returned hr = %x";

platform::ui::DialogTemplate configTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kDialogTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER;
  t.cx = 320;
  t.cy = 200;
  t.items = {
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 91, 162, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 178, 162, 50, 14},
      {IDC_INSTANCE_LIST, "ListBox", "",
       LBS_SORT | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 62,
       58, 195, 80},
      {0, "Static", kDialogExplanation, SS_LEFT, 0, 18, 18, 282, 35},
  };
  return t;
}

} // namespace

INT_PTR CPlimGateConfigDlg::DoModal(HWND parent) {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_PLIMGATECONFIG_DIALOG, configTemplate());
    // The menu text must be registered before the dialog opens, since OnInitDialog loads it by id
    // and leaves out the About item when it comes back empty.
    platform::win::registerStrings(AfxGetResourceHandle(), {{IDS_ABOUTBOX, kAboutMenuItem}});
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_PLIMGATECONFIG_DIALOG), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

BOOL CPlimGateConfigDlg::OnInitDialog() {
  if (m_mainWindow)
    if (CWinApp *app = AfxGetApp())
      app->m_pMainWnd = m_hWnd;
  SString aboutItem(static_cast<UINT>(IDS_ABOUTBOX));
  HMENU systemMenu = GetSystemMenu(m_hWnd, FALSE);
  if (systemMenu && !aboutItem.empty()) {
    AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(systemMenu, MF_STRING, IDM_ABOUTBOX, aboutItem.c_str());
  }
  SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  // The list object must be attached to the control before the loop below adds items through it.
  m_instanceList.SubclassDlgItem(IDC_INSTANCE_LIST, m_hWnd);
  HRESULT hr = GetSMTPInstances(m_instances);
  if (FAILED(hr)) {
    Trace(0, "%s", kMessageInitFailed);
    Trace(1, kTraceInitFailed, static_cast<unsigned>(hr));
    // Ending here skips filling the list; DoModal then returns this code instead of IDOK or
    // IDCANCEL.
    EndDialog(m_hWnd, kGateConfigInitFailedResult);
    return TRUE;
  }
  for (const auto &[number, entry] : m_instances) {
    // The list box sorts, so an index holds only until the next insertion: adding "B" gives 0,
    // then adding "A" also gives 0 and moves "B" to 1. Tick and server number are therefore set at
    // once, before another item is added.
    int index = m_instanceList.AddString(entry.serverComment.c_str());
    // A server that cannot be added is left out of the list, and so out of the choices OnOK
    // collects.
    if (index == LB_ERR)
      continue;
    m_instanceList.SetCheck(index, entry.registered);
    m_instanceList.SetItemData(index, static_cast<DWORD_PTR>(number));
  }
  return TRUE;
}

// Reads each row's server number from its item data, because row order follows the sorted
// descriptions and not the map. The notices open over this dialog, which is why EndDialog comes
// last.
void CPlimGateConfigDlg::OnOK() {
  std::vector<InstanceChoice> choices;
  int count = m_instanceList.GetCount();
  for (int i = 0; i < count; ++i)
    choices.push_back(
        {static_cast<LONG>(m_instanceList.GetItemData(i)), m_instanceList.GetCheck(i)});
  ApplyRegistrationChoices(m_instances, choices, [this](bool afterBinding) {
    GatewayExplanationDlg notice(afterBinding ? 1 : 0);
    notice.DoModal(m_hWnd);
  });
  EndDialog(m_hWnd, IDOK);
}

void CPlimGateConfigDlg::OnDestroy() {
  if (!m_mainWindow)
    return;
  CWinApp *app = AfxGetApp();
  // Clears the application's main window only if it is still this one, so a window set there since
  // is left alone.
  if (app && app->m_pMainWnd == m_hWnd)
    app->m_pMainWnd = nullptr;
}

INT_PTR CPlimGateConfigDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive before WM_INITDIALOG has stored the pointer, hence the checks on
  // self below.
  auto *self = reinterpret_cast<CPlimGateConfigDlg *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<CPlimGateConfigDlg *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  case WM_COMMAND:
    if (!self)
      return FALSE;
    if (LOWORD(wParam) == IDOK) {
      self->OnOK();
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  case WM_SYSCOMMAND:
    // The low four bits of a WM_SYSCOMMAND parameter belong to the system and are masked off:
    // 0xF063 compares as 0xF060. The menu id must therefore have those bits clear.
    if ((wParam & 0xFFF0) != IDM_ABOUTBOX)
      return FALSE;
    CPlimGateConfigAboutDlg().DoModal(hwnd);
    return TRUE;
  case WM_DESTROY:
    if (self)
      self->OnDestroy();
    return FALSE;
  default: return FALSE;
  }
}

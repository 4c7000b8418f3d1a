// configurer/ChooseExchange.cpp - the server list dialog

#include "configurer/ChooseExchange.h"

#include "configurer/ChooseLocation.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/ConfigurerText.h"

#include "common/ExecutionTrace.h"

#include "platform/base/codepage.h"
#include "platform/directory/net_server_enum.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <mutex>

namespace {

// Lets the user pick one server from a network enumeration and accepts it only if it has the
// Address share. DoModal passes the object through the dialog's creation parameter; dialogProc
// stores it in the window and routes later commands to it. OnInitDialog fills the list, or ends
// the dialog at once when there is nothing to choose from. OnChoose reads the name back from the
// list, so the enumeration's memory is not needed after the fill.
constexpr char kTraceSystemError[] = "A system error has occurred: %d";

platform::ui::DialogTemplate exchangeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Choose Exchange Server";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 186;
  t.cy = 170;
  t.items = {
      {0, "Static",
       "Choose the Exchange server. Not all of the systems listed here are Exchange "
       "Servers",
       SS_LEFT, 0, 7, 7, 172, 18},
      {IDC_SERVER_LIST, "ListBox", "", LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP,
       0, 7, 28, 172, 112},
      {IDOK, "Button", "Choose", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 38, 148, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 98, 148, 50, 14},
  };
  return t;
}

// The enumeration's block, freed with its holder.
struct ServerBlock {
  LPBYTE block = nullptr;
  ~ServerBlock() {
    if (block)
      NetApiBufferFree(block);
  }
};

} // namespace

INT_PTR ChooseExchange::DoModal() {
  static std::once_flag once;
  // The template is registered once per process, however often the dialog is opened.
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_CHOOSE_EXCHANGE, exchangeTemplate());
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CHOOSE_EXCHANGE), m_parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

BOOL ChooseExchange::OnInitDialog() {
  HWND list = GetDlgItem(m_hWnd, IDC_SERVER_LIST);
  // Kept outside the block below, whose end frees the enumeration and the wait cursor before the
  // partial and empty messages wait for the user.
  bool partial = false;
  {
    CWaitCursor wait;
    ServerBlock servers;
    DWORD read = 0, total = 0;
    NET_API_STATUS status = NetServerEnum(nullptr, 100, &servers.block, MAX_PREFERRED_LENGTH, &read,
                                          &total, SV_TYPE_NT, nullptr, nullptr);
    // ERROR_MORE_DATA still delivers the entries read so far, so it counts as a usable, partial
    // list.
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      Trace(1, kTraceSystemError, static_cast<int>(status));
      ShowConfigurerMessage(ConfigurerText(IDS_BROWSE_FAILED));
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
    auto *entries = reinterpret_cast<SERVER_INFO_100 *>(servers.block);
    for (DWORD i = 0; entries && i < read; ++i) {
      std::string name =
          platform::utf16ToUtf8(reinterpret_cast<const char16_t *>(entries[i].sv100_name));
      SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    partial = status == ERROR_MORE_DATA;
  }
  if (partial)
    ShowConfigurerMessage(ConfigurerText(IDS_BROWSE_PARTIAL));
  // LB_GETCOUNT gives 0 for an empty list and -1 on error; both end here. A partial result without
  // entries shows both messages.
  if (SendMessageA(list, LB_GETCOUNT, 0, 0) <= 0) {
    ShowConfigurerMessage(ConfigurerText(IDS_BROWSE_EMPTY));
    EndDialog(m_hWnd, IDCANCEL);
    return TRUE;
  }
  SendMessageA(list, LB_SETCURSEL, 0, 0);
  return TRUE;
}

void ChooseExchange::OnChoose() {
  HWND list = GetDlgItem(m_hWnd, IDC_SERVER_LIST);
  LRESULT index = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (index < 0)
    return;
  // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT also writes; it lands on the string's
  // own closing null.
  std::string name(static_cast<std::size_t>(SendMessageA(list, LB_GETTEXTLEN, index, 0)), '\0');
  SendMessageA(list, LB_GETTEXT, index, reinterpret_cast<LPARAM>(name.data()));
  if (!HasExchangeAddressShare(name)) {
    ShowConfigurerMessage(ConfigurerText(IDS_NO_EXCHANGE));
    return;
  }
  // Set only after the share check, so m_server is meaningful only with IDOK.
  m_server = name;
  EndDialog(m_hWnd, IDOK);
}

INT_PTR ChooseExchange::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<ChooseExchange *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<ChooseExchange *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  // Messages sent before WM_INITDIALOG find no stored object yet, so self must be tested.
  if (message != WM_COMMAND || !self)
    return FALSE;
  if (LOWORD(wParam) == IDOK ||
      (LOWORD(wParam) == IDC_SERVER_LIST && HIWORD(wParam) == LBN_DBLCLK)) {
    self->OnChoose();
    return TRUE;
  }
  if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(hwnd, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

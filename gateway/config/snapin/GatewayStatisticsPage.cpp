// gateway/config/snapin/GatewayStatisticsPage.cpp - the export of the daily statistics

#include "gateway/config/snapin/GatewayStatisticsPage.h"

#include "gateway/config/snapin/CPropSheetExtension.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "gateway/sink/Statistics.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"
#include "platform/win/system_info.h"

#include <vector>

namespace {

// Exports one virtual server's daily statistics to a file the user picks. WM_INITDIALOG copies the
// machine name and metabase path into two hidden edits, and the button reads them back, so the
// sheet's data is not needed after the start. The machine is checked before the file chooser
// opens; then the instance is cut from the path and passed with the chosen file to
// GetQarvStatisticsData.
constexpr char kDefaultExtension[] = "csv";
constexpr char kDefaultFile[] = "Statistics.csv";
constexpr char kFilter[] = "CSV Files (*.csv)|*.csv|All Files (*.*)|*.*||";

// The comparison is by text only: an empty name, ".", "localhost" or the computer name pass, and
// another spelling of this machine, such as its IP address, is refused.
bool isThisMachine(const std::string &machine) {
  return machine.empty() || machine == "." || SameWithoutCase(machine, "localhost") ||
         SameWithoutCase(machine, platform::win::computerName());
}

void exportStatistics(HWND page) {
  std::string machine = ItemText(page, IDC_PAGE_MACHINE);
  if (!isThisMachine(machine)) {
    Trace(0, kStatisticsRemoteRefused, machine.c_str());
    return;
  }
  std::string path = ItemText(page, IDC_PAGE_PATH);
  size_t slash = path.rfind('/');
  // The instance is the last part of the path: "a/b/1" gives "1", and a path without "/" is used
  // whole.
  std::string instance = slash == std::string::npos ? path : path.substr(slash + 1);

  // The chooser wants each part ended by a null and an empty part at the end. The closing "||"
  // becomes two nulls, which end the list. `filter` must live until the call returns, as `ofn`
  // only points to it.
  std::string filter(kFilter);
  for (char &c : filter)
    if (c == '|')
      c = '\0';
  std::vector<char> file(4096, '\0');
  // std::end of the array includes its terminator. The same buffer offers the default name and
  // receives the chosen path.
  std::copy(std::begin(kDefaultFile), std::end(kDefaultFile), file.begin());
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetParent(page);
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = kDefaultExtension;
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  if (!GetSaveFileNameA(&ofn))
    return;
  if (HRESULT hr = GetQarvStatisticsData(file.data(), instance); FAILED(hr))
    Trace(0, kStatisticsExportFailed, file.data(), static_cast<unsigned>(hr));
}

} // namespace

INT_PTR StatisticsPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG:
    for (int hidden : {IDC_PAGE_MACHINE, IDC_PAGE_PATH})
      ShowWindow(GetDlgItem(hwnd, hidden), SW_HIDE);
    if (CPropSheetExtension *data = PageDataOf(lParam)) {
      SetItemText(hwnd, IDC_PAGE_MACHINE, data->m_machineName);
      SetItemText(hwnd, IDC_PAGE_PATH, data->m_metabasePath);
    }
    return TRUE;
  case WM_COMMAND:
    if (LOWORD(wParam) == IDC_STATISTICS_BUTTON) {
      exportStatistics(hwnd);
      return TRUE;
    }
    return FALSE;
  case WM_NOTIFY:
    // The page has nothing to save, so it must not hold up the sheet's apply.
    if (reinterpret_cast<const NMHDR *>(lParam)->code == PSN_APPLY)
      return AnswerNotification(hwnd, PSNRET_NOERROR);
    return FALSE;
  default: return FALSE;
  }
}

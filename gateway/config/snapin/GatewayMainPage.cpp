// gateway/config/snapin/GatewayMainPage.cpp - the internal domains page

#include "gateway/config/snapin/GatewayMainPage.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/CPropSheetExtension.h"
#include "gateway/config/snapin/EditDomain.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/PnGateSnapIds.h"
#include "gateway/config/snapin/SnapinNodes.h"

#include "gateway/sink/GatewayNodes.h"

#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <string>
#include <vector>

namespace {

// Runs the page that edits the internal domain list. WM_INITDIALOG copies the sheet's data into
// controls, and from then on the controls are the only state: the list box is the working copy,
// and the hidden IDC_MAIN_DOMAINS edit holds the text last read or saved. Add, Edit and Remove
// change the list box alone, refresh the buttons and mark the page changed. PSN_APPLY joins the
// list and saves it only when it differs from the hidden copy, which is replaced only after the
// save succeeds.
constexpr char kVersionFormat[] = "Version %s";
constexpr char kProductVersion[] = "ProductVersion";

HWND domainList(HWND page) { return GetDlgItem(page, IDC_DOMAIN_LIST); }

int selection(HWND page) {
  return static_cast<int>(SendMessageA(domainList(page), LB_GETCURSEL, 0, 0));
}

std::vector<std::string> listedDomains(HWND page) {
  std::vector<std::string> domains;
  int count = static_cast<int>(SendMessageA(domainList(page), LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i)
    domains.push_back(ListItemText(domainList(page), i));
  return domains;
}

// True when `domain` is listed (without regard to case) at another place than `except`.
bool isListed(HWND page, const std::string &domain, int except) {
  std::vector<std::string> domains = listedDomains(page);
  std::string upper = UpperCase(domain);
  for (size_t i = 0; i < domains.size(); ++i)
    if (static_cast<int>(i) != except && UpperCase(domains[i]) == upper)
      return true;
  return false;
}

// Must follow each selection change made in code: LB_SETCURSEL sends no LBN_SELCHANGE, so
// WM_COMMAND would not bring the buttons up to date.
void updateButtons(HWND page) {
  BOOL selected = selection(page) != LB_ERR ? TRUE : FALSE;
  EnableWindow(GetDlgItem(page, IDC_DOMAIN_EDIT), selected);
  EnableWindow(GetDlgItem(page, IDC_DOMAIN_REMOVE), selected);
}

void initialise(HWND page, const CPropSheetExtension &data) {
  for (int hidden : {IDC_MAIN_MACHINE, IDC_MAIN_PATH, IDC_MAIN_DOMAINS})
    ShowWindow(GetDlgItem(page, hidden), SW_HIDE);
  char line[128];
  // "Version " and the terminator leave 119 characters for the version; snprintf cuts a longer
  // one.
  std::snprintf(line, sizeof line, kVersionFormat,
                ReadVersionString(SnapinModuleFileName(), kProductVersion).c_str());
  SetItemText(page, IDC_VERSION_LINE, line);
  SetItemText(page, IDC_MAIN_MACHINE, data.m_machineName);
  SetItemText(page, IDC_MAIN_PATH, data.m_metabasePath);
  // Keeps the stored text as it is, while SplitList skips empty pieces. A stored "a,,b" therefore
  // joins back as "a,b", differs, and is written at the next apply even without an edit.
  SetItemText(page, IDC_MAIN_DOMAINS, data.m_internalDomains);
  for (const std::string &domain : SplitList(data.m_internalDomains))
    SendMessageA(domainList(page), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(domain.c_str()));
  updateButtons(page);
}

void addDomain(HWND page) {
  EditDomain dialog;
  if (dialog.DoModal(GetParent(page)) != IDOK || dialog.m_domain.empty())
    return;
  if (isListed(page, dialog.m_domain, -1)) {
    ShowSnapinMessage(kDomainAlreadyListed);
    return;
  }
  // With nothing selected, LB_ERR (-1) makes LB_INSERTSTRING append. With row 1 selected, the new
  // domain takes row 1 and the old one moves to row 2; the returned index is the row to select.
  int at = selection(page);
  LRESULT placed = SendMessageA(domainList(page), LB_INSERTSTRING, static_cast<WPARAM>(at),
                                reinterpret_cast<LPARAM>(dialog.m_domain.c_str()));
  SendMessageA(domainList(page), LB_SETCURSEL, static_cast<WPARAM>(placed), 0);
  updateButtons(page);
  MarkPageChanged(page);
}

void editDomain(HWND page) {
  int at = selection(page);
  if (at == LB_ERR)
    return;
  EditDomain dialog(ListItemText(domainList(page), at));
  if (dialog.DoModal(GetParent(page)) != IDOK || dialog.m_domain.empty())
    return;
  // Leaving out row `at` lets an edit change only the case of a domain.
  if (isListed(page, dialog.m_domain, at)) {
    ShowSnapinMessage(kDomainAlreadyListed);
    return;
  }
  // A list box has no message to replace a text. Deleting and inserting at the same index keeps
  // the order, which is also the order saved; the deletion drops the selection, so it is set
  // again.
  SendMessageA(domainList(page), LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  SendMessageA(domainList(page), LB_INSERTSTRING, static_cast<WPARAM>(at),
               reinterpret_cast<LPARAM>(dialog.m_domain.c_str()));
  SendMessageA(domainList(page), LB_SETCURSEL, static_cast<WPARAM>(at), 0);
  updateButtons(page);
  MarkPageChanged(page);
}

void removeDomain(HWND page) {
  int at = selection(page);
  if (at == LB_ERR)
    return;
  SendMessageA(domainList(page), LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  // -1 clears the selection, so Edit and Remove stay disabled until another row is picked.
  SendMessageA(domainList(page), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  updateButtons(page);
  MarkPageChanged(page);
}

LONG_PTR apply(HWND page) {
  std::string joined = JoinList(listedDomains(page));
  if (joined == ItemText(page, IDC_MAIN_DOMAINS))
    return PSNRET_NOERROR;
  SnapinNodes nodes(ItemText(page, IDC_MAIN_MACHINE), ItemText(page, IDC_MAIN_PATH));
  std::string failed;
  if (HRESULT hr = nodes.Save({{kNodeInternalDomains, joined}}, &failed); FAILED(hr)) {
    ReportSaveFailure(failed, hr);
    MarkPageChanged(page);
    return PSNRET_INVALID_NOCHANGEPAGE;
  }
  // Only after the save: stored earlier, a retry after a failure would compare equal and skip the
  // write.
  SetItemText(page, IDC_MAIN_DOMAINS, joined);
  return PSNRET_NOERROR;
}

} // namespace

INT_PTR MainPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG:
    if (CPropSheetExtension *data = PageDataOf(lParam))
      initialise(hwnd, *data);
    return TRUE;
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case IDC_DOMAIN_LIST:
      if (HIWORD(wParam) == LBN_SELCHANGE)
        updateButtons(hwnd);
      return TRUE;
    case IDC_DOMAIN_ADD: addDomain(hwnd); return TRUE;
    case IDC_DOMAIN_EDIT: editDomain(hwnd); return TRUE;
    case IDC_DOMAIN_REMOVE: removeDomain(hwnd); return TRUE;
    default: return FALSE;
    }
  case WM_NOTIFY: {
    const auto *note = reinterpret_cast<const NMHDR *>(lParam);
    if (note->code == PSN_APPLY)
      return AnswerNotification(hwnd, apply(hwnd));
    if (note->code == PSN_HELP) {
      OpenSnapinHelp(note->hwndFrom, kHelpMainPage);
      return AnswerNotification(hwnd, 0);
    }
    return FALSE;
  }
  default: return FALSE;
  }
}

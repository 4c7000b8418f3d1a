// gateway/config/snapin/NewSmart.cpp - one smart rule

#include "gateway/config/snapin/NewSmart.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/GatewayTemplates.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

// Shows the dialog for one smart rule and leaves the result in m_ruleLine. onInit fills the
// controls, from the old line in edit mode; an accepted OK builds the new line, and a refused one
// keeps the dialog open. Any result but IDOK, such as the -1 of a dialog that could not be
// created, is returned as IDCANCEL.
INT_PTR NewSmart::DoModal() {
  AddSnapinTemplates();
  INT_PTR result = DialogBoxParamA(SnapinInstance(), MAKEINTRESOURCEA(IDD_NEW_SMART), m_parent,
                                   dialogProc, reinterpret_cast<LPARAM>(this));
  return result == IDOK ? IDOK : IDCANCEL;
}

void NewSmart::onInit(HWND hwnd) {
  HWND combo = GetDlgItem(hwnd, IDC_RULE_ACTION);
  for (int i = 0; i < 3; ++i)
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ActionWord(i)));
  // For "partner.net - Compress" the last "-" is at 12, so the word starts at 14 and "C" gives 0;
  // the address is the first 11 characters.
  int action = m_editMode ? RuleActionIndex(m_ruleLine) : 0;
  SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(action), 0);
  SetItemText(hwnd, IDC_RULE_TEXT, m_editMode ? RuleAddress(m_ruleLine) : std::string());
}

bool NewSmart::onOK(HWND hwnd) {
  // m_address is overwritten even when the input is then refused; m_ruleLine changes only on
  // success.
  m_address = WithoutWhiteSpace(ItemText(hwnd, IDC_RULE_TEXT), nullptr);
  if (m_address.empty()) {
    ShowSnapinMessage(kRuleAddressMissing);
    return false;
  }
  // Rules are stored joined by ",", so a comma would split this one in two.
  if (m_address.find(',') != std::string::npos) {
    ShowSnapinMessage(kRuleCommaRefused);
    return false;
  }
  int action = static_cast<int>(SendDlgItemMessageA(hwnd, IDC_RULE_ACTION, CB_GETCURSEL, 0, 0));
  // Without a selection CB_GETCURSEL gives -1, which falls back to the first action.
  m_ruleLine = RuleLine(m_address, action < 0 ? 0 : action);
  return true;
}

INT_PTR NewSmart::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<NewSmart *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<NewSmart *>(lParam);
    // Stored before onInit, because setting the rule text there sends EN_CHANGE back to this
    // procedure, which ignores commands while `self` is null.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->onInit(hwnd);
    return TRUE;
  case WM_COMMAND:
    if (!self)
      return FALSE;
    switch (LOWORD(wParam)) {
    case IDC_RULE_TEXT:
      if (HIWORD(wParam) == EN_CHANGE)
        FilterEditText(GetDlgItem(hwnd, IDC_RULE_TEXT), ItemText(hwnd, IDC_RULE_TEXT),
                       WithoutWhiteSpace);
      return TRUE;
    case IDOK:
      if (self->onOK(hwnd))
        EndDialog(hwnd, IDOK);
      return TRUE;
    case IDCANCEL: EndDialog(hwnd, IDCANCEL); return TRUE;
    case IDC_RULE_HELP: OpenSnapinHelp(nullptr, kHelpRule); return TRUE;
    default: return FALSE;
    }
  default: return FALSE;
  }
}

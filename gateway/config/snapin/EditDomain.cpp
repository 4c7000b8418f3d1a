// gateway/config/snapin/EditDomain.cpp - the domain dialog: white space out, OK only with a text

#include "gateway/config/snapin/EditDomain.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/GatewayTemplates.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

// Asks for one domain name in a modal dialog and keeps it in m_domain. DoModal passes the object
// through the dialog's init parameter, and dialogProc stores it in DWLP_USER so that later
// messages find it. Edits go through onChange, which filters the text and switches the OK button;
// m_domain changes on an accepted OK and at no other point.
INT_PTR EditDomain::DoModal(HWND disable) {
  AddSnapinTemplates();
  // The dialog has no owner that would be disabled for it, so the given window is disabled by hand
  // and enabled again even if the dialog could not be shown.
  if (disable)
    EnableWindow(disable, FALSE);
  INT_PTR result = DialogBoxParamA(SnapinInstance(), MAKEINTRESOURCEA(IDD_EDIT_DOMAIN), nullptr,
                                   dialogProc, reinterpret_cast<LPARAM>(this));
  if (disable)
    EnableWindow(disable, TRUE);
  return result == IDOK ? IDOK : IDCANCEL;
}

void EditDomain::onChange(HWND hwnd) {
  std::string text = ItemText(hwnd, IDC_DOMAIN_TEXT);
  // The filter may have rewritten the box, so the text is read again: a lone space typed into an
  // empty box must leave OK disabled.
  if (FilterEditText(m_edit, text, WithoutWhiteSpace))
    text = ItemText(hwnd, IDC_DOMAIN_TEXT);
  EnableWindow(m_ok, text.empty() ? FALSE : TRUE);
}

INT_PTR EditDomain::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<EditDomain *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<EditDomain *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_ok = GetDlgItem(hwnd, IDOK);
    self->m_edit = GetDlgItem(hwnd, IDC_DOMAIN_TEXT);
    // Setting the text can raise EN_CHANGE at once, and onChange uses the stored pointer, m_ok and
    // m_edit, so those are set first.
    SetItemText(hwnd, IDC_DOMAIN_TEXT, self->m_domain);
    EnableWindow(self->m_ok, self->m_domain.empty() ? FALSE : TRUE);
    return TRUE;
  case WM_COMMAND:
    if (!self)
      return FALSE;
    if (LOWORD(wParam) == IDC_DOMAIN_TEXT && HIWORD(wParam) == EN_CHANGE) {
      self->onChange(hwnd);
      return TRUE;
    }
    if (LOWORD(wParam) == IDOK) {
      // The text is filtered once more before it is kept, so "a b.com" is stored as "ab.com".
      std::string text = WithoutWhiteSpace(ItemText(hwnd, IDC_DOMAIN_TEXT), nullptr);
      if (text.find(',') != std::string::npos) {
        ShowSnapinMessage(kDomainCommaRefused);
        return TRUE;
      }
      self->m_domain = text;
      EndDialog(hwnd, IDOK);
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

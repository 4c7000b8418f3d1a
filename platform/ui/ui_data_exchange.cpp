// platform/ui/ui_data_exchange.cpp - DDX/DDV calls, UpdateData, and the dialog and page over them
//
// Integers are parsed as the framework's scanf-based reading does in spirit, but
// strictly: the whole text must be one decimal number that fits, so "12abc" and
// "99999999999" are refused rather than read as 12 or a wrapped value.

#include "platform/ui/ui_data_exchange.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/win/app.h"
#include "platform/win/message_box.h"

#include <QLineEdit>

#include <cassert>
#include <cctype>
#include <charconv>
#include <climits>

namespace {

// Text of blanks alone gives an empty string, since begin meets end. The casts keep the argument
// valid for std::isspace, which is undefined for negative char values.
std::string trimmed(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return text.substr(begin, end - begin);
}

// std::from_chars takes neither leading blanks nor a plus sign, so both are removed first. " +42 "
// gives 42; an empty text or a lone "+" is refused.
template <typename T> bool parseWhole(const std::string &text, T &value) {
  std::string t = trimmed(text);
  const char *first = t.data();
  const char *last = t.data() + t.size();
  if (first != last && *first == '+')
    ++first;
  if (first == last)
    return false;
  auto [end, error] = std::from_chars(first, last, value, 10);
  // "12abc" parses without an error but stops at the 'a', so the end test refuses it. By then
  // `value` already holds 12, so callers must not use it after a false return.
  return error == std::errc() && end == last;
}

// "%1", "%2" in the framework's messages.
std::string formatMessage(std::string text, const std::string &first,
                          const std::string &second = {}) {
  // Replaces the first occurrence of each mark; a mark the text lacks is skipped, so a message
  // with only "%1" needs no second value. With "1" and "10" the range message ends in "between 1
  // and 10.".
  for (auto [mark, value] :
       {std::pair<const char *, const std::string &>{"%1", first}, {"%2", second}})
    if (size_t at = text.find(mark); at != std::string::npos)
      text.replace(at, 2, value);
  return text;
}

const char *applicationName() {
  CWinApp *app = AfxGetApp();
  return app && app->m_pszAppName ? app->m_pszAppName : "";
}

bool isEditableCombo(HWND combo) {
  // The combo type is a number in the two low style bits, not a set of flags: CBS_DROPDOWNLIST (3)
  // contains the bit of CBS_DROPDOWN (2), so the masked value is compared whole.
  return (static_cast<DWORD>(GetWindowLongPtrA(combo, GWL_STYLE)) & 0x3u) == CBS_DROPDOWN;
}

std::string comboItem(HWND combo, int index) {
  LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  // CB_ERR is negative, so a bad index ends here as an empty text instead of becoming a huge size
  // below.
  if (length < 0)
    return {};
  // CB_GETLBTEXT also writes a terminating null, which the reported length leaves out; the extra
  // byte holds it and the resize below drops it.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// An empty prefix matches every text. Case is folded byte by byte.
bool startsWithNoCase(const std::string &text, const std::string &prefix) {
  if (prefix.size() > text.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool isRadio(HWND hwnd) {
  char name[16] = {};
  GetClassNameA(hwnd, name, sizeof name);
  // Button types are values under BS_TYPEMASK, not separate bits, so they are masked out and
  // compared for equality.
  DWORD type = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE)) & BS_TYPEMASK;
  return std::string_view(name) == "Button" &&
         (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON);
}

// Shared by the signed and unsigned DDX_Text; T decides which range and which signs parseWhole
// accepts.
template <typename T>
void exchangeNumber(CDataExchange *dx, int id, T &value, const char *message) {
  if (!dx->Active())
    return;
  HWND edit = dx->PrepareEditCtrl(id);
  if (!dx->m_bSaveAndValidate) {
    SetWindowTextA(edit, std::to_string(value).c_str());
    return;
  }
  // Parsed into a local first, so a refused text leaves the caller's member at its previous value.
  T read{};
  if (!parseWhole(platform::ui::windowText(edit), read)) {
    dx->Fail(message);
    return;
  }
  value = read;
}

} // namespace

HWND CDataExchange::PrepareCtrl(int id) {
  HWND control = GetDlgItem(m_hDlg, id);
  assert(control && "a data exchange names a control the dialog does not have");
  m_lastControl = control;
  // Cleared for each control, so that an earlier edit does not make Fail select text in a later
  // check box or list. PrepareEditCtrl therefore sets it only after this call.
  m_lastIsEdit = false;
  return control;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND control = PrepareCtrl(id);
  m_lastIsEdit = true;
  return control;
}

void CDataExchange::Fail(const std::string &message) {
  // Only the first failure of a pass is reported. The flag is set before the box is shown, so the
  // exchange already counts as failed while the user reads it.
  if (m_failed)
    return;
  m_failed = true;
  MessageBoxA(m_hDlg, message.c_str(), applicationName(), MB_OK | MB_ICONEXCLAMATION);
  // The message box runs its own message loop, during which the control may have been destroyed,
  // so it is looked at again before it gets the focus.
  if (!m_lastControl || !IsWindow(m_lastControl))
    return;
  SetFocus(m_lastControl);
  if (m_lastIsEdit)
    platform::ui::onGui<bool>(false, [this] {
      // The cast gives null for a widget that is not a QLineEdit; such a control gets the focus
      // but no selection.
      if (auto *edit = qobject_cast<QLineEdit *>(platform::ui::widgetOf(m_lastControl)))
        edit->selectAll();
      return true;
    });
}

void DDX_Text(CDataExchange *dx, int id, std::string &value) {
  if (!dx->Active())
    return;
  HWND edit = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = platform::ui::windowText(edit);
  else
    SetWindowTextA(edit, value.c_str());
}

void DDX_Text(CDataExchange *dx, int id, int &value) {
  exchangeNumber(dx, id, value, kDdxParseIntMessage);
}

// A minus sign does not parse as unsigned, so "-1" is refused rather than wrapped.
void DDX_Text(CDataExchange *dx, int id, UINT &value) {
  exchangeNumber(dx, id, value, kDdxParseUIntMessage);
}

void DDX_Check(CDataExchange *dx, int id, int &value) {
  if (!dx->Active())
    return;
  HWND box = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(SendMessageA(box, BM_GETCHECK, 0, 0));
  else
    SendMessageA(box, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// Walks the siblings in window order from the first button. Only radio buttons advance the index,
// so in a group of radio, static, radio the last one is index 1.
void DDX_Radio(CDataExchange *dx, int firstId, int &value) {
  if (!dx->Active())
    return;
  HWND first = dx->PrepareCtrl(firstId);
  // Doubles as the "none found yet" mark: the loop stores an index only while this is negative, so
  // the first checked button wins.
  if (dx->m_bSaveAndValidate)
    value = -1;
  int index = 0;
  HWND parent = GetParent(first);
  for (HWND control = first; control; control = FindWindowExA(parent, control, nullptr, nullptr)) {
    // The first button normally carries WS_GROUP itself, so it is exempt; the next control with
    // that style starts another group.
    if (control != first && (GetWindowLongPtrA(control, GWL_STYLE) & WS_GROUP))
      break;
    if (!isRadio(control))
      continue;
    if (dx->m_bSaveAndValidate) {
      if (value < 0 && SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED)
        value = index;
    } else {
      // Every button is set, not just the chosen one, so a value of -1 unchecks the whole group.
      SendMessageA(control, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}

// -1 serves both ways: CB_GETCURSEL answers CB_ERR (-1) without a selection, and CB_SETCURSEL with
// -1 clears it.
void DDX_CBIndex(CDataExchange *dx, int id, int &value) {
  if (!dx->Active())
    return;
  HWND combo = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(SendMessageA(combo, CB_GETCURSEL, 0, 0));
  else
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(value), 0);
}

void DDX_CBString(CDataExchange *dx, int id, std::string &value) {
  if (!dx->Active())
    return;
  HWND combo = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    value = platform::ui::windowText(combo);
    return;
  }
  int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
  // The lowest matching index wins: "re" selects "Red" even if "Re" stands further down. Without a
  // match, a combo box that is not editable keeps its current selection.
  for (int i = 0; i < count; ++i)
    if (startsWithNoCase(comboItem(combo, i), value)) {
      SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      return;
    }
  if (isEditableCombo(combo))
    SetWindowTextA(combo, value.c_str());
}

// Both limits are allowed values. Fail returns to the control prepared last, so this check must
// directly follow the exchange of its value; if that exchange failed, Active() is false and the
// old value is not checked.
void DDV_MinMaxInt(CDataExchange *dx, int value, int minValue, int maxValue) {
  if (!dx->Active() || !dx->m_bSaveAndValidate)
    return;
  if (value < minValue || value > maxValue)
    dx->Fail(
        formatMessage(kDdxIntRangeMessage, std::to_string(minValue), std::to_string(maxValue)));
}

void DDV_MinMaxUInt(CDataExchange *dx, UINT value, UINT minValue, UINT maxValue) {
  if (!dx->Active() || !dx->m_bSaveAndValidate)
    return;
  if (value < minValue || value > maxValue)
    dx->Fail(
        formatMessage(kDdxIntRangeMessage, std::to_string(minValue), std::to_string(maxValue)));
}

void DDV_MaxChars(CDataExchange *dx, const std::string &value, int maxChars) {
  if (!dx->Active() || !dx->m_bSaveAndValidate)
    return;
  // Counts the bytes of the string; exactly maxChars is accepted.
  if (static_cast<int>(value.size()) > maxChars)
    dx->Fail(formatMessage(kDdxMaxCharsMessage, std::to_string(maxChars)));
}

namespace platform::ui {

BOOL DataExchangeWindow::UpdateData(BOOL saveAndValidate) {
  // Covers calls before the window is made and after WM_NCDESTROY cleared the handle:
  // DoDataExchange does not run and the members stay as they are.
  if (!IsWindow(m_hWnd))
    return FALSE;
  // Each call gets a new exchange, so a failure does not carry over to the user's next attempt.
  CDataExchange dx(m_hWnd, saveAndValidate);
  DoDataExchange(&dx);
  return dx.Failed() ? FALSE : TRUE;
}

// ---------------------------------------------------------------------------------
// The dialog

INT_PTR DataDialog::DoModal(HINSTANCE instance, int templateId, HWND parent) {
  // The object travels as the dialog's init parameter; DialogProc picks it up in WM_INITDIALOG.
  return DialogBoxParamA(instance, MAKEINTRESOURCEA(templateId), parent, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR DataDialog::DoModal(const DialogTemplate &dialog, HWND parent) {
  return DialogBoxIndirectParamA(nullptr, &dialog, parent, DialogProc,
                                 reinterpret_cast<LPARAM>(this));
}

BOOL DataDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void DataDialog::OnOK() {
  if (UpdateData(TRUE))
    EndDialog(m_hWnd, IDOK);
}

void DataDialog::OnCancel() { EndDialog(m_hWnd, IDCANCEL); }

INT_PTR DataDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto *self = reinterpret_cast<DataDialog *>(lParam);
    // The object and its handle are stored before OnInitDialog, because UpdateData needs m_hWnd
    // and filling the controls can send notifications back into this procedure.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  auto *self = reinterpret_cast<DataDialog *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no object yet and are left to the default
  // handling.
  if (!self)
    return FALSE;
  switch (message) {
  case WM_COMMAND:
    // Only a click ends the dialog; any other notification code from these two ids goes on to
    // OnCommand.
    if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
      self->OnOK();
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
      self->OnCancel();
      return TRUE;
    }
    return self->OnCommand(LOWORD(wParam), HIWORD(wParam));
  case WM_NOTIFY: {
    LRESULT result = 0;
    if (!self->OnNotify(reinterpret_cast<LPNMHDR>(lParam), &result))
      return FALSE;
    // A dialog procedure's return value only says whether the message was handled; the answer
    // itself goes back through DWLP_MSGRESULT.
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
  }
  case WM_DRAWITEM:
    return self->OnDrawItem(static_cast<int>(wParam), reinterpret_cast<DRAWITEMSTRUCT *>(lParam));
  case WM_MEASUREITEM:
    return self->OnMeasureItem(static_cast<int>(wParam), reinterpret_cast<MEASUREITEMSTRUCT *>(lParam));
  // The last message of the window. Clearing the handle makes later UpdateData calls answer FALSE.
  case WM_NCDESTROY: self->m_hWnd = nullptr; return FALSE;
  default: return FALSE;
  }
}

// ---------------------------------------------------------------------------------
// The property page

PROPSHEETPAGEA DataPropertyPage::Page(HINSTANCE instance, int templateId, DWORD flags) {
  return {sizeof(PROPSHEETPAGEA),
          flags & ~PSP_DLGINDIRECT,
          instance,
          MAKEINTRESOURCEA(templateId),
          nullptr,
          nullptr,
          PageProc,
          reinterpret_cast<LPARAM>(this)};
}

PROPSHEETPAGEA DataPropertyPage::Page(const DialogTemplate *dialog, DWORD flags) {
  return {sizeof(PROPSHEETPAGEA),
          flags | PSP_DLGINDIRECT,
          nullptr,
          nullptr,
          dialog,
          nullptr,
          PageProc,
          reinterpret_cast<LPARAM>(this)};
}

BOOL DataPropertyPage::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// PageProc turns a FALSE from here into the TRUE answer that makes the sheet stay on this page.
BOOL DataPropertyPage::OnKillActive() { return UpdateData(TRUE); }

INT_PTR DataPropertyPage::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Unlike in DataDialog, lParam is the page's PROPSHEETPAGEA; the object is in that structure's
    // own lParam, where Page() put it.
    auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(lParam);
    auto *self = reinterpret_cast<DataPropertyPage *>(page->lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, page->lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  auto *self = reinterpret_cast<DataPropertyPage *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!self)
    return FALSE;
  switch (message) {
  case WM_NOTIFY: {
    LONG_PTR answer = 0;
    // The hooks answer TRUE for "go on", but the sheet expects a different value for each code: -1
    // refuses activation, while TRUE refuses leaving or cancelling.
    switch (reinterpret_cast<LPNMHDR>(lParam)->code) {
    case PSN_SETACTIVE: answer = self->OnSetActive() ? 0 : -1; break;
    case PSN_KILLACTIVE: answer = self->OnKillActive() ? FALSE : TRUE; break;
    case PSN_APPLY: answer = self->OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE; break;
    case PSN_QUERYCANCEL: answer = self->OnQueryCancel() ? FALSE : TRUE; break;
    case PSN_RESET: self->OnReset(); break;
    case PSN_HELP: self->OnHelp(); break;
    default: {
      LRESULT result = 0;
      // An unhandled notification returns before DWLP_MSGRESULT is written.
      if (!self->OnNotify(reinterpret_cast<LPNMHDR>(lParam), &result))
        return FALSE;
      answer = result;
    }
    }
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, answer);
    return TRUE;
  }
  case WM_COMMAND: return self->OnCommand(LOWORD(wParam), HIWORD(wParam));
  case WM_DRAWITEM:
    return self->OnDrawItem(static_cast<int>(wParam), reinterpret_cast<DRAWITEMSTRUCT *>(lParam));
  case WM_MEASUREITEM:
    return self->OnMeasureItem(static_cast<int>(wParam), reinterpret_cast<MEASUREITEMSTRUCT *>(lParam));
  // OnDestroy runs while m_hWnd is still set, so an override can still use the window; the handle
  // is cleared later, in WM_NCDESTROY.
  case WM_DESTROY: self->OnDestroy(); return FALSE;
  case WM_NCDESTROY: self->m_hWnd = nullptr; return FALSE;
  default: return self->OnMessage(message, wParam, lParam);
  }
}

} // namespace platform::ui

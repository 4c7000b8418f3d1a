// platform/ui/ui_data_exchange.h - dialog data exchange and validation, as the framework does it
//
// A dialog or property page keeps its values in members and moves them to and from its
// controls in one DoDataExchange, called by UpdateData: UpdateData(FALSE) shows the
// members in the controls, UpdateData(TRUE) reads and checks them back. The exchange
// calls (DDX_*) and checks (DDV_*) keep the framework's rules:
// - DDX_Text of an integer reads the edit's text as a whole decimal number (blanks
//   around it allowed); other text shows "Please enter an integer." (unsigned: "Please
//   enter a positive integer.") and fails. DDV_MinMaxInt shows "Please enter an integer
//   between %1 and %2." for a value outside the range; DDV_MaxChars "Please enter no
//   more than %1 characters.". When showing (UpdateData(FALSE)) checks do nothing.
// - A failed exchange shows its message box (MB_ICONEXCLAMATION, captioned with the
//   application's name), gives the focus back to the control that was being exchanged
//   (an edit's text selected) and stops: the calls after it in the same DoDataExchange
//   do nothing, and UpdateData answers FALSE, so the dialog is not ended and the page
//   is neither left nor applied. As in the framework, members exchanged before the
//   check that failed (its own value included) keep what was read.
// - DDX_Check: the box's state (BST_*). DDX_Radio: the group that begins at the id
//   (the radio buttons up to the next WS_GROUP control): the index of the checked one,
//   -1 when none is. DDX_CBIndex: the selected index, -1 for none. DDX_CBString: the
//   combo box's text; when showing, the first item beginning with the value (without
//   regard to case) is selected, else an editable box shows the value as typed.
// DataDialog is a dialog whose OnInitDialog shows the members and whose OK saves them
// (the dialog stays open when that fails); DataPropertyPage is a sheet page whose
// first activation shows them and whose leaving saves them (a page that fails refuses
// to be left: the sheet keeps it active). Both are driven through their own dialog
// procedure; they live at least as long as their window.
// Failures: UpdateData FALSE after a failed check (the user was told); a missing
//   control is our mistake (asserted) and reads as empty.
#pragma once

#include "platform/ui/ui_owner_draw.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_types.h"

#include <string>

// Texts of the framework's validation messages.
inline constexpr const char *kDdxParseIntMessage = "Please enter an integer.";
inline constexpr const char *kDdxParseUIntMessage = "Please enter a positive integer.";
inline constexpr const char *kDdxIntRangeMessage = "Please enter an integer between %1 and %2.";
inline constexpr const char *kDdxMaxCharsMessage = "Please enter no more than %1 characters.";

// One exchange in one direction over one dialog's controls.
class CDataExchange {
public:
  CDataExchange(HWND dialog, BOOL saveAndValidate)
      : m_hDlg(dialog), m_bSaveAndValidate(saveAndValidate) {}

  // The control about to be exchanged (remembered for Fail).
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Tells the user `message`, gives the focus back to the prepared control and stops
  // the exchange.
  void Fail(const std::string &message);
  // Whether an exchange call of this pass may still act.
  bool Active() const { return !m_failed; }
  bool Failed() const { return m_failed; }

  HWND m_hDlg;
  BOOL m_bSaveAndValidate;

private:
  HWND m_lastControl = nullptr;
  bool m_lastIsEdit = false;
  bool m_failed = false;
};

void DDX_Text(CDataExchange *dx, int id, std::string &value);
void DDX_Text(CDataExchange *dx, int id, int &value);
void DDX_Text(CDataExchange *dx, int id, UINT &value);
void DDX_Check(CDataExchange *dx, int id, int &value);
void DDX_Radio(CDataExchange *dx, int firstId, int &value);
void DDX_CBIndex(CDataExchange *dx, int id, int &value);
void DDX_CBString(CDataExchange *dx, int id, std::string &value);

// After the DDX_Text of the same value.
void DDV_MinMaxInt(CDataExchange *dx, int value, int minValue, int maxValue);
void DDV_MinMaxUInt(CDataExchange *dx, UINT value, UINT minValue, UINT maxValue);
void DDV_MaxChars(CDataExchange *dx, const std::string &value, int maxChars);

namespace platform::ui {

// What the dialog and the page share: the exchange over their window.
class DataExchangeWindow {
public:
  DataExchangeWindow() = default;
  DataExchangeWindow(const DataExchangeWindow &) = delete;
  DataExchangeWindow &operator=(const DataExchangeWindow &) = delete;
  virtual ~DataExchangeWindow() = default;
  // FALSE when a check failed (the user was told, the focus is on the control).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);
  HWND GetSafeHwnd() const { return m_hWnd; }

protected:
  virtual void DoDataExchange(CDataExchange *dx) = 0;
  // A command of a control (WM_COMMAND); TRUE when handled.
  virtual BOOL OnCommand(int /*id*/, int /*code*/) { return FALSE; }
  // A control's notification (WM_NOTIFY) other than the sheet's own; TRUE when handled,
  // with `result` as the answer.
  virtual BOOL OnNotify(NMHDR * /*header*/, LRESULT * /*result*/) { return FALSE; }
  // An owner-drawn control's item to draw (WM_DRAWITEM) and its line height
  // (WM_MEASUREITEM, ui_owner_draw.h); TRUE when handled.
  virtual BOOL OnDrawItem(int /*id*/, DRAWITEMSTRUCT * /*draw*/) { return FALSE; }
  virtual BOOL OnMeasureItem(int /*id*/, MEASUREITEMSTRUCT * /*measure*/) { return FALSE; }

  HWND m_hWnd = nullptr;
};

class DataDialog : public DataExchangeWindow {
public:
  // Modal on template `templateId` of `instance`: IDOK after a saved OK, IDCANCEL, -1.
  INT_PTR DoModal(HINSTANCE instance, int templateId, HWND parent);
  INT_PTR DoModal(const DialogTemplate &dialog, HWND parent);

protected:
  // Shows the members; TRUE lets the system set the focus.
  virtual BOOL OnInitDialog();
  // Saves the members and ends the dialog; a failed check keeps it open.
  virtual void OnOK();
  virtual void OnCancel();

private:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class DataPropertyPage : public DataExchangeWindow {
public:
  // The sheet's page for this object (template `templateId` of `instance`, or `dialog`
  // when given, which must outlive the sheet).
  PROPSHEETPAGEA Page(HINSTANCE instance, int templateId, DWORD flags = PSP_DEFAULT);
  PROPSHEETPAGEA Page(const DialogTemplate *dialog, DWORD flags = PSP_DEFAULT);

  // The framework's page operations, called by the sheet's notifications and, as the
  // framework allows, by the page's owner.
  // Each activation; TRUE lets the page be shown.
  virtual BOOL OnSetActive() { return TRUE; }
  // Saves the members; FALSE keeps the page active.
  virtual BOOL OnKillActive();
  // OK or Apply after every page was left; FALSE keeps the sheet open on this page.
  virtual BOOL OnApply() { return TRUE; }
  // Cancel while this page is active; FALSE keeps the sheet open.
  virtual BOOL OnQueryCancel() { return TRUE; }
  virtual void OnReset() {}

protected:
  // The page's window was made (its first activation): shows the members.
  virtual BOOL OnInitDialog();
  virtual void OnHelp() {}
  virtual void OnDestroy() {}
  // Every other message of the page's window (WM_TIMER, notifications of its controls);
  // TRUE when handled.
  virtual BOOL OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) { return FALSE; }

private:
  static INT_PTR PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

} // namespace platform::ui

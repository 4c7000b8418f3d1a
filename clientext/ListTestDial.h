// clientext/ListTestDial.h - the window that lists every property of a MAPI object
//
// For support cases: a modal dialog (template 102, "List") with the object's properties
// in a report list (Type, Name, Value), each also traced at level 2, and the check box
// "Display as Hex" that shows short and long values in hexadecimal and fills the list
// again. The object is not owned; it must outlive the dialog.
// Failures: a GetProps that fails gives "Unable to get properties %x" (a message box
//   while the list shows, else a level-1 trace line) and an empty list.
#pragma once

#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/ui_types.h"

inline constexpr int IDD_LIST_TEST = 102;
inline constexpr int IDC_LIST_TEST_LIST = 103;
inline constexpr int IDC_LIST_TEST_HEX = 104;

class ListTestDial {
public:
  explicit ListTestDial(IMAPIProp *object, HWND parent = nullptr);
  ListTestDial(const ListTestDial &) = delete;
  ListTestDial &operator=(const ListTestDial &) = delete;

  // Shows the dialog modally; IDOK or IDCANCEL.
  INT_PTR DoModal();
  // Lists the object's properties again (into the list when it shows, else traced only).
  void Fill();
  bool IsHex() const { return m_hex; }

private:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND hwnd);
  void InsertRow(int row, const char *type, const char *name, const char *value);

  IMAPIProp *m_object; // not owned
  HWND m_parent;
  HWND m_hwnd = nullptr;
  HWND m_list = nullptr;
  bool m_hex = false;
};

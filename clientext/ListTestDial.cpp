// clientext/ListTestDial.cpp - the property list window

#include "clientext/ListTestDial.h"

#include "clientext/ClientExtApp.h"
#include "clientext/PropertyNames.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_alloc.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_window.h"

#include <mutex>
#include <string>

namespace {

// Shows a MAPI object's properties in a modal list and traces them as well. DoModal registers the
// dialog template and hands the object to DialogProc, which routes start-up to OnInitDialog and
// the hex check box to Fill. Fill reads the properties afresh each time and passes each row to
// InsertRow. The list handle is set only while the dialog runs, and Fill uses it to tell whether
// to show rows or only trace them.
constexpr const char *kTitle = "List";
constexpr const char *kHexText = "Display as Hex";

struct ListTestColumn {
  const char *title;
  int width; // pixels
};
constexpr ListTestColumn kColumns[] = {{"Type", 40}, {"Name", 180}, {"Value", 350}};

platform::ui::DialogTemplate listTestTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 400;
  t.cy = 250;
  t.items = {
      {IDC_LIST_TEST_LIST, WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, 0,
       7, 7, 386, 210},
      {IDC_LIST_TEST_HEX, "Button", kHexText, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 227, 100, 12},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 289, 225, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 343, 225, 50, 14},
  };
  return t;
}

} // namespace

ListTestDial::ListTestDial(IMAPIProp *object, HWND parent) : m_object(object), m_parent(parent) {}

// The template is registered once for the process. The handles are cleared after the dialog ends,
// so a later Fill only traces; m_hex is kept, so a second DoModal opens with the box as it was
// left.
INT_PTR ListTestDial::DoModal() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(GetClientExtResourceModule(), IDD_LIST_TEST,
                                    listTestTemplate());
  });
  INT_PTR result = DialogBoxParamA(GetClientExtResourceModule(), MAKEINTRESOURCEA(IDD_LIST_TEST),
                                   m_parent, &DialogProc, reinterpret_cast<LPARAM>(this));
  m_hwnd = nullptr;
  m_list = nullptr;
  return result;
}

INT_PTR ListTestDial::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    reinterpret_cast<ListTestDial *>(lParam)->OnInitDialog(hwnd);
    return TRUE;
  }
  auto *self = reinterpret_cast<ListTestDial *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages that come before WM_INITDIALOG, such as WM_SETFONT, find no stored pointer and are
  // left to the dialog manager.
  if (!self || message != WM_COMMAND)
    return FALSE;
  switch (LOWORD(wParam)) {
  case IDC_LIST_TEST_HEX:
    if (HIWORD(wParam) != BN_CLICKED)
      return FALSE;
    self->m_hex = IsDlgButtonChecked(hwnd, IDC_LIST_TEST_HEX) == BST_CHECKED;
    self->Fill();
    return TRUE;
  // The caption's close button arrives here as IDCANCEL too, through the default dialog handling.
  case IDOK:
  case IDCANCEL: EndDialog(hwnd, LOWORD(wParam)); return TRUE;
  default: return FALSE;
  }
}

void ListTestDial::OnInitDialog(HWND hwnd) {
  m_hwnd = hwnd;
  m_list = GetDlgItem(hwnd, IDC_LIST_TEST_LIST);
  CheckDlgButton(hwnd, IDC_LIST_TEST_HEX, m_hex ? BST_CHECKED : BST_UNCHECKED);
  int index = 0;
  for (const ListTestColumn &c : kColumns) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<LPSTR>(c.title);
    column.cx = c.width;
    column.iSubItem = index;
    SendMessageA(m_list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(&column));
    ++index;
  }
  // Needs m_list and the columns in place, since Fill inserts rows at once.
  Fill();
}

void ListTestDial::InsertRow(int row, const char *type, const char *name, const char *value) {
  LVITEMA item{};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.pszText = const_cast<LPSTR>(type);
  // The type text goes in with the item; name and value follow as subitems 1 and 2 at the index
  // the control returns, which need not be the row asked for. A negative index means no row was
  // made.
  int at =
      static_cast<int>(SendMessageA(m_list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  if (at < 0)
    return;
  const char *rest[] = {name, value};
  for (int sub = 1; sub <= 2; ++sub) {
    item.iSubItem = sub;
    item.pszText = const_cast<LPSTR>(rest[sub - 1]);
    SendMessageA(m_list, LVM_SETITEMTEXTA, static_cast<WPARAM>(at),
                 reinterpret_cast<LPARAM>(&item));
  }
}

void ListTestDial::Fill() {
  // Checked on each call because Fill is public and may run with no dialog open.
  bool shown = m_list && IsWindow(m_list);
  if (shown)
    SendMessageA(m_list, LVM_DELETEALLITEMS, 0, 0);
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // A null tag list asks for all properties. The values come in one allocation, freed once at the
  // end of either path, after the texts are made.
  HRESULT hr = m_object ? m_object->GetProps(nullptr, 0, &count, &values) : E_INVALIDARG;
  // A value that could not be read comes as a PT_ERROR entry with MAPI_W_ERRORS_RETURNED.
  if (FAILED(hr)) {
    Trace(shown ? 0 : 1, "Unable to get properties %x", static_cast<unsigned>(hr));
    MAPIFreeBuffer(values);
    return;
  }
  for (ULONG i = 0; i < count && values; ++i) {
    const SPropValue &value = values[i];
    std::string type = PropertyTypeName(PROP_TYPE(value.ulPropTag));
    std::string name = PropertyTagName(value.ulPropTag);
    std::string text = PropertyValueText(value, m_hex);
    if (shown)
      InsertRow(static_cast<int>(i), type.c_str(), name.c_str(), text.c_str());
    Trace(2, "%s\t%s : %s", type.c_str(), name.c_str(), text.c_str());
  }
  MAPIFreeBuffer(values);
}

// platform/ui/ui_data_property_sheet.cpp - the framework's modeless sheet over PropertySheetA
//
// Beneath: PropertySheetA with PSH_MODELESS and the sheet messages (ui_property_sheet.h).
// Failures: see ui_data_property_sheet.h.

#include "platform/ui/ui_data_property_sheet.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

namespace platform::ui {

namespace {

// The height of the sheet's button row (dialog units), as PropertySheetA lays it out.
constexpr LONG kButtonRowUnits = 22;

} // namespace

DataPropertySheet::DataPropertySheet(std::string caption) : m_caption(std::move(caption)) {}

DataPropertySheet::~DataPropertySheet() { DestroyWindow(); }

// The window can go without a call to this class, for instance together with its owner, so the
// stored handle is tested on each use. A stale one counts as no window, and Create may then be
// called again.
HWND DataPropertySheet::GetSafeHwnd() const { return IsWindow(m_hWnd) ? m_hWnd : nullptr; }

// With a live window the page is made and sent to the sheet at once; without one its description
// is just stored for Create. The result of CreatePropertySheetPageA decides in the first case, the
// template test below in the second.
BOOL DataPropertySheet::addEntry(DataPropertyPage &page, const PROPSHEETPAGEA &description) {
  if (HWND sheet = GetSafeHwnd()) {
    HPROPSHEETPAGE made = CreatePropertySheetPageA(&description);
    if (!made)
      return FALSE;
    // The entry goes in before the message, so page code that runs during PSM_ADDPAGE already
    // finds its page through GetPageIndex. A refusal takes the entry out again.
    m_pages.push_back({&page, description});
    if (!SendMessageA(sheet, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(made))) {
      m_pages.pop_back();
      return FALSE;
    }
    return TRUE;
  }
  // An indirect page carries its template in pResource, which is tested for null; otherwise
  // pszTemplate holds an integer id that must already be registered. An unknown template is thus
  // reported by AddPage, before Create.
  if (description.dwFlags & PSP_DLGINDIRECT ? !description.pResource
                                            : !findDialogTemplate(description.hInstance,
                                                                  static_cast<int>(
                                                                      reinterpret_cast<ULONG_PTR>(
                                                                          description.pszTemplate)))) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
  }
  m_pages.push_back({&page, description});
  return TRUE;
}

BOOL DataPropertySheet::AddPage(DataPropertyPage &page, HINSTANCE instance, int templateId,
                                DWORD flags) {
  return addEntry(page, page.Page(instance, templateId, flags));
}

BOOL DataPropertySheet::AddPage(DataPropertyPage &page, const DialogTemplate *dialog,
                                DWORD flags) {
  return addEntry(page, page.Page(dialog, flags));
}

BOOL DataPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= GetPageCount())
    return FALSE;
  // m_pages follows the order of the sheet's tabs, so one index serves both the list and
  // PSM_REMOVEPAGE.
  m_pages.erase(m_pages.begin() + index);
  if (HWND sheet = GetSafeHwnd())
    SendMessageA(sheet, PSM_REMOVEPAGE, static_cast<WPARAM>(index), 0);
  return TRUE;
}

BOOL DataPropertySheet::RemovePage(DataPropertyPage &page) {
  // A page that is not in the sheet gives -1, which the range check of the other overload turns
  // into FALSE.
  return RemovePage(GetPageIndex(page));
}

// Pages are compared by address. AddPage does not refuse a page already listed, and for such a
// page the first index is returned.
int DataPropertySheet::GetPageIndex(const DataPropertyPage &page) const {
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_pages[i].page == &page)
      return static_cast<int>(i);
  return -1;
}

DataPropertyPage *DataPropertySheet::GetPage(int index) const {
  return index < 0 || index >= GetPageCount() ? nullptr : m_pages[static_cast<size_t>(index)].page;
}

int DataPropertySheet::GetActiveIndex() const {
  HWND sheet = GetSafeHwnd();
  if (!sheet)
    return -1;
  // The sheet names its current page by window, so a second message turns that handle into an
  // index. A null handle means no page is current, and the -1 returned for it makes GetActivePage
  // answer nullptr.
  LRESULT page = SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0);
  if (!page)
    return -1;
  return static_cast<int>(SendMessageA(sheet, PSM_HWNDTOINDEX, static_cast<WPARAM>(page), 0));
}

DataPropertyPage *DataPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

BOOL DataPropertySheet::SetActivePage(int index) {
  HWND sheet = GetSafeHwnd();
  if (!sheet || index < 0 || index >= GetPageCount())
    return FALSE;
  return static_cast<BOOL>(SendMessageA(sheet, PSM_SETCURSEL, static_cast<WPARAM>(index), 0));
}

BOOL DataPropertySheet::SetActivePage(DataPropertyPage &page) {
  return SetActivePage(GetPageIndex(page));
}

// Of `style`, just WS_CAPTION, WS_SYSMENU and WS_VISIBLE are read; other bits have no effect. A
// second call while the window lives fails with ERROR_INVALID_PARAMETER.
BOOL DataPropertySheet::Create(HWND owner, DWORD style, DWORD exStyle) {
  if (GetSafeHwnd() || m_pages.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The header needs one contiguous array of descriptions. The entries stay in m_pages, so the
  // same pages serve another Create after DestroyWindow.
  std::vector<PROPSHEETPAGEA> descriptions;
  for (auto &entry : m_pages)
    descriptions.push_back(entry.description);
  PROPSHEETHEADERA header{sizeof(PROPSHEETHEADERA),
                          PSH_MODELESS | PSH_NOAPPLYNOW,
                          owner,
                          nullptr,
                          m_caption.c_str(),
                          static_cast<UINT>(descriptions.size()),
                          0,
                          descriptions.data()};
  INT_PTR made = PropertySheetA(&header);
  if (made == -1)
    return FALSE;
  // Until this assignment GetSafeHwnd gives nullptr, also to page code that runs inside
  // PropertySheetA.
  m_hWnd = reinterpret_cast<HWND>(made);
  // A modeless sheet of the framework has no buttons: they go, with their row.
  for (int id : {IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP})
    if (HWND button = GetDlgItem(m_hWnd, id))
      ShowWindow(button, SW_HIDE);
  // The row height depends on the sheet's font: with a font 16 pixels high, 22 units become 22 *
  // 16 / 8 = 44 pixels, which are then taken off the frame's height.
  RECT row{0, 0, 0, kButtonRowUnits};
  MapDialogRect(m_hWnd, &row);
  RECT frame{};
  GetWindowRect(m_hWnd, &frame);
  SetWindowPos(m_hWnd, nullptr, 0, 0, frame.right - frame.left,
               frame.bottom - frame.top - (row.bottom - row.top),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Both title bar bits are cleared and then set from `style`, so a plain WS_POPUP leaves a sheet
  // without caption or system menu.
  LONG_PTR now = GetWindowLongPtrA(m_hWnd, GWL_STYLE);
  SetWindowLongPtrA(m_hWnd, GWL_STYLE,
                    (now & ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU)) |
                        static_cast<LONG_PTR>(style & (WS_CAPTION | WS_SYSMENU)));
  // Extended bits are added to those the sheet already has; none are cleared.
  if (exStyle)
    SetWindowLongPtrA(m_hWnd, GWL_EXSTYLE, GetWindowLongPtrA(m_hWnd, GWL_EXSTYLE) |
                                               static_cast<LONG_PTR>(exStyle));
  if (!(style & WS_VISIBLE))
    ShowWindow(m_hWnd, SW_HIDE);
  return TRUE;
}

BOOL DataPropertySheet::DestroyWindow() {
  HWND sheet = GetSafeHwnd();
  // The member is cleared first, so code that runs while the window is being destroyed sees no
  // sheet. A second call finds no window and returns FALSE.
  m_hWnd = nullptr;
  return sheet ? ::DestroyWindow(sheet) : FALSE;
}

} // namespace platform::ui

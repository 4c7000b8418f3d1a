// platform/ui/ui_data_property_sheet.h - a modeless sheet of framework pages
//
// The framework's modeless property sheet: a window of its own, owned by the window
// given to Create, that holds DataPropertyPage objects on its tabs. As the framework
// makes a modeless sheet, it has no OK, Cancel, Apply or Help button (they are hidden and
// the sheet is shortened by their row); the pages are left through their tabs and the
// owner's own buttons. A style without WS_CAPTION gives a sheet without a title bar, to
// be laid over a place in the owner's window. Pages may be added and removed while the
// sheet lives; a removed page's window is destroyed, its object kept, and a page added
// again gets a new window (and OnInitDialog) when it is next shown.
// The object does not own its pages; they must outlive its window. It lives on the GUI
// thread's side like any window object: its calls may be made on any thread.
// Failures: Create FALSE (no pages, an unknown template, no window) with the window
//   layer's last error; page calls FALSE or -1 for a page that is not in the sheet.
#pragma once

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_property_sheet.h"

#include <string>
#include <vector>

namespace platform::ui {

class DataPropertySheet {
public:
  explicit DataPropertySheet(std::string caption = {});
  ~DataPropertySheet(); // destroys the window if it is still there
  DataPropertySheet(const DataPropertySheet &) = delete;
  DataPropertySheet &operator=(const DataPropertySheet &) = delete;

  // Appends `page` (its template `templateId` of `instance`, or `dialog`, which must
  // outlive the sheet). Before Create the page is kept for it; afterwards it joins the
  // live sheet and becomes active only when it is the sheet's one page.
  BOOL AddPage(DataPropertyPage &page, HINSTANCE instance, int templateId,
               DWORD flags = PSP_DEFAULT);
  BOOL AddPage(DataPropertyPage &page, const DialogTemplate *dialog, DWORD flags = PSP_DEFAULT);
  // Takes the page out (destroying its window); the active page's neighbour is shown.
  BOOL RemovePage(int index);
  BOOL RemovePage(DataPropertyPage &page);

  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  // -1 when the page is not in the sheet.
  int GetPageIndex(const DataPropertyPage &page) const;
  DataPropertyPage *GetPage(int index) const;
  // The page shown; nullptr without a window or after the sheet's OK or Cancel.
  DataPropertyPage *GetActivePage() const;
  int GetActiveIndex() const;
  // As a click on the page's tab: the active page may refuse (FALSE).
  BOOL SetActivePage(int index);
  BOOL SetActivePage(DataPropertyPage &page);

  // Makes the sheet's window, owned by `owner`, with the first page active.
  BOOL Create(HWND owner, DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE,
              DWORD exStyle = 0);
  HWND GetSafeHwnd() const;
  BOOL DestroyWindow();

private:
  struct Entry {
    DataPropertyPage *page;
    PROPSHEETPAGEA description;
  };
  BOOL addEntry(DataPropertyPage &page, const PROPSHEETPAGEA &description);

  std::string m_caption;
  std::vector<Entry> m_pages;
  HWND m_hWnd = nullptr;
};

} // namespace platform::ui

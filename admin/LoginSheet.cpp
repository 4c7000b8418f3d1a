// admin/LoginSheet.cpp - the console's window while its tabbed main window is not built

#include "admin/LoginSheet.h"

#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_window.h"

// Shows the login page as a one-page modal property sheet and registers itself as the
// application's frame for as long as the sheet runs.
INT_PTR LoginSheet::Run(HWND parent) {
  VoskAdminApp* app = AdminApp();
  if (app)
    app->m_frame = this;
  PROPSHEETPAGEA page = m_page.Page(GeneralPage::Template(), PSP_USETITLE);
  page.pszTitle = "Login";
  PROPSHEETHEADERA header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_NOAPPLYNOW;
  header.hwndParent = parent;
  header.pszCaption = kAdminAppName;
  header.nPages = 1;
  header.ppsp = &page;
  INT_PTR result = PropertySheetA(&header);
  // The frame pointer is cleared only if it is still this sheet, so a frame set meanwhile is kept.
  if (app && app->m_frame == this)
    app->m_frame = nullptr;
  return result;
}

HWND LoginSheet::FrameWindow() const {
  HWND page = m_page.GetSafeHwnd();
  // The sheet is the page window's parent; before the page exists there is none, and EnableAll
  // does nothing.
  return page ? GetParent(page) : nullptr;
}

void LoginSheet::RebuildTabs() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  app->m_tabRebuild = 1;
  app->SetAccessPermissions();
  app->m_tabRebuild = 0;
}

void LoginSheet::EnableAll(BOOL enable) {
  if (HWND frame = FrameWindow())
    EnableWindow(frame, enable);
}

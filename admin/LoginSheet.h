// admin/LoginSheet.h - the console's window while its tabbed main window is not built
//
// A modal sheet captioned "Qarv Plim Compression Admin" holding the login page, the
// one page of the console there is so far: the admin names a server and logs in to
// it. A login recomputes the access levels, as the main window's rebuild of its tabs
// does; the pages that would fill the other tabs come with their own issues, and the
// tabbed frame with the platform's tab control.
// Failures: Run gives -1 when the sheet cannot be made.
#pragma once

#include "admin/AdminFrame.h"
#include "admin/GeneralPage.h"

class LoginSheet : public AdminFrame {
public:
  LoginSheet() : m_page(this) {}

  // Runs the sheet modally until the admin closes it (or a close is posted).
  INT_PTR Run(HWND parent);

  HWND FrameWindow() const override;
  void RebuildTabs() override;
  void EnableAll(BOOL enable) override;
  GeneralPage& Page() { return m_page; }

private:
  GeneralPage m_page;
};

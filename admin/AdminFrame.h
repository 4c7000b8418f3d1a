// admin/AdminFrame.h - what the console's pages ask of the main window that holds them
//
// The login page sets the main window's title, has it rebuild its tabs after a login
// and asks it to close after a fatal answer; the main window (NewAdmin) provides this.
#pragma once

#include "platform/base/types.h"

class AdminFrame {
public:
  virtual ~AdminFrame() = default;
  // The main window, or null while there is none.
  virtual HWND FrameWindow() const = 0;
  // Rebuilds every tab but the login tab from the access levels (a new login).
  virtual void RebuildTabs() = 0;
  // Enables or disables the main window and every sheet of it.
  virtual void EnableAll(BOOL enable) = 0;
};

// configurer/LogoWindow.h - the splash shown while the configurer starts
//
// The logo picture (131) in a captionless window titled "logo", top-most and centred on
// the screen, closed by its own timer after four seconds (or by the object's end). The
// picture is read when the object is made; without it the level-0 message "LogoWindow
// cannot load bitmap" is shown and no window is made.
#pragma once

#include "platform/ui/ui_types.h"

inline constexpr UINT kLogoShownMs = 4000;

class LogoWindow {
public:
  LogoWindow();
  ~LogoWindow();
  LogoWindow(const LogoWindow &) = delete;
  LogoWindow &operator=(const LogoWindow &) = delete;

  // Shows the window for kLogoShownMs; false when there is no picture or no window.
  bool Show();
  HWND m_hWnd = nullptr;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool m_havePicture = false;
};

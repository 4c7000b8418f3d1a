// admin/LogoWindow.h - the splash shown while the console starts
//
// A pop-up window titled "Qarv Systems", top-most and centred on the screen, sized to its
// bitmap (157 for the console) and showing it, that closes itself after the given
// seconds (timer 34) and then deletes its object: the caller shows and updates it and
// keeps nothing. The window class is the one RegisterWindowClass makes (double clicks,
// no cursor, no background of its own), as the caller registers it at start.
// Failures: an empty class name shows the level-0 message "LogoWindow called with empty
//   class" and makes no window (the object deletes itself); a bitmap that cannot be
//   loaded shows none in a window of the created size, which still closes itself.
#pragma once

#include "platform/base/types.h"

inline constexpr int IDB_LOGO = 157;
inline constexpr int kLogoSeconds = 3;
inline constexpr UINT_PTR kLogoTimer = 34;

class LogoWindow {
public:
  // Makes the window; `this` belongs to it from then on (made with new).
  LogoWindow(HWND parent, const char* className, int bitmap, int seconds);
  LogoWindow(const LogoWindow&) = delete;
  LogoWindow& operator=(const LogoWindow&) = delete;

  // The console's splash class, registered once; its name.
  static const char* RegisterWindowClass();

  HWND m_hWnd = nullptr;

private:
  ~LogoWindow() = default; // only its window deletes it
  static LRESULT windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnCreate(HWND hwnd);

  int m_bitmap;
  int m_seconds;
};

// platform/win/window_timers.h - where SetTimer and KillTimer send a window's timer
//
// message_queue.h's SetTimer/KillTimer make thread timers when hWnd is NULL. A timer of
// a window belongs to the window layer (platform/ui), which installs itself here once;
// with it installed, SetTimer(hWnd, ...) and KillTimer(hWnd, ...) for a window go to
// it, and without it they fail with ERROR_INVALID_WINDOW_HANDLE as before.
// Locking: the installed pointer is atomic; the layer's own calls are thread-safe.
#pragma once

#include "platform/win/message_queue.h"

namespace platform::win {

class WindowTimers {
public:
  virtual ~WindowTimers() = default;
  virtual UINT_PTR setTimer(HWND hWnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc) = 0;
  virtual BOOL killTimer(HWND hWnd, UINT_PTR idEvent) = 0;
};

// Installs the window layer's timers (nullptr: none). Thread-safe.
void setWindowTimers(WindowTimers* timers);

} // namespace platform::win

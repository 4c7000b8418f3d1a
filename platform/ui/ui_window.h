// platform/ui/ui_window.h - window handles and the window calls over Qt widgets
//
// Each window handle names one Qt widget with the Windows attributes the system reads:
// class name, title, styles, control id, parent and the thread that made it. Windows
// rules kept:
// - Classes are registered per process (RegisterClassA; names compare without regard
//   to case); the predefined "Button", "Edit", "Static", "ComboBox", "ListBox",
//   "msctls_progress32" and "#32770" (dialog) classes exist from the start. A window of
//   WS_CHILD style is a control inside its parent, in the parent's coordinates; any
//   other window is top-level (owned when it has a parent) in screen coordinates.
// - Messages go to the window's procedure: SendMessageA calls it, PostMessageA queues
//   the call on the GUI thread. Qt events come in as WM_CLOSE, WM_SIZE, WM_MOVE and
//   WM_SHOWWINDOW; a control's activity comes to its parent as WM_COMMAND with the
//   control's id and notification code (BN_CLICKED, EN_CHANGE, CBN_SELCHANGE,
//   LBN_SELCHANGE). A right click (or the menu key) sends WM_CONTEXTMENU (the window,
//   MAKELPARAM(screen x, y); -1, -1 from the keyboard) to the window under it, whose
//   default passes it to the parent of a child window; edit controls show their own
//   menu. Subclassing is SetWindowLongPtrA(GWLP_WNDPROC): the window's event
//   filter calls whatever procedure is set, and CallWindowProcA calls the one before.
// - DestroyWindow sends WM_DESTROY, destroys the children, ends the window's timers,
//   then sends WM_NCDESTROY; the handle is invalid from then on and never reused.
// - SetTimer(hwnd, ...) gives a window timer on the GUI thread: each period one WM_TIMER
//   to the window's procedure (or a call of the timer procedure). Periods are measured
//   on the process's clock; the next one starts when a tick is taken.
// - Text calls truncate to the buffer as Windows does (nMaxCount-1 characters and a NUL).
// Every call may be made on any thread: it runs on the GUI thread (ui_gui_thread.h).
// Failures: FALSE/NULL/0 with the last error ERROR_INVALID_WINDOW_HANDLE (unknown
//   handle), ERROR_CANNOT_FIND_WND_CLASS (CreateWindowExA of an unknown class),
//   ERROR_CLASS_ALREADY_EXISTS, ERROR_CONTROL_ID_NOT_FOUND (GetDlgItem),
//   ERROR_INVALID_PARAMETER, ERROR_TIMEOUT (the GUI thread did not answer).
#pragma once

#include "platform/ui/ui_types.h"

#include <string>
#include <vector>

ATOM RegisterClassA(const WNDCLASSA *wndClass);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, WNDCLASSA *wndClass);

// The control id of a child window is passed as hMenu. lpParam reaches WM_CREATE in
// CREATESTRUCTA::lpCreateParams. A WM_CREATE answer of -1 destroys the window and gives NULL.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);

// Top-level windows by class and exact title (NULL: any); the first made comes first.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// Child windows of `parent` after `childAfter` (NULL: from the first).
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName);

int GetWindowTextA(HWND hwnd, LPSTR buffer, int maxCount);
int GetWindowTextLengthA(HWND hwnd);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
int GetClassNameA(HWND hwnd, LPSTR buffer, int maxCount);

BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL GetClientRect(HWND hwnd, LPRECT rect);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// HWND_TOPMOST/HWND_NOTOPMOST set and clear WS_EX_TOPMOST; other z-order values only
// raise or lower the window. Both send WM_WINDOWPOSCHANGING first (MoveWindow with
// SWP_NOZORDER), whose WINDOWPOS the procedure may change.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// Returns whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int cmdShow);
BOOL IsWindowVisible(HWND hwnd);
// Draws a visible window and its controls now.
BOOL UpdateWindow(HWND hwnd);
// Returns whether the window was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);

HWND GetParent(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
// The id of the thread that made the window; *processId gets the process's id.
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
// Returns the value before; GWLP_WNDPROC subclasses the window.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The default handling: WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH, WM_CLOSE (destroys).
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Values from 0xC000 up, one per name (without regard to case) for the process's life.
UINT RegisterWindowMessageA(LPCSTR name);

// Dialog control helpers over SendMessageA.
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int maxCount);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
// The primary screen's size (SM_CXSCREEN, SM_CYSCREEN) or the part of it a window's
// inside may take (SM_CXFULLSCREEN, SM_CYFULLSCREEN: without the desktop's panels), in
// pixels; 0 for other indexes or without a screen.
int GetSystemMetrics(int index);

namespace platform::ui {

// The window's text as a string ("" for an unknown handle).
std::string windowText(HWND hwnd);

// Every live top-level window handle, oldest first.
std::vector<HWND> topLevelWindows();

// Draws the window (with its controls, without the frame) into a PNG file at `path`,
// as it would show, with the visible windows it owns drawn over it where they lie.
// False for an unknown handle or a file that cannot be written.
bool saveWindowImage(HWND hwnd, const std::string &path);

// Window timers run on the process's clock (platform/base/clock.h): this fires, once
// each, every window timer whose time the clock has reached, as a test that steps a
// ManualClock needs. The number fired.
int fireDueWindowTimers();

} // namespace platform::ui

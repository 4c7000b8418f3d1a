// platform/ui/ui_menu.h - menus: menu bars, popup menus and the system menu over Qt
//
// A menu handle names a Qt menu bar (CreateMenu) or popup menu (CreatePopupMenu) whose
// items are QActions with the Windows attributes the system reads: command id, text
// (with "&" mnemonics; "\t" separates the shortcut text), grayed/disabled and checked
// states, a popup's submenu, separators. Windows rules kept:
// - Items are found by command id (MF_BYCOMMAND, searched through the submenus too) or
//   by position (MF_BYPOSITION, in the menu itself).
// - SetMenu puts a menu bar at the top of a top-level window: the window grows by the
//   bar's height and the controls made before move down under it, as the client area
//   moves on Windows (controls made afterwards are placed by the caller). A bar set on
//   a window is destroyed with it; DeleteMenu destroys a popup's submenu, DestroyMenu
//   the menu and its submenus.
// - Choosing an item posts WM_COMMAND (id, 0) to the menu's window, or WM_SYSCOMMAND
//   (id) for the system menu, after the menu has closed. Before a popup shows, its
//   window gets WM_INITMENUPOPUP (the popup, MAKELPARAM(position, 1 for the system
//   menu)) and may change its items. Highlighting an item sends WM_MENUSELECT
//   (MAKEWPARAM(command id, or position of a popup, its MF_* state), the menu); closing
//   the menus sends WM_MENUSELECT (MAKEWPARAM(0, 0xFFFF), 0). F1 on a highlighted
//   command sends WM_HELP with a HELPINFO of HELPINFO_MENUITEM, the command id and the
//   menu.
// - GetSystemMenu gives the window's own system menu (made on first use with the items
//   its styles call for); bRevert TRUE puts the default items back and gives NULL.
//   WM_SYSCOMMAND's default (DefWindowProcA): SC_CLOSE sends WM_CLOSE, SC_MINIMIZE,
//   SC_MAXIMIZE and SC_RESTORE change the window's show state.
// Every call may be made on any thread: it runs on the GUI thread.
// Failures: FALSE/NULL/-1 with ERROR_INVALID_MENU_HANDLE (unknown or destroyed menu),
//   ERROR_MENU_ITEM_NOT_FOUND, ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/ui/ui_types.h"

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401L
#endif
#ifndef ERROR_MENU_ITEM_NOT_FOUND
#define ERROR_MENU_ITEM_NOT_FOUND 1456L
#endif

#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_UNCHECKED 0x0000u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_BYCOMMAND 0x0000u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

#define WM_INITMENUPOPUP 0x0117u
#define WM_MENUSELECT 0x011Fu

#define SC_SIZE 0xF000u
#define SC_MOVE 0xF010u
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_CLOSE 0xF060u
#define SC_RESTORE 0xF120u

#define HELPINFO_WINDOW 0x0001
#define HELPINFO_MENUITEM 0x0002

// WM_HELP's lParam.
struct HELPINFO {
  UINT cbSize;
  int iContextType;
  int iCtrlId;
  HANDLE hItemHandle;
  DWORD_PTR dwContextId;
  POINT MousePos;
};
using LPHELPINFO = HELPINFO *;

HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);

// idNewItem is the command id, or the submenu's handle with MF_POPUP.
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text);
// Before the item at `position` (flags MF_BYPOSITION; -1 or past the end appends) or
// before the item with that command id.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCSTR text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);

HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);
// -1 (as UINT) for a popup or a position past the end; 0 for a separator.
UINT GetMenuItemID(HMENU menu, int position);
// The item's text with its "&"s; a NULL buffer gives the length.
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int maxCount, UINT flags);
// MF_GRAYED/MF_DISABLED/MF_CHECKED/MF_POPUP/MF_SEPARATOR bits, or -1 (as UINT).
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// Return the state before (MF_ENABLED/MF_GRAYED/MF_DISABLED, MF_CHECKED/MF_UNCHECKED), or
// -1 when the item does not exist.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);

// Shows the popup menu at the screen point (x, y) for `hwnd` and returns when it has
// closed: a context menu. The window gets WM_INITMENUPOPUP and WM_MENUSELECT as for its
// own menus, and the chosen command as WM_COMMAND after the menu has closed; with
// TPM_RETURNCMD the chosen command's id is returned instead (0 when none was chosen)
// and nothing is sent, as with TPM_NONOTIFY. The button and alignment flags are taken
// and ignored: the menu opens at the point. Waits for the user (ui_dialog.h: modal loops).
// Failures: FALSE with ERROR_INVALID_MENU_HANDLE (no popup menu: a bar, a submenu of
// another menu, a destroyed menu) or ERROR_INVALID_WINDOW_HANDLE.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd,
                    const RECT *rect);

BOOL SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);
HMENU GetSystemMenu(HWND hwnd, BOOL revert);
BOOL DrawMenuBar(HWND hwnd);

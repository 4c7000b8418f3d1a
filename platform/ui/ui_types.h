// platform/ui/ui_types.h - the window API's types, styles, messages and notification codes
//
// The Windows names and values the system's windows, dialogs and controls are written
// with: window and control styles, show and position flags, the messages the window
// layer sends (WM_*, BM_*, EM_*, CB_*, LB_*, PBM_*) and their notification codes.
#pragma once

#include "platform/base/types.h"
#include "platform/win/message_box.h"
#include "platform/win/message_queue.h"

#ifndef ERROR_CANNOT_FIND_WND_CLASS
// Each of these codes is defined only if an earlier header has not done so. The guard tests the
// name alone, so a different value defined earlier would stay in force.
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

using HMENU = void *;
using ATOM = WORD;

// The right and bottom edges lie just outside the rectangle, so sizes are plain differences: {10,
// 20, 110, 50} is 100 wide and 30 high.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT *;

// WM_WINDOWPOSCHANGING's lParam: what SetWindowPos (or MoveWindow) is about to do; the
// procedure may change it.
struct WINDOWPOS {
  HWND hwnd;
  // A sibling's handle or one of the HWND_* values below; it has no meaning while flags holds
  // SWP_NOZORDER.
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};

using WNDPROC = LRESULT (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
using DLGPROC = INT_PTR (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  void *hIcon;
  void *hCursor;
  void *hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

// The size and position run cy, cx, y, x, the reverse of the order in which CreateWindowExA takes
// them, so filling this by position is easy to get wrong.
struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

// The result is unsigned: a coordinate of -1 packed into a word comes back as 65535, and needs a
// cast to a signed 16-bit type to be -1 again.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
// Both halves are cut to 16 bits first, so a negative low half cannot spill into the high one:
// MAKELONG(-1, 2) is 0x0002FFFF. The high half is widened to DWORD before the shift, to keep it
// out of signed arithmetic.
#define MAKELONG(a, b)                                                                             \
  (static_cast<LONG>(static_cast<WORD>(a) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
// The step through DWORD keeps the upper half of a 64-bit parameter zero. Without it a high word
// of 0x8000 or more would make the LONG negative and be sign-extended.
#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
// Carries a 16-bit number in a pointer's place. The result points at no text, so test it with
// IS_INTRESOURCE before reading it as a string.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
// True for a null pointer too, as 0 >> 16 is 0.
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// Window styles.
#define WS_OVERLAPPED 0x00000000u
// WS_OVERLAPPED is 0, so no mask test can find it; a window is overlapped when it has neither this
// bit nor WS_CHILD.
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
// This is WS_BORDER and WS_DLGFRAME together. Test it with (style & WS_CAPTION) == WS_CAPTION,
// since a plain border alone already gives a nonzero result.
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
// The same bits as WS_GROUP and WS_TABSTOP: what they mean depends on whether the style belongs to
// a framed window or to a control.
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW                                                                        \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TRANSPARENT 0x00000020u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_CONTROLPARENT 0x00010000u

// Button styles (BS_TYPEMASK) and states.
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
// The types are numbers and not flags (3 is not "1 and 2"), so mask first and then compare: 0x2003
// & 0xF is 3, a multiline BS_AUTOCHECKBOX.
#define BS_TYPEMASK 0xFu
#define BS_MULTILINE 0x2000u
#define BST_UNCHECKED 0x0
#define BST_CHECKED 0x1
#define BST_INDETERMINATE 0x2

// Edit, static, combo box and list box styles.
#define ES_LEFT 0x0000u
#define ES_CENTER 0x0001u
#define ES_MULTILINE 0x0004u
#define ES_PASSWORD 0x0020u
#define ES_AUTOHSCROLL 0x0080u
#define ES_READONLY 0x0800u
#define ES_NUMBER 0x2000u
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_NOPREFIX 0x0080u
#define CBS_DROPDOWN 0x0002u
// Contains the CBS_DROPDOWN bit, so a test for that bit alone also matches a list without an edit
// box.
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u
#define LBS_SORT 0x0002u
#define LBS_NOTIFY 0x0001u

// Window class styles (taken and kept by RegisterClassA).
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u

// Dialog styles.
#define DS_MODALFRAME 0x80u
#define DS_SETFONT 0x40u
#define DS_CENTER 0x0800u

// ShowWindow.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
// Equal to SW_SHOWNORMAL, as SW_MAXIMIZE is to SW_SHOWMAXIMIZED; a switch can name only one of
// each pair.
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWNA 8
#define SW_RESTORE 9

// SetWindowPos.
#define HWND_TOP (reinterpret_cast<HWND>(0))
// These are markers and not windows, so they must be told apart before a handle is looked up.
// HWND_TOP is null, which means a zeroed insert-after asks for the top.
#define HWND_BOTTOM (reinterpret_cast<HWND>(1))
#define HWND_TOPMOST (reinterpret_cast<HWND>(-1))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(-2))
// The SWP_NO* flags name what to leave alone, so flags of 0 move, resize, reorder and activate.
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u

// Get/SetWindowLongPtr.
#define GWLP_WNDPROC (-4)
// Negative indices name the window's own fields; those from 0 up are offsets into its extra bytes.
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
// A dialog procedure's return value mostly says only whether it handled the message. An answer
// such as the veto of TVN_ITEMEXPANDINGA is stored here, and TRUE returned.
#define DWLP_MSGRESULT 0
#define DWLP_USER 16

// Window messages (WM_TIMER, WM_USER, WM_APP: message_queue.h).
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_CLOSE 0x0010u
#define WM_SHOWWINDOW 0x0018u
#define WM_WINDOWPOSCHANGING 0x0046u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_NOTIFY 0x004Eu
#define WM_HELP 0x0053u
#define WM_CONTEXTMENU 0x007Bu
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

// Notification codes in WM_COMMAND's high word.
#define BN_CLICKED 0
#define EN_CHANGE 0x0300
#define CBN_SELCHANGE 1
#define CBN_EDITCHANGE 5 // the user changed the text of an editable combo box
// The same number as CBN_SELCHANGE: codes are unique only within one kind of control, so check the
// control's id in the low word as well.
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

// Button messages.
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_CLICK 0x00F5u
// Edit messages.
#define EM_LIMITTEXT 0x00C5u
#define EM_SETREADONLY 0x00CFu
// Combo box messages.
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRINGEXACT 0x0158u
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
// Item data of -1 cannot be told from this failure by the answer alone.
#define CB_ERR (-1)
// List box messages.
#define LB_ADDSTRING 0x0180u
#define LB_INSERTSTRING 0x0181u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_FINDSTRINGEXACT 0x01A2u
#define LB_GETITEMDATA 0x0199u
#define LB_SETITEMDATA 0x019Au
#define LB_ERR (-1)
// Progress bar messages.
#define PBM_SETRANGE 0x0401u
#define PBM_SETPOS 0x0402u
#define PBM_GETPOS 0x0408u
// Takes the limits in wParam and lParam, where PBM_SETRANGE packs both into lParam as 16-bit words
// and so cannot carry a limit above 65535.
#define PBM_SETRANGE32 0x0406u

// The predefined window classes beside the dialog class "#32770".
#define WC_DIALOG "#32770"
#define PROGRESS_CLASSA "msctls_progress32"

// platform/ui/ui_gdi.h - drawing into a device context: system colours, rectangles and text
//
// The calls an owner makes in the device context a control lends it while it draws
// (WM_DRAWITEM, ui_owner_draw.h). Windows rules kept:
// - GetSysColor gives the desktop's colour of a display element (COLOR_*), as RGB();
//   GetSysColorBrush a brush of it that is never deleted. FillRect also takes the
//   element's index + 1 as the brush, as a window class does.
// - FillRect fills left..right-1 and top..bottom-1. DrawFocusRect draws the dotted frame
//   of a focused item just inside the rectangle.
// - A new context draws text in the window-text colour over an opaque background of the
//   window colour; SetTextColor, SetBkColor and SetBkMode (TRANSPARENT, OPAQUE) change
//   that and answer what was before.
// - DrawTextA draws within the rectangle (clipped to it unless DT_NOCLIP): aligned by
//   DT_LEFT, DT_CENTER or DT_RIGHT, single line with DT_SINGLELINE (then DT_VCENTER or
//   DT_BOTTOM place it; otherwise it starts at the top), lines broken at words with
//   DT_WORDBREAK; "&" marks the next character and "&&" draws one unless DT_NOPREFIX.
//   DT_CALCRECT draws nothing and sets the rectangle's right and bottom to the text's.
//   A length of -1 means up to the NUL. It answers the height of the text drawn.
// Text is UTF-8, as the controls' texts are. The context is the control's for the call
// only: the owner neither keeps nor deletes it.
// Failures: 0 / FALSE / CLR_INVALID with ERROR_INVALID_HANDLE for a context that does
//   not draw (a measuring one, or none) or an unknown brush, ERROR_INVALID_PARAMETER
//   for a missing rectangle or text.
#pragma once

#include "platform/ui/ui_bitmap.h" // COLORREF, RGB
#include "platform/ui/ui_types.h"

#include "platform/win/gdi_text.h" // HDC, SIZE, GetTextExtentPoint32A

struct GdiBrush; // opaque
using HBRUSH = GdiBrush *;

#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18

#define CLR_INVALID 0xFFFFFFFFu

#define TRANSPARENT 1
#define OPAQUE 2

#define DT_TOP 0x00000000u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000001u
#define DT_RIGHT 0x00000002u
#define DT_VCENTER 0x00000004u
#define DT_BOTTOM 0x00000008u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define DT_NOCLIP 0x00000100u
#define DT_CALCRECT 0x00000400u
#define DT_NOPREFIX 0x00000800u

DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
int FillRect(HDC dc, const RECT *rect, HBRUSH brush);
BOOL DrawFocusRect(HDC dc, const RECT *rect);
COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF colour);
int SetBkMode(HDC dc, int mode);
int DrawTextA(HDC dc, LPCSTR text, int length, LPRECT rect, UINT format);

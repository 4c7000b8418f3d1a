// platform/win/gdi_text.h - device contexts that measure text without a display
//
// CreateDCA("DISPLAY", ...) gives a device context for the display with its default
// font, as Windows does for a program that measures text; GetTextExtentPoint32A gives
// the width and height in pixels of an ANSI string drawn in it. No display server is
// needed: the default font is the one fontconfig names for "sans-serif", drawn by
// FreeType at the 13-pixel cell of the default GUI font at 96 DPI, and the width is
// the sum of the glyphs' advances (no kerning), so a server measures as a desktop does.
// GetTextExtentPoint32A measures as well in the context a control lends its owner while
// that draws (platform/ui/ui_gdi.h), in the control's font; DeleteDC frees only the
// contexts CreateDCA made.
// Beneath: fontconfig (the font file), FreeType (the advances); one FreeType library
//   per device context, so contexts on different threads share nothing.
// Failures: CreateDCA answers null with ERROR_INVALID_PARAMETER for another driver and
//   ERROR_FILE_NOT_FOUND when no font can be found or loaded; GetTextExtentPoint32A
//   answers FALSE with ERROR_INVALID_HANDLE (no context) or ERROR_INVALID_PARAMETER;
//   DeleteDC FALSE with ERROR_INVALID_HANDLE (no context, or a lent one).
#pragma once

#include "platform/base/types.h"

using HDC = struct GdiDeviceContext *;

struct SIZE {
  LONG cx;
  LONG cy;
};
using LPSIZE = SIZE *;

HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR port, const void *mode);
BOOL DeleteDC(HDC dc);
BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, LPSIZE size);

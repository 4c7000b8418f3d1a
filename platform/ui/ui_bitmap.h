// platform/ui/ui_bitmap.h - bitmap resources, bitmap handles and colours
//
// A bitmap resource is an image (BMP, PNG or any format Qt reads) kept per module under
// an id, as icons are (addBitmapResource); bitmap ids and icon ids are apart, as the
// resource types are. Windows rules kept:
// - LoadBitmapA gives a new bitmap of the resource on every call; the caller frees it
//   with DeleteObject. A bitmap handed to an image list is copied: it may be deleted
//   at once. DeleteObject frees a solid brush (ui_gdi.h) as well.
// - GetObjectA(bitmap, sizeof(BITMAP), &bm) fills its width and height (32 bits a
//   pixel); with a null buffer it answers the size it needs.
// Failures: NULL with ERROR_RESOURCE_NAME_NOT_FOUND (no such bitmap),
//   ERROR_RESOURCE_DATA_NOT_FOUND (the image cannot be read); FALSE / 0 with
//   ERROR_INVALID_HANDLE for something that is no bitmap (DeleteObject: nor brush).
#pragma once

#include "platform/ui/ui_types.h"

#include "platform/base/win_error.h"

#include <string_view>

struct HBITMAP__;
using HBITMAP = HBITMAP__ *;
using HGDIOBJ = void *;

using COLORREF = DWORD;
#define RGB(r, g, b)                                                                               \
  (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>((c) & 0xFF))
#define GetGValue(c) (static_cast<BYTE>(((c) >> 8) & 0xFF))
#define GetBValue(c) (static_cast<BYTE>(((c) >> 16) & 0xFF))

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

namespace platform::ui {

// Keeps `image` (the bytes of an image file, copied) as module `instance`'s bitmap `id`
// (a null instance: the calling copy's own image). Takes a lock; never blocks otherwise.
void addBitmapResource(HINSTANCE instance, int id, std::string_view image);

} // namespace platform::ui

// name: MAKEINTRESOURCEA(id) or "#id".
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
BOOL DeleteObject(HGDIOBJ object);
int GetObjectA(HGDIOBJ object, int size, LPVOID buffer);

// platform/ui/ui_icon.h - icon resources, window icons and icon statics
//
// An icon resource is an image (PNG or any format Qt reads) kept per module under an id,
// as dialog templates are (addIconResource). LoadIconA gives the module's shared icon
// for that id: the same handle on every call, valid for the life of the process, so a
// dialog may keep it without freeing it; DestroyIcon leaves a shared icon alone. An icon
// made from an image list (ImageList_GetIcon) is the caller's, freed by DestroyIcon.
// Windows rules kept:
// - WM_SETICON (ICON_BIG or ICON_SMALL, the icon) sets the window's icon and answers the
//   one it had; WM_GETICON answers the icon set for that size (ICON_SMALL2: the small
//   one, else the big one), NULL when none was set.
// - A "Static" control with SS_ICON shows the icon its text names ("#128") from its
//   module, or the one set by STM_SETICON (which answers the one it had); STM_GETICON
//   answers it.
// A minimised window is drawn by the desktop from its window icon, so nothing paints it.
// Failures: NULL with ERROR_RESOURCE_NAME_NOT_FOUND (no such icon),
//   ERROR_RESOURCE_DATA_NOT_FOUND (the image cannot be read), ERROR_INVALID_CURSOR_HANDLE
//   (DestroyIcon of something that is no icon).
#pragma once

#include "platform/ui/ui_types.h"

#include <string_view>

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif
#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_INVALID_CURSOR_HANDLE
#define ERROR_INVALID_CURSOR_HANDLE 1402L
#endif

struct HICON__;
using HICON = HICON__ *;

#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define ICON_SMALL2 2
#define SS_ICON 0x0003u
#define SS_TYPEMASK 0x001Fu
#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u

namespace platform::ui {

// Keeps `image` (the bytes of an image file, copied) as module `instance`'s icon `id`;
// an icon loaded before keeps its picture. Takes a lock; never blocks otherwise.
void addIconResource(HINSTANCE instance, int id, std::string_view image);

} // namespace platform::ui

// name: MAKEINTRESOURCEA(id) or "#id".
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
BOOL DestroyIcon(HICON icon);

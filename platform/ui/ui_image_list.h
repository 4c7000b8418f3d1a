// platform/ui/ui_image_list.h - image lists: rows of same-sized pictures for the item views
//
// An image list holds pictures of one size, each named by its index; the list view
// (LVM_SETIMAGELIST) and the tree view (TVM_SETIMAGELIST) show an item's image from it.
// Windows rules kept:
// - ImageList_Create(cx, cy, flags, initial, grow) makes an empty list; with ILC_MASK its
//   images have transparent parts, without it every pixel is drawn. The colour depth
//   flags (ILC_COLOR*) are taken and ignored: pictures keep 32 bits a pixel.
// - ImageList_Add cuts a bitmap into as many images as its width holds whole (width / cx;
//   the top cy rows) and answers the index of the first. With ILC_MASK the mask bitmap's
//   white pixels are transparent (no mask: none is); ImageList_AddMasked makes every pixel
//   of the given colour transparent instead. The bitmaps are copied.
// - ImageList_ReplaceIcon(list, -1, icon) appends the icon (ImageList_AddIcon), otherwise
//   replaces image i; the icon is scaled to the list's size and keeps its transparency.
//   ImageList_GetIcon makes a new icon of an image, freed by DestroyIcon.
// - ImageList_Remove(list, -1) removes every image; the later images move down by one.
// - ImageList_LoadImageA(module, bitmap, cx, grow, mask, IMAGE_BITMAP, flags) makes a list
//   from a bitmap resource (ui_bitmap.h) of images cx wide and as high as the bitmap;
//   `mask` is the transparent colour, CLR_DEFAULT the colour of the top-left pixel,
//   CLR_NONE none (the list then has no ILC_MASK). ImageList_LoadBitmap is the same call.
// - The background colour is CLR_NONE (the transparent parts show what is behind) until
//   ImageList_SetBkColor gives one.
// - An image list is the caller's: a tree view never destroys one, a list view destroys
//   the lists it was given when it is destroyed unless it has LVS_SHAREIMAGELISTS, and
//   LVM_SETIMAGELIST / TVM_SETIMAGELIST answer the list they had, which stays the
//   caller's. A view whose list is destroyed shows no images.
// - ImageList_Draw draws image i with its top left at (x, y) of a device context a
//   control lent its owner (ui_gdi.h); its transparent parts show what is there
//   (ILD_TRANSPARENT and ILD_NORMAL alike while the background colour is CLR_NONE).
// Handles are shared by every copy of the layer in the process and usable from any
// thread (one lock).
// Failures: NULL / -1 / FALSE with ERROR_INVALID_HANDLE (no such list, icon or bitmap),
//   ERROR_INVALID_PARAMETER (a size below 1, an index out of range, a bitmap narrower
//   than one image), ERROR_RESOURCE_NAME_NOT_FOUND and ERROR_RESOURCE_DATA_NOT_FOUND
//   (ImageList_LoadImageA's bitmap), ERROR_NOT_SUPPORTED (another image type);
//   ImageList_Draw FALSE with ERROR_INVALID_HANDLE for a context that does not draw.
#pragma once

#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_types.h"

#include "platform/win/gdi_text.h" // HDC

#include "platform/base/win_error.h"

struct ImageListObject; // opaque
using HIMAGELIST = ImageListObject *;

#define ILC_MASK 0x00000001u
#define ILC_COLOR 0x00000000u
#define ILC_COLORDDB 0x000000FEu
#define ILC_COLOR4 0x00000004u
#define ILC_COLOR8 0x00000008u
#define ILC_COLOR16 0x00000010u
#define ILC_COLOR24 0x00000018u
#define ILC_COLOR32 0x00000020u

#define ILD_NORMAL 0x00000000u
#define ILD_TRANSPARENT 0x00000001u

#define CLR_NONE 0xFFFFFFFFu
#define CLR_DEFAULT 0xFF000000u

#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define LR_DEFAULTCOLOR 0x00000000u
#define LR_CREATEDIBSECTION 0x00002000u

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int *cx, int *cy);

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
BOOL ImageList_Replace(HIMAGELIST list, int i, HBITMAP image, HBITMAP mask);
int ImageList_ReplaceIcon(HIMAGELIST list, int i, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) {
  return ImageList_ReplaceIcon(list, -1, icon);
}
BOOL ImageList_Remove(HIMAGELIST list, int i);
inline BOOL ImageList_RemoveAll(HIMAGELIST list) { return ImageList_Remove(list, -1); }
HICON ImageList_GetIcon(HIMAGELIST list, int i, UINT flags);
BOOL ImageList_Draw(HIMAGELIST list, int i, HDC dc, int x, int y, UINT style);

COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour);
COLORREF ImageList_GetBkColor(HIMAGELIST list);

HIMAGELIST ImageList_LoadImageA(HINSTANCE instance, LPCSTR bitmap, int cx, int grow,
                                COLORREF mask, UINT type, UINT flags);
inline HIMAGELIST ImageList_LoadBitmap(HINSTANCE instance, LPCSTR bitmap, int cx, int grow,
                                       COLORREF mask) {
  return ImageList_LoadImageA(instance, bitmap, cx, grow, mask, IMAGE_BITMAP, 0);
}

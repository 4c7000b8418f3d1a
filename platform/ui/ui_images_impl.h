// platform/ui/ui_images_impl.h - the pictures behind icon, bitmap and image-list handles
//
// How the parts of the window layer read one another's images: each answers a copy of
// the picture under its table's lock (a null image for a handle that is not live), so
// no lock is held while another is taken.
#pragma once

#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_image_list.h"

#include <QImage>

namespace platform::ui {

// ui_icon.cpp: the id a resource name gives (MAKEINTRESOURCEA(id) or "#id"); -1 for any
// other name.
int resourceId(LPCSTR name);

// ui_icon.cpp: the icon's picture; a new icon of `image` that DestroyIcon frees.
QImage iconImage(HICON icon);
HICON makeOwnedIcon(QImage image);

// ui_bitmap.cpp: the bitmap's picture (ARGB32).
QImage bitmapImage(HBITMAP bitmap);

// ui_image_list.cpp: image `index` as a view shows it (over the list's background colour
// when it has one); a null image for a list or index that does not exist. The size of
// the list's images, (0, 0) for no list.
QImage imageListPicture(HIMAGELIST list, int index);
QSize imageListSize(HIMAGELIST list);

} // namespace platform::ui

// platform/ui/ui_image_list.cpp - image lists over QImage
//
// A list is a vector of ARGB32 pictures of one size; a transparent pixel has alpha 0.
// Bitmaps and icons are copied out of their own tables before this table's lock is
// taken, so no two locks are held together.
// Beneath: QImage (copy, scaled, pixel access), QPainter for the background colour.
// Failures: see ui_image_list.h.

#include "platform/ui/ui_image_list.h"

#include "platform/ui/ui_gdi_impl.h"
#include "platform/ui/ui_images_impl.h"

#include "platform/win/process_shared.h"

#include "platform/base/last_error.h"

#include <QPainter>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Implements the ImageList_* calls on one process-wide table, where a list's handle is the address
// of its object and is looked up before it is followed. Calls that add pictures first fetch copies
// of the bitmap or icon, then lock the table, find the list, cut or scale to its size and store
// the result. Calls that hand pictures out copy one under the lock and compose, draw or wrap it
// after release. Failures are reported through the last error and a NULL, -1 or FALSE answer.
struct ImageListObject {
  int cx = 0;
  int cy = 0;
  // Only ILC_MASK is ever read from these; it decides whether adding a bitmap may clear pixels.
  UINT flags = 0;
  COLORREF background = CLR_NONE;
  std::vector<QImage> images;
};

namespace platform::ui {
namespace {

// The process's image lists: a library makes a list that the program's copy of the
// layer shows in a view (and the other way round).
struct ImageListTable {
  // Guards the map and also the contents of every list in it.
  std::mutex mutex;
  std::map<HIMAGELIST, std::unique_ptr<ImageListObject>> live;
};

ImageListTable &lists() {
  return platform::win::processShared<ImageListTable>("platform.ui.imagelists/1");
}

// The live list of a handle, under the table's lock; nullptr (ERROR_INVALID_HANDLE) else.
ImageListObject *liveList(HIMAGELIST list) {
  // The caller must already hold the mutex and keep it while using the pointer, since
  // ImageList_Destroy can free the object as soon as the lock is released.
  auto it = lists().live.find(list);
  if (it == lists().live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

// COLORREF keeps red in the low byte while QRgb keeps blue there, so the channels are swapped and
// alpha becomes 255: 0x000080FF turns into 0xFFFF8000.
QRgb rgbOf(COLORREF colour) {
  return qRgb(GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

// The images a bitmap holds for a list of cx by cy: each whole cx-wide column of its top
// cy rows. `transparent` says which pixels are clear (a mask, a colour), or none.
template <typename Clear>
std::vector<QImage> cut(const QImage &bitmap, int cx, int cy, Clear transparent) {
  std::vector<QImage> out;
  // Leftover columns are dropped: a bitmap 70 wide with cx 16 is cut at 0, 16, 32 and 48, giving
  // four images and ignoring the last six columns. cx must be at least 1 or the loop would not
  // advance; ImageList_Create ensures that.
  for (int left = 0; left + cx <= bitmap.width(); left += cx) {
    QImage image(cx, cy, QImage::Format_ARGB32);
    // Pixels skipped below keep this clear value, as do the rows beyond the bottom of a bitmap
    // shorter than cy.
    image.fill(Qt::transparent);
    for (int y = 0; y < cy && y < bitmap.height(); ++y)
      for (int x = 0; x < cx; ++x)
        if (!transparent(left + x, y))
          image.setPixel(x, y, bitmap.pixel(left + x, y));
    out.push_back(std::move(image));
  }
  return out;
}

// The images of `image` cut for `list`, cleared where `mask` is white (with ILC_MASK).
std::vector<QImage> imagesOf(const ImageListObject &list, const QImage &image,
                             const QImage &mask) {
  // Without ILC_MASK a supplied mask has no effect. Pixels lying outside a mask smaller than the
  // bitmap are copied as they are, and a grey level of 128 or more counts as white.
  const bool masked = (list.flags & ILC_MASK) && !mask.isNull();
  return cut(image, list.cx, list.cy, [&](int x, int y) {
    return masked && x < mask.width() && y < mask.height() &&
           qGray(mask.pixel(x, y)) >= 128;
  });
}

// The list's picture of an icon: scaled to its size, transparency kept.
QImage iconPicture(const QImage &icon, int cx, int cy) {
  // The icon is stretched to fill the size exactly, even if its proportions change, because all
  // pictures of a list must have the same size.
  QImage scaled = icon.size() == QSize(cx, cy)
                      ? icon
                      : icon.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return scaled.convertToFormat(QImage::Format_ARGB32);
}

// Whether the bitmap and optional mask are live; their pictures when they are.
bool bitmapPictures(HBITMAP image, HBITMAP mask, QImage &picture, QImage &maskPicture) {
  picture = bitmapImage(image);
  // A null mask handle is allowed and yields a null picture; only a mask that was given but cannot
  // be read is an error.
  maskPicture = mask ? bitmapImage(mask) : QImage();
  if (picture.isNull() || (mask && maskPicture.isNull())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

int append(ImageListObject &list, std::vector<QImage> images) {
  // No images means the bitmap was narrower than one image.
  if (images.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Taken before the insertion, so adding four images to a list of three answers 3.
  int first = static_cast<int>(list.images.size());
  for (QImage &image : images)
    list.images.push_back(std::move(image));
  return first;
}

bool isImage(const ImageListObject &list, int i) {
  if (i >= 0 && i < static_cast<int>(list.images.size()))
    return true;
  // Sets the error itself, so callers only need to return their own failure value.
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

} // namespace

QImage imageListPicture(HIMAGELIST list, int index) {
  QImage image;
  COLORREF background = CLR_NONE;
  {
    std::lock_guard<std::mutex> lock(lists().mutex);
    auto it = lists().live.find(list);
    if (it == lists().live.end() || index < 0 ||
        index >= static_cast<int>(it->second->images.size()))
      return {};
    image = it->second->images[static_cast<size_t>(index)];
    background = it->second->background;
  }
  // With no background colour the picture goes out with its transparency; otherwise it is painted
  // over an opaque fill and the result has no clear parts.
  if (background == CLR_NONE)
    return image;
  QImage shown(image.size(), QImage::Format_ARGB32);
  shown.fill(rgbOf(background));
  QPainter painter(&shown);
  painter.drawImage(0, 0, image);
  return shown;
}

QSize imageListSize(HIMAGELIST list) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  auto it = lists().live.find(list);
  return it == lists().live.end() ? QSize(0, 0) : QSize(it->second->cx, it->second->cy);
}

} // namespace platform::ui

using namespace platform::ui;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow) {
  if (cx < 1 || cy < 1 || initial < 0 || grow < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto list = std::make_unique<ImageListObject>();
  list->cx = cx;
  list->cy = cy;
  list->flags = flags;
  // Only reserves room: the count still starts at 0, whatever `initial` says.
  list->images.reserve(static_cast<size_t>(initial));
  // Must be read before the move below, which leaves `list` empty.
  HIMAGELIST handle = list.get();
  std::lock_guard<std::mutex> lock(lists().mutex);
  lists().live.emplace(handle, std::move(list));
  return handle;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  std::unique_ptr<ImageListObject> gone; // freed after the lock
  std::lock_guard<std::mutex> lock(lists().mutex);
  auto it = lists().live.find(list);
  if (it == lists().live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // `gone` is declared ahead of the guard, and locals are destroyed in reverse order, so the mutex
  // is released before the pictures are freed.
  gone = std::move(it->second);
  lists().live.erase(it);
  return TRUE;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  // 0 can mean an empty list or an unknown handle; only the latter sets the last error.
  return l ? static_cast<int>(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int *cx, int *cy) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  if (!l || !cx || !cy) {
    // For an unknown list liveList has already set ERROR_INVALID_HANDLE, which must not be
    // overwritten.
    if (l)
      SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *cx = l->cx;
  *cy = l->cy;
  return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
  QImage picture, maskPicture;
  if (!bitmapPictures(image, mask, picture, maskPicture))
    return -1;
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  return l ? append(*l, imagesOf(*l, picture, maskPicture)) : -1;
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask) {
  QImage picture, unused;
  if (!bitmapPictures(image, nullptr, picture, unused))
    return -1;
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  if (!l)
    return -1;
  // CLR_NONE has to be excluded here, because rgbOf would turn it into plain white and white
  // pixels would be cleared.
  const bool masked = (l->flags & ILC_MASK) && mask != CLR_NONE;
  const QRgb clear = rgbOf(mask);
  return append(*l, cut(picture, l->cx, l->cy, [&](int x, int y) {
                  // Alpha is forced to 255 on the bitmap's side to match rgbOf, so that only the
                  // colour is compared.
                  return masked && (picture.pixel(x, y) | 0xFF000000u) == clear;
                }));
}

BOOL ImageList_Replace(HIMAGELIST list, int i, HBITMAP image, HBITMAP mask) {
  QImage picture, maskPicture;
  if (!bitmapPictures(image, mask, picture, maskPicture))
    return FALSE;
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  if (!l || !isImage(*l, i))
    return FALSE;
  std::vector<QImage> images = imagesOf(*l, picture, maskPicture);
  if (images.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the first image cut from the bitmap is used; a wider bitmap's others are discarded.
  l->images[static_cast<size_t>(i)] = std::move(images.front());
  return TRUE;
}

int ImageList_ReplaceIcon(HIMAGELIST list, int i, HICON icon) {
  QImage picture = iconImage(icon);
  if (picture.isNull()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  // -1 is tested first because isImage would reject it as out of range.
  if (!l || (i != -1 && !isImage(*l, i)))
    return -1;
  // Scaling has to wait until the lock is held, as the target size belongs to the list.
  picture = iconPicture(picture, l->cx, l->cy);
  if (i == -1) {
    l->images.push_back(std::move(picture));
    return static_cast<int>(l->images.size()) - 1;
  }
  l->images[static_cast<size_t>(i)] = std::move(picture);
  return i;
}

BOOL ImageList_Remove(HIMAGELIST list, int i) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  if (!l)
    return FALSE;
  // Succeeds on an empty list too.
  if (i == -1) {
    l->images.clear();
    return TRUE;
  }
  if (!isImage(*l, i))
    return FALSE;
  l->images.erase(l->images.begin() + i);
  return TRUE;
}

HICON ImageList_GetIcon(HIMAGELIST list, int i, UINT /*flags*/) {
  QImage picture;
  {
    // This scope ends before makeOwnedIcon, which locks the icon table, so the two locks never
    // overlap.
    std::lock_guard<std::mutex> lock(lists().mutex);
    ImageListObject *l = liveList(list);
    if (!l || !isImage(*l, i))
      return nullptr;
    picture = l->images[static_cast<size_t>(i)];
  }
  return makeOwnedIcon(std::move(picture));
}

COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  if (!l)
    return CLR_NONE;
  COLORREF before = l->background;
  // Dropping the top byte keeps a real colour from being equal to CLR_NONE; 0xFF000000, for
  // instance, is stored as 0, black.
  l->background = colour == CLR_NONE ? CLR_NONE : (colour & 0x00FFFFFFu);
  return before;
}

COLORREF ImageList_GetBkColor(HIMAGELIST list) {
  std::lock_guard<std::mutex> lock(lists().mutex);
  ImageListObject *l = liveList(list);
  return l ? l->background : CLR_NONE;
}

HIMAGELIST ImageList_LoadImageA(HINSTANCE instance, LPCSTR bitmap, int cx, int grow,
                                COLORREF mask, UINT type, UINT /*flags*/) {
  if (type != IMAGE_BITMAP) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HBITMAP loaded = LoadBitmapA(instance, bitmap);
  if (!loaded)
    return nullptr;
  QImage picture = bitmapImage(loaded);
  HIMAGELIST list = nullptr;
  // The width test also guarantees that the top-left pixel read below exists.
  if (cx >= 1 && picture.width() >= cx) {
    list = ImageList_Create(cx, picture.height(), mask == CLR_NONE ? ILC_COLOR32 : ILC_MASK | ILC_COLOR32,
                            picture.width() / cx, grow);
    // The pixel is repacked as a COLORREF because ImageList_AddMasked expects one and converts it
    // back through rgbOf.
    COLORREF clear = mask == CLR_DEFAULT ? RGB(qRed(picture.pixel(0, 0)), qGreen(picture.pixel(0, 0)),
                                               qBlue(picture.pixel(0, 0)))
                                         : mask;
    if (list && ImageList_AddMasked(list, loaded, clear) < 0) {
      // A list that could not be filled is destroyed here, since the caller gets no handle to free
      // it with.
      ImageList_Destroy(list);
      list = nullptr;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  // Has to come after ImageList_AddMasked, which reads the bitmap again through its handle. The
  // list holds its own copies by then.
  DeleteObject(loaded);
  return list;
}

BOOL ImageList_Draw(HIMAGELIST list, int i, HDC dc, int x, int y, UINT) {
  // The style argument is ignored, so the list's background colour alone decides whether clear
  // parts are filled.
  GdiPainterState *state = dc ? dc->painterState() : nullptr;
  if (!state || !state->painter) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  QImage picture = platform::ui::imageListPicture(list, i);
  if (picture.isNull()) {
    SetLastError(list ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  state->painter->drawImage(QPoint(x, y), picture);
  return TRUE;
}

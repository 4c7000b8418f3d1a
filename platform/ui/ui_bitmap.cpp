// platform/ui/ui_bitmap.cpp - bitmap resources and bitmap handles
//
// Beneath: QImage (decoded at each LoadBitmapA, safe off the GUI thread).
// Failures: see ui_bitmap.h.

#include "platform/ui/ui_bitmap.h"

#include "platform/ui/ui_gdi_impl.h"
#include "platform/ui/ui_images_impl.h"

#include "platform/win/process_shared.h"

#include "platform/base/last_error.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct HBITMAP__ {
  QImage image;
};

namespace platform::ui {
namespace {

// The process's bitmaps: a library's bitmap goes into an image list that the program's
// copy of the layer draws (and the other way round).
struct BitmapTable {
  // Guards both maps. It is held for lookups and changes only; images are decoded outside it.
  std::mutex mutex;
  std::map<std::pair<HINSTANCE, int>, std::string> resources;
  // The handle is the address of the object that its entry owns. Callers' handles are only
  // compared as keys here, so an unknown one is never dereferenced.
  std::map<HBITMAP, std::unique_ptr<HBITMAP__>> live;
};

BitmapTable &bitmaps() {
  return platform::win::processShared<BitmapTable>("platform.ui.bitmaps/1");
}

} // namespace

// A second call with the same module and id replaces the bytes. Bitmaps already loaded keep their
// own decoded pixels.
void addBitmapResource(HINSTANCE instance, int id, std::string_view image) {
  std::lock_guard<std::mutex> lock(bitmaps().mutex);
  bitmaps().resources[{platform::win::moduleOrOwn(instance), id}].assign(image);
}

// Gives a null image for an unknown handle. The copy shares its pixels by reference count, so it
// stays valid if the bitmap is deleted afterwards.
QImage bitmapImage(HBITMAP bitmap) {
  std::lock_guard<std::mutex> lock(bitmaps().mutex);
  auto it = bitmaps().live.find(bitmap);
  return it == bitmaps().live.end() ? QImage() : it->second->image;
}

} // namespace platform::ui

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  using namespace platform::ui;
  int id = resourceId(name);
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(bitmaps().mutex);
    // A name that gives a negative id is treated like an id that was never added.
    auto it = id < 0 ? bitmaps().resources.end()
                     : bitmaps().resources.find({platform::win::moduleOrOwn(instance), id});
    if (it == bitmaps().resources.end()) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    // The bytes are copied so that decoding, which can take long, runs without the lock and is not
    // disturbed by a replacement.
    bytes = it->second;
  }
  QImage image = QImage::fromData(reinterpret_cast<const uchar *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  if (image.isNull()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // One fixed format, whatever the file held, is what lets GetObjectA report 32 bits a pixel for
  // every bitmap.
  auto bitmap = std::make_unique<HBITMAP__>(HBITMAP__{image.convertToFormat(QImage::Format_ARGB32)});
  HBITMAP handle = bitmap.get();
  std::lock_guard<std::mutex> lock(bitmaps().mutex);
  bitmaps().live.emplace(handle, std::move(bitmap));
  return handle;
}

BOOL DeleteObject(HGDIOBJ object) {
  using namespace platform::ui;
  // Declared outside the locked block, so the image is freed after the mutex has been released,
  // also on the early return.
  std::unique_ptr<HBITMAP__> gone;
  {
    std::lock_guard<std::mutex> lock(bitmaps().mutex);
    auto it = bitmaps().live.find(static_cast<HBITMAP>(object));
    if (it != bitmaps().live.end()) {
      gone = std::move(it->second);
      bitmaps().live.erase(it);
      return TRUE;
    }
  }
  if (deleteBrush(object)) // ui_gdi.h: brushes go the same way
    return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

int GetObjectA(HGDIOBJ object, int size, LPVOID buffer) {
  using namespace platform::ui;
  QImage image = bitmapImage(static_cast<HBITMAP>(object));
  if (image.isNull()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!buffer)
    return static_cast<int>(sizeof(BITMAP));
  if (size < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAP bm{};
  bm.bmWidth = image.width();
  bm.bmHeight = image.height();
  // Four bytes a pixel, so a width of 10 gives 40. bmBits stays null: the pixels are not handed
  // out.
  bm.bmWidthBytes = image.width() * 4;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 32;
  std::memcpy(buffer, &bm, sizeof bm);
  return static_cast<int>(sizeof bm);
}

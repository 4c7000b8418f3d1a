// platform/ui/ui_icon.cpp - icon resources, window icons and icon statics
//
// Beneath: QImage (decoded once when the icon is first loaded, safe off the GUI thread),
// QWidget::setWindowIcon and QLabel::setPixmap on the GUI thread.
// Failures: see ui_icon.h.

#include "platform/ui/ui_icon.h"

#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_images_impl.h"
#include "platform/ui/ui_window.h"

#include "platform/win/process_shared.h"

#include "platform/base/last_error.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct HICON__ {
  QImage image;
};

namespace platform::ui {
namespace {

struct IconResource {
  std::string image;
  std::unique_ptr<HICON__> loaded; // made by the first LoadIconA, kept for the process
};

// The process's icons: an icon a library loads from its module is read by the program's
// copy of the layer when a window shows it (and the other way round).
struct IconTable {
  std::mutex mutex;
  std::map<std::pair<HINSTANCE, int>, IconResource> byId;
// Every icon handed out, so that a handle is checked before it is read.
  std::set<HICON> live;
// Icons whose resource was replaced: their handles stay valid.
  std::vector<std::unique_ptr<HICON__>> replaced;
// Icons made from an image (an image list's), each freed by its DestroyIcon.
  std::map<HICON, std::unique_ptr<HICON__>> owned;
};

IconTable &icons() { return platform::win::processShared<IconTable>("platform.ui.icons/2"); }

} // namespace

int resourceId(LPCSTR name) {
  if (!name)
    return -1;
  if (IS_INTRESOURCE(name))
    return static_cast<int>(reinterpret_cast<ULONG_PTR>(name));
  if (name[0] != '#' || name[1] < '0' || name[1] > '9')
    return -1;
  char *end = nullptr;
  long id = std::strtol(name + 1, &end, 10);
  return (*end == '\0' && id <= 0xFFFF) ? static_cast<int>(id) : -1;
}

void addIconResource(HINSTANCE instance, int id, std::string_view image) {
  std::lock_guard<std::mutex> lock(icons().mutex);
  IconResource &resource = icons().byId[{platform::win::moduleOrOwn(instance), id}];
  if (resource.loaded)
    icons().replaced.push_back(std::move(resource.loaded));
  resource.image.assign(image);
}

QImage iconImage(HICON icon) {
  std::lock_guard<std::mutex> lock(icons().mutex);
  return icons().live.count(icon) ? icon->image : QImage();
}

HICON makeOwnedIcon(QImage image) {
  auto icon = std::make_unique<HICON__>(HICON__{std::move(image)});
  HICON handle = icon.get();
  std::lock_guard<std::mutex> lock(icons().mutex);
  icons().owned.emplace(handle, std::move(icon));
  icons().live.insert(handle);
  return handle;
}

void showStaticIcon(WindowRecord &record, HICON icon) {
  record.shownIcon = icon;
  auto *label = qobject_cast<QLabel *>(record.widget.data());
  if (!label)
    return;
  QImage image = iconImage(icon);
  if (image.isNull())
    label->clear();
  else
    label->setPixmap(QPixmap::fromImage(image));
}

void showNamedStaticIcon(WindowRecord &record, const QString &name) {
  HICON icon = LoadIconA(record.instance, name.toUtf8().constData());
  showStaticIcon(record, icon);
}

LRESULT windowIconMessage(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETICON)
    return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? record.bigIcon : record.smallIcon);
  HICON &slot = wParam == ICON_BIG ? record.bigIcon : record.smallIcon;
  HICON previous = slot;
  slot = reinterpret_cast<HICON>(lParam);
  QIcon shown;
  for (HICON icon : {record.bigIcon, record.smallIcon}) {
    QImage image = iconImage(icon);
    if (!image.isNull())
      shown.addPixmap(QPixmap::fromImage(image));
  }
  if (record.widget)
    record.widget->setWindowIcon(shown);
  return reinterpret_cast<LRESULT>(previous);
}

} // namespace platform::ui

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  using namespace platform::ui;
  int id = resourceId(name);
  std::lock_guard<std::mutex> lock(icons().mutex);
  auto it = id < 0 ? icons().byId.end()
                   : icons().byId.find({platform::win::moduleOrOwn(instance), id});
  if (it == icons().byId.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  IconResource &resource = it->second;
  if (!resource.loaded) {
    QImage image = QImage::fromData(reinterpret_cast<const uchar *>(resource.image.data()),
                                    static_cast<int>(resource.image.size()));
    if (image.isNull()) {
      SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
      return nullptr;
    }
    resource.loaded = std::make_unique<HICON__>(HICON__{std::move(image)});
    icons().live.insert(resource.loaded.get());
  }
  return resource.loaded.get();
}

BOOL DestroyIcon(HICON icon) {
  using namespace platform::ui;
  std::unique_ptr<HICON__> gone;
  std::lock_guard<std::mutex> lock(icons().mutex);
  if (!icons().live.count(icon)) {
    SetLastError(ERROR_INVALID_CURSOR_HANDLE);
    return FALSE;
  }
  auto owned = icons().owned.find(icon);
  if (owned != icons().owned.end()) {
    icons().live.erase(icon);
    // Freed outside the lock: the picture may be large.
    gone = std::move(owned->second);
    icons().owned.erase(owned);
  }
  return TRUE; // a shared icon stays
}

// configurer/ProgramImages.cpp - the icon and logo images

#include "configurer/ProgramImages.h"

#include "configurer/ConfigurerIds.h"

#include "resources/icons/icon_images.h"

#include <mutex>

namespace {

// Registers the embedded pictures as icon and bitmap resources on first use, then loads them by
// id. Each loader calls registerImages itself, so they can be called in any order. Registration
// and loading both use a null module and must keep matching.
void registerImages() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addIconResource(nullptr, IDR_MAINFRAME,
                                  resources::icons::iconImage("PlimCfg.png"));
    platform::ui::addIconResource(nullptr, IDB_LOGO,
                                  resources::icons::iconImage("PlimCfgLogo.png"));
    platform::ui::addBitmapResource(nullptr, IDB_OPTION_IMAGES,
                                    resources::icons::iconImage("PlimCfgOptions.png"));
  });
}

} // namespace

HICON LoadProgramIcon() {
  registerImages();
  return LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

HICON LoadLogoPicture() {
  registerImages();
  return LoadIconA(nullptr, MAKEINTRESOURCEA(IDB_LOGO));
}

HIMAGELIST LoadOptionImages() {
  registerImages();
  // Cuts the bitmap into images 16 pixels wide and makes its white pixels transparent.
  return ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(IDB_OPTION_IMAGES), 16, 1,
                              RGB(255, 255, 255));
}

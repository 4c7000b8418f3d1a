// gateway/config/ProgramIcon.cpp - the binding program's icon (icon resource 128)

#include "gateway/config/ProgramIcon.h"

#include "gateway/config/PlimGateConfigIds.h"

#include "resources/icons/icon_images.h"

#include <mutex>

// Registers the embedded image as an icon resource on the first call, even when threads race for
// it, then loads the icon by its number.
HICON LoadProgramIcon() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addIconResource(nullptr, IDR_MAINFRAME,
                                  resources::icons::iconImage("PlimGateConfig.png"));
  });
  return LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

// configurer/ProgramImages.h - the configurer's pictures: its icon (128), the logo (131) and
// the option list's images (bitmap 133)
//
// The icon and the logo are kept as icon resources of the program, the option images as a
// bitmap resource, registered once from the images built into the program.
// Failures: NULL (with the window layer's last error) when an image cannot be read.
#pragma once

#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_image_list.h"

HICON LoadProgramIcon();
// The splash picture; registers it on first use.
HICON LoadLogoPicture();
// The option list's images, 16 pixels wide, white transparent: 0 absent, 1 present.
HIMAGELIST LoadOptionImages();

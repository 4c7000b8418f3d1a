// configurer/ProgramImages.h - the configurer's pictures: its icon (128) and the logo (131)
//
// Both are kept as icon resources of the program (the layer keeps pictures as icons),
// registered once from the images built into the program.
// Failures: NULL (with the window layer's last error) when an image cannot be read.
#pragma once

#include "platform/ui/ui_icon.h"

HICON LoadProgramIcon();
// The splash picture; registers it on first use.
HICON LoadLogoPicture();

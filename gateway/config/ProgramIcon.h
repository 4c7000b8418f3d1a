// gateway/config/ProgramIcon.h - the binding program's icon (icon resource 128)
//
// Failures: NULL (with the window layer's last error) when the image cannot be read.
#pragma once

#include "platform/ui/ui_icon.h"

// Keeps the program icon as resource IDR_MAINFRAME of the program (once) and gives its
// shared handle, valid for the life of the process.
HICON LoadProgramIcon();

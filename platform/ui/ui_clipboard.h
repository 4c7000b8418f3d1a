// platform/ui/ui_clipboard.h - clipboard format numbers
//
// RegisterClipboardFormatA gives the number of a named format from the same table as
// RegisterWindowMessageA, as on Windows: one number per name (without regard to case)
// for the process's life, the same for a program and the plug-ins it loads.
// Failures: 0 with ERROR_INVALID_PARAMETER for an empty name.
#pragma once

#include "platform/ui/ui_types.h"

UINT RegisterClipboardFormatA(LPCSTR name);

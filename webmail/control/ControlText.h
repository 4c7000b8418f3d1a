// webmail/control/ControlText.h - the controls' failure texts, formatted
//
// The texts the controls hand the page (Fail) or show (the download's message box) are
// fixed formats with numbers and names filled in; this formats one, cut to 1023 bytes.
#pragma once

#include "platform/base/types.h"

#include <string>

std::string FormatControlText(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A Win32 or kit code as the texts show it (%d).
inline int ControlCode(DWORD error) { return static_cast<int>(error); }

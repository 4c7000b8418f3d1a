// webmail/control/ControlText.cpp - formatting the controls' failure texts

#include "webmail/control/ControlText.h"

#include <cstdarg>
#include <cstdio>

// Formats into a fixed stack buffer whose size bounds vsnprintf, so longer text is cut but still
// terminated.
std::string FormatControlText(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// server/TextFormat.h - printf-style text of any length for the service's files
//
// The run log, the critical-error file and the task history are built from printf
// patterns whose insertions (folder and store names, descriptions) have no set length.
// Failures: an empty text when the pattern cannot be formatted.
#pragma once

#include <cstdio>
#include <string>

template <typename... Args> std::string FormatText(const char* pattern, Args... args) {
  int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0)
    return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

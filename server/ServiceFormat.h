// server/ServiceFormat.h - printf-style texts for the service's traces, events and files
//
// The service builds its report texts from the patterns it traces, so one helper gives
// them as strings.
// Failures: a pattern that formats to nothing gives an empty text. Allocates.
#pragma once

#include <cstdio>
#include <string>

template <typename... Args> std::string FormatServiceText(const char* pattern, Args... args) {
  int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0)
    return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, args...);
  text.resize(static_cast<size_t>(length));
  return text;
}

// common/PlainFileName.cpp - plain file names and archive names

#include "common/PlainFileName.h"

namespace {

// Takes unsigned char because bytes from 0x80 up are negative where char is signed and would pass
// for controls.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPlainNameLength || name == "." || name == "..")
    return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || isControl(static_cast<unsigned char>(c)))
      return false;
  return true;
}

std::string ZipNameFor(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return name + ".ZIP";
  // dot + 1 keeps the dot: "a.tar.gz" gives "a.tar.ZIP" and "a." gives "a.ZIP".
  return name.substr(0, dot + 1) + "ZIP";
}

// platform/zipkit/member_name.cpp - the one rule for names taken from an archive
//
// A stored name is outside input. Extraction never builds a path from it beyond its
// last element, and refuses names whose intent is to climb out of a folder or to
// hide in control characters, rather than silently "repairing" them.

#include "platform/zipkit/zipkit.h"

namespace platform::zipkit {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasControlCharacter(std::string_view name) {
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

bool isAbsolute(std::string_view name) {
  if (isSeparator(name.front())) {
    return true;
  }
  bool driveLetter =
      (name.front() >= 'A' && name.front() <= 'Z') || (name.front() >= 'a' && name.front() <= 'z');
  return name.size() >= 2 && driveLetter && name[1] == ':';
}

bool hasParentElement(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) {
      ++end;
    }
    if (name.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

} // namespace

int checkMemberName(std::string_view storedName, std::string *baseName) {
  if (storedName.empty() || hasControlCharacter(storedName) || isAbsolute(storedName) ||
      hasParentElement(storedName)) {
    return kKitUnsafeName;
  }
  std::size_t cut = storedName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? storedName : storedName.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") {
    return kKitUnsafeName;
  }
  if (baseName != nullptr) {
    baseName->assign(last);
  }
  return kKitOk;
}

} // namespace platform::zipkit

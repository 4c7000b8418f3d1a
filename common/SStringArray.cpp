// common/SStringArray.cpp - split, join and membership of string lists

#include "common/SStringArray.h"

#include "platform/base/string_util.h"

#include <algorithm>

void SStringArray::Split(const std::string& text, char separator) {
  clear();
  std::string piece;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      // Only a comma or a backslash is protected, even when the separator is another
      // character: stored lists rely on exactly this.
      if (next == ',' || next == '\\') {
        piece += next;
        ++i;
        continue;
      }
      // Any other character stays as it is, after the backslash; a separator there
      // still ends the piece.
      piece += ch;
      continue;
    }
    if (ch == separator) {
      push_back(SString(std::move(piece)));
      piece.clear();
      continue;
    }
    piece += ch;
  }
  if (!piece.empty())
    push_back(SString(std::move(piece)));
}

SString SStringArray::Join(const std::string& separator) const {
  SString joined;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0)
      joined += separator;
    joined += (*this)[i];
  }
  return joined;
}

bool SStringArray::Contains(const std::string& text, bool ignoreCase) const {
  return std::any_of(begin(), end(), [&](const SString& element) {
    return ignoreCase ? platform::iequalsText(element, text) : element == text;
  });
}

bool SStringArray::AddUnique(const std::string& text, bool ignoreCase) {
  if (Contains(text, ignoreCase))
    return false;
  push_back(SString(text));
  return true;
}

bool SStringArray::Remove(const std::string& text) {
  auto it = std::find(begin(), end(), text);
  if (it == end())
    return false;
  erase(it);
  return true;
}

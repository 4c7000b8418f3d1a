// clientext/ClientPaths.cpp - safe base names and textual containment of paths

#include "clientext/ClientPaths.h"

#include <vector>

namespace {

constexpr size_t kMaxExtensionChars = 16;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The components of a path; nothing when one of them is "." or "..".
std::optional<std::vector<std::string_view>> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end]))
      ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..")
      return std::nullopt;
    if (!part.empty())
      parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

} // namespace

std::optional<std::string> SafeBaseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // "." and ".." (any name of dots alone) name folders; a leading dot is part of a name.
  if (base.find_first_not_of('.') == std::string_view::npos)
    return std::nullopt;
  for (char c : base)
    if (c == ':' || isControl(static_cast<unsigned char>(c)))
      return std::nullopt;
  return std::string(base);
}

bool IsSafeBaseName(std::string_view name) {
  auto safe = SafeBaseName(name);
  return safe && *safe == name;
}

bool IsSafeExtension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionChars)
    return false;
  for (char c : extension)
    if (!isAsciiAlnum(c))
      return false;
  return true;
}

std::string ExtensionOf(std::string_view name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

bool IsPathInsideFolder(std::string_view path, std::string_view folder) {
  auto inner = componentsOf(path);
  auto outer = componentsOf(folder);
  if (!inner || !outer || outer->empty() || inner->size() <= outer->size())
    return false;
  // Both absolute or both relative: a leading separator is part of what a path says.
  if (path.empty() || folder.empty() || isSeparator(path.front()) != isSeparator(folder.front()))
    return false;
  for (size_t i = 0; i < outer->size(); ++i)
    if ((*inner)[i] != (*outer)[i])
      return false;
  return true;
}

std::string JoinClientPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  char separator = path.find('\\') != std::string::npos ? '\\' : '/';
  if (!path.empty() && !isSeparator(path.back()))
    path += separator;
  path += name;
  return path;
}

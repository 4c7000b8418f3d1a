// platform/base/string_util.cpp - Windows C string calls with ASCII case folding

#include "platform/base/string_util.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <vector>

#include <locale.h>

namespace {

int foldedByte(const char *text, std::size_t i) {
  return static_cast<unsigned char>(platform::toLowerAscii(text[i]));
}

} // namespace

int lstrlenA(LPCSTR text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int maxLength) {
  if (!destination || !source)
    return nullptr;
  if (maxLength <= 0)
    return destination;
  int i = 0;
  for (; i < maxLength - 1 && source[i] != '\0'; ++i)
    destination[i] = source[i];
  destination[i] = '\0';
  return destination;
}

int lstrcmpiA(LPCSTR first, LPCSTR second) {
  if (!first || !second)
    return first == second ? 0 : first ? 1 : -1;
  const int difference = _stricmp(first, second);
  return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

int _stricmp(const char *first, const char *second) {
  return _strnicmp(first, second, static_cast<std::size_t>(-1));
}

int _strnicmp(const char *first, const char *second, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int a = foldedByte(first, i);
    const int b = foldedByte(second, i);
    if (a != b || a == 0)
      return a - b;
  }
  return 0;
}

namespace platform {

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    c = toLowerAscii(c);
  return lower;
}

bool iequals(std::string_view first, std::string_view second) {
  if (first.size() != second.size())
    return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (toLowerAscii(first[i]) != toLowerAscii(second[i]))
      return false;
  }
  return true;
}

namespace {

// The C.UTF-8 locale, made once and never freed (it lives as long as the process).
locale_t utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

// The text's characters folded to lower case; nothing when it is not valid UTF-8.
std::optional<std::vector<wint_t>> foldedCharacters(std::string_view text, locale_t locale) {
  std::vector<wint_t> folded;
  std::mbstate_t state{};
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    wchar_t character = 0;
    std::size_t used = ::mbrtowc(&character, at, left, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2))
      return std::nullopt;
    if (used == 0) // an embedded NUL is one byte
      used = 1;
    folded.push_back(::towlower_l(static_cast<wint_t>(character), locale));
    at += used;
    left -= used;
  }
  return folded;
}

} // namespace

bool iequalsText(std::string_view first, std::string_view second) {
  locale_t locale = utf8Locale();
  if (locale == static_cast<locale_t>(nullptr))
    return iequals(first, second);
  // mbrtowc reads the thread's locale: take C.UTF-8 for this thread while decoding.
  locale_t previous = ::uselocale(locale);
  auto a = foldedCharacters(first, locale);
  auto b = foldedCharacters(second, locale);
  ::uselocale(previous);
  if (!a || !b)
    return iequals(first, second);
  return *a == *b;
}

} // namespace platform

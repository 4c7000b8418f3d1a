// common/SString.h - the system's string class
//
// SString is the framework string of 8-bit characters with the few operations the
// whole system relies on: bounded formatting, escaping of separators and control
// characters so that a value can travel inside a delimited list, and the text of a
// system error code. The escaping rules are part of the stored list formats.
#pragma once

#include "platform/base/types.h"

#include <cstdarg>
#include <string>
#include <string_view>

// Written before the separator that follows a name ending with a backslash. Escaped
// names never hold a raw tab, so the pair cannot be read any other way.
inline constexpr char kFolderPathGuard = '\t';

class SString : public std::string {
public:
  // Formatting keeps at most this many characters (the buffer is 1024 bytes).
  static constexpr size_t kFormatLimit = 1022;

  SString() = default;
  SString(const SString&) = default;
  SString(SString&&) = default;
  SString& operator=(const SString&) = default;
  SString& operator=(SString&&) = default;
  SString(const std::string& text) : std::string(text) {}
  SString(std::string&& text) : std::string(std::move(text)) {}
  SString(const char* text) : std::string(text ? text : "") {}
  SString(const char* text, int length);
  // The character repeated `count` times; empty when count <= 0.
  SString(char ch, int count);
  // The text of string-table entry `id` of the deliverable; empty when missing.
  explicit SString(UINT id);
  // "%d " of the number followed by the text.
  SString(int number, const char* text);
  // The text followed by "%d " of the number (the tag tells it from text+length).
  struct NumberLast {};
  SString(const char* text, int number, NumberLast);

  // Replaces the value with the formatted text, cut to kFormatLimit characters.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Rewrites the value so that it can travel inside a delimited list: each backslash
  // doubled, each character of `specials` preceded by a backslash, tab/CR/LF written
  // as \t, \r, \n.
  void Escape(const char* specials);
  // Undoes Escape: \n, \r, \t become control characters, a backslash before anything
  // else yields that character, a backslash at the very end is dropped.
  void Unescape();

  // Folder path text: names joined by single backslashes, each name escaped with "\\"
  // as its special character. Scanning from the end, a backslash is a separator when
  // it is not the first character and not preceded by another backslash (a doubled
  // backslash is part of a name). So a name that begins with backslashes reads back
  // whole; after a name that ends with one, the separator is kFolderPathGuard and a
  // backslash, since the doubled backslashes would otherwise run into the separator and
  // read as the start of the next name. Each gives the whole text when there is no
  // separator.
  // The text before the last separator.
  SString GetParentPath() const;
  // The element before the last separator (as written, still escaped).
  SString GetParentName() const;
  // The last element, unescaped.
  SString GetLeafName() const;

  // The system's message text for `code` in the default language; empty when none.
  static SString FromSystemMessage(DWORD code);

  // Shows the value in a message box through a level-0 trace line; the value is
  // printed literally, never used as a format.
  void ShowMessage() const;
};

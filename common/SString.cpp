// common/SString.cpp - formatting, escaping and system texts of SString

#include "common/SString.h"

#include "common/ExecutionTrace.h"
#include "platform/base/format_message.h"
#include "platform/win/string_resource.h"

#include <algorithm>
#include <cstdio>

// Builds, formats, escapes and takes apart 8-bit texts on top of the standard string. Constructors
// that take a number go through Format, which hands its arguments to FormatV, so the length limit
// holds for them too. Escape and Unescape are a pair: the first only rewrites the value when
// something needed it, the second reads left to right. The path methods share two helpers, one
// that finds a separator from the end and one that finds where it begins. They cut the text
// without unescaping it, except for the leaf.
SString::SString(const char* text, int length) {
  if (text && length > 0)
    assign(text, static_cast<size_t>(length));
}

SString::SString(char ch, int count) {
  // A negative count must not reach the cast, where it would become a huge size_t.
  if (count > 0)
    assign(static_cast<size_t>(count), ch);
}

SString::SString(UINT id) {
  std::string text;
  if (platform::win::findString(AfxGetResourceHandle(), id, text))
    assign(text);
}

SString::SString(int number, const char* text) {
  Format("%d ", number);
  append(text ? text : "");
}

SString::SString(const char* text, int number, NumberLast) {
  SString tail;
  tail.Format("%d ", number);
  assign(text ? text : "");
  append(tail);
}

void SString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void SString::FormatV(const char* format, va_list args) {
  char buffer[kFormatLimit + 2];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) {
    clear();
    return;
  }
  // vsnprintf returns the length the whole text would have had, so 1500 characters give n = 1500
  // while the buffer holds 1023; the minimum keeps 1022 of them.
  assign(buffer, std::min(static_cast<size_t>(n), kFormatLimit));
}

void SString::Escape(const char* specials) {
  std::string_view special(specials ? specials : "");
  std::string out;
  out.reserve(size() + 8);
  bool changed = false;
  for (char ch : *this) {
    switch (ch) {
    // The continue goes to the next character of the loop, so a backslash that is also listed in
    // `specials` is not escaped a second time.
    case '\\': out += "\\\\"; changed = true; continue;
    case '\t': out += "\\t"; changed = true; continue;
    case '\r': out += "\\r"; changed = true; continue;
    case '\n': out += "\\n"; changed = true; continue;
    }
    if (special.find(ch) != std::string_view::npos) {
      out += '\\';
      changed = true;
    }
    out += ch;
  }
  if (changed)
    assign(std::move(out));
}

void SString::Unescape() {
  std::string out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    char ch = (*this)[i];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (i + 1 == size())
      break; // a backslash at the very end is dropped
    // Stepping over the escaped character here keeps two backslashes followed by n as one
    // backslash and an n, not a line feed.
    char next = (*this)[++i];
    switch (next) {
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    default: out += next; break;
    }
  }
  assign(std::move(out));
}

namespace {

// The position of the last folder-path separator before `end`, or npos.
size_t lastSeparator(const std::string& text, size_t end) {
  size_t i = end;
  while (i > 0) {
    --i;
    if (text[i] != '\\')
      continue;
    if (i > 0 && text[i - 1] == '\\') {
      --i; // a doubled backslash belongs to a name
      continue;
    }
    if (i == 0)
      return std::string::npos;
    return i;
  }
  return std::string::npos;
}

// Where the separator at `separator` begins: at the guard before it when the name
// before it ends with a backslash.
size_t separatorStart(const std::string& text, size_t separator) {
  // In A, two backslashes, tab, backslash, B the separator is at 4 and the guard at 3, so the name
  // before it ends at 3 and the tab is left out.
  if (separator >= 2 && text[separator - 1] == kFolderPathGuard && text[separator - 2] == '\\')
    return separator - 1;
  return separator;
}

} // namespace

SString SString::GetParentPath() const {
  size_t last = lastSeparator(*this, size());
  return last == npos ? *this : SString(substr(0, separatorStart(*this, last)));
}

SString SString::GetParentName() const {
  size_t last = lastSeparator(*this, size());
  if (last == npos)
    return *this;
  size_t end = separatorStart(*this, last);
  size_t before = lastSeparator(*this, end);
  // For A\B\C the last separator is at 3 and the one before at 1, which gives the range 2 to 3,
  // the name B.
  size_t from = before == npos ? 0 : before + 1;
  return SString(substr(from, end - from));
}

SString SString::GetLeafName() const {
  size_t last = lastSeparator(*this, size());
  SString leaf = last == npos ? *this : SString(substr(last + 1));
  if (last != npos)
    leaf.Unescape();
  return leaf;
}

SString SString::FromSystemMessage(DWORD code) {
  char buffer[1024];
  // No arguments are passed, so inserts such as %1 in a system message must stay as plain text.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  if (n == 0)
    return SString();
  return SString(buffer, static_cast<int>(n));
}

void SString::ShowMessage() const { Trace(0, "%s", c_str()); }

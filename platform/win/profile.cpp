// platform/win/profile.cpp - the INI rules of profile.h, applied to a file's text
//
// Text is parsed into lines that remember where they sit in the original bytes, so an
// edit splices only what it changes and every other byte is written back as it was.

#include "platform/win/profile.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/profile_impl.h"

#include <cstring>
#include <optional>
#include <utility>

namespace platform::win {
namespace {

// Reads and edits INI text held in memory, then offers those operations through the Windows
// profile calls. The text is split into classified lines whose offsets point back into it; lookups
// walk the lines of the first section with the wanted name, and edits copy the untouched spans
// around a change into a new string. The Windows calls first look for a text bound to the file
// name on the calling thread and turn to the file only when there is none. Reads copy their result
// into the caller's buffer, while writes check names and values before an edit begins.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kNewFileLineEnd = "\r\n";

enum class LineKind { Other, Section, Key };

// One line of the parsed text. The offsets index that text, and name and value are views into it,
// so the text must outlive the lines and stay unchanged while they are used. The gap between end
// and next is the line ending: replacing begin to end keeps it, removing begin to next takes it
// away as well.
struct Line {
  size_t begin = 0; // first byte of the line's text
  size_t end = 0;   // one past its text, before CR LF or LF
  size_t next = 0;  // first byte of the next line
  LineKind kind = LineKind::Other;
  std::string_view name;  // section name or key, trimmed
  std::string_view value; // a key's value, trimmed, quotes kept
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Only ASCII letters are folded, so "Path" matches "PATH", while bytes outside a to z must be
// equal. The result therefore does not depend on the locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z')
      y = static_cast<char>(y - 'a' + 'A');
    if (x != y)
      return false;
  }
  return true;
}

// Splits text into lines and classifies each one. A line stays Other when it is blank, starts with
// ';', has no '=', or stands before the first section header, so lookups pass over it while edits
// can still copy its bytes.
std::vector<Line> parse(std::string_view text) {
  std::vector<Line> lines;
  // A leading UTF-8 mark is stepped over, or the first line would not begin with '[' and its
  // header would be missed. Offsets still count from the start of the text, so edits keep the
  // mark.
  size_t at = text.substr(0, kUtf8Mark.size()) == kUtf8Mark ? kUtf8Mark.size() : 0;
  bool inSection = false;
  while (at < text.size()) {
    Line line;
    line.begin = at;
    size_t feed = text.find('\n', at);
    line.next = feed == std::string_view::npos ? text.size() : feed + 1;
    line.end = feed == std::string_view::npos ? text.size() : feed;
    // Just one CR belongs to the line ending: in "a=b\r\r\n" the value is "b\r", because trim
    // removes blanks and tabs but no CR.
    if (line.end > line.begin && text[line.end - 1] == '\r')
      --line.end;
    std::string_view content = trim(text.substr(line.begin, line.end - line.begin));
    if (!content.empty() && content.front() == '[') {
      size_t close = content.find(']');
      // Text after the first ']' is ignored. Without a ']' the line stays Other even when it holds
      // a '=', and the section before it goes on.
      if (close != std::string_view::npos) {
        line.kind = LineKind::Section;
        line.name = trim(content.substr(1, close - 1));
        inSection = true;
      }
    } else if (inSection && !content.empty() && content.front() != ';') {
      size_t equals = content.find('=');
      // The first '=' splits the line, so "a=b=c" gives the key "a" with the value "b=c".
      if (equals != std::string_view::npos) {
        line.kind = LineKind::Key;
        line.name = trim(content.substr(0, equals));
        line.value = trim(content.substr(equals + 1));
      }
    }
    lines.push_back(line);
    at = line.next;
  }
  return lines;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Gives the first match at or after from. Lookups use the default and so see just the first of
// several sections with the same name; withoutProfileSection passes header + 1 to reach the
// repeats.
size_t findSection(const std::vector<Line>& lines, std::string_view section, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].kind == LineKind::Section && sameName(lines[i].name, section))
      return i;
  return kNone;
}

// Index of the line after the section whose header is at `header`.
size_t sectionEnd(const std::vector<Line>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != LineKind::Section)
    ++i;
  return i;
}

// The line ending the file already uses, CR LF for a file without one.
std::string_view lineEnd(std::string_view text) {
  size_t feed = text.find('\n');
  if (feed == std::string_view::npos)
    return kNewFileLineEnd;
  return feed > 0 && text[feed - 1] == '\r' ? std::string_view("\r\n") : std::string_view("\n");
}

// Appends a line ending unless `out` is empty or already ends a line. Readers take a
// bare CR at the very end for the last line's end: a LF completes it (another CR would
// join the line's value, and a LF in its place would make an earlier CR the line end,
// taking it from the value).
void endLastLine(std::string& out, std::string_view eol) {
  if (out.empty() || out.back() == '\n')
    return;
  if (out.back() == '\r')
    out += '\n';
  else
    out += eol;
}

std::string keyLine(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  return line;
}

// Used when the section does not exist yet. The last line is ended first, or the new header would
// become part of it and not be recognised.
std::string appendSection(std::string_view text, std::string_view section,
                          const std::vector<std::string>& lines) {
  std::string_view eol = lineEnd(text);
  std::string out(text);
  endLastLine(out, eol);
  out += '[';
  out += section;
  out += ']';
  out += eol;
  for (const std::string& line : lines) {
    out += line;
    out += eol;
  }
  return out;
}

} // namespace

// Returns a copy, not a view, so callers may pass a temporary text. A key written as "key=" gives
// an empty string, while a missing key or section gives nullopt. Quotes are still on the value.
std::optional<std::string> findProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
  std::vector<Line> lines = parse(text);
  size_t header = findSection(lines, section);
  if (header == kNone)
    return std::nullopt;
  for (size_t i = header + 1, end = sectionEnd(lines, header); i < end; ++i)
    if (lines[i].kind == LineKind::Key && sameName(lines[i].name, key))
      return std::string(lines[i].value);
  return std::nullopt;
}

// Takes off one matching pair only. The length check keeps a lone quote character from counting as
// both the opening and the closing one.
std::string_view stripProfileQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// Reads blanks, an optional sign and then digits up to the first other character: " -12ab" gives
// -12 and "ab" gives 0. Too large a number wraps: "4294967295" becomes -1.
INT parseProfileInt(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && isBlank(value[at]))
    ++at;
  bool negative = false;
  if (at < value.size() && (value[at] == '-' || value[at] == '+'))
    negative = value[at++] == '-';
  std::uint32_t number = 0; // wraps as Windows' 32-bit result does
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
    number = number * 10u + static_cast<std::uint32_t>(value[at] - '0');
  return static_cast<INT>(negative ? 0u - number : number);
}

std::vector<std::string> profileSectionNames(std::string_view text) {
  std::vector<std::string> names;
  for (const Line& line : parse(text))
    if (line.kind == LineKind::Section)
      names.emplace_back(line.name);
  return names;
}

std::vector<std::string> profileKeyNames(std::string_view text, std::string_view section) {
  std::vector<std::string> names;
  std::vector<Line> lines = parse(text);
  size_t header = findSection(lines, section);
  if (header == kNone)
    return names;
  for (size_t i = header + 1, end = sectionEnd(lines, header); i < end; ++i)
    if (lines[i].kind == LineKind::Key)
      names.emplace_back(lines[i].name);
  return names;
}

// Rebuilds each key line as name=value, without blanks around either part and without comments,
// but with the quotes kept. An existing section without keys gives an empty list, a missing one
// nullopt.
std::optional<std::vector<std::string>> profileSectionLines(std::string_view text,
                                                            std::string_view section) {
  std::vector<Line> lines = parse(text);
  size_t header = findSection(lines, section);
  if (header == kNone)
    return std::nullopt;
  std::vector<std::string> found;
  for (size_t i = header + 1, end = sectionEnd(lines, header); i < end; ++i)
    if (lines[i].kind == LineKind::Key)
      found.push_back(keyLine(lines[i].name, lines[i].value));
  return found;
}

// Sets a key, or removes it when value is nullopt; removing from a missing section returns the
// text as it was. Setting replaces the first matching key of the section, and removing takes out
// every match in it, so that an earlier duplicate does not uncover a later one.
std::string withProfileValue(std::string_view text, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value) {
  std::vector<Line> lines = parse(text);
  size_t header = findSection(lines, section);
  if (header == kNone)
    return value ? appendSection(text, section, {keyLine(key, *value)}) : std::string(text);
  size_t end = sectionEnd(lines, header);
  if (!value) {
    std::string out;
    size_t copied = 0;
    for (size_t i = header + 1; i < end; ++i) {
      if (lines[i].kind != LineKind::Key || !sameName(lines[i].name, key))
        continue;
      // Copies what lies between the previous removed line and this one, then moves past this
      // line's ending. The tail after the last match is appended below the loop.
      out.append(text.substr(copied, lines[i].begin - copied));
      copied = lines[i].next;
    }
    out.append(text.substr(copied));
    return out;
  }
  size_t lastKey = header;
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind != LineKind::Key)
      continue;
    if (sameName(lines[i].name, key)) {
      // The key keeps the spelling the file has, and the old line ending follows from the tail;
      // blanks before the key and around the '=' are dropped.
      std::string out(text.substr(0, lines[i].begin));
      out += keyLine(lines[i].name, *value);
      out.append(text.substr(lines[i].end));
      return out;
    }
    lastKey = i;
  }
  // A new key goes after the section's last key, or after its header when it has none, and so
  // before trailing blank lines and comments. Adding y=2 to "[a]\nx=1\n\n[b]\n" gives
  // "[a]\nx=1\ny=2\n\n[b]\n".
  const Line& after = lines[lastKey];
  std::string_view eol = lineEnd(text);
  // The last line of a file may end without a line feed, or with a bare CR: the line is
  // ended as endLastLine ends it, and the new key starts a line of its own.
  const bool endsLine = after.next > after.begin && text[after.next - 1] == '\n';
  std::string out(text.substr(0, after.next));
  // Here the line is the last of the text. The new key takes over that place without a line feed
  // of its own: "[a]\nx=1" becomes "[a]\nx=1\ny=2".
  if (!endsLine) {
    endLastLine(out, eol);
    out += keyLine(key, *value);
  } else {
    out += keyLine(key, *value);
    out += eol;
  }
  out.append(text.substr(after.next));
  return out;
}

// Removes every section of that name, from its header up to the next header or the end of the
// text, including comments and blank lines between them. Without a match the text comes back
// unchanged.
std::string withoutProfileSection(std::string_view text, std::string_view section) {
  std::vector<Line> lines = parse(text);
  std::string out;
  size_t copied = 0;
  for (size_t header = findSection(lines, section); header != kNone;
       header = findSection(lines, section, header + 1)) {
    size_t end = sectionEnd(lines, header);
    size_t stop = end < lines.size() ? lines[end].begin : text.size();
    out.append(text.substr(copied, lines[header].begin - copied));
    copied = stop;
  }
  out.append(text.substr(copied));
  return out;
}

// Replaces the body of the first section of that name and keeps its header line. New lines are
// written as given, and old comments in the body go with the old keys.
std::string withProfileSection(std::string_view text, std::string_view section,
                               const std::vector<std::string>& newLines) {
  std::vector<Line> lines = parse(text);
  size_t header = findSection(lines, section);
  if (header == kNone)
    return appendSection(text, section, newLines);
  size_t end = sectionEnd(lines, header);
  size_t bodyStart = lines[header].next;
  // Ends after the last line that is not blank, so the blank lines that set off the next section
  // survive. With "[a]\nx=1\n; c\n\n[b]\n" and the new line y=2 the result is "[a]\ny=2\n\n[b]\n".
  size_t bodyStop = bodyStart;
  for (size_t i = header + 1; i < end; ++i)
    if (!trim(text.substr(lines[i].begin, lines[i].end - lines[i].begin)).empty())
      bodyStop = lines[i].next;
  std::string_view eol = lineEnd(text);
  std::string out(text.substr(0, bodyStart));
  if (!newLines.empty())
    endLastLine(out, eol);
  for (const std::string& line : newLines) {
    out += line;
    out += eol;
  }
  // Later sections of the same name are dropped from the rest, so the new lines are the only
  // content left under that name.
  out += withoutProfileSection(text.substr(bodyStop), section);
  return out;
}

// Cuts the value to fit and always ends it with a NUL when there is a buffer: "hello" with size 4
// stores "hel" and returns 3, the length without the NUL.
DWORD copyProfileString(std::string_view value, LPSTR buffer, DWORD size) {
  if (!buffer || size == 0)
    return 0;
  size_t count = std::min<size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), count);
  buffer[count] = '\0';
  return static_cast<DWORD>(count);
}

// Writes the items each with its NUL, then one more NUL to close the list. The count returned
// includes the items' NULs but not the closing one, so "ab" and "cd" in a buffer of 7 give 6. A
// list that is cut short returns size - 2, by which a caller can tell.
DWORD copyProfileList(const std::vector<std::string>& items, LPSTR buffer, DWORD size) {
  if (!buffer || size == 0)
    return 0;
  // Two NULs do not fit here, and size - 2 below would wrap round for this unsigned size.
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  size_t at = 0;
  for (const std::string& item : items) {
    if (at + item.size() + 1 > size - 1) { // no room for it and the closing NUL
      // With "ab" and "cd" in a buffer of 6, at is 3 and room is 1: the buffer holds "ab", NUL,
      // "c", NUL, NUL and 4 is returned. When the earlier items filled size - 1 bytes, at is past
      // size - 2 and the test avoids a wrapped subtraction.
      size_t room = at <= size - 2 ? size - 2 - at : 0;
      std::memcpy(buffer + at, item.data(), std::min(room, item.size()));
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + at, item.c_str(), item.size() + 1);
    at += item.size() + 1;
  }
  buffer[at] = '\0';
  // An empty list also needs both NULs; size is at least 2 here.
  if (at == 0)
    buffer[1] = '\0';
  return static_cast<DWORD>(at);
}

namespace {
// Innermost binding of this thread, linked outwards through outer_. Other threads do not see it
// and go to the file.
thread_local ProfileTextBinding* tProfileBindings = nullptr;
} // namespace

// Puts this binding on top of the thread's stack, so it hides an outer one for the same file.
// Bindings must end in reverse order and on the thread that made them, because the destructor
// simply restores outer_. A name that cannot be resolved is kept as its own path.
ProfileTextBinding::ProfileTextBinding(const std::string& fileName, std::string text)
    : name_(fileName), text_(std::move(text)), outer_(tProfileBindings) {
  auto path = resolvePath(fileName);
  path_ = path ? *path : fileName;
  tProfileBindings = this;
}

ProfileTextBinding::~ProfileTextBinding() { tProfileBindings = outer_; }

// Searches from the innermost binding outwards and returns a pointer into the binding, valid only
// while that binding lives. Edits made through it change the bound text.
std::string* ProfileTextBinding::find(std::string_view fileName) {
  std::optional<std::string> path;
  for (ProfileTextBinding* binding = tProfileBindings; binding; binding = binding->outer_) {
    if (binding->name_ == fileName)
      return &binding->text_;
    // The path is resolved once at most, and only when a binding's name differs from the one asked
    // for. An empty path marks a failed resolve and never matches.
    if (!path) {
      auto resolved = resolvePath(fileName);
      path = resolved ? *resolved : std::string();
    }
    if (!path->empty() && binding->path_ == *path)
      return &binding->text_;
  }
  return nullptr;
}

} // namespace platform::win

namespace {

using platform::win::copyProfileList;
using platform::win::copyProfileString;

// Where a profile file name leads: shares, drive letters and relative names resolved.
platform::Result<std::string> profilePath(LPCSTR fileName) {
  if (!fileName || !*fileName)
    return platform::fail(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), "profile: no file name");
  return platform::win::resolvePath(fileName);
}

// The file's text; empty when it is missing or unreadable (reads then give defaults).
std::string profileText(LPCSTR fileName) {
  std::string text;
  if (fileName)
    if (const std::string* bound = platform::win::ProfileTextBinding::find(fileName))
      return *bound;
  auto path = profilePath(fileName);
  if (!path || platform::win::readProfileFile(*path, &text) != ERROR_SUCCESS)
    text.clear();
  return text;
}

// Resolves the file name and replaces the file with `edit` applied.
DWORD editProfile(LPCSTR fileName, const std::function<void(std::string&)>& edit) {
  // A bound text is edited in memory and the file is not touched. Otherwise the return value is a
  // Win32 code, ready for finishWrite.
  if (fileName)
    if (std::string* bound = platform::win::ProfileTextBinding::find(fileName)) {
      edit(*bound);
      return ERROR_SUCCESS;
    }
  auto path = profilePath(fileName);
  if (!path)
    return platform::win::win32CodeOf(path.code());
  return platform::win::replaceProfileFile(*path, edit);
}

// A CR or LF inside a name or value would split it when the text is next parsed, and the rest
// could be read as another key or header.
bool breaksLines(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The parser ends a section name at the first ']' and a key at the first '='. A key "a=b" would be
// read back as "a", so such names are refused before anything is written. A null key is accepted,
// for edits of whole sections.
bool isWritableName(std::string_view section, const char* key) {
  if (breaksLines(section) || section.find(']') != std::string_view::npos)
    return false;
  return !key || (!breaksLines(key) && std::strchr(key, '=') == nullptr);
}

BOOL finishWrite(DWORD code) {
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

} // namespace

// A null section lists the section names, and a null key lists the keys of the section. Otherwise
// the value is copied without its quotes, or the default when the key is not found.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  if (!lpReturnedString || nSize == 0)
    return 0;
  std::string text = profileText(lpFileName);
  if (!lpAppName)
    return copyProfileList(platform::win::profileSectionNames(text), lpReturnedString, nSize);
  if (!lpKeyName)
    return copyProfileList(platform::win::profileKeyNames(text, lpAppName), lpReturnedString,
                           nSize);
  if (auto value = platform::win::findProfileValue(text, lpAppName, lpKeyName))
    return copyProfileString(platform::win::stripProfileQuotes(*value), lpReturnedString, nSize);
  std::string_view fallback = lpDefault ? lpDefault : "";
  // Only blanks at the end of the default are dropped; tabs and leading blanks stay.
  while (!fallback.empty() && fallback.back() == ' ')
    fallback.remove_suffix(1);
  // Set whenever the default is used, also when the file exists but lacks the section or key.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return copyProfileString(fallback, lpReturnedString, nSize);
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  if (!lpAppName || !lpKeyName)
    return static_cast<UINT>(nDefault);
  auto value = platform::win::findProfileValue(profileText(lpFileName), lpAppName, lpKeyName);
  // An empty or merely quoted-empty value counts as missing and gives the default, whereas text
  // without digits, such as "ab", gives 0. A negative number comes back as its unsigned
  // equivalent: "-1" gives 4294967295.
  if (!value || platform::win::stripProfileQuotes(*value).empty())
    return static_cast<UINT>(nDefault);
  return static_cast<UINT>(
      platform::win::parseProfileInt(platform::win::stripProfileQuotes(*value)));
}

DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                LPCSTR lpFileName) {
  if (!lpReturnedString || nSize == 0)
    return 0;
  std::vector<std::string> lines;
  // A null or missing section leaves the list empty, so the caller gets an empty list and 0.
  if (lpAppName)
    lines = platform::win::profileSectionLines(profileText(lpFileName), lpAppName)
                .value_or(std::vector<std::string>());
  return copyProfileList(lines, lpReturnedString, nSize);
}

DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName) {
  return copyProfileList(platform::win::profileSectionNames(profileText(lpFileName)),
                         lpszReturnBuffer, nSize);
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName) {
  if (!lpAppName && !lpKeyName && !lpString)
    return TRUE; // Windows' "flush the cache" call; every write here is already on disk
  // The null test on the section must come first, since isWritableName makes a string_view of it.
  if (!lpAppName || !lpFileName || !*lpFileName || !isWritableName(lpAppName, lpKeyName) ||
      (lpString && breaksLines(lpString)))
    return finishWrite(ERROR_INVALID_PARAMETER);
  std::string_view section(lpAppName);
  return finishWrite(editProfile(lpFileName, [&](std::string& text) {
    // The key is tested before the value: a null key removes the section even when a value is
    // given. Each edit returns a finished new string before text is assigned, so the views into
    // the old text are no longer in use.
    if (!lpKeyName)
      text = platform::win::withoutProfileSection(text, section);
    else if (!lpString)
      text = platform::win::withProfileValue(text, section, lpKeyName, std::nullopt);
    else
      text = platform::win::withProfileValue(text, section, lpKeyName, std::string_view(lpString));
  }));
}

BOOL WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
  if (!lpAppName || !lpFileName || !*lpFileName || !isWritableName(lpAppName, nullptr))
    return finishWrite(ERROR_INVALID_PARAMETER);
  std::vector<std::string> lines;
  // lpString is a run of NUL-ended lines closed by an empty one. The lines are checked and
  // collected before the edit, so a bad line leaves the profile unchanged.
  for (LPCSTR line = lpString; line && *line; line += std::strlen(line) + 1) {
    if (breaksLines(line))
      return finishWrite(ERROR_INVALID_PARAMETER);
    lines.emplace_back(line);
  }
  std::string_view section(lpAppName);
  return finishWrite(editProfile(lpFileName, [&](std::string& text) {
    // A null lpString removes the section, while an empty list keeps its header and clears the
    // body.
    text = lpString ? platform::win::withProfileSection(text, section, lines)
                    : platform::win::withoutProfileSection(text, section);
  }));
}

// platform/win/string_resource.cpp - per-module string tables and string-table files
//
// Beneath: stdio for reading a string-table file.

#include "platform/win/string_resource.h"

#include "platform/base/codepage.h"
#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/process_shared.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform::win {
namespace {

// Guarded by mutex; filled at start-up, read afterwards.
struct StringTables {
  std::mutex mutex;
  std::map<std::pair<HINSTANCE, UINT>, std::string> texts;
  // The modules LoadLibraryExA made; each handle is the address of its own token.
  std::set<HINSTANCE> dataModules;
  // The platform's system libraries handed out by LoadLibraryA.
  std::set<HMODULE> systemModules;
};

constexpr UINT kLargestStringId = 0xFFFF;

std::string_view trimmed(std::string_view line) {
  const char *blanks = " \t\r";
  size_t first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// `rest` is `"text"` with the resource script's escapes; false for anything else.
bool parseQuoted(std::string_view rest, std::string& text) {
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
    return false;
  text.clear();
  for (size_t i = 1; i + 1 < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      if (i + 2 >= rest.size() || rest[i + 1] != '"')
        return false;
      text += '"';
      ++i;
    } else if (c == '\\') {
      if (i + 2 >= rest.size())
        return false;
      switch (rest[++i]) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      default: return false;
      }
    } else {
      text += c;
    }
  }
  return true;
}

bool parseEntry(std::string_view line, UINT& id, std::string& text) {
  size_t digits = 0;
  unsigned long value = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 6)
    value = value * 10 + static_cast<unsigned long>(line[digits++] - '0');
  if (digits == 0 || value > kLargestStringId)
    return false;
  std::string_view rest = trimmed(line.substr(digits));
  if (!rest.empty() && rest.front() == ',')
    rest = trimmed(rest.substr(1));
  if (rest.size() == line.size() - digits && !rest.empty())
    return false; // the number must be followed by a blank or a comma
  id = static_cast<UINT>(value);
  return parseQuoted(rest, text);
}

// The arguments a printf format takes, one word each ("int", "long", "double", "char*",
// ...), or nullopt for a format whose arguments cannot be told ("%n", positions).
std::optional<std::vector<std::string>> printfArguments(std::string_view format) {
  std::vector<std::string> arguments;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%')
      continue;
    if (++i < format.size() && format[i] == '%')
      continue;
    while (i < format.size() && std::strchr("-+ #0'", format[i]))
      ++i;
    auto number = [&] {
      if (i < format.size() && format[i] == '*') {
        arguments.emplace_back("int");
        ++i;
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        ++i;
    };
    number();
    if (i < format.size() && format[i] == '$')
      return std::nullopt;
    if (i < format.size() && format[i] == '.') {
      ++i;
      number();
    }
    std::string length;
    while (i < format.size() && std::strchr("hlLqjzt", format[i]))
      length += format[i++];
    if (i >= format.size())
      return std::nullopt;
    char conversion = format[i];
    if (std::strchr("diouxXc", conversion))
      arguments.push_back((conversion == 'c' ? "" : length) + "int");
    else if (std::strchr("eEfFgGaA", conversion))
      arguments.push_back(length + "double");
    else if (conversion == 's')
      arguments.push_back(length + "char*");
    else if (conversion == 'p')
      arguments.emplace_back("void*");
    else
      return std::nullopt;
  }
  return arguments;
}

// One set of tables per process: a library's copy of the layer registers and reads its
// strings where the program's copy (a dialog, a page it shows) finds them too.
StringTables& tables() { return processShared<StringTables>("platform.win.strings/1"); }

} // namespace

bool parseStringTable(std::string_view text, std::vector<std::pair<UINT, std::string>>& entries) {
  entries.clear();
  if (!text.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0) == 0)
    return false;
  enum class Place { Outside, Header, Inside } place = Place::Outside;
  std::set<UINT> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.substr(0, 2) == "//")
      continue;
    switch (place) {
    case Place::Outside:
      if (line != "STRINGTABLE")
        return false;
      place = Place::Header;
      break;
    case Place::Header:
      if (line != "BEGIN")
        return false;
      place = Place::Inside;
      break;
    case Place::Inside: {
      if (line == "END") {
        place = Place::Outside;
        break;
      }
      UINT id = 0;
      std::string entry;
      if (!parseEntry(line, id, entry) || !seen.insert(id).second)
        return false;
      entries.emplace_back(id, std::move(entry));
      break;
    }
    }
  }
  return place == Place::Outside && !seen.empty();
}

void keepSystemModule(HMODULE module) {
  StringTables& t = tables();
  std::lock_guard lock(t.mutex);
  t.systemModules.insert(module);
}

void registerStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::string>>& entries) {
  StringTables& t = tables();
  std::lock_guard lock(t.mutex);
  module = moduleOrOwn(module);
  for (const auto& [id, text] : entries)
    t.texts[{module, id}] = text;
}

bool findString(HINSTANCE module, UINT id, std::string& text) {
  StringTables& t = tables();
  std::lock_guard lock(t.mutex);
  auto it = t.texts.find({moduleOrOwn(module), id});
  if (it == t.texts.end())
    return false;
  text = it->second;
  if (!t.dataModules.count(module))
    return true;
  // A loaded catalogue's text may be used as a format: it is taken only when it asks
  // for the same arguments as the built-in text, which the callers pass.
  // The built-in text is the calling copy's own (the deliverable itself).
  auto builtIn = t.texts.find({ownModule(), id});
  auto wanted = printfArguments(builtIn == t.texts.end() ? std::string_view() : builtIn->second);
  if (wanted && printfArguments(text) == wanted)
    return true;
  diagnostic("strings: text " + std::to_string(id) +
             " of a loaded catalogue refused: its % conversions differ from the built-in text's");
  if (builtIn == t.texts.end())
    return false;
  text = builtIn->second;
  return true;
}

} // namespace platform::win

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  if (!platform::win::findString(module, id, text)) {
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

HINSTANCE AfxGetResourceHandle() { return platform::win::ownModule(); }

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (!fileName || file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only resources are loaded here: nothing of a module is ever run.
  if (!(flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto path = platform::win::resolvePath(fileName);
  std::unique_ptr<FILE, int (*)(FILE*)> in(path.ok() ? std::fopen(path->c_str(), "rb") : nullptr,
                                           &std::fclose);
  if (!in) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string text;
  char piece[8192];
  for (size_t got; (got = std::fread(piece, 1, sizeof piece, in.get())) > 0;)
    text.append(piece, got);
  std::vector<std::pair<UINT, std::string>> entries;
  if (std::ferror(in.get()) || !platform::win::parseStringTable(text, entries)) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  HMODULE module = new char; // a token: its address is the module's handle
  platform::win::StringTables& t = platform::win::tables();
  {
    std::lock_guard lock(t.mutex);
    t.dataModules.insert(module);
  }
  platform::win::registerStrings(module, entries);
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  platform::win::StringTables& t = platform::win::tables();
  std::lock_guard lock(t.mutex);
  if (module && t.systemModules.count(module))
    return TRUE;
  if (!module || t.dataModules.erase(module) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::erase_if(t.texts, [&](const auto& entry) { return entry.first.first == module; });
  delete static_cast<char*>(module);
  return TRUE;
}

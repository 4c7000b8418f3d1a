// platform/win/registry_file.cpp - reading, applying and writing registry files

#include "platform/win/registry_file.h"

#include "platform/base/codepage.h"
#include "platform/base/format_message.h"
#include "platform/base/win_error.h"

#include <cctype>
#include <cstdio>
#include <strings.h>

namespace platform::win {
namespace {

// Turns registry file text into sections of values, applies such sections to the registry, and
// writes keys back out as text. parseRegistryFile() decodes the bytes, joins continued lines and
// hands each value line to readQuoted() and readData(); applyRegistryFile() then takes the
// resulting sections. In the other direction exportKey() walks a key tree, valuesOf() collects a
// key's values and registryValueLine() chooses the text form. The two directions are tied
// together: what quotedName() and appendHex() write has to be what readQuoted() and readHexBytes()
// accept.
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr char kLineEnd[] = "\r\n";
// Hex lists are wrapped where regedit wraps them, a little before 80 columns.
constexpr size_t kHexLineWidth = 76;

struct RootName {
  HKEY root;
  const char *full;
  const char *shortName;
};
// Both directions use this table: parsing accepts either spelling in any letter case, while
// registryKeyPathText() writes the full one.
const RootName kRoots[] = {
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
    {HKEY_USERS, "HKEY_USERS", "HKU"},
};

Failure invalid(std::string detail) { return {E_INVALIDARG, std::move(detail)}; }

Failure win32Failure(const std::string &object, LONG code) {
  return {HRESULT_FROM_WIN32(static_cast<DWORD>(code)),
          object + ": " + errorText(static_cast<DWORD>(code))};
}

std::string_view trim(std::string_view text) {
  // isspace() is undefined for negative values other than EOF, so a byte above 0x7F has to become
  // an unsigned char first.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Gives 0 to 15, or -1 for any other character; callers must test for -1 before they add the digit
// to a number.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text of a file: UTF-16LE with its mark becomes UTF-8, a UTF-8 mark is dropped.
std::string fileText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string wide;
    // Each pair is low byte first, so 41 00 gives U+0041. The bound i + 1 leaves out an odd last
    // byte instead of reading past the end.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return utf16ToUtf8(wide);
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    bytes.remove_prefix(3);
  return std::string(bytes);
}

// A quoted text at the start of `rest` ("..." with \\ and \"); the rest after it.
bool readQuoted(std::string_view &rest, std::string *out) {
  if (rest.empty() || rest.front() != '"')
    return false;
  out->clear();
  for (size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      // The view moves past the closing quote only on success, so the caller can go on to check
      // what follows the text.
      rest.remove_prefix(i + 1);
      return true;
    }
    // The character after a backslash is taken as it stands: \" gives a quote that does not end
    // the text, and \n gives a plain n.
    if (c == '\\' && i + 1 < rest.size())
      c = rest[++i];
    out->push_back(c);
  }
  return false;
}

bool readHexBytes(std::string_view list, std::string *out) {
  out->clear();
  list = trim(list);
  // An empty list is valid: "hex:" with nothing after it is a value of zero bytes.
  if (list.empty())
    return true;
  size_t start = 0;
  // The test is <= so that a trailing comma is noticed: for "01," start becomes 3, the size of the
  // list, and the empty item found there makes the list fail.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = trim(list.substr(start, comma == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : comma - start));
    if (item.empty() || item.size() > 2)
      return false;
    int value = 0;
    for (char c : item) {
      int digit = hexDigit(c);
      if (digit < 0)
        return false;
      // With at most two digits the value stays within a byte: "1f" gives 1, then 1 * 16 + 15 =
      // 31.
      value = value * 16 + digit;
    }
    out->push_back(static_cast<char>(value));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return true;
}

bool isTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string utf16LeToUtf8(const std::string &bytes) {
  std::u16string wide;
  // As in fileText(), pairs are low byte first and an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return utf16ToUtf8(wide);
}

// The value part after "=": its type and bytes; false when it cannot be read.
bool readData(std::string_view data, bool version5, RegistryFileValue *value) {
  data = trim(data);
  if (data == "-") {
    value->remove = true;
    return true;
  }
  if (!data.empty() && data.front() == '"') {
    std::string text;
    // Only white space may follow the closing quote; "a"b is refused rather than cut short.
    if (!readQuoted(data, &text) || !trim(data).empty())
      return false;
    value->type = REG_SZ;
    // The quoted form does not show the terminator, so it is added here; registryValueLine() takes
    // it off again when writing.
    value->data = text + '\0';
    return true;
  }
  if (data.size() >= 6 && strncasecmp(data.data(), "dword:", 6) == 0) {
    std::string_view digits = trim(data.substr(6));
    // Eight hex digits are the most a DWORD holds, so this limit keeps the loop below from
    // overflowing. "2a" gives 2, then 2 * 16 + 10 = 42.
    if (digits.empty() || digits.size() > 8)
      return false;
    DWORD number = 0;
    for (char c : digits) {
      int digit = hexDigit(c);
      if (digit < 0)
        return false;
      number = number * 16 + static_cast<DWORD>(digit);
    }
    value->type = REG_DWORD;
    value->data.assign(reinterpret_cast<const char *>(&number), sizeof number);
    return true;
  }
  // Four characters are required, not three, so that something is left for data.front() once "hex"
  // is removed.
  if (data.size() < 4 || strncasecmp(data.data(), "hex", 3) != 0)
    return false;
  data.remove_prefix(3);
  value->type = REG_BINARY;
  if (data.front() == '(') {
    size_t close = data.find(')');
    // The position of ")" bounds the number of type digits: "(7)" has it at 2, 1 would mean no
    // digits, and 9 means eight digits, the most that fit a DWORD.
    if (close == std::string_view::npos || close == 1 || close > 9)
      return false;
    DWORD type = 0;
    for (char c : data.substr(1, close - 1)) {
      int digit = hexDigit(c);
      if (digit < 0)
        return false;
      type = type * 16 + static_cast<DWORD>(digit);
    }
    value->type = type;
    data.remove_prefix(close + 1);
  }
  if (data.empty() || data.front() != ':' || !readHexBytes(data.substr(1), &value->data))
    return false;
  // This has to wait until the type is known and the bytes are decoded. Other types, REG_BINARY
  // among them, keep their bytes in both file versions.
  if (version5 && isTextType(value->type))
    value->data = utf16LeToUtf8(value->data);
  return true;
}

std::string quotedName(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// A text value that reads back the same from the quoted form.
bool quotable(const RegistryFileValue &value) {
  if (value.type != REG_SZ || value.data.empty() || value.data.back() != '\0')
    return false;
  // The explicit length 3 makes the NUL part of the search set. The first match must be the last
  // byte: "a" with one NUL matches at 1 of 2 bytes and passes, while with two NULs it matches at 1
  // of 3 and goes out as hex.
  return value.data.find_first_of(std::string_view("\0\r\n", 3)) == value.data.size() - 1;
}

void appendHex(std::string &line, const std::string &bytes) {
  // Starts at 0, not at the current length, so the name and "hex:" already in the line count
  // toward the width of the first row.
  size_t lineStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
    line += digits;
    if (i + 1 == bytes.size())
      break;
    line += ',';
    // A continued row is two spaces plus three characters a byte: 24 bytes make 74 and stay, the
    // 25th makes 77 and wraps. The break comes after a comma, and the parser strips the indent
    // when it joins the rows.
    if (line.size() - lineStart > kHexLineWidth) {
      line += "\\";
      line += kLineEnd;
      lineStart = line.size();
      line += "  ";
    }
  }
}

Result<std::vector<RegistryFileValue>> valuesOf(HKEY key, const std::string &shown) {
  std::vector<RegistryFileValue> values;
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD nameLength = sizeof name;
    DWORD size = 0;
    RegistryFileValue value;
    // With no data buffer this call yields the name, the type and the size needed; the bytes are
    // fetched by name below.
    LONG code =
        RegEnumValueA(key, index, name, &nameLength, nullptr, &value.type, nullptr, &size);
    if (code == ERROR_NO_MORE_ITEMS)
      return values;
    if (code != ERROR_SUCCESS)
      return win32Failure(shown, code);
    value.name.assign(name, nameLength);
    value.data.resize(size);
    // The type is asked for again together with the bytes, so that the two belong to the same read
    // even if the value changed since it was enumerated.
    code = RegQueryValueExA(key, value.name.c_str(), nullptr, &value.type,
                            reinterpret_cast<BYTE *>(value.data.data()), &size);
    if (code != ERROR_SUCCESS)
      return win32Failure(shown + " " + quotedName(value.name), code);
    value.data.resize(size);
    values.push_back(std::move(value));
  }
}

Result<void> exportKey(HKEY parent, const std::string &sub, const std::string &shownPath,
                       std::string *out) {
  UniqueKey key;
  // An empty path means the parent itself, which a null subkey name opens.
  LONG code = RegOpenKeyExA(parent, sub.empty() ? nullptr : sub.c_str(), 0, KEY_READ, key.put());
  if (code != ERROR_SUCCESS)
    return win32Failure("[" + shownPath + "]", code);
  auto values = valuesOf(key.get(), "[" + shownPath + "]");
  if (!values)
    return values.failure();
  *out += "[" + shownPath + "]" + kLineEnd;
  for (const RegistryFileValue &value : *values)
    *out += registryValueLine(value) + kLineEnd;
  *out += kLineEnd;
  // Subkeys come after the key's own values, depth first. Each child is opened relative to this
  // handle, while shownPath grows by one level for the key line, so one handle stays open per
  // level of the tree.
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    code = RegEnumKeyExA(key.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (code == ERROR_NO_MORE_ITEMS)
      break;
    if (code != ERROR_SUCCESS)
      return win32Failure("[" + shownPath + "]", code);
    std::string child(name, nameLength);
    auto done = exportKey(key.get(), child, shownPath + "\\" + child, out);
    if (!done)
      return done;
  }
  return {};
}

} // namespace

Result<RegistryKeyPath> parseRegistryKeyPath(std::string_view text) {
  text = trim(text);
  size_t slash = text.find('\\');
  std::string_view rootName = text.substr(0, slash);
  RegistryKeyPath key;
  // The lengths are compared first because rootName is a view without a terminator, and because
  // strncasecmp() over its length alone would accept a mere prefix such as "HK".
  auto named = [&](const char *name) {
    return rootName.size() == std::char_traits<char>::length(name) &&
           strncasecmp(rootName.data(), name, rootName.size()) == 0;
  };
  for (const RootName &root : kRoots)
    if (named(root.full) || named(root.shortName))
      key.root = root.root;
  if (!key.root)
    return invalid(std::string(text) + ": not a registry root (HKEY_LOCAL_MACHINE, HKLM, "
                                       "HKEY_CURRENT_USER, HKCU, HKEY_CLASSES_ROOT, HKCR, "
                                       "HKEY_USERS, HKU)");
  if (slash != std::string_view::npos) {
    std::string_view below = text.substr(slash + 1);
    // Trailing backslashes go before the check for empty levels, so "HKLM\Software\" names
    // Software, while "HKLM\" has nothing left and is refused.
    while (!below.empty() && below.back() == '\\')
      below.remove_suffix(1);
    if (below.empty() || below.find("\\\\") != std::string_view::npos || below.front() == '\\')
      return invalid(std::string(text) + ": a key name is empty");
    key.path = below;
  }
  return key;
}

std::string registryKeyPathText(const RegistryKeyPath &key) {
  std::string text;
  for (const RootName &root : kRoots)
    if (root.root == key.root)
      text = root.full;
  return key.path.empty() ? text : text + "\\" + key.path;
}

Result<std::vector<RegistryFileSection>> parseRegistryFile(std::string_view bytes) {
  const std::string text = fileText(bytes);
  std::vector<RegistryFileSection> sections;
  bool header = false;
  bool version5 = false;
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    // Trimming also removes the CR of a CR LF line end, so the tests on the last character below
    // see the real text.
    std::string line(trim(std::string_view(text).substr(at, end - at)));
    at = end + 1;
    // Kept apart from number, which the joining loop advances: an error in a continued value is
    // reported at the line where the value starts.
    const int lineNumber = ++number;
    // A value's hex list may go on over several lines.
    while (!line.empty() && line.back() == '\\' && line.front() != '[' && at < text.size()) {
      end = text.find('\n', at);
      if (end == std::string::npos)
        end = text.size();
      // The backslash is dropped and the trimmed next line is joined on directly, so "01,\"
      // followed by "  ff" becomes "01,ff". The loop then tests the new last character, which lets
      // a list run over many lines.
      line.pop_back();
      line += trim(std::string_view(text).substr(at, end - at));
      at = end + 1;
      ++number;
    }
    auto bad = [&](const std::string &why) {
      return invalid("line " + std::to_string(lineNumber) + ": " + why);
    };
    if (line.empty() || line.front() == ';')
      continue;
    if (!header) {
      // Blank and comment lines may come before the header, but the header itself must match
      // exactly, letter case included.
      if (line != kHeader4 && line != kHeader5)
        return bad("not a registry file (it begins with neither \"REGEDIT4\" nor \"" +
                   std::string(kHeader5) + "\")");
      header = true;
      version5 = line == kHeader5;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']')
        return bad("a key line ends with \"]\"");
      std::string_view name = std::string_view(line).substr(1, line.size() - 2);
      RegistryFileSection section;
      if (!name.empty() && name.front() == '-') {
        section.remove = true;
        name.remove_prefix(1);
      }
      auto key = parseRegistryKeyPath(name);
      // The path's own message is kept and gets the line number in front.
      if (!key)
        return bad(key.detail());
      section.key = std::move(key.value());
      sections.push_back(std::move(section));
      continue;
    }
    if (sections.empty())
      return bad("a value before the first key line");
    if (sections.back().remove)
      return bad("a value under a key that is deleted");
    RegistryFileValue value;
    std::string_view rest = line;
    // "@" leaves value.name empty, which stands for the default value from here to the registry
    // calls.
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!readQuoted(rest, &value.name)) {
      return bad("a value line begins with \"name\" or @");
    }
    rest = trim(rest);
    if (rest.empty() || rest.front() != '=')
      return bad("\"=\" after the value's name");
    if (!readData(rest.substr(1), version5, &value))
      return bad("the value's data is not a \"text\", dword:, hex: or hex(type): form, or -");
    sections.back().values.push_back(std::move(value));
  }
  // Reached without a header only when the text held nothing but blank or comment lines, since any
  // other first line has already failed above.
  if (!header)
    return invalid("line 1: not a registry file (it is empty)");
  return sections;
}

Result<void> applyRegistryFile(const std::vector<RegistryFileSection> &sections) {
  for (const RegistryFileSection &section : sections) {
    const std::string shown = "[" + registryKeyPathText(section.key) + "]";
    if (section.remove) {
      // An empty path would mean deleting a whole root, so it is refused before deleteKeyTree() is
      // called.
      if (section.key.path.empty())
        return win32Failure(shown, ERROR_ACCESS_DENIED);
      LONG code = deleteKeyTree(section.key.root, section.key.path.c_str());
      if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
        return win32Failure(shown, code);
      continue;
    }
    UniqueKey key;
    // Opens the key if it exists and creates it otherwise, so a section without values still makes
    // its key.
    LONG code = RegCreateKeyExA(section.key.root,
                                section.key.path.empty() ? nullptr : section.key.path.c_str(), 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    if (code != ERROR_SUCCESS)
      return win32Failure(shown, code);
    for (const RegistryFileValue &value : section.values) {
      if (value.remove) {
        code = RegDeleteValueA(key.get(), value.name.c_str());
        // A value that is already gone counts as deleted, so applying the same file twice succeeds
        // here.
        if (code == ERROR_FILE_NOT_FOUND)
          code = ERROR_SUCCESS;
      } else {
        code = RegSetValueExA(key.get(), value.name.c_str(), 0, value.type,
                              reinterpret_cast<const BYTE *>(value.data.data()),
                              static_cast<DWORD>(value.data.size()));
      }
      if (code != ERROR_SUCCESS)
        return win32Failure(shown + " " + (value.name.empty() ? "@" : quotedName(value.name)),
                            code);
    }
  }
  return {};
}

Result<std::vector<RegistryFileValue>> registryKeyValues(const RegistryKeyPath &key) {
  UniqueKey open;
  const std::string shown = "[" + registryKeyPathText(key) + "]";
  LONG code = RegOpenKeyExA(key.root, key.path.empty() ? nullptr : key.path.c_str(), 0, KEY_READ,
                            open.put());
  if (code != ERROR_SUCCESS)
    return win32Failure(shown, code);
  return valuesOf(open.get(), shown);
}

Result<std::string> exportRegistryKey(const RegistryKeyPath &key) {
  // The REGEDIT4 header matters for the round trip: under the version 5.00 header the parser would
  // convert the hex bytes of text types from UTF-16LE and change them.
  std::string out = std::string(kHeader4) + kLineEnd + kLineEnd;
  auto done = exportKey(key.root, key.path, registryKeyPathText(key), &out);
  if (!done)
    return done.failure();
  return out;
}

std::string registryValueLine(const RegistryFileValue &value) {
  std::string line = value.name.empty() ? "@=" : quotedName(value.name) + "=";
  if (value.remove)
    return line + "-";
  // The forms are tried from the most readable to the most general, and whatever fits none of the
  // special ones ends up as hex with its type number, so no value is left without a line.
  if (quotable(value))
    return line + quotedName(value.data.substr(0, value.data.size() - 1));
  // A REG_DWORD of any other size cannot be shown as a number and falls through to "hex(4):" with
  // its bytes. Four bytes holding 42 give "dword:0000002a".
  if (value.type == REG_DWORD && value.data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    value.data.copy(reinterpret_cast<char *>(&number), sizeof number);
    char digits[16];
    std::snprintf(digits, sizeof digits, "dword:%08x", static_cast<unsigned>(number));
    return line + digits;
  }
  if (value.type == REG_BINARY) {
    line += "hex:";
  } else {
    char type[16];
    std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(value.type));
    line += type;
  }
  appendHex(line, value.data);
  return line;
}

} // namespace platform::win

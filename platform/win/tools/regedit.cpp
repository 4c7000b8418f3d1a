// platform/win/tools/regedit.cpp - reads and writes the registry of a machine
//
//   regedit [--root DIR] import FILE|-                 merge a registry file (registry_file.h)
//   regedit [--root DIR] export KEY [FILE|-]           the key and all below it, as a file
//   regedit [--root DIR] set KEY NAME [TYPE] DATA...   one value (TYPE: REG_SZ by default,
//                                                      REG_EXPAND_SZ, REG_MULTI_SZ (one DATA
//                                                      per string), REG_DWORD and REG_QWORD
//                                                      (decimal or 0x hex), REG_BINARY (hex))
//   regedit [--root DIR] get KEY [NAME]                one value's data, or the key's values
//   regedit [--root DIR] delete KEY [NAME...]          the values, or the key and all below it
//   regedit [--root DIR] delete --if-empty KEY         the key, when it holds nothing
// The machine is DIR, else the current machine root (MACHINE_ROOT). KEY is written as
// in a registry file ("HKLM\Software\Key"); NAME "" is the key's default value. `set`
// makes the key when it is missing. `get` prints a text as it is, a number in decimal,
// other data in hex, each string of a REG_MULTI_SZ on a line of its own; without NAME,
// the key's values as the lines of a registry file. Deleting what is not there is not
// an error, so that a removal can run twice.
// Failures: one line on stderr naming what failed; exit status 2 for a wrong command
//   line, 1 for anything else (a missing key or value, refused rights, a file that
//   cannot be read: an import changes nothing then).
// Security: the changes are made with the caller's rights (HKLM only by whoever may
//   write the machine's registry, root in a deployment).

#include "platform/base/format_message.h"
#include "platform/base/win_error.h"
#include "platform/win/root_option.h"
#include "platform/win/registry.h"
#include "platform/win/registry_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::win::RegistryFileValue;
using platform::win::RegistryKeyPath;
using platform::win::UniqueKey;

constexpr const char *kUsage =
    "usage: regedit [--root DIR] import FILE|- | export KEY [FILE|-] |\n"
    "         set KEY NAME [TYPE] DATA... | get KEY [NAME] | delete KEY [NAME...] |\n"
    "         delete --if-empty KEY\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string &what) {
  std::fprintf(stderr, "regedit: %s\n", what.c_str());
  return 1;
}

int failCode(const std::string &object, LONG code) {
  return fail(object + ": " + platform::errorText(static_cast<DWORD>(code)));
}

bool readAll(const std::string &file, std::string *out) {
  std::stringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return false;
    text << in.rdbuf();
  }
  *out = text.str();
  return true;
}

int importFile(const std::string &file) {
  std::string text;
  if (!readAll(file, &text))
    return fail(file + ": cannot be read");
  auto sections = platform::win::parseRegistryFile(text);
  if (!sections)
    return fail(file + ": " + sections.detail());
  auto applied = platform::win::applyRegistryFile(*sections);
  if (!applied)
    return fail(file + ": " + applied.detail());
  return 0;
}

int exportKey(const RegistryKeyPath &key, const std::string &file) {
  auto text = platform::win::exportRegistryKey(key);
  if (!text)
    return fail(text.detail());
  if (file == "-") {
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : fail("standard output: cannot be written");
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  return out ? 0 : fail(file + ": cannot be written");
}

// A number of a command line: decimal or 0x hex, within `limit`.
bool readNumber(const std::string &word, unsigned long long limit, unsigned long long *out) {
  if (word.empty() || word[0] == '-' || word[0] == '+')
    return false;
  errno = 0;
  char *end = nullptr;
  *out = std::strtoull(word.c_str(), &end, word.rfind("0x", 0) == 0 ? 16 : 10);
  return errno == 0 && end && *end == '\0' && *out <= limit;
}

bool readHexWord(const std::string &word, std::string *out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string digits;
  for (char c : word)
    if (c != ',' && c != ' ')
      digits += c;
  if (digits.size() % 2)
    return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int high = digit(digits[i]);
    int low = digit(digits[i + 1]);
    if (high < 0 || low < 0)
      return false;
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

int set(const RegistryKeyPath &key, const std::string &name, std::vector<std::string> words) {
  RegistryFileValue value;
  value.name = name;
  std::string type = "REG_SZ";
  if (words.size() > 1) {
    type = words[0];
    words.erase(words.begin());
  }
  if (words.empty() || (type != "REG_MULTI_SZ" && words.size() != 1))
    return usage();
  unsigned long long number = 0;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    value.type = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    value.data = words[0] + '\0';
  } else if (type == "REG_MULTI_SZ") {
    value.type = REG_MULTI_SZ;
    for (const std::string &word : words)
      value.data += word + '\0';
    value.data += '\0';
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    bool dword = type == "REG_DWORD";
    if (!readNumber(words[0], dword ? 0xFFFFFFFFull : ~0ull, &number))
      return fail(words[0] + ": not a number of " + type);
    value.type = dword ? REG_DWORD : REG_QWORD;
    if (dword) {
      DWORD small = static_cast<DWORD>(number);
      value.data.assign(reinterpret_cast<const char *>(&small), sizeof small);
    } else {
      value.data.assign(reinterpret_cast<const char *>(&number), sizeof number);
    }
  } else if (type == "REG_BINARY") {
    value.type = REG_BINARY;
    if (!readHexWord(words[0], &value.data))
      return fail(words[0] + ": not hex digits");
  } else {
    return fail(type + ": not a type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                       "REG_QWORD, REG_BINARY)");
  }
  platform::win::RegistryFileSection section;
  section.key = key;
  section.values.push_back(std::move(value));
  auto applied = platform::win::applyRegistryFile({section});
  return applied ? 0 : fail(applied.detail());
}

std::string dataText(DWORD type, const std::string &data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    size_t end = data.find('\0');
    return data.substr(0, end) + "\n";
  }
  if (type == REG_MULTI_SZ) {
    std::string text;
    size_t at = 0;
    while (at < data.size() && data[at] != '\0') {
      size_t end = data.find('\0', at);
      if (end == std::string::npos)
        end = data.size();
      text += data.substr(at, end - at) + "\n";
      at = end + 1;
    }
    return text;
  }
  if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
    unsigned long long number = 0;
    data.copy(reinterpret_cast<char *>(&number), data.size());
    return std::to_string(number) + "\n";
  }
  std::string hex;
  for (unsigned char c : data) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex + "\n";
}

int get(const RegistryKeyPath &key, const std::string *name) {
  if (!name) {
    auto values = platform::win::registryKeyValues(key);
    if (!values)
      return fail(values.detail());
    for (const RegistryFileValue &value : *values)
      std::printf("%s\n", platform::win::registryValueLine(value).c_str());
    return 0;
  }
  const std::string shown = platform::win::registryKeyPathText(key);
  UniqueKey open;
  LONG code = RegOpenKeyExA(key.root, key.path.empty() ? nullptr : key.path.c_str(), 0, KEY_READ,
                            open.put());
  if (code != ERROR_SUCCESS)
    return failCode(shown, code);
  DWORD type = 0;
  DWORD size = 0;
  code = RegQueryValueExA(open.get(), name->c_str(), nullptr, &type, nullptr, &size);
  std::string data(size, '\0');
  if (code == ERROR_SUCCESS)
    code = RegQueryValueExA(open.get(), name->c_str(), nullptr, &type,
                            reinterpret_cast<BYTE *>(data.data()), &size);
  if (code != ERROR_SUCCESS)
    return failCode(shown + " \"" + *name + "\"", code);
  data.resize(size);
  std::fputs(dataText(type, data).c_str(), stdout);
  return 0;
}

int removeValues(const RegistryKeyPath &key, const std::vector<std::string> &names) {
  platform::win::RegistryFileSection section;
  section.key = key;
  section.remove = names.empty();
  for (const std::string &name : names) {
    RegistryFileValue value;
    value.name = name;
    value.remove = true;
    section.values.push_back(value);
  }
  if (!section.remove) {
    // Only the values go: a missing key has none to delete.
    UniqueKey open;
    LONG code = RegOpenKeyExA(key.root, key.path.empty() ? nullptr : key.path.c_str(), 0,
                              KEY_SET_VALUE, open.put());
    if (code == ERROR_FILE_NOT_FOUND)
      return 0;
  }
  auto applied = platform::win::applyRegistryFile({section});
  return applied ? 0 : fail(applied.detail());
}

int removeIfEmpty(const RegistryKeyPath &key) {
  const std::string shown = platform::win::registryKeyPathText(key);
  UniqueKey open;
  LONG code = RegOpenKeyExA(key.root, key.path.empty() ? nullptr : key.path.c_str(), 0, KEY_READ,
                            open.put());
  if (code == ERROR_FILE_NOT_FOUND)
    return 0;
  if (code != ERROR_SUCCESS)
    return failCode(shown, code);
  DWORD subkeys = 0;
  DWORD values = 0;
  code = RegQueryInfoKeyA(open.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                          &values, nullptr, nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS)
    return failCode(shown, code);
  open.reset();
  if (subkeys || values)
    return 0;
  return removeValues(key, {});
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::win::takeRootOption(args);
  if (args.empty())
    return usage();
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "import")
    return rest.size() == 1 ? importFile(rest[0]) : usage();
  bool ifEmpty = command == "delete" && !rest.empty() && rest[0] == "--if-empty";
  if (ifEmpty)
    rest.erase(rest.begin());
  if (rest.empty() || (command != "export" && command != "set" && command != "get" &&
                       command != "delete"))
    return usage();
  auto key = platform::win::parseRegistryKeyPath(rest[0]);
  if (!key)
    return fail(key.detail());
  rest.erase(rest.begin());
  if (command == "export")
    return rest.size() <= 1 ? exportKey(*key, rest.empty() ? "-" : rest[0]) : usage();
  if (command == "set")
    return rest.size() >= 2
               ? set(*key, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()))
               : usage();
  if (command == "get")
    return rest.size() <= 1 ? get(*key, rest.empty() ? nullptr : &rest[0]) : usage();
  if (ifEmpty)
    return rest.empty() ? removeIfEmpty(*key) : usage();
  return removeValues(*key, rest);
}

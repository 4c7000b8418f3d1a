// fuzz/profile_text.cpp - profile (INI) files whose text came from outside
//
// Each input is written as an INI file and read through the private-profile calls as
// settings readers do: section names, each section's keys, each key's string and
// number. Then one key is written, and deleted, in a section of its own: the new value
// must read back, and every value of every other section must read as before, since a
// write keeps every line it does not change.
// Failures: a listed key that cannot be read, a written value that does not read back
// or a value of another section that changed aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/win/profile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kMissing = "\x01missing";
constexpr const char *kWrittenSection = "Fuzz Section";
constexpr const char *kWrittenKey = "Written";
constexpr const char *kWrittenValue = "a=b ;c [d]";
constexpr size_t kMaxNamesRead = 16;
constexpr DWORD kBufferSize = 1u << 18; // beyond any input's text

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "profile_text", what, detail);
}

std::vector<std::string> splitList(const std::vector<char> &buffer, DWORD count) {
  std::vector<std::string> items;
  for (DWORD at = 0; at < count && items.size() < kMaxNamesRead;) {
    std::string item(buffer.data() + at);
    at += static_cast<DWORD>(item.size()) + 1;
    items.push_back(std::move(item));
  }
  return items;
}

std::string readString(const char *section, const char *key, const std::string &file) {
  std::vector<char> buffer(kBufferSize);
  DWORD n = GetPrivateProfileStringA(section, key, kMissing, buffer.data(), kBufferSize,
                                     file.c_str());
  return std::string(buffer.data(), n);
}

std::vector<std::string> readList(const char *section, const std::string &file) {
  std::vector<char> buffer(kBufferSize);
  DWORD n = section ? GetPrivateProfileStringA(section, nullptr, "", buffer.data(), kBufferSize,
                                               file.c_str())
                    : GetPrivateProfileSectionNamesA(buffer.data(), kBufferSize, file.c_str());
  return splitList(buffer, n);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20) && a[i] != b[i])
      return false;
  return true;
}

struct Value {
  std::string section, key, text;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string file = fuzzing::scratchMachine().path("input.ini");
  std::string_view text(reinterpret_cast<const char *>(data), size);
  fuzzing::writeFile(file, text);
  // A NUL in the file cuts a listed name short; such files are only read, not judged.
  const bool judged = text.find('\0') == std::string_view::npos;

  std::vector<Value> before;
  for (const std::string &section : readList(nullptr, file)) {
    for (const std::string &key : readList(section.c_str(), file)) {
      std::string value = readString(section.c_str(), key.c_str(), file);
      GetPrivateProfileIntA(section.c_str(), key.c_str(), 0, file.c_str());
      if (!judged)
        continue;
      check(value != kMissing, "a listed key does not read:", section + "/" + key);
      if (!sameName(section, kWrittenSection))
        before.push_back({section, key, value});
    }
  }

  check(WritePrivateProfileStringA(kWrittenSection, kWrittenKey, kWrittenValue, file.c_str()),
        "the write failed");
  check(readString(kWrittenSection, kWrittenKey, file) == kWrittenValue,
        "the written value does not read back");
  for (const Value &v : before)
    check(readString(v.section.c_str(), v.key.c_str(), file) == v.text,
          "a write changed another section's value:", v.section + "/" + v.key);

  check(WritePrivateProfileStringA(kWrittenSection, kWrittenKey, nullptr, file.c_str()),
        "the delete failed");
  check(readString(kWrittenSection, kWrittenKey, file) == kMissing,
        "the deleted key still reads");
  for (const Value &v : before)
    check(readString(v.section.c_str(), v.key.c_str(), file) == v.text,
          "a delete changed another section's value:", v.section + "/" + v.key);
  return 0;
}

// fuzz/profile_text.cpp - profile (INI) files whose text came from outside
//
// Each input is the text of an INI file, read in memory by the rules the
// private-profile calls apply to a file's text: section names, each section's keys and
// lines, each key's string and number, and the lists as the calls copy them into a
// caller's buffer. Then one key is written, and deleted, in a section of its own: the
// new value must read back, and every value of every other section must read as
// before, since a write keeps every line it does not change.
// Failures: a listed key that cannot be read, a written value that does not read back,
//   a value of another section that changed, or a list copied past its buffer aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/win/profile_impl.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform::win;

constexpr std::string_view kWrittenSection = "Fuzz Section";
constexpr std::string_view kWrittenKey = "Written";
constexpr std::string_view kWrittenValue = "a=b ;c [d]";
constexpr size_t kMaxNamesRead = 16;
// Small enough that long lists are cut, as a caller's buffer cuts them.
constexpr DWORD kListBuffer = 64;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "profile_text", what, detail);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20) && a[i] != b[i])
      return false;
  return true;
}

// A list copied as the calls copy it stays inside the buffer and ends in two NULs.
void copyList(const std::vector<std::string> &items) {
  char buffer[kListBuffer + 1];
  buffer[kListBuffer] = '\x7F';
  DWORD n = copyProfileList(items, buffer, kListBuffer);
  check(n <= kListBuffer - 1 && buffer[kListBuffer] == '\x7F', "a list ran past its buffer");
  check(buffer[n] == '\0' && ((n > 0 && buffer[n - 1] == '\0') || buffer[n + 1] == '\0'),
        "a list does not end in two NULs:", std::to_string(n));
}

struct Value {
  std::string section, key, text;
};

std::optional<std::string> read(std::string_view text, std::string_view section,
                                std::string_view key) {
  std::optional<std::string> value = findProfileValue(text, section, key);
  if (value)
    return std::string(stripProfileQuotes(*value));
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  std::vector<Value> before;
  std::vector<std::string> sections = profileSectionNames(text);
  copyList(sections);
  sections.resize(std::min(sections.size(), kMaxNamesRead));
  for (const std::string &section : sections) {
    std::vector<std::string> keys = profileKeyNames(text, section);
    copyList(keys);
    if (auto lines = profileSectionLines(text, section))
      copyList(*lines);
    keys.resize(std::min(keys.size(), kMaxNamesRead));
    for (const std::string &key : keys) {
      std::optional<std::string> value = read(text, section, key);
      check(value.has_value(), "a listed key does not read:", section + "/" + key);
      parseProfileInt(*value);
      if (!sameName(section, kWrittenSection))
        before.push_back({section, key, *value});
    }
  }

  const std::string written = withProfileValue(text, kWrittenSection, kWrittenKey, kWrittenValue);
  check(read(written, kWrittenSection, kWrittenKey) == kWrittenValue,
        "the written value does not read back");
  for (const Value &v : before)
    check(read(written, v.section, v.key) == v.text,
          "a write changed another section's value:", v.section + "/" + v.key);

  const std::string deleted = withProfileValue(written, kWrittenSection, kWrittenKey, std::nullopt);
  check(!read(deleted, kWrittenSection, kWrittenKey), "the deleted key still reads");
  for (const Value &v : before)
    check(read(deleted, v.section, v.key) == v.text,
          "a delete changed another section's value:", v.section + "/" + v.key);
  return 0;
}

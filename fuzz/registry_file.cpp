// fuzz/registry_file.cpp - registry files as regedit imports them
//
// Each input is the text of a registry file (REGEDIT4 or version 5.00, UTF-8 or
// UTF-16LE), read whole as an import reads it before it changes anything. A file that
// reads is written again as an export writes it (REGEDIT4: each key line, then each
// value's line) and must read back the same: every key, every deletion, and every
// value's name, type and bytes.
// Failures: a file that does not read back the same aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/win/registry_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform::win;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "registry_file", what, detail);
}

std::string written(const std::vector<RegistryFileSection> &sections) {
  std::string text = "REGEDIT4\r\n\r\n";
  for (const RegistryFileSection &section : sections) {
    text += "[" + std::string(section.remove ? "-" : "") + registryKeyPathText(section.key) +
            "]\r\n";
    for (const RegistryFileValue &value : section.values)
      text += registryValueLine(value) + "\r\n";
    text += "\r\n";
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  auto sections = parseRegistryFile(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!sections)
    return 0;
  const std::string text = written(*sections);
  auto back = parseRegistryFile(text);
  check(back.ok(), "an export does not read:", back.ok() ? std::string() : back.detail());
  check(back->size() == sections->size(), "an export holds other keys");
  for (size_t i = 0; i < back->size(); ++i) {
    const RegistryFileSection &a = (*sections)[i];
    const RegistryFileSection &b = (*back)[i];
    check(a.key.root == b.key.root && a.key.path == b.key.path && a.remove == b.remove,
          "a key reads back otherwise:", registryKeyPathText(a.key));
    check(a.values.size() == b.values.size(), "a key's values read back otherwise:",
          registryKeyPathText(a.key));
    for (size_t j = 0; j < a.values.size(); ++j) {
      const RegistryFileValue &x = a.values[j];
      const RegistryFileValue &y = b.values[j];
      check(x.name == y.name && x.remove == y.remove && x.type == y.type && x.data == y.data,
            "a value reads back otherwise:", registryValueLine(x) + " / " + registryValueLine(y));
    }
  }
  return 0;
}

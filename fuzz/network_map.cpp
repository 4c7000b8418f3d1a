// fuzz/network_map.cpp - the network map, machine names to their roots
//
// Each input is the text of a network map, read as the path layer reads its file. Every
// entry must have a name without blanks at its ends, an '=' or a separator (no two
// names the same but for case), and an absolute root without a NUL byte or a trailing slash; written
// again one "NAME=/root/" line each, the entries must read back the same. Then the map
// is the run's own (its file rewritten, the map reloaded) and every name must lead to
// its root, and every root back to a name that leads there.
// Failures: an entry outside those forms, one that does not read back, or a name that
//   does not lead to its root aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/win/network_map.h"
#include "platform/win/path.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::win::NetworkMapEntry;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "network_map", what, detail);
}

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y)
      return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const std::string &mapFile() {
  static const std::string file = [] {
    std::string path = fuzzing::scratchMachine().path("network.map");
    setenv(platform::win::kNetworkMapVariable, path.c_str(), 1);
    return path;
  }();
  return file;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  mapFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::vector<NetworkMapEntry> entries = platform::win::parseNetworkMap(text, "fuzz");
  std::string written;
  for (size_t i = 0; i < entries.size(); ++i) {
    const NetworkMapEntry &e = entries[i];
    check(!e.name.empty() && !blank(e.name.front()) && !blank(e.name.back()) &&
              e.name.find_first_of("=/\\") == std::string::npos && e.name.front() != '#',
          "a malformed name:", e.name);
    check(!e.root.empty() && e.root.front() == '/' && e.root.find('\0') == std::string::npos &&
              (e.root.size() == 1 || e.root.back() != '/'),
          "a malformed root:", e.root);
    for (size_t j = 0; j < i; ++j)
      check(!sameNoCase(entries[j].name, e.name), "a name twice:", e.name);
    written += e.name + "=" + e.root + "/\n"; // a root may end in a blank before its slash
  }
  const std::vector<NetworkMapEntry> back = platform::win::parseNetworkMap(written, "fuzz");
  check(back.size() == entries.size(), "the entries do not read back:", written);
  for (size_t i = 0; i < back.size(); ++i)
    check(back[i].name == entries[i].name && back[i].root == entries[i].root,
          "an entry does not read back:", entries[i].name);

  // The real reader over the same text: the file, then each name and root looked up.
  fuzzing::writeFile(mapFile(), text);
  platform::win::reloadNetworkMap();
  for (const NetworkMapEntry &e : entries) {
    auto root = platform::win::machineRootOf(e.name);
    check(root.ok() && *root == e.root, "a name does not lead to its root:", e.name);
    const std::string name = platform::win::networkNameOfRoot(e.root);
    auto again = platform::win::machineRootOf(name);
    check(!name.empty() && again.ok() && *again == e.root, "a root's name leads elsewhere:",
          e.root + " -> " + name);
  }
  return 0;
}

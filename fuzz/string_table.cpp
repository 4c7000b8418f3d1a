// fuzz/string_table.cpp - language catalogues (string-table files) as a client finds them
//
// Each input is the text of one catalogue file, parsed as LoadLibraryExA parses it. A
// table that parses is written back in the file's form (every text quoted, with its
// quotes, backslashes and line breaks escaped) and must parse again to the same
// entries; identifiers are within range and each given once.
// Failures: an accepted table that does not read back the same, or a duplicate or
//   out-of-range identifier, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/win/string_resource.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<UINT, std::string>>;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "string_table", what, detail);
}

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
    case '"': out += "\"\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += c;
    }
  }
  return out + "\"";
}

std::string written(const Entries &entries) {
  std::string text = "STRINGTABLE\nBEGIN\n";
  for (const auto &[id, entry] : entries)
    text += "    " + std::to_string(id) + " " + quoted(entry) + "\n";
  return text + "END\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  Entries entries;
  if (!platform::win::parseStringTable(text, entries))
    return 0;
  check(!entries.empty(), "an accepted table has no entries");
  std::set<UINT> ids;
  for (const auto &[id, entry] : entries) {
    check(id <= 0xFFFF, "an identifier out of range:", std::to_string(id));
    check(ids.insert(id).second, "an identifier given twice:", std::to_string(id));
  }
  Entries again;
  const std::string rewritten = written(entries);
  check(platform::win::parseStringTable(rewritten, again), "the table written back is refused:",
        rewritten);
  check(again == entries, "the table written back reads other entries:", rewritten);
  return 0;
}

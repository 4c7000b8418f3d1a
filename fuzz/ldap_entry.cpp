// fuzz/ldap_entry.cpp - a directory server's entry shaped for ranged retrieval
//
// Each input gives a caller's attribute list and one entry of the server's answer:
// lines up to the first empty line are the attribute descriptions asked for (with
// ";range=low-high" options), each later line an attribute, its name and values
// separated by tabs; the first byte chooses the server's value range. The entry is
// shaped as the original directory server answers.
// Failures: an attribute with more values than the range, or a range answer whose
// bounds do not count its values, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/directory/ldap_emulation.h"

#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace dir = platform::directory;

void check(bool promise, const char *what, const std::string &name = {}) {
  fuzzing::check(promise, "ldap_entry", what, name);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

// The bounds of an answer name "<name>;range=<low>-<end|*>" (the last option).
bool answerBounds(std::string_view name, size_t &low, std::string_view &end) {
  size_t at = name.rfind(";range=");
  if (at == std::string_view::npos)
    return false;
  std::string_view bounds = name.substr(at + 7);
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos)
    return false;
  auto [stop, ec] = std::from_chars(bounds.data(), bounds.data() + dash, low);
  end = bounds.substr(dash + 1);
  return ec == std::errc() && stop == bounds.data() + dash;
}

} // namespace

// Whatever the code beneath reads from a machine (registry, trace settings) comes from
// the run's own machine, never the default one.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const size_t range = data[0] % 16;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

  std::vector<std::string> asked;
  dir::LdapEntry entry;
  entry.dn = "cn=entry,dc=example,dc=org";
  bool inEntry = false;
  for (std::string_view line : split(text, '\n')) {
    if (!inEntry) {
      if (line.empty())
        inEntry = true;
      else
        asked.emplace_back(line);
      continue;
    }
    std::vector<std::string_view> fields = split(line, '\t');
    dir::LdapAttribute attribute{std::string(fields[0]), {}};
    for (size_t i = 1; i < fields.size(); ++i)
      attribute.values.emplace_back(fields[i]);
    entry.attributes.push_back(std::move(attribute));
  }

  // Names the server gave are passed on as they are; only the names of slices and cuts
  // are ours to check.
  std::set<std::string> given;
  for (const dir::LdapAttribute &attribute : entry.attributes)
    given.insert(attribute.name);

  dir::AttributePlan plan;
  dir::LdapSearchRequest request;
  request.attributesOnly = !asked.empty() && asked.front() == "attrsonly";
  if (dir::planSearchAttributes(asked, asked.empty(), plan, request) != 0)
    return 0;
  dir::shapeEntry(plan, range, entry);

  const size_t most = range == 0 ? 1 : range;
  for (const dir::LdapAttribute &attribute : entry.attributes) {
    if (attribute.name == dir::kDistinguishedNameAttribute)
      continue;
    check(attribute.values.size() <= most, "more values than the range:", attribute.name);
    size_t low = 0;
    std::string_view end;
    if (plan.attributesOnly || given.count(attribute.name) ||
        !answerBounds(attribute.name, low, end) || end == "*")
      continue;
    size_t high = 0;
    auto [stop, ec] = std::from_chars(end.data(), end.data() + end.size(), high);
    check(ec == std::errc() && stop == end.data() + end.size() && high >= low &&
              high - low + 1 == attribute.values.size(),
          "a range answer's bounds do not count its values:", attribute.name);
  }
  return 0;
}

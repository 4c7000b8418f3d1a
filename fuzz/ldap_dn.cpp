// fuzz/ldap_dn.cpp - distinguished names and DN values as the directory server gives them
//
// Each input is one DN's text, read as the directory walks read store, server and site
// names: the slash form, the organisation and site of a site DN and of a server DN, and
// the unescaping of one value. Escaping for DNs and filters must make any text one
// literal value again.
// Failures: an escape that does not unescape to its text, or a filter value with a
// special character left bare, aborts.

#include "fuzz/fuzz_machine.h"

#include "common/DirectoryNames.h"

#include "platform/directory/ldap_escape.h"

#include <cstdint>
#include <string>

namespace {

namespace dir = platform::directory;

void check(bool promise, const char *what) { fuzzing::check(promise, "ldap_dn", what); }

bool hasBareFilterSpecial(const std::string &escaped) {
  for (char c : escaped)
    if (c == '*' || c == '(' || c == ')' || c == '\0')
      return true;
  return false;
}

} // namespace

// Whatever the code beneath reads from a machine (registry, trace settings) comes from
// the run's own machine, never the default one.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const SString dn(text);

  SString slash = ConvertDnToSlashForm(dn);
  SString organisation, site;
  SiteDnToOrgSite(slash, organisation, site);
  SiteDnToOrgSite(dn, organisation, site);
  SString group;
  SiteDnEx2KToOrgSite(dn, organisation, group);
  SString between;
  FindDnTextBetween(dn, "cn=", ",", between);

  dir::unescapeDnValue(text);
  check(dir::unescapeDnValue(dir::escapeDnValue(text)) == text,
        "an escaped DN value does not unescape to its text");
  check(!hasBareFilterSpecial(dir::escapeFilterValue(text)),
        "a filter value keeps a special character bare");
  return 0;
}

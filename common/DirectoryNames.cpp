// common/DirectoryNames.cpp - DN forms, site and organisation names

#include "common/DirectoryNames.h"

#include "common/ExecutionTrace.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace {

// How a slash of a value is written in the slash form (RFC 4514's hex escape).
constexpr const char *kEscapedSlash = "\\2F";

// Position of `marker` in `text` from `from`, ignoring ASCII case; npos when absent.
size_t findNoCase(const std::string &text, const char *marker, size_t from = 0) {
  size_t n = std::strlen(marker);
  // An empty marker counts as absent, and so does one longer than the whole text.
  if (n == 0 || text.size() < n)
    return std::string::npos;
  // The bound `i + n <= text.size()` keeps every `text[i + j]` below inside the string. A `from`
  // past the last possible start simply ends in npos.
  for (size_t i = from; i + n <= text.size(); ++i) {
    size_t j = 0;
    while (j < n && std::tolower(static_cast<unsigned char>(text[i + j])) ==
                        std::tolower(static_cast<unsigned char>(marker[j])))
      ++j;
    if (j == n)
      return i;
  }
  return std::string::npos;
}

} // namespace

namespace {

// The byte of the two hex digits at `at`, if both are there.
bool hexPair(const std::string &text, size_t at, char &byte) {
  unsigned value = 0;
  const char *first = text.data() + at;
  // The length is tested before `first[0]` is read, so an escape cut off at the end of the text is
  // refused without reading past it.
  if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(first[0])))
    return false;
  // from_chars succeeds after a single digit: for "4," it yields 4 and stops at the comma.
  // Comparing `end` with `first + 2` is what demands both digits.
  auto [end, error] = std::from_chars(first, first + 2, value, 16);
  if (error != std::errc() || end != first + 2)
    return false;
  byte = static_cast<char>(value);
  return true;
}

// One character of an RDN's value into the slash form: a slash of the value stays
// escaped, since in the slash form it would end the RDN.
void appendValueChar(std::string &rdn, char c) {
  if (c == '/')
    rdn += kEscapedSlash;
  else
    rdn += c;
}

} // namespace

// One pass splits the DN at its unquoted, unescaped commas and decodes each piece, then the pieces
// are joined backwards. For example, `cn=S,ou=A\,B,o=Org` becomes `/o=Org/ou=A,B/cn=S`.
SString ConvertDnToSlashForm(const SString &dn) {
  std::vector<std::string> rdns(1);
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    // Escapes are handled before quotes and commas, so an escaped `"` or `,` is kept as text and
    // neither toggles `quoted` nor ends the RDN. A lone backslash at the very end falls through
    // and is kept as a character.
    if (c == '\\' && i + 1 < dn.size()) {
      char byte = 0;
      // The hex form is tried first; only when two hex digits do not follow is the next character
      // taken literally.
      if (hexPair(dn, i + 1, byte)) {
        appendValueChar(rdns.back(), byte);
        i += 2;
      } else {
        appendValueChar(rdns.back(), dn[i + 1]);
        ++i;
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ',' && !quoted) {
      rdns.emplace_back();
      continue;
    }
    appendValueChar(rdns.back(), c);
  }
  SString result;
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn)
    result += "/" + *rdn;
  return result;
}

// Works by position, not by attribute type. In `/o=Org/ou=Site` the signs `=`, `/`, `=` stand at
// 2, 6 and 9, giving "Org" and "Site". The site runs to the end of the string, so the DN must end
// with the site's RDN. Both outputs stay untouched on failure.
bool SiteDnToOrgSite(const SString &siteDn, SString &organisation, SString &site) {
  size_t firstEquals = siteDn.find('=');
  if (firstEquals == std::string::npos) {
    Trace(1, "SiteDnToOrgSite parse failed 1");
    return false;
  }
  size_t slash = siteDn.find('/', firstEquals + 1);
  if (slash == std::string::npos) {
    Trace(1, "SiteDnToOrgSite parse failed 2");
    return false;
  }
  size_t secondEquals = siteDn.find('=', slash + 1);
  if (secondEquals == std::string::npos) {
    Trace(1, "SiteDnToOrgSite parse failed 3");
    return false;
  }
  organisation = siteDn.substr(firstEquals + 1, slash - firstEquals - 1);
  site = siteDn.substr(secondEquals + 1);
  Trace(2, "SiteDnToOrgSite for DN '%s' found org '%s' site '%s'", siteDn.c_str(),
        organisation.c_str(), site.c_str());
  return true;
}

bool FindDnTextBetween(const SString &text, const char *open, const char *close, SString &found) {
  size_t start = findNoCase(text, open);
  if (start == std::string::npos)
    return false;
  start += std::strlen(open);
  size_t end = findNoCase(text, close, start);
  if (end == std::string::npos)
    return false;
  found = text.substr(start, end - start);
  return true;
}

bool SiteDnEx2KToOrgSite(const SString &serverDn, SString &organisation, SString &group) {
  struct Piece {
    const char *open;
    const char *close;
    SString *out;
  } pieces[] = {
      {"CN=Servers,CN=", ",CN=Administrative Groups", &group},
      {"CN=Administrative Groups,CN=", ",CN=Microsoft Exchange", &organisation},
  };
  // Each piece is searched from the start of the DN, because the closing marker of the group
  // overlaps the opening marker of the organisation. The group is stored first, so it may already
  // be changed when the organisation is missing and the answer is false.
  for (const auto &piece : pieces) {
    SString value;
    // FindDnTextBetween does not say which marker was missing; this extra search lets the trace
    // name the right one.
    if (findNoCase(serverDn, piece.open) == std::string::npos) {
      Trace(1, "SiteDnEx2KToOrgSite for DN '%s' failed to find '%s'", serverDn.c_str(), piece.open);
      return false;
    }
    if (!FindDnTextBetween(serverDn, piece.open, piece.close, value)) {
      Trace(1, "SiteDnEx2KToOrgSite for DN '%s' failed to find '%s'", serverDn.c_str(),
            piece.close);
      return false;
    }
    *piece.out = value;
  }
  Trace(2, "SiteDnEx2KToOrgSite for DN '%s' found org '%s' site '%s'", serverDn.c_str(),
        organisation.c_str(), group.c_str());
  return true;
}

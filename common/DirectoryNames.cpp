// common/DirectoryNames.cpp - DN forms, site and organisation names

#include "common/DirectoryNames.h"

#include "common/ExecutionTrace.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr char kProtectedComma = '`';

// Position of `marker` in `text` from `from`, ignoring ASCII case; npos when absent.
size_t findNoCase(const std::string &text, const char *marker, size_t from = 0) {
  size_t n = std::strlen(marker);
  if (n == 0 || text.size() < n)
    return std::string::npos;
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

SString ConvertDnToSlashForm(const SString &dn) {
  // Commas that belong to a value become backquotes for the split.
  std::string work;
  work.reserve(dn.size());
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '"')
      quoted = !quoted;
    if (c == '\\' && i + 1 < dn.size() && dn[i + 1] == ',') {
      work += kProtectedComma;
      ++i;
      continue;
    }
    work += (c == ',' && quoted) ? kProtectedComma : c;
  }
  SString result;
  size_t start = 0;
  for (;;) {
    size_t comma = work.find(',', start);
    std::string part =
        work.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    result = "/" + part + result;
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  SString out;
  for (char c : result) {
    if (c == '"')
      continue;
    out += c == kProtectedComma ? ',' : c;
  }
  return out;
}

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
  for (const auto &piece : pieces) {
    SString value;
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

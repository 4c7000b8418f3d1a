// webmail/service/UrlAlias.cpp - the mailbox alias of a web-mail URL

#include "webmail/service/UrlAlias.h"

#include "common/ExecutionTrace.h"
#include "common/SStringArray.h"

#include <string_view>
#include <vector>

namespace {

constexpr const char* kFoundTrace = "GetAliasFromURL found alias '%s'";
constexpr std::string_view kPublicPrefix = "/public/";
constexpr std::string_view kExchangePrefix = "/exchange/";

// Folds only the letters A to Z, whatever the locale; other bytes must match exactly. The length
// test comes first so that the loop stays inside the text.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z')
      b = static_cast<char>(b - 'A' + 'a');
    if (a != b)
      return false;
  }
  return true;
}

// The entries of a comma list, each made to begin and end with "/".
std::vector<std::string> slashedEntries(const std::string& list) {
  SStringArray pieces;
  pieces.Split(list, ',');
  std::vector<std::string> entries;
  for (std::string entry : pieces) {
    // Skipping empty pieces, as in "a,,b", keeps front() and back() valid. "mail" becomes
    // "/mail/", and "/" stays "/".
    if (entry.empty())
      continue;
    if (entry.front() != '/')
      entry.insert(entry.begin(), '/');
    if (entry.back() != '/')
      entry.push_back('/');
    entries.push_back(entry);
  }
  return entries;
}

std::string found(std::string alias) {
  Trace(3, kFoundTrace, alias.c_str());
  return alias;
}

} // namespace

// The fixed prefixes are tried before the configured ones, and public folders before mailboxes.
// "/exchange/jsmith/inbox" has a prefix of 10 characters and the next slash at 16, which gives
// "jsmith".
std::string GetAliasFromURL(const std::string& text, const UrlPrefixes& prefixes) {
  // Text without a leading slash, empty text included, is taken as the alias itself.
  if (text.empty() || text.front() != '/')
    return found(text);
  if (startsWithNoCase(text, kPublicPrefix))
    return found(kPublicFoldersAlias);
  std::string prefix;
  if (startsWithNoCase(text, kExchangePrefix)) {
    prefix = kExchangePrefix;
  } else {
    // A public entry of "/" is passed over because it would match every path.
    for (const std::string& entry : slashedEntries(prefixes.publicFolders))
      if (entry != "/" && startsWithNoCase(text, entry))
        return found(kPublicFoldersAlias);
    // The first matching entry wins, not the longest. Here "/" is allowed: "/jsmith/" then gives
    // "jsmith".
    for (const std::string& entry : slashedEntries(prefixes.mailboxes))
      if (startsWithNoCase(text, entry)) {
        prefix = entry;
        break;
      }
    if (prefix.empty())
      return found(kPublicFoldersAlias);
  }
  // The alias needs a closing slash: "/exchange/jsmith" gives an empty alias.
  size_t end = text.find('/', prefix.size());
  if (end == std::string::npos)
    return found({});
  return found(text.substr(prefix.size(), end - prefix.size()));
}

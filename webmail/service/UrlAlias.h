// webmail/service/UrlAlias.h - the mailbox alias a web-mail URL names
//
// A page passes the service the URL of the folder or message it shows, or a plain
// alias. The public folders are named by "*". URLs below "/public/" and the configured
// public-folder prefixes are the public folders; below "/exchange/" or a configured
// mailbox prefix the alias is the next path element. Prefixes match without regard to
// case; each configured entry is made to begin and end with "/".
// Failures: none; a URL under no known prefix gives "*", a prefix with nothing after
//   it an empty alias. Traces "GetAliasFromURL found alias '%s'".
#pragma once

#include <string>

inline constexpr const char* kPublicFoldersAlias = "*";

struct UrlPrefixes {
  std::string mailboxes;     // comma-separated, e.g. "/exchange/"
  std::string publicFolders; // comma-separated, may be empty
};

std::string GetAliasFromURL(const std::string& text, const UrlPrefixes& prefixes);

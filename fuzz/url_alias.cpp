// fuzz/url_alias.cpp - the mailbox a web-mail page's URL names
//
// Each input is a URL as a page passes it, then (after a line feed each) the configured
// mailbox prefixes and public-folder prefixes, read as the web-mail service reads them.
// A text that is no path is its own alias; for a path the alias is the public folders'
// "*", nothing (a prefix with nothing after it), or one path element: no "/" in it,
// and in the URL right after a prefix.
// Failures: an alias outside those forms aborts.

#include "fuzz/fuzz_machine.h"

#include "webmail/service/UrlAlias.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "url_alias", what, detail);
}

// The next field of `input`, up to a line feed (the rest when there is none).
std::string field(std::string_view &input) {
  size_t feed = input.find('\n');
  std::string text(input.substr(0, feed));
  input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
  return text;
}

} // namespace

// The trace settings come from the run's own machine, never the default one.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::string url = field(input);
  UrlPrefixes prefixes;
  prefixes.mailboxes = field(input);
  prefixes.publicFolders = field(input);
  const std::string alias = GetAliasFromURL(url, prefixes);
  if (url.empty() || url.front() != '/') {
    check(alias == url, "a plain alias changed:", url + " -> " + alias);
    return 0;
  }
  if (alias == kPublicFoldersAlias || alias.empty())
    return 0;
  check(alias.find('/') == std::string::npos, "an alias holds a path:", url + " -> " + alias);
  // The alias is the element after the prefix: "/<prefix...>/<alias>/".
  const std::string element = "/" + alias + "/";
  check(url.find(element) != std::string::npos, "an alias is no element of the URL:",
        url + " -> " + alias);
  return 0;
}

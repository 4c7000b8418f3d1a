// platform/hosts/webmail_host/webmail_host_pages.h - the web-mail pages' templates
//
// The pages are HTML templates kept in a folder (resources/webmail/... of the tree,
// installed beside the host): "{{name}}" in a template is replaced by the value of that
// name with HTML escaping, "{{{name}}}" by a fragment the host built itself (already
// escaped where it holds outside text). A name without a value becomes empty.
// Templates are read once, at the first use of each.
// Failures: a missing template gives a short error page naming it.
// Security: every value from a user, the store or the back end goes in through
//   "{{...}}"; only the host's own fragments use the triple form.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace webmail_host {

// & < > " ' as character references.
std::string htmlEscape(const std::string& text);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, for a value in a URL's query.
std::string urlEscape(const std::string& text);

class PageTemplates {
public:
  explicit PageTemplates(std::string folder) : folder_(std::move(folder)) {}

  std::string render(const std::string& name, const std::map<std::string, std::string>& values);
  const std::string& folder() const { return folder_; }

private:
  const std::string* load(const std::string& name);

  std::string folder_;
  std::mutex mutex_;
  std::map<std::string, std::string> loaded_;
};

} // namespace webmail_host

// platform/hosts/browser_host/browser_host_page.h - a web-mail page as the browser host reads it
//
// fetchPage asks for a page over the process's WinINet session (its cookies) and reads
// what the host shows of it: the title, the first heading, the page's message line and
// list items, and every <object> with a class id ("clsid:{...}") with its id, size,
// <param> values and the handlers it names for its events (data-success, data-fail:
// "reload" or a path of the page's server).
// Beneath: platform/inet; libxml2's HTML parser (no network, errors recovered).
// Failures: E_FAIL with the reason for a page that cannot be fetched, or answers
//   another status than 200; pages over 8 MiB are refused.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <utility>
#include <vector>

namespace platform::hosts::browser {

struct PageObject {
  std::string id;
  std::string classId; // "{...}" in upper case
  int width = 0;
  int height = 0;
  std::vector<std::pair<std::string, std::string>> params;
  std::string onSuccess;
  std::string onFail;
};

struct Page {
  std::string url;
  std::string title;
  std::string heading;
  std::string message;
  std::vector<std::string> items;
  std::vector<PageObject> objects;
};

// Reads the page's HTML (any parse errors recovered).
Page readPage(const std::string &url, const std::string &html);

Result<Page> fetchPage(const std::string &url);

} // namespace platform::hosts::browser

// platform/hosts/browser_host/browser_host.h - the browser that holds the web-mail controls
//
// BrowserHost shows a page of a web-mail host in a window: its heading, message line and
// list items, and in place of each <object> with a class id the control of that class,
// made by class activation (CoCreateInstance, in process), given the object's <param>
// values (IPersistPropertyBag::Load), a site that tells it the page's address, and a
// window of its own inside the host's. Each control's events come to the host through
// its connection point; an event the page names a handler for (data-success,
// data-fail) runs it after the event: "reload" fetches the page again, a path of the
// page's server is fetched with the failure's reason as its "reason" parameter. What a
// control hands the shell to open goes to the process's opener (ui_shell_open.h).
// Controls are made only for pages of the web-mail hosts the host is given ("host:port";
// http and https only): any other page shows without its controls.
// Requests carry the process's cookies (InternetSetCookieA): the user's session.
// Failures: open answers the fetch's failure; a control that cannot be made is left out
//   and named in the status line.
#pragma once

#include "platform/hosts/browser_host/browser_host_page.h"

#include "platform/base/result.h"
#include "platform/ui/ui_types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::hosts::browser {

struct BrowserHostOptions {
  std::vector<std::string> webmailHosts; // "host:port", compared without case
};

class BrowserHost {
public:
  explicit BrowserHost(BrowserHostOptions options);
  ~BrowserHost();
  BrowserHost(const BrowserHost &) = delete;
  BrowserHost &operator=(const BrowserHost &) = delete;

  // Fetches the page and shows it in place of the one shown. On the GUI thread.
  Result<void> open(const std::string &url);

  HWND window() const;
  // The window of the control made for the object `id` (nullptr when there is none).
  HWND controlWindow(const std::string &objectId) const;
  size_t controlCount() const;
  // The page shown, the status line, the events received ("Success", "Fail: reason").
  const Page &page() const;
  std::string status() const;
  std::vector<std::string> events() const;
  // How many times a page was shown.
  int pagesShown() const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// True when `url` is an http or https address of one of `hosts` ("host:port").
bool isWebmailHostPage(const std::vector<std::string> &hosts, const std::string &url);

} // namespace platform::hosts::browser

// platform/hosts/browser_host/main.cpp - the browser host program
//
//   browser_host [--webmail-host HOST:PORT]... [--ca PEM] [--cookie NAME=VALUE]...
//                [--opener PROGRAM] [--screenshot PNG] URL
// Shows the page at URL (browser_host.h) with the controls of its objects when it is a
// page of a --webmail-host, until its window is closed. The requests carry the cookies
// given (set for URL's server: the user's session) and trust the certificates of --ca
// besides the system's. What a control opens goes to PROGRAM (else xdg-open). With
// --screenshot the window is drawn into PNG once the page shows, and the program ends.
// Failures: exit status 2 for a wrong command line, 1 when the page cannot be shown.

#include "platform/hosts/browser_host/browser_host.h"
#include "platform/hosts/browser_host/browser_host_opener.h"

#include "platform/com/activation.h"
#include "platform/inet/wininet.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: browser_host [--webmail-host HOST:PORT]... [--ca PEM] [--cookie NAME=VALUE]..."
             " [--opener PROGRAM] [--screenshot PNG] URL\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  platform::hosts::browser::BrowserHostOptions options;
  std::vector<std::string> cookies;
  std::string opener, screenshot, url;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    if (word == "--webmail-host" && hasValue)
      options.webmailHosts.push_back(argv[++i]);
    else if (word == "--ca" && hasValue)
      platform::inet::addTrustedCertificates(argv[++i]);
    else if (word == "--cookie" && hasValue)
      cookies.push_back(argv[++i]);
    else if (word == "--opener" && hasValue)
      opener = argv[++i];
    else if (word == "--screenshot" && hasValue)
      screenshot = argv[++i];
    else if (url.empty() && word.rfind("--", 0) != 0)
      url = word;
    else
      return usage();
  }
  if (url.empty())
    return usage();
  for (const std::string &cookie : cookies)
    if (!InternetSetCookieA(url.c_str(), nullptr, cookie.c_str())) {
      std::fprintf(stderr, "browser_host: not a cookie: %s\n", cookie.c_str());
      return 2;
    }
  if (!platform::ui::startGui()) {
    std::fputs("browser_host: no display to show the page on\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::unique_ptr<platform::hosts::browser::ProgramOpener> programOpener;
  if (!opener.empty()) {
    programOpener = std::make_unique<platform::hosts::browser::ProgramOpener>(opener);
    platform::ui::setShellOpener(programOpener.get());
  }
  int status = 0;
  {
    platform::hosts::browser::BrowserHost host(options);
    auto opened = host.open(url);
    if (!opened) {
      std::fprintf(stderr, "browser_host: %s\n", opened.detail().c_str());
      status = 1;
    } else if (!screenshot.empty()) {
      platform::ui::processGuiEvents();
      status = platform::ui::saveWindowImage(host.window(), screenshot) ? 0 : 1;
    } else {
      platform::ui::runGuiUntil([&] { return !IsWindow(host.window()); });
    }
  }
  platform::ui::setShellOpener(nullptr);
  CoUninitialize();
  return status;
}

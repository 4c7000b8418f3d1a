// webmail/control/SiteLock.h - the controls' servers: Http_host and the site lock
//
// The upload control names its server by Http_host (host, optionally ":" and a port);
// the controls act only for the server of the page that holds them, and only over http
// or https: any page can set a control's parameters, so a control that posted or
// fetched wherever they say would carry a user's files to, or open files from, any
// server.
// Failures: none; a refused server or address answers false / empty.
#pragma once

#include "platform/base/types.h"

#include <string>

struct HttpHostPort {
  std::string host;
  WORD port = 0;
};

// Host and port from Http_host: at its last ":", the host before it and the port from
// the leading digits after it (0 without any, kept to 16 bits); without ":" the whole
// value and 443 (secure) or 80.
HttpHostPort ParseHttpHost(const std::string &httpHost, bool secure);

// The scheme ("http" or "https", lower case), host (lower case) and port of an absolute
// http or https address; valid false for any other.
struct PageOrigin {
  bool valid = false;
  bool secure = false;
  std::string host;
  WORD port = 0;
};
PageOrigin OriginOf(const std::string &url);

// True when posting to `server` (secure or not) goes to the page's own server, over the
// page's own scheme.
bool IsPageServer(const PageOrigin &page, const HttpHostPort &server, bool secure);

// The absolute address of `url` when it names a place on the page's server (an absolute
// http or https address of that server, or a path beginning with "/"); "" otherwise
// (another server, another scheme such as file:, or no page).
std::string PageServerAddress(const PageOrigin &page, const std::string &url);

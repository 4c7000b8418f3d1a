// webmail/control/SiteLock.cpp - Http_host parsing and the controls' site lock

#include "webmail/control/SiteLock.h"

#include "platform/base/string_util.h"

#include <cstdlib>

namespace {

constexpr WORD kHttpPort = 80;
constexpr WORD kHttpsPort = 443;

// The decimal value of the leading digits, 0 without any, as a 16-bit number.
WORD leadingPort(const std::string &text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    value = (value * 10 + static_cast<unsigned long>(c - '0')) & 0xFFFFFFFFul;
  }
  return static_cast<WORD>(value);
}

bool isPlainHostName(const std::string &host) {
  if (host.empty())
    return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

} // namespace

HttpHostPort ParseHttpHost(const std::string &httpHost, bool secure) {
  HttpHostPort parsed;
  size_t colon = httpHost.rfind(':');
  if (colon == std::string::npos) {
    parsed.host = httpHost;
    parsed.port = secure ? kHttpsPort : kHttpPort;
    return parsed;
  }
  parsed.host = httpHost.substr(0, colon);
  parsed.port = leadingPort(httpHost.substr(colon + 1));
  return parsed;
}

PageOrigin OriginOf(const std::string &url) {
  PageOrigin origin;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos)
    return origin;
  const std::string scheme = platform::toLowerAscii(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https")
    return origin;
  origin.secure = scheme == "https";
  size_t hostStart = schemeEnd + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos
                                                                              : hostEnd - hostStart);
  if (authority.find('@') != std::string::npos)
    return origin; // a user name in the address: never a page of ours
  size_t colon = authority.rfind(':');
  origin.host = platform::toLowerAscii(authority.substr(0, colon));
  if (colon == std::string::npos) {
    origin.port = origin.secure ? kHttpsPort : kHttpPort;
  } else {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return origin;
    unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    if (value == 0 || value > 65535)
      return origin;
    origin.port = static_cast<WORD>(value);
  }
  origin.valid = isPlainHostName(origin.host);
  return origin;
}

bool IsPageServer(const PageOrigin &page, const HttpHostPort &server, bool secure) {
  return page.valid && page.secure == secure && page.port == server.port &&
         page.host == platform::toLowerAscii(server.host);
}

std::string PageServerAddress(const PageOrigin &page, const std::string &url) {
  if (!page.valid)
    return {};
  const std::string base = std::string(page.secure ? "https://" : "http://") + page.host + ":" +
                           std::to_string(page.port);
  if (!url.empty() && url[0] == '/' && (url.size() < 2 || url[1] != '/'))
    return base + url;
  PageOrigin target = OriginOf(url);
  if (!target.valid || target.secure != page.secure || target.host != page.host ||
      target.port != page.port)
    return {};
  size_t path = url.find_first_of("/?#", url.find("://") + 3);
  return base + (path == std::string::npos ? "/" : url.substr(path));
}

// webmail/control/tests/SiteLock_test.cpp - Http_host, and which servers a page's controls may use

#include "webmail/control/SiteLock.h"

#include <gtest/gtest.h>

namespace {

// Follows the decision on which server a control may use: a host string is split into host and
// port, the page's address is reduced to an origin, and the two are compared. Download addresses
// go through the same origin and come back either rebuilt in absolute form or as an empty string
// when refused. The functions are called directly with table rows, and the tests share no state.
TEST(SiteLock, HttpHostGivesHostAndPort) {
  struct Case {
    std::string given;
    bool secure;
    std::string host;
    // With no colon the secure flag picks 443 or 80; a colon with nothing after it gives 0, not
    // the default. Digits count up to the first other character, so "12ab" gives 12, and 65537
    // wraps to 65537 - 65536 = 1.
    WORD port;
  } cases[] = {
      {"mail.example:8080", true, "mail.example", 8080},
      {"mail.example:8080", false, "mail.example", 8080},
      {"mail.example", true, "mail.example", 443},
      {"mail.example", false, "mail.example", 80},
      {"mail.example:", true, "mail.example", 0},
      {"mail.example:12ab", false, "mail.example", 12},
      {"mail.example:65537", false, "mail.example", 1}, // kept to 16 bits
      {"a:b:81", false, "a:b", 81},                    // at the last colon
  };
  for (const Case &c : cases) {
    HttpHostPort parsed = ParseHttpHost(c.given, c.secure);
    EXPECT_EQ(parsed.host, c.host) << c.given;
    EXPECT_EQ(parsed.port, c.port) << c.given;
  }
}

TEST(SiteLock, OnlyThePagesOwnServerOverItsScheme) {
  // The port is part of the origin: a bare "mail.example" parses to 443 when secure and is refused
  // against 8443. Host names match regardless of case.
  const PageOrigin page = OriginOf("https://Mail.Example:8443/compose?draft=1");
  ASSERT_TRUE(page.valid);
  struct Case {
    std::string httpHost;
    // Used twice below, as the source of a default port and as the scheme to match; port 8443
    // without it has the right host and port but is still refused.
    bool secure;
    bool allowed;
  } cases[] = {
      {"mail.example:8443", true, true},   {"MAIL.example:8443", true, true},
      {"mail.example:8443", false, false}, {"mail.example", true, false},
      {"evil.example:8443", true, false},  {"mail.example:8444", true, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsPageServer(page, ParseHttpHost(c.httpHost, c.secure), c.secure), c.allowed)
        << c.httpHost << " " << c.secure;
  EXPECT_FALSE(IsPageServer(OriginOf(""), ParseHttpHost("mail.example", false), false))
      << "no page, no server";
  EXPECT_FALSE(OriginOf("file:///home/alice/page.html").valid);
  EXPECT_FALSE(OriginOf("https://alice@mail.example/").valid);
}

TEST(SiteLock, DownloadAddressesOfThePagesServerAlone) {
  const PageOrigin page = OriginOf("https://mail.example/read?msg=3");
  struct Case {
    std::string url;
    // Empty means refused. Accepted addresses carry the lower-case host and an explicit port, 443
    // here, with path and query kept. A leading slash alone is not enough, since "//" introduces
    // another host, and a relative "attachment?n=1" is refused, not resolved against /read.
    std::string address;
  } cases[] = {
      {"/attachment?msg=3&n=1", "https://mail.example:443/attachment?msg=3&n=1"},
      {"https://mail.example/attachment?n=2", "https://mail.example:443/attachment?n=2"},
      {"https://MAIL.EXAMPLE:443/a", "https://mail.example:443/a"},
      {"http://mail.example/attachment", ""},
      {"https://evil.example/attachment", ""},
      {"//evil.example/attachment", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"attachment?n=1", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PageServerAddress(page, c.url), c.address) << c.url;
  // The same kind of path is accepted in the table above, so here the refusal comes from the
  // invalid origin alone.
  EXPECT_EQ(PageServerAddress(OriginOf(""), "/attachment"), "");
}

} // namespace

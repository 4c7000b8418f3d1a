// platform/smtp/tests/mail_origin_test.cpp - trusted origins: authentication or internal networks

#include "platform/smtp/mail_origin.h"

#include <gtest/gtest.h>

namespace {

using platform::smtp::isInNetworks;
using platform::smtp::parseNetworks;

// Checks how a text of networks is parsed and how the result decides trust: parseNetworks builds
// the list, isInNetworks tests an address against it, and isTrustedOrigin accepts either a user
// name or an address in the list.
TEST(MailOrigin, AddressesInsideAndOutsideTheNetworks) {
  auto networks = parseNetworks("127.0.0.0/8, 192.168.10.0/23 2001:db8::/32,10.1.2.3");
  ASSERT_TRUE(networks.ok()) << networks.detail();
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},       {"128.0.0.1", false},      {"192.168.11.255", true},
      {"192.168.12.0", false},   {"10.1.2.3", true},        {"10.1.2.4", false},
      {"2001:db8::1", true},     {"2001:db9::1", false},    {"::ffff:127.0.0.2", true},
      {"not an address", false}, {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isInNetworks(c.address, *networks), c.want) << c.address;
}

TEST(MailOrigin, BadNetworksAreRefused) {
  for (const char* text : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "300.1.1.1", "::/129"})
    EXPECT_EQ(parseNetworks(text).code(), E_INVALIDARG) << text;
  // An empty text is valid and gives an empty list.
  auto none = parseNetworks("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(MailOrigin, AuthenticationOrANetworkIsTrusted) {
  auto networks = parseNetworks("127.0.0.0/8");
  ASSERT_TRUE(networks.ok());
  EXPECT_TRUE(platform::smtp::isTrustedOrigin("alice", "203.0.113.9", *networks));
  EXPECT_TRUE(platform::smtp::isTrustedOrigin("", "127.0.0.1", *networks));
  EXPECT_FALSE(platform::smtp::isTrustedOrigin("", "203.0.113.9", *networks));
  EXPECT_TRUE(isInNetworks("203.0.113.9", *parseNetworks("0.0.0.0/0")));
}

} // namespace

// platform/directory/tests/ldap_backend_openldap_test.cpp - libldap codes in Windows' numbers

#include "platform/directory/ldap_backend_openldap.h"

#include <gtest/gtest.h>
#include <ldap.h>

namespace platform::directory {
namespace {

// Checks windowsLdapCode row by row against the numbers Windows uses. Codes sent by a server, such
// as 0x20, keep their value, while libldap's own negative errors land above 0x50: LDAP_TIMEOUT is
// -5 and becomes 0x55. The last three rows leave that pattern: a connect in progress counts as a
// connect error, and two codes without a row of their own fall back to 0x50 and 0x52.
TEST(OpenLdapCodes, MapToWindowsNumbers) {
  struct Case {
    int openLdap;
    // Written as bare numbers because <ldap.h> gives these same names libldap's values here.
    ULONG windows;
  } cases[] = {
      {LDAP_SUCCESS, 0x00},
      {LDAP_PARTIAL_RESULTS, 0x09},
      {LDAP_REFERRAL, 0x0a},
      {LDAP_NO_SUCH_OBJECT, 0x20},
      {LDAP_INVALID_CREDENTIALS, 0x31},
      {LDAP_INSUFFICIENT_ACCESS, 0x32},
      {LDAP_OTHER, 0x50},
      {LDAP_SERVER_DOWN, 0x51},
      {LDAP_LOCAL_ERROR, 0x52},
      {LDAP_ENCODING_ERROR, 0x53},
      {LDAP_DECODING_ERROR, 0x54},
      {LDAP_TIMEOUT, 0x55},
      {LDAP_AUTH_UNKNOWN, 0x56},
      {LDAP_FILTER_ERROR, 0x57},
      {LDAP_USER_CANCELLED, 0x58},
      {LDAP_PARAM_ERROR, 0x59},
      {LDAP_NO_MEMORY, 0x5a},
      {LDAP_CONNECT_ERROR, 0x5b},
      {LDAP_NOT_SUPPORTED, 0x5c},
      {LDAP_CONTROL_NOT_FOUND, 0x5d},
      {LDAP_NO_RESULTS_RETURNED, 0x5e},
      {LDAP_MORE_RESULTS_TO_RETURN, 0x5f},
      {LDAP_CLIENT_LOOP, 0x60},
      {LDAP_REFERRAL_LIMIT_EXCEEDED, 0x61},
      {LDAP_X_CONNECTING, 0x5b},
      {LDAP_ASSERTION_FAILED, 0x50},
      {-99, 0x52},
  };
  for (const auto &c : cases)
    EXPECT_EQ(windowsLdapCode(c.openLdap), c.windows) << "libldap code " << c.openLdap;
}

} // namespace
} // namespace platform::directory

// platform/directory/ldap_holders.h - one owner each for connections, answers and values
//
// A connection is unbound, an answer freed with ldap_msgfree and a value list with
// ldap_value_free when its holder goes, on every path. release() hands the object back
// for a caller that frees it itself (to trace what the free returned).
#pragma once

#include "platform/directory/ldap_client.h"

#include <memory>

namespace platform::directory {

struct LdapUnbind {
  void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
struct LdapMsgFree {
  void operator()(LDAPMessage *res) const { ldap_msgfree(res); }
};
struct LdapValueFree {
  void operator()(char **values) const { ldap_value_free(values); }
};

using LdapConnectionHolder = std::unique_ptr<LDAP, LdapUnbind>;
using LdapMessageHolder = std::unique_ptr<LDAPMessage, LdapMsgFree>;
using LdapValuesHolder = std::unique_ptr<char *, LdapValueFree>;

} // namespace platform::directory

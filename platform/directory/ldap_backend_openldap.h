// platform/directory/ldap_backend_openldap.h - the LDAP backend over OpenLDAP's libldap
//
// What the backend of ldap_backend.h needs to say of its library in public: the one
// table that turns libldap's result codes into Windows' numbers.
#pragma once

#include "platform/base/types.h"

namespace platform::directory {

// Server codes (0..0x7f) are the same in both; libldap's negative client codes become
// Windows' client codes (LDAP_SERVER_DOWN 0x51 ... LDAP_REFERRAL_LIMIT_EXCEEDED 0x61).
// A code neither knows gives LDAP_LOCAL_ERROR.
ULONG windowsLdapCode(int openLdapCode);

} // namespace platform::directory

// platform/directory/ldap_escape.h - values put into LDAP filters and DNs
//
// Every caller that builds a filter or a DN from a value passes the value through
// these, so that a name holding "*", "(", ")", "," or NUL never widens a search or
// names another entry.
// Failures: none; the functions allocate the result.
// Security: outside text becomes one literal value; nothing in it is read as syntax.
#pragma once

#include <string>
#include <string_view>

namespace platform::directory {

// RFC 4515: "*", "(", ")", "\" and NUL become "\2a", "\28", "\29", "\5c", "\00".
std::string escapeFilterValue(std::string_view value);

// RFC 4514: "\" before each of  " + , ; < > = \  , before a leading "#" or space and a
// trailing space; NUL becomes "\00".
std::string escapeDnValue(std::string_view value);

// Undoes RFC 4514 escaping of one attribute value as found in a DN's text ("\," and
// "\2C" both give ","). A malformed escape is kept as written.
std::string unescapeDnValue(std::string_view value);

} // namespace platform::directory

// platform/directory/ldap_emulation.h - behaviours of the original directory server
//
// Two things the system relies on that an OpenLDAP server does not do, provided over
// the whole answer: the "distinguishedName" attribute of every entry, and ranged
// retrieval of attributes with many values ("member;range=0-1499"). A request is
// first rewritten (range options and distinguishedName are not sent to the server),
// then each entry of the answer is shaped as the original server would have sent it.
// Failures: planSearchAttributes refuses a malformed range option (LDAP_PARAM_ERROR).
#pragma once

#include "platform/base/types.h"
#include "platform/directory/ldap_backend.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::directory {

inline constexpr const char *kDistinguishedNameAttribute = "distinguishedName";

// One attribute as the caller asked for it.
struct RequestedAttribute {
  std::string base;    // the description without a range option
  bool ranged = false; // the caller gave ";range=low-high"
  size_t low = 0;
  std::optional<size_t> high; // none for "*"
};

struct AttributePlan {
  bool allAttributes = true; // the caller gave no list, or "*"
  bool attributesOnly = false;
  bool distinguishedName = false;
  std::vector<RequestedAttribute> requested; // in the caller's order, without distinguishedName
};

// Reads the caller's list (`attributes` empty and `allAttributes` true for NULL) into a
// plan and fills `request`'s attribute fields with what the server is asked for
// (`request.attributesOnly` is read, not changed).
ULONG planSearchAttributes(const std::vector<std::string> &attributes, bool allAttributes,
                           AttributePlan &plan, LdapSearchRequest &request);

// Shapes one entry of the server's answer: range slices under their answer names,
// attributes over `maxValueRange` values cut to the first slice, distinguishedName
// added when asked for.
void shapeEntry(const AttributePlan &plan, size_t maxValueRange, LdapEntry &entry);

} // namespace platform::directory

// server/StandardSD.h - the principals the share's folders grant rights to, and their list
//
// The SIDs of the administrators' group, Everyone, the users group, an anonymous (web)
// account and the running account, and StandardSD: a descriptor whose access list gives
// them rights that files and folders made below inherit (flags 3), in this order:
//   0 administrators     GENERIC_ALL                                    always
//   1 Everyone           read and execute, or no rights                 when asked for
//   2 users group        read and execute (read-only) or GENERIC_ALL    named and found
//   3 anonymous account  read and execute                               named and found
//   4 own account        GENERIC_ALL                                    always
// The administrators are the server's "Domain Admins", looked up on the server (the
// group its configuration names, `AdministratorsGroup`, else "root"): they never follow
// from the identity of the process. The anonymous (web) account only reads.
// Failures: each look-up traces its failure and gives no SID; Initialize answers 0 when
// the administrators' group, Everyone (when asked for) or the own account is missing;
// a users group or anonymous account that is not found is left out.
#pragma once

#include "platform/base/types.h"
#include "platform/win/security.h"

#include <string>
#include <vector>

// A SID copied out of whatever gave it; empty when there is none.
using StandardSidBytes = std::vector<BYTE>;

inline constexpr ACCESS_MASK kStandardReadExecute = 0x001200A9;
inline constexpr ACCESS_MASK kStandardEveryoneRead = GENERIC_READ | GENERIC_EXECUTE;
inline constexpr BYTE kStandardInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
inline constexpr const char* kDomainAdminsName = "Domain Admins";

// The name of the group the machine of `server` ("": this computer) takes as its
// administrators' group.
std::string AdministratorsGroupName(const std::string& server);

// "S-1-<authority>-<sub>..." ("" for an invalid SID).
std::string SidToString(PSID sid);

StandardSidBytes CreateWorldSid();
// The administrators' group of `server` ("" or null: this computer) by its configuration.
StandardSidBytes GetAdminsSid(const std::string& server);
StandardSidBytes GetOwnSid();
// The group `groupName` on the controller of the domain `Group Domain` names.
StandardSidBytes GetBxUsersSid(const std::string& groupName);
StandardSidBytes GetAnonymousSid(const std::string& accountName);

class StandardSD {
public:
  // `server`: the machine whose accounts the list names ("" for this computer).
  StandardSD(std::string server, std::string groupName, std::string anonymousName);
  StandardSD(const StandardSD&) = delete;
  StandardSD& operator=(const StandardSD&) = delete;

  int Initialize(bool usersReadOnly, bool withEveryone, bool everyoneWithoutRights);
  bool Initialized() const { return initialised_; }
  // Valid while this object lives; null before Initialize succeeded.
  LPSECURITY_ATTRIBUTES Attributes() { return initialised_ ? &attributes_ : nullptr; }
  PSECURITY_DESCRIPTOR Descriptor() { return initialised_ ? &descriptor_ : nullptr; }

private:
  std::string server_;
  std::string groupName_;
  std::string anonymousName_;
  StandardSidBytes admins_, world_, users_, anonymous_, own_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool initialised_ = false;
};

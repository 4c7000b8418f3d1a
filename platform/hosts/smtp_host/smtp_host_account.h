// platform/hosts/smtp_host/smtp_host_account.h - the service account the SMTP host runs as
//
// The host reads mail from the network and hands it to sinks; it does so only under an
// unprivileged account. Started as root it must be given that account (--user) and
// drops to it, checked, before anything else happens; started as anyone else it stays
// who it is. The account is looked up in the system's user database (NSS).
// Failures: E_INVALIDARG when root gives no account or names root itself;
//   HRESULT_FROM_WIN32(ERROR_NONE_MAPPED) for an unknown account; E_ACCESSDENIED when
//   the drop fails or could be undone. Each with a line saying so.
// Beneath: getpwnam_r, setgroups, setgid, setuid.
// Security: after a successful drop the process has the account's uid and gid, no
//   supplementary groups, and cannot regain root.
#pragma once

#include "platform/base/result.h"

#include <string>

#include <sys/types.h>

namespace platform::hosts::smtp {

struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The named account; refused when unknown or when it is root.
Result<ServiceAccount> findServiceAccount(const std::string& name);

// Whether the process runs with root's rights.
bool runsAsRoot();

// The start-up rule: as root, drops to `user` (which must be given); as anyone else,
// does nothing (a `user` given is then only noted).
Result<void> leaveRoot(const std::string& user);

} // namespace platform::hosts::smtp

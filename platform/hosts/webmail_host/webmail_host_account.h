// platform/hosts/webmail_host/webmail_host_account.h - the unprivileged account the host runs as
//
// The host answers the network and reads users' mailboxes, so it does that only under an
// account of its own. Started as root it must be given that account (--user) and drops
// to it, checked, before it reads its key, opens its socket or any store; it keeps the
// account's groups, since a store group is how it reaches the back end's stores. Started
// as anyone else it stays who it is. The account is looked up in the system's user
// database (NSS).
// Failures: E_INVALIDARG when root gives no account or names root itself;
//   HRESULT_FROM_WIN32(ERROR_NONE_MAPPED) for an unknown account; E_ACCESSDENIED when the
//   drop fails or could be undone. Each with a line saying so.
// Beneath: getpwnam_r, initgroups, setgid, setuid.
// Security: after a successful drop the process has the account's uid, gid and groups
//   and cannot regain root.
#pragma once

#include "platform/base/result.h"

#include <string>

namespace webmail_host {

// The start-up rule: as root, drops to `user` (which must be given) with its groups; as
// anyone else, does nothing (a `user` given is then only noted).
platform::Result<void> runAsAccount(const std::string& user);

} // namespace webmail_host

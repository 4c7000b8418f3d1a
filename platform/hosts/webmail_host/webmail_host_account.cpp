// platform/hosts/webmail_host/webmail_host_account.cpp - the unprivileged account the host runs as
//
// See the header.

#include "platform/hosts/webmail_host/webmail_host_account.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace webmail_host {

// Gives up root for good in favour of the named account, or returns an error the caller must not
// serve past. A process without root keeps its ids and succeeds, whatever user says.
platform::Result<void> runAsAccount(const std::string& user) {
  using platform::fail;
  // Either id being 0 counts as root: real 1000 with effective 0 still has to drop.
  if (::geteuid() != 0 && ::getuid() != 0) {
    if (!user.empty())
      platform::diagnostic("webmail_host: not root, --user " + user + " is not needed");
    return {};
  }
  if (user.empty())
    return fail(E_INVALIDARG, "webmail_host: refusing to run as root: give --user ACCOUNT, "
                              "the unprivileged account that serves the pages");
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown name returns 0 with found left null, so both are tested.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return fail(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), "webmail_host: no account " + user);
  if (found->pw_uid == 0)
    return fail(E_INVALIDARG, "webmail_host: " + user + " is root; name an unprivileged account");
  const uid_t uid = found->pw_uid;
  const gid_t gid = found->pw_gid;
  // Groups go first, since after setuid the process may no longer change them. The chain stops at
  // the first failure, so errno belongs to that call.
  if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return fail(E_ACCESSDENIED,
                "webmail_host: dropping to " + user + " failed: " + std::strerror(errno));
  // Both ids changed, saved ones included, or root could come back.
  if (::setuid(0) == 0 || ::geteuid() != uid || ::getegid() != gid)
    return fail(E_ACCESSDENIED, "webmail_host: dropping to " + user + " left a way back to root");
  return {};
}

} // namespace webmail_host

// platform/hosts/smtp_host/smtp_host_account.cpp - the service account the SMTP host runs as
//
// See the header.

#include "platform/hosts/smtp_host/smtp_host_account.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform::hosts::smtp {

// Turns a configured account name into ids and moves a root process over to them for good.
// leaveRoot asks runsAsRoot first; only a root process goes on to findServiceAccount, which
// refuses uid 0, and then to the drop, which is checked afterwards.
Result<ServiceAccount> findServiceAccount(const std::string& name) {
  if (name.empty())
    return fail(E_INVALIDARG, "smtp_host: no service account named");
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // An unknown name gives rc 0 with a null result, so both are tested; a lookup error such as
  // ERANGE ends in the same failure.
  if (rc != 0 || !found)
    return fail(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), "smtp_host: no account " + name);
  if (found->pw_uid == 0)
    return fail(E_INVALIDARG, "smtp_host: " + name + " is root; name an unprivileged account");
  return ServiceAccount{name, found->pw_uid, found->pw_gid};
}

// A real uid of 0 counts too, since such a process could switch its effective uid back.
bool runsAsRoot() { return ::geteuid() == 0 || ::getuid() == 0; }

Result<void> leaveRoot(const std::string& user) {
  if (!runsAsRoot()) {
    if (!user.empty())
      platform::diagnostic("smtp_host: not root, --user " + user + " is not needed");
    return {};
  }
  if (user.empty())
    return fail(E_INVALIDARG, "smtp_host: refusing to run as root: give --user ACCOUNT, the "
                              "unprivileged account that reads the mail");
  auto account = findServiceAccount(user);
  if (!account)
    return account.failure();
  // The uid goes last: setgroups and setgid need the root rights that setuid gives up. The first
  // failure stops the chain.
  if (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
      ::setuid(account->uid) != 0)
    return fail(E_ACCESSDENIED,
                "smtp_host: dropping to " + user + " failed: " + std::strerror(errno));
  // Both ids changed, saved ones included, or root could come back.
  if (::setuid(0) == 0 || ::geteuid() != account->uid || ::getegid() != account->gid)
    return fail(E_ACCESSDENIED, "smtp_host: dropping to " + user + " left a way back to root");
  return {};
}

} // namespace platform::hosts::smtp

// platform/com/security.cpp - call contexts, the access rule, levels, impersonation
//
// Beneath: NSS (getpwnam_r, getgrnam_r, getgrouplist) for accounts and groups; the
//   per-thread credentials of Linux for impersonation: setfsuid and setfsgid, and the
//   raw setgroups system call (the C library's setgroups changes every thread).
// Locks: gRuleMutex guards gRule and gRefusalObserver; levels and flags are atomics.

#include "platform/com/security.h"
#include "platform/com/security_audit.h"
#include "platform/com/security_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/win/thread_starter.h"

#include <algorithm>
#include <atomic>
#include <grp.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::com {
namespace {

// What the serving thread knows of its call.
struct CallContext {
  CallerIdentity caller;
  std::u16string principal; // the wide form handed out by CoQueryClientBlanket
};

// The thread's own file-system identity, kept while it impersonates.
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

thread_local const CallContext *tCall = nullptr;
thread_local bool tImpersonating = false;
thread_local FsIdentity *tSelf = nullptr; // set while the identity is switched

struct ResolvedRule {
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;
};

std::mutex gRuleMutex;         // guards gRule
ResolvedRule *gRule = nullptr; // null: own account and root only
RefusalObserver *gRefusalObserver = nullptr; // null: refusals are not reported
std::atomic<bool> gSecurityFixed{false};
std::atomic<DWORD> gAuthnLevel{RPC_C_AUTHN_LEVEL_PKT_INTEGRITY};

bool uidOfName(const std::string &name, uid_t *uid, gid_t *gid) {
  passwd entry{};
  passwd *found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

bool gidOfName(const std::string &name, gid_t *gid) {
  group entry{};
  group *found = nullptr;
  char buffer[8192];
  if (::getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return false;
  *gid = found->gr_gid;
  return true;
}

// The groups of account `name` whose primary group is `primary` (at least that one).
std::vector<gid_t> groupsOf(const std::string &name, gid_t primary) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int asked = count;
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    count = std::max(count, asked * 2);
    groups.resize(static_cast<size_t>(count));
  }
  return {primary};
}

// The local account a caller counts as: its uid, or the uid of the user it names. A
// remote caller is never root, whatever name it gives: a deployment key is no root's
// credential.
bool localAccountOf(const CallerIdentity &caller, uid_t *uid, gid_t *gid, std::string *name) {
  if (!caller.remote) {
    *uid = static_cast<uid_t>(caller.uid);
    *gid = static_cast<gid_t>(caller.gid);
    *name = detail::userNameOf(caller.uid); // "uid<N>" for an account NSS lacks
    return caller.uid >= 0;
  }
  *name = caller.user;
  return uidOfName(caller.user, uid, gid) && *uid != 0;
}

Result<ResolvedRule> resolveRule(const AccessRule &rule) {
  ResolvedRule resolved;
  for (const auto &account : rule.accounts) {
    uid_t uid;
    gid_t ignored;
    if (!uidOfName(account, &uid, &ignored))
      return fail(E_INVALIDARG, "com: security: " + account + ": no such account");
    resolved.uids.push_back(uid);
  }
  for (const auto &name : rule.groups) {
    gid_t gid;
    if (!gidOfName(name, &gid))
      return fail(E_INVALIDARG, "com: security: " + name + ": no such group");
    resolved.gids.push_back(gid);
  }
  return resolved;
}

// Raw system calls: each changes only the calling thread's credentials.
bool setThreadGroups(const std::vector<gid_t> &groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
bool setThreadFsGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}
bool setThreadFsUid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

FsIdentity ownIdentity() {
  FsIdentity self;
  self.uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  self.gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    self.groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, self.groups.data());
    self.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return self;
}

void restoreIdentity() {
  if (!tSelf)
    return;
  bool restored = setThreadFsUid(tSelf->uid) && setThreadFsGid(tSelf->gid) &&
                  (tSelf->groups == ownIdentity().groups || setThreadGroups(tSelf->groups));
  if (!restored)
    diagnostic("com: security: a thread could not return to its own identity");
  delete tSelf;
  tSelf = nullptr;
}

// Makes the thread's file-system identity the caller's.
HRESULT takeIdentity(const CallerIdentity &caller) {
  const HRESULT cannot = HRESULT_FROM_WIN32(ERROR_CANNOT_IMPERSONATE);
  if (caller.remote)
    return cannot; // a name given with the deployment key is no local identity
  uid_t uid;
  gid_t gid;
  std::string name;
  if (!localAccountOf(caller, &uid, &gid, &name))
    return cannot;
  FsIdentity self = ownIdentity();
  if (self.uid == uid && self.gid == gid)
    return S_OK; // already acting as this account
  // Threads this one starts while acting for the caller start from the starter, which
  // is made now, while this thread still holds the process's own identity.
  if (!platform::win::prepareThreadStarter())
    return cannot;
  std::vector<gid_t> groups = name.empty() ? std::vector<gid_t>{gid} : groupsOf(name, gid);
  tSelf = new FsIdentity(std::move(self));
  if (!setThreadGroups(groups) || !setThreadFsGid(gid) || !setThreadFsUid(uid)) {
    restoreIdentity();
    return cannot;
  }
  return S_OK;
}

} // namespace

namespace detail {

CallScope::CallScope(const CallerIdentity &caller)
    : previous_(tCall), previousImpersonating_(tImpersonating) {
  if (tImpersonating)
    restoreIdentity(); // a nested call starts as the process itself
  tCall = new CallContext{caller, utf8ToWide(caller.principal)};
  tImpersonating = false;
}

CallScope::~CallScope() {
  restoreIdentity();
  delete tCall;
  tCall = static_cast<const CallContext *>(previous_);
  tImpersonating = previousImpersonating_ && tCall && SUCCEEDED(takeIdentity(tCall->caller));
}

bool admitsCaller(const CallerIdentity &caller) {
  uid_t uid;
  gid_t gid;
  std::string name;
  if (!localAccountOf(caller, &uid, &gid, &name))
    return false;
  if (uid == 0 || uid == ::geteuid())
    return true;
  std::lock_guard lock(gRuleMutex);
  if (!gRule)
    return false;
  if (std::find(gRule->uids.begin(), gRule->uids.end(), uid) != gRule->uids.end())
    return true;
  if (gRule->gids.empty() || name.empty())
    return false;
  for (gid_t member : groupsOf(name, gid))
    if (std::find(gRule->gids.begin(), gRule->gids.end(), member) != gRule->gids.end())
      return true;
  return false;
}

bool admitsOthers() {
  std::lock_guard lock(gRuleMutex);
  return gRule && (!gRule->uids.empty() || !gRule->gids.empty());
}

DWORD processAuthnLevel() { return gAuthnLevel.load(); }

void reportRefusal(const CallerIdentity &caller) {
  RefusalObserver observer;
  {
    std::lock_guard lock(gRuleMutex);
    if (!gRefusalObserver)
      return;
    observer = *gRefusalObserver;
  }
  observer(caller);
}

void fixSecurity() { gSecurityFixed.store(true); }

} // namespace detail

void setRefusalObserver(RefusalObserver observer) {
  auto *next = observer ? new RefusalObserver(std::move(observer)) : nullptr;
  std::lock_guard lock(gRuleMutex);
  delete gRefusalObserver;
  gRefusalObserver = next;
}

std::optional<CallerIdentity> currentCaller() {
  if (!tCall)
    return std::nullopt;
  return tCall->caller;
}

std::optional<CallerIdentity> impersonatedCaller() {
  if (!tCall || !tImpersonating)
    return std::nullopt;
  return tCall->caller;
}

} // namespace platform::com

using namespace platform::com;

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG,
                             SOLE_AUTHENTICATION_SERVICE *, void *, DWORD authnLevel,
                             DWORD impLevel, void *, DWORD, void *) {
  if (authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || impLevel > RPC_C_IMP_LEVEL_DELEGATE)
    return E_INVALIDARG;
  std::unique_ptr<ResolvedRule> rule;
  if (securityDescriptor) {
    auto resolved = resolveRule(*static_cast<const AccessRule *>(securityDescriptor));
    if (!resolved)
      return resolved.code();
    rule = std::make_unique<ResolvedRule>(std::move(*resolved));
  }
  if (gSecurityFixed.exchange(true))
    return RPC_E_TOO_LATE;
  gAuthnLevel.store(authnLevel == RPC_C_AUTHN_LEVEL_PKT_PRIVACY ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY
                                                                : RPC_C_AUTHN_LEVEL_PKT_INTEGRITY);
  std::lock_guard lock(gRuleMutex);
  gRule = rule.release(); // lives to the end, as the process's rule
  return S_OK;
}

HRESULT CoQueryClientBlanket(DWORD *authnService, DWORD *authzService,
                             OLECHAR **serverPrincipalName, DWORD *authnLevel, DWORD *impLevel,
                             RPC_AUTHZ_HANDLE *privileges, DWORD *capabilities) {
  if (!tCall)
    return RPC_E_CALL_COMPLETE;
  if (authnService)
    *authnService = RPC_C_AUTHN_WINNT;
  if (authzService)
    *authzService = RPC_C_AUTHZ_NONE;
  if (serverPrincipalName)
    *serverPrincipalName = nullptr;
  if (authnLevel)
    *authnLevel = tCall->caller.authnLevel;
  if (impLevel)
    *impLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
  if (privileges)
    *privileges = const_cast<char16_t *>(tCall->principal.c_str());
  if (capabilities)
    *capabilities = EOAC_NONE;
  return S_OK;
}

HRESULT CoImpersonateClient() {
  if (!tCall)
    return RPC_E_CALL_COMPLETE;
  if (tImpersonating)
    return S_OK;
  HRESULT hr = takeIdentity(tCall->caller);
  if (FAILED(hr))
    return hr;
  tImpersonating = true;
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!tCall)
    return RPC_E_CALL_COMPLETE;
  restoreIdentity();
  tImpersonating = false;
  return S_OK;
}

// platform/com/security_impl.h - the call context and the admission rule the RPC server applies
//
// Included only from platform/com.
#pragma once

#include "platform/com/security.h"

namespace platform::com::detail {

// While alive, the calling thread serves a call from `caller` (nested scopes stack);
// an impersonation still in force at its end is reverted.
class CallScope {
public:
  explicit CallScope(const CallerIdentity &caller);
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;
  ~CallScope();

private:
  const void *previous_;
  bool previousImpersonating_;
};

// True when the process's access rule admits `caller` (its own account and root always).
bool admitsCaller(const CallerIdentity &caller);
// True when the rule admits anyone besides the process's own account and root.
bool admitsOthers();
// The level the process asks for its connections: RPC_C_AUTHN_LEVEL_PKT_INTEGRITY or
// RPC_C_AUTHN_LEVEL_PKT_PRIVACY.
DWORD processAuthnLevel();
// The process has begun serving: its call security can no longer change.
void fixSecurity();

} // namespace platform::com::detail

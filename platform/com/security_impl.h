// platform/com/security_impl.h - the call context that the RPC server sets per call
//
// Included only from platform/com.
#pragma once

#include "platform/com/security.h"

namespace platform::com::detail {

// While alive, the calling thread serves a call from `caller` (nested scopes stack).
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

// The access rule set by setCallerCheck (null: admit all).
CallerCheck callerCheck();
// The level CoInitializeSecurity recorded (RPC_C_AUTHN_LEVEL_DEFAULT when none).
DWORD processAuthnLevel();

} // namespace platform::com::detail

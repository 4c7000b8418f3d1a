// platform/com/security.cpp - call contexts, impersonation records, the access rule

#include "platform/com/security.h"
#include "platform/com/security_impl.h"

#include "platform/com/bstr.h"

#include <atomic>

namespace platform::com {
namespace {

// What the serving thread knows of its call.
struct CallContext {
  CallerIdentity caller;
  std::u16string principal; // the wide form handed out by CoQueryClientBlanket
};

thread_local const CallContext *tCall = nullptr;
thread_local bool tImpersonating = false;

std::atomic<CallerCheck> gCallerCheck{nullptr};
std::atomic<bool> gSecurityInitialised{false};
std::atomic<DWORD> gAuthnLevel{RPC_C_AUTHN_LEVEL_DEFAULT};

} // namespace

namespace detail {

CallScope::CallScope(const CallerIdentity &caller)
    : previous_(tCall), previousImpersonating_(tImpersonating) {
  tCall = new CallContext{caller, utf8ToWide(caller.principal)};
  tImpersonating = false;
}

CallScope::~CallScope() {
  delete tCall;
  tCall = static_cast<const CallContext *>(previous_);
  tImpersonating = previousImpersonating_;
}

CallerCheck callerCheck() { return gCallerCheck.load(); }
DWORD processAuthnLevel() { return gAuthnLevel.load(); }

} // namespace detail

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

void setCallerCheck(CallerCheck check) { gCallerCheck.store(check); }

} // namespace platform::com

using namespace platform::com;

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE *, void *,
                             DWORD authnLevel, DWORD, void *, DWORD, void *) {
  if (gSecurityInitialised.exchange(true))
    return RPC_E_TOO_LATE;
  gAuthnLevel.store(authnLevel);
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
    *authnLevel = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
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
  tImpersonating = true;
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!tCall)
    return RPC_E_CALL_COMPLETE;
  tImpersonating = false;
  return S_OK;
}

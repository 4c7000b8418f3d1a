// platform/com/security.h - call security: who is calling, and who may call
//
// Every out-of-process call arrives over a connection that was authenticated before
// its first call (see rpc.h): locally by the kernel's peer credentials, remotely by
// the deployment key. While a call (or the activation that made the object) runs, its
// thread carries the caller's identity: CoQueryClientBlanket gives the principal name
// "MACHINE\user" as a wide string through its privileges argument, valid until the
// call returns. CoImpersonateClient records that the thread acts for the caller
// (impersonatedCaller) until CoRevertToSelf or the call's end; the thread's real
// rights do not change. A server's access rule (setCallerCheck) runs once per
// connection, before any call: a refused caller gets E_ACCESSDENIED and nothing of the
// server runs for it.
// Failures: RPC_E_CALL_COMPLETE outside a call, RPC_E_TOO_LATE for a second
//   CoInitializeSecurity, E_INVALIDARG.
#pragma once

#include "platform/com/unknown.h"

#include <optional>
#include <string>

#define RPC_E_CALL_COMPLETE (static_cast<HRESULT>(0x80010117L))

#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u

#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u

#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0u
#define EOAC_NONE 0u

using RPC_AUTHZ_HANDLE = void *;
using PSECURITY_DESCRIPTOR = void *;
struct SOLE_AUTHENTICATION_SERVICE;

// Records the process's authentication and impersonation levels. The security
// descriptor is accepted and not applied here; setCallerCheck states who may call.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                             SOLE_AUTHENTICATION_SERVICE *authServices, void *reserved1,
                             DWORD authnLevel, DWORD impLevel, void *authList, DWORD capabilities,
                             void *reserved3);
// Any out pointer may be null. *privileges points at the caller's principal name
// (OLECHAR text owned by the call).
HRESULT CoQueryClientBlanket(DWORD *authnService, DWORD *authzService,
                             OLECHAR **serverPrincipalName, DWORD *authnLevel, DWORD *impLevel,
                             RPC_AUTHZ_HANDLE *privileges, DWORD *capabilities);
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();

namespace platform::com {

struct CallerIdentity {
  std::string machine;   // the caller's computer name
  std::string user;      // its account name
  std::string principal; // machine + "\" + user
  long uid = -1;         // local callers: the kernel's user id; remote: -1
  long pid = 0;          // local callers: the process id; remote: 0
  bool remote = false;
};

// The caller of the call (or activation) the calling thread is serving.
std::optional<CallerIdentity> currentCaller();
// The caller this thread impersonates since CoImpersonateClient.
std::optional<CallerIdentity> impersonatedCaller();

// Who may connect: called once per new connection after authentication, on the
// listener's thread; false refuses the caller. Null (the default) admits every
// authenticated caller. Must be thread-safe.
using CallerCheck = bool (*)(const CallerIdentity &caller);
void setCallerCheck(CallerCheck check);

} // namespace platform::com

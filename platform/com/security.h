// platform/com/security.h - call security: who is calling, who may call, acting for them
//
// Every out-of-process call arrives over a connection that was authenticated before
// its first call (see rpc.h): locally by the kernel's peer credentials, remotely by
// the deployment key. While a call (or the activation that made the object) runs, its
// thread carries the caller's identity: CoQueryClientBlanket gives the principal name
// "MACHINE\user" as a wide string through its privileges argument, valid until the
// call returns, and the authentication level the connection was given.
// Who may call: by default only the server's own account and root. A server admits
// more accounts and groups with an AccessRule passed as CoInitializeSecurity's
// descriptor; a remote caller counts as the local account of the user name it gives
// (one its deployment key may claim, see rpc.h), and never as root.
// The rule is checked once per connection, before any call: a refused caller gets
// E_ACCESSDENIED and nothing of the server runs for it.
// Levels: up to RPC_C_AUTHN_LEVEL_PKT_INTEGRITY every connection gets integrity (the
// kernel's socket locally, MACs over TCP); RPC_C_AUTHN_LEVEL_PKT_PRIVACY encrypts
// every frame as well. A connection gets the higher of the client's and the server's
// level.
// CoImpersonateClient makes the thread's file-system identity (user, group and
// supplementary groups) the local caller's until CoRevertToSelf or the call's end;
// it fails for a caller who has no local account and where this process may not
// take on another user's identity.
// Failures: RPC_E_CALL_COMPLETE outside a call, RPC_E_TOO_LATE for CoInitializeSecurity
//   after a first one or after the process began serving, E_INVALIDARG (a level that
//   does not exist, an account or group unknown here),
//   HRESULT_FROM_WIN32(ERROR_CANNOT_IMPERSONATE).
#pragma once

#include "platform/com/unknown.h"

#include <optional>
#include <string>
#include <vector>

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

// Sets the process's call security once, before it serves: the authentication level
// for its connections either way and, as `securityDescriptor`, a
// `const platform::com::AccessRule *` naming whom a server admits besides its own
// account and root (null: no one else). Call it before the first class is registered.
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
  long gid = -1;         // local callers: the kernel's group id; remote: -1
  long pid = 0;          // local callers: the process id; remote: 0
  bool remote = false;
  DWORD authnLevel = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY; // what the connection was given
};

// Accounts and groups (by name) a server admits besides its own account and root.
struct AccessRule {
  std::vector<std::string> accounts;
  std::vector<std::string> groups;
};

// The caller of the call (or activation) the calling thread is serving.
std::optional<CallerIdentity> currentCaller();
// The caller this thread impersonates since CoImpersonateClient.
std::optional<CallerIdentity> impersonatedCaller();

} // namespace platform::com

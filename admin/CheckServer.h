// admin/CheckServer.h - the checks that come before the console administers a server
//
// CheckServer runs every check before the console administers a store server: its
// Add-ins share and the service's folder and settings file on it, whether the admin
// may write that file, the service's users group, that the service is not bound to
// another server, then the service connection and the admin's MAPI session; it fills
// the application object's server state as it goes (see VoskAdminApp.h). Every refusal
// is told to the admin in a message box.
// IsExchangeServer asks the named machine's service manager for the Exchange
// information store service; StartServerService starts the compression service on the
// named machine, and on no other, when it is not running. Both reach another machine
// through its endpoint (platform/win/remote_machine.h), which admits its
// administrators only.
// Failures: IsExchangeServer is false when the machine's manager cannot be opened
// (traced "Unable to open remote Service Control Manager, err %d") or has no such
// service; StartServerService false when the service could not be reached or started.
// Security: a server name is a host name (letters, digits, '-' and '.') before it
// reaches a path, a registry call or a connection. The service's folder, when the
// console makes it, gets the share folder's own access list, never a wider one. The
// users-group check (the domain controller's member list, through NetApi32 over the
// directory) fails closed: membership that cannot be determined refuses, the library
// or one of its calls missing too. It is a guide for the admin, not the guard: the
// share's access lists and the service's RPC admission decide.
#pragma once

#include "platform/base/types.h"

#include <string>

// The service name the compression service installs itself under.
inline constexpr const char* kCompressionServiceName = "PlimServer";
inline constexpr const char* kExchangeStoreServiceName = "MSExchangeIS";
inline constexpr const char* kStartFailedMessage =
    "The attmpt to start the Plim Compression Service has failed. Please contact your "
    "administrator.";

bool IsExchangeServer(const char* machine);

// Makes `folder` with the access list of the share folder `share` (the service made the
// share with the standard list; a folder of the console's gets no wider one).
BOOL CreateFolderLikeShare(const std::string& share, const std::string& folder);

// True when the service runs on `machine` now or was started there.
bool StartServerService(const char* machine);

// Whether `name` is a machine name: 1 to 255 letters, digits, '-' and '.', leading
// backslashes not counted.
bool IsValidServerName(const char* name);

// 1 when the console may administer `server`, 0 after a refusal (told to the admin).
// `degraded` is set when the admin chose to go on without the service or the session.
int CheckServer(const char* server, int* degraded);

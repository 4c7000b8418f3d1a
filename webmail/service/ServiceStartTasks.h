// webmail/service/ServiceStartTasks.h - what the service does before it serves the pages
//
// ServiceMainArguments takes the Exchange server and the front-end list from the
// parameters and the start arguments and writes them back. DOServiceStartTasks then,
// in order: names the program to MAPI and initialises MAPI for a service; finds the
// Exchange server, its site and the service's mailbox in the directory; makes sure
// every front end's Add-ins share has the PnOwa and PnOwa\logs folders and a
// BxSettings.qarv with `Settings` `Version` 3 and `VoskServer` this computer, the
// folder's access lists set for the front end's pages (OwaFolderSecurity.h); checks
// that the Exchange server runs an information store service; writes the `Server`
// section of every settings file; logs on (the `profile` parameter's MAPI profile, or
// a temporary profile removed right after the logon) and opens the service's mailbox
// and the public store; sets the service's dependencies. The first failure ends the start-up: it is
// reported (event, CriticalError.txt on the first front end) and the start-up answers
// false, and the service ends with kStartFailedExitCode.
// Failures: see above; the texts are those the service has always reported.
// Threads: runs once, on the service's start thread, before the session is recorded.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <vector>

inline constexpr DWORD kStartFailedExitCode = 0x84746B8E;

// The service main's handling of the parameters and start arguments (argv[0] is the
// service name, as the dispatcher gives it).
void ServiceMainArguments(const std::vector<std::string>& arguments);

// The start-up work; true when the service may serve.
bool DOServiceStartTasks();

// The Exchange information store service ("MSExchangeIS") on `server`: 0 running, 1
// there but not running, -1 missing or the service manager not reachable (traced).
int CheckExchangeStoreService(const std::string& server);

// This service's dependencies: "RPCSS", and "MSExchangeIS" too when `onExchangeServer`
// and that service exists on this computer. Failures are traced only.
void UpdateServiceDependencies(bool onExchangeServer);

// admin/CheckServer.h - the checks that come before the console administers a server
//
// IsExchangeServer asks the named machine's service manager for the Exchange
// information store service; StartServerService starts the compression service on the
// named machine, and on no other, when it is not running. Both reach another machine
// through its endpoint (platform/win/remote_machine.h), which admits its
// administrators only.
// Failures: IsExchangeServer is false when the machine's manager cannot be opened
// (traced "Unable to open remote Service Control Manager, err %d") or has no such
// service; StartServerService false when the service could not be reached or started.
#pragma once

// The service name the compression service installs itself under.
inline constexpr const char* kCompressionServiceName = "PlimServer";
inline constexpr const char* kExchangeStoreServiceName = "MSExchangeIS";
inline constexpr const char* kStartFailedMessage =
    "The attmpt to start the Plim Compression Service has failed. Please contact your "
    "administrator.";

bool IsExchangeServer(const char* machine);

// True when the service runs on `machine` now or was started there.
bool StartServerService(const char* machine);

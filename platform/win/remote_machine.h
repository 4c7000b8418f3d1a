// platform/win/remote_machine.h - another machine's registry and service manager, by its endpoint
//
// RegConnectRegistryA and OpenSCManagerA of another machine reach that machine through
// its platform endpoint: a small service program of the machine (platform/hosts/
// machine_endpoint) that answers the registry and service-manager calls over the COM
// layer's authenticated RPC and admits only the members of that machine's
// administrators' group (and root and its own account). This header is the seam between
// the two layers: the window layer defines what a connection to an endpoint offers, the
// COM layer, which carries the calls, installs the connector when a thread first
// initialises COM. Every call is stateless on the wire: it names the hive, the key path
// below it and the value or service, so an endpoint holds nothing for its callers.
// Failures: Win32 codes. ERROR_ACCESS_DENIED for a caller the endpoint refuses (or a
// right its account lacks there); RPC_S_SERVER_UNAVAILABLE when the machine runs no
// endpoint or the connection broke; the endpoint's own calls' codes otherwise.
#pragma once

#include "platform/base/types.h"
#include "platform/win/service_types.h"

#include <memory>
#include <string>
#include <vector>

// The RPC layer's code for a machine that answers nothing (as com_error.h spells it).
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

namespace platform::win {

// The hives an endpoint serves (as RegConnectRegistryA allows).
enum class RemoteHive : DWORD { LocalMachine = 2, Users = 3 };

// One connection to a machine's endpoint, shared by every key and service handle opened
// through it. Thread-safe: calls may come from any thread.
class RemoteMachine {
public:
  virtual ~RemoteMachine() = default;

  // Registry. `path` is below the hive's root ("" is the root); data is the value's
  // bytes as stored.
  virtual LONG openKey(RemoteHive hive, const std::string& path, DWORD access, bool create,
                       DWORD* disposition) = 0;
  virtual LONG queryValue(RemoteHive hive, const std::string& path, const std::string& name,
                          DWORD* type, std::vector<BYTE>* data) = 0;
  virtual LONG setValue(RemoteHive hive, const std::string& path, const std::string& name,
                        DWORD type, const std::vector<BYTE>& data) = 0;
  virtual LONG deleteValue(RemoteHive hive, const std::string& path, const std::string& name) = 0;
  virtual LONG enumKey(RemoteHive hive, const std::string& path, DWORD index,
                       std::string* name) = 0;
  virtual LONG enumValue(RemoteHive hive, const std::string& path, DWORD index,
                         std::string* name, DWORD* type, std::vector<BYTE>* data) = 0;

  // Service manager. An empty service name opens the manager itself.
  virtual DWORD openService(const std::string& service, DWORD access) = 0;
  virtual DWORD queryServiceStatus(const std::string& service, SERVICE_STATUS* status) = 0;
  virtual DWORD startService(const std::string& service,
                             const std::vector<std::string>& arguments) = 0;
  virtual DWORD controlService(const std::string& service, DWORD control,
                               SERVICE_STATUS* status) = 0;
};

// Connects to the endpoint of `machine` (a network-map name, without leading
// backslashes). ERROR_SUCCESS with *connection set, or the failure above.
using RemoteMachineConnector = DWORD (*)(const std::string& machine,
                                         std::shared_ptr<RemoteMachine>* connection);

// Installs the connector for the rest of the process (the COM layer does, once).
void setRemoteMachineConnector(RemoteMachineConnector connector);
// The installed connector, or null when the process has no COM layer running.
RemoteMachineConnector remoteMachineConnector();

// Connects through the installed connector; RPC_S_SERVER_UNAVAILABLE without one.
DWORD connectRemoteMachine(const std::string& machine, std::shared_ptr<RemoteMachine>* connection);

// True when `machine` (with or without leading backslashes) names another machine than
// this one: neither empty nor this computer's name.
bool isOtherMachine(const char* machine);

} // namespace platform::win

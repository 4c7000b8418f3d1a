// platform/win/remote_machine.cpp - the connector to other machines' endpoints

#include "platform/win/remote_machine.h"

#include "platform/base/string_util.h"
#include "platform/win/system_info.h"

#include <atomic>

namespace platform::win {
namespace {
// Installed once by the COM layer and never removed: a plain atomic pointer.
std::atomic<RemoteMachineConnector> gConnector{nullptr};
} // namespace

void setRemoteMachineConnector(RemoteMachineConnector connector) { gConnector.store(connector); }

RemoteMachineConnector remoteMachineConnector() { return gConnector.load(); }

DWORD connectRemoteMachine(const std::string& machine, std::shared_ptr<RemoteMachine>* connection) {
  // The old connection is dropped before anything can fail, so a missing connector leaves
  // *connection empty.
  connection->reset();
  RemoteMachineConnector connector = gConnector.load();
  if (!connector)
    return static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE);
  // The connector expects a bare name, so the prefix is cut from a copy: "\\SRV" and "//SRV" both
  // reach it as "SRV".
  std::string name = machine;
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.erase(0, 1);
  return connector(name, connection);
}

bool isOtherMachine(const char* machine) {
  if (!machine)
    return false;
  // Strips the same prefix as connectRemoteMachine, on a view instead of a copy. A name of slashes
  // alone ends up empty and gives false.
  std::string_view name(machine);
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.remove_prefix(1);
  return !name.empty() && !platform::iequals(name, computerName());
}

} // namespace platform::win

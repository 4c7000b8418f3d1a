// server/CompServer.h - the compression server object and who may call it
//
// CCompServer works only on the process-wide run state: the run slot (what is going,
// start, stop), the start-up event that holds run requests until the service has
// started, and the task history. The service installs that state once with
// SetCompServerContext before it registers the class object; each object keeps a
// reference, so it stays valid while a client still holds an object.
// Who may call: the RPC admits, before any method runs, the service's own account,
// the administrators' group and the users group (CompServerAccessRule); the
// administrators' group is the one the configuration names.
// Failures: every method answers S_OK, as callers expect; an object made with no
// context installed answers E_UNEXPECTED (E_POINTER for a null out argument).
// Threads: methods run on any RPC thread; they block only in ServerBatchCompression,
// until start-up is complete or the service stops.
#pragma once

#include "common/CompServerInterface.h"
#include "server/RunSlot.h"
#include "server/ServerShare.h"

#include "platform/com/class_factory.h"
#include "platform/com/object.h"
#include "platform/com/security.h"

#include <atomic>
#include <memory>
#include <string>

// The process-wide state the objects work on; owned by the service.
struct CompServerContext {
  RunSlot* runs = nullptr;
  ServerShare* share = nullptr;
  // Manual-reset: signalled when start-up is complete.
  HANDLE startupEvent = nullptr;
  // Set when the service stops; a request waiting for start-up then gives up.
  std::atomic<bool> stopping{false};
};

// Installs (or, with null, removes) the context new objects take.
void SetCompServerContext(std::shared_ptr<CompServerContext> context);

// The callers ICompServer admits besides root: the service's own account, the
// administrators' group and the users group (an empty name is left out).
platform::com::AccessRule CompServerAccessRule(const std::string& serviceAccount,
                                               const std::string& administratorsGroup,
                                               const std::string& usersGroup);

class CCompServer final
    : public platform::com::ComObject<
          CCompServer, platform::com::DispatchImpl<ICompServer, kCompServerMembers>,
          ISupportErrorInfo> {
public:
  CCompServer();
  ~CCompServer() override;

  STDMETHODIMP IsServerBatchCompressionRunning(LONG* running) override;
  STDMETHODIMP ServerBatchCompression() override;
  STDMETHODIMP StopServerBatchCompression() override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

private:
  std::shared_ptr<CompServerContext> context_;
};

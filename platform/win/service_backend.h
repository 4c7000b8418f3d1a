// platform/win/service_backend.h - the two service managers a service program can meet
//
// service_dispatcher.cpp holds Windows' rules of the service side; a ServiceBackend
// connects to one manager, tells it each status and brings its controls. Included only
// from this folder and its tests.
// Failures: Win32 codes.
#pragma once

#include "platform/base/types.h"
#include "platform/win/service_types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::win::service {

// What the dispatcher offers a back end while it serves.
class ControlTarget {
public:
  virtual ~ControlTarget() = default;
  // Delivers a control to the handler (on the serving thread) and gives its result and
  // the status after it.
  virtual DWORD deliver(DWORD control, SERVICE_STATUS* after) = 0;
  // The status last set.
  virtual SERVICE_STATUS status() const = 0;
  // True once the service has reported SERVICE_STOPPED.
  virtual bool finished() const = 0;
};

class ServiceBackend {
public:
  virtual ~ServiceBackend() = default;
  // Called once before ServiceMain runs. `tableName` is the dispatch table's first
  // name; the back end says which service runs and with which start arguments.
  virtual DWORD connect(const std::string& tableName, std::string* serviceName,
                        std::vector<std::string>* arguments) = 0;
  // Tells the manager a new status (any thread; must not block on the manager).
  virtual void reportStatus(const SERVICE_STATUS& status) = 0;
  // Serves controls until target.finished(); wake() interrupts a wait so it looks again.
  virtual void serve(ControlTarget& target) = 0;
  virtual void wake() = 0;
};

// The back end chosen by the environment (service_dispatcher.h), or null.
std::unique_ptr<ServiceBackend> chooseServiceBackend();
std::unique_ptr<ServiceBackend> makeOwnManagerBackend();
std::unique_ptr<ServiceBackend> makeSystemdBackend();

} // namespace platform::win::service

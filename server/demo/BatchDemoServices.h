// server/demo/BatchDemoServices.h - the compression service started for the demo, and stopped
//
// Registers PlimServer with our service manager in the current machine root (its own
// "-Service"), sets its trace parameters, starts a stand-in for the Exchange store
// service it depends on, then starts PlimServer and waits until it reports running.
// The destructor stops both services, waits for them to end, deletes their records and
// unregisters PlimServer, so nothing of the demo keeps running.
// Failures: a failed Result with the Win32 code and, for a failed start, the service's
//   CriticalError.txt. Every wait is bounded (60 s per service).
#pragma once

#include "platform/base/result.h"
#include "platform/win/service_control.h"

#include <memory>
#include <string>

class BatchDemoServices {
public:
  // `plimServer` and `storeStandIn` are the two programs; `shareFolder` the service's
  // folder on the share; `tracePath` the folder its trace goes to.
  static platform::Result<std::unique_ptr<BatchDemoServices>> Start(
      const std::string &plimServer, const std::string &storeStandIn,
      const std::string &shareFolder, const std::string &tracePath);
  ~BatchDemoServices();
  BatchDemoServices(const BatchDemoServices &) = delete;
  BatchDemoServices &operator=(const BatchDemoServices &) = delete;

  // Stops and removes everything now; true when both services ended cleanly.
  bool Stop();
  // What made Stop return false (empty when it did not).
  const std::string &StopFailure() const { return stopFailure_; }

private:
  BatchDemoServices() = default;
  platform::Result<void> StartOne(const char *name);

  SC_HANDLE manager_ = nullptr;
  std::string plimServer_;
  bool registered_ = false;
  bool storeCreated_ = false;
  std::string stopFailure_;
};

// server/tests/host/batchrun_test_host.cpp - one batch run of the service in a process of its own
//
//   batchrun_test_host ADDINS-FOLDER [RUN-LOG-INTERVAL-MS]
//       Runs the service's run thread once, as ICompServer asks for it (batch only): the
//       add-ins checks, the logon with the mailbox of the settings file's [Server]
//       section, the batch compression of the settings files in ADDINS-FOLDER/PlimServer.
//       Ends with 0 once the run thread has ended (at most 120 s), 2 otherwise. With an
//       interval, the run log's running form is rewritten at most that often (0: after
//       every item), so a test can follow each step.
// The machine root comes from the environment, as for every program. Tests kill it at
// random points of the run and look at the store it leaves.

#include "server/GlobalSession.h"
#include "server/RunSlot.h"
#include "server/ServerShare.h"
#include "server/ServiceRunSteps.h"

#include "platform/mapi/mapi_session.h"
#include "platform/win/sync.h"
#include "platform/zipkit/zipkit.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr auto kRunLimit = std::chrono::seconds(120);

int runOnce(const std::string& addins, std::chrono::milliseconds interval) {
  ServerShare share(addins, "SRV1");
  GlobalSession session(share.SettingsFile());
  ServiceRunSteps steps(share, session);
  steps.SetRunLogInterval(interval);
  RunSlot slot(steps);
  if (!slot.RunServerBatchCompression(RunRequest{1, 0, 0, 0, 0, 0}))
    return 2;
  auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (slot.Claimed() && std::chrono::steady_clock::now() < deadline)
    Sleep(5);
  int result = slot.Claimed() ? 2 : 0;
  slot.StopRunOnShutdown();
  session.End();
  return result;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3)
    return 2;
  const auto interval = argc == 3 ? std::chrono::milliseconds(std::atoi(argv[2])) : kRunLogInterval;
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  if (FAILED(MAPIInitialize(nullptr)))
    return 2;
  int result = runOnce(argv[1], interval);
  MAPIUninitialize();
  return result;
}

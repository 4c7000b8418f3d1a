// server/ServiceRunSteps.h - what the service's run thread does today: check, log on, end
//
// Before each run the add-ins checks write this computer's name into the settings
// file; the logon makes the global session when there is none (its temporary profile
// tagged "Compression") and tests it, retrying once. The batch compression, the data
// collection and the result mail are the next steps of the run; until they exist a run
// that has logged on ends there.
// Failures: a run without a session ends after its trace; nothing throws.
#pragma once

#include "server/GlobalSession.h"
#include "server/RunSlot.h"
#include "server/ServerShare.h"

class ServiceRunSteps final : public RunSteps {
public:
  ServiceRunSteps(ServerShare& share, GlobalSession& session) : share_(share), session_(session) {}

  void Prepare() override;
  bool LogOn(const RunRequest& request) override;
  void Compress(const RunRequest&, RunSlot&) override {}
  void CollectData(const RunRequest&, RunSlot&) override {}
  void Finish(const RunRequest&) override {}

private:
  ServerShare& share_;
  GlobalSession& session_;
};

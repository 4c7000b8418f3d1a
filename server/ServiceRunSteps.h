// server/ServiceRunSteps.h - what the service's run thread does: check, log on, work, mail
//
// Before each run the add-ins checks write this computer's name into the settings
// file; the logon makes the global session when there is none (its temporary profile
// tagged "Compression") and tests it, retrying once. A run that logged on does the batch
// compression when asked (compression.log, the history, the task history), then the data
// collection when asked, then mails each schedule's results to its address list: the
// compression results when the run was a mailed batch run, the data-collection results
// when it collected. A run that cannot log on replaces the run log with a dated message
// saying so when it was to compress. A run that made the global session removes the
// temporary profile it made at its end; the session itself stays the global session
// (a logged-on session outlives its profile), and a later re-logon makes a new profile.
// Failures: a run without a session ends after its trace; nothing throws.
#pragma once

#include "server/CompressionRunLog.h"
#include "server/GlobalSession.h"
#include "server/ResultMail.h"
#include "server/RunSlot.h"
#include "server/ServerShare.h"

#include <chrono>
#include <string>

inline constexpr const char* kCannotConnectText =
    "Compression cannot be run\nPlim Compression Service could not connect to Exchange\n";

class ServiceRunSteps final : public RunSteps {
public:
  ServiceRunSteps(ServerShare& share, GlobalSession& session) : share_(share), session_(session) {}

  void Prepare() override;
  bool LogOn(const RunRequest& request) override;
  void Compress(const RunRequest& request, RunSlot& slot) override;
  void CollectData(const RunRequest& request, RunSlot& slot) override;
  void Finish(const RunRequest& request) override;

  // What the last run left for its mails (read after the run thread has ended).
  const RunResults& Results() const { return results_; }
  // The least time between two running forms of the run log (before a run starts).
  void SetRunLogInterval(std::chrono::milliseconds interval) { runLogInterval_ = interval; }

private:
  void mailResults(const RunRequest& request);

  ServerShare& share_;
  GlobalSession& session_;
  RunResults results_;       // written by the run thread only
  bool madeProfile_ = false; // the logon made the session and its profile (run thread only)
  std::chrono::milliseconds runLogInterval_ = kRunLogInterval;
};

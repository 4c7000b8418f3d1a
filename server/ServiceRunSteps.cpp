// server/ServiceRunSteps.cpp - the run thread's add-ins checks and logon

#include "server/ServiceRunSteps.h"

#include "common/ExecutionTrace.h"

void ServiceRunSteps::Prepare() { share_.DoAddinsChecks(); }

bool ServiceRunSteps::LogOn(const RunRequest&) {
  if (!session_.HasSession()) {
    int created = 1;
    const bool made = session_.Start(&created, kCompressionProfileTag);
    Trace(1, "GlobalSession %d", made ? 1 : 0);
    if (!made) {
      Trace(1, "ServerBatchCompressionController failed to create GlobalSession");
      return false;
    }
  }
  return session_.TestGlobalSession(1) == 1;
}

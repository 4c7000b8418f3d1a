// server/ServiceRunSteps.cpp - the run thread's checks, logon, compression, collection, mail

#include "server/ServiceRunSteps.h"

#include "server/BatchCompressionIterator.h"
#include "server/CompressionRunLog.h"
#include "server/DataCollection.h"
#include "server/HistoricalLog.h"
#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"
#include "policy/Schedule.h"

// Carries out the stages of one run on the shared GlobalSession and ServerShare. LogOn must
// precede the working steps, because it clears results_ and madeProfile_; Compress and CollectData
// then fill their own parts of results_, and Finish mails them and removes a profile made by this
// run. Each stage fetches the session from session_ again rather than keeping a pointer between
// stages.
void ServiceRunSteps::Prepare() { share_.DoAddinsChecks(); }

bool ServiceRunSteps::LogOn(const RunRequest& request) {
  results_ = RunResults{};
  madeProfile_ = false;
  bool ready = session_.HasSession();
  if (!ready) {
    int created = 1;
    ready = session_.Start(&created, kCompressionProfileTag);
    // Only a successful Start that leaves created at 1 counts as a profile of this run. A session
    // found already open leaves the flag false, so Finish will not delete a profile it did not
    // make.
    madeProfile_ = ready && created == 1;
    Trace(1, "GlobalSession %d", ready ? 1 : 0);
    if (!ready)
      Trace(1, "ServerBatchCompressionController failed to create GlobalSession");
  }
  // An existing session is tested just like a new one, since holding one does not prove that it
  // still works.
  if (ready)
    ready = session_.TestGlobalSession(1) == 1;
  // A run that only collects data leaves the run log of the last compression in place.
  if (!ready && request.batch)
    WriteRunLogMessage(share_.PathOf(kRunLogFileName), kCannotConnectText);
  return ready;
}

void ServiceRunSteps::Compress(const RunRequest&, RunSlot& slot) {
  results_.compressionStartTime = CurrentUnixSeconds();
  results_.runLogPath = share_.PathOf(kRunLogFileName);
  BatchRunFlags flags;
  // The callbacks ask the slot each time they are called, so an abort or stop raised during the
  // compression is seen. They hold slot by reference, which must outlive the call below.
  flags.abortRequested = [&slot] { return slot.AbortRequested(); };
  flags.serviceStopping = [&slot] { return slot.Stopping(); };
  flags.setCompressing = [&slot](bool compressing) { slot.SetCompressing(compressing); };
  flags.runLogInterval = runLogInterval_;
  platform::com::ComPtr<IMAPISession> session = session_.Session();
  results_.compressionResult = DoBatchCompression(share_, session.get(), flags, results_.runLogPath);
}

void ServiceRunSteps::CollectData(const RunRequest& request, RunSlot& slot) {
  // This is the time the run was scheduled for, which lies before the clock time when the run was
  // deferred.
  results_.reportTime = request.processingTime;
  platform::com::ComPtr<IMAPISession> session = session_.Session();
  const std::string server = ReadServerIdentity(share_.SettingsFile()).server;
  // The flag's address is passed, not its value, so a stop raised midway can be noticed.
  results_.dataCollectionResult = DoDataCollection(share_, server, session.get(),
                                                   &slot.StoppingFlag(),
                                                   &results_.dataCollectionStopped);
}

void ServiceRunSteps::Finish(const RunRequest& request) {
  mailResults(request);
  // The session stays the global one; only the profile this run made goes.
  if (madeProfile_)
    session_.DeleteGlobalSession(session_.ProfileName());
  // Cleared so that another Finish without a new LogOn deletes nothing.
  madeProfile_ = false;
}

void ServiceRunSteps::mailResults(const RunRequest& request) {
  // The email flag governs only the compression mail: batch 1, email 0 and report 1 sends the
  // collection results alone.
  const bool mailCompression = request.batch && request.email;
  if (!mailCompression && !request.report)
    return;
  CSchedule compression(kCompressionScheduleSection, kScheduleNever, TRUE);
  CSchedule data(kDataScheduleSection, kScheduleNever, FALSE);
  compression.Read(share_.PathOf(kCompressionFileName).c_str());
  data.Read(share_.PathOf(kScheduleFileName).c_str());
  platform::com::ComPtr<IMAPISession> session = session_.Session();
  if (mailCompression && !compression.Addresses.empty())
    MailResults(session.get(), true, false, results_, compression);
  if (request.report && !data.Addresses.empty())
    MailResults(session.get(), false, true, results_, data);
}

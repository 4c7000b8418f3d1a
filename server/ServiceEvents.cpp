// server/ServiceEvents.cpp - the service's event source and its message catalogue

#include "server/ServiceEvents.h"

#include "server/ServerShare.h"
#include "server/ServiceParameters.h"

#include "platform/win/event_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// The message library's texts: the insertion string alone, after a short title.
const std::vector<std::pair<DWORD, std::string>> &catalogue() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The event log puts an event's insertion string where %1 stands.
  static const std::vector<std::pair<DWORD, std::string>> messages = {
      {kEventServiceStarted, "Service started: %1"},
      {kEventServiceStopped, "Service stopped"},
      {kEventCriticalFailure, "%1"},
      {kEventBadControl, "Service received an unknown control request"},
      {kEventNoHandler, "Service could not install its control handler"},
      {kEventComInitFailed, "Service failed to initialise COM: %1"},
      {kEventMapiInitFailed, "Service failed to initialise MAPI: %1"},
      {kEventClassRegistrationFailed, "Service failed to register its class object: %1"},
      {kEventShareAccessFailed, "Service failed to get access to the Add-ins share"},
      {kEventFileCreateFailed, "Service failed to create a settings file: %1"},
      {kEventExchangeNotFound, "Service failed to find the Exchange server: %1"},
      {kEventIniWriteFailed, "Service failed to write to a settings file: %1"},
      {kEventProfileFailed, "Service failed to create its MAPI profile: %1"},
      {kEventStoreSaveFailed, "%1"},
  };
  return messages;
}

std::atomic<bool> eventsToLog{true};

// The process's one event source, opened on first use. Guarded by sourceMutex.
std::mutex sourceMutex;
HANDLE source = nullptr;

// Registers the texts before opening the source, so that they are in place for the first report.
// The handle is kept for later calls; a failed open leaves null, and the next call tries both
// steps again.
HANDLE eventSource() {
  std::lock_guard lock(sourceMutex);
  if (source == nullptr) {
    platform::win::registerEventMessages(kServiceName, catalogue());
    source = RegisterEventSourceA(nullptr, kServiceName);
  }
  return source;
}

} // namespace

void SetServiceEventsToLog(bool toLog) { eventsToLog.store(toLog); }

// Outside service mode the insertion alone is printed, without identifier or type, and flushed so
// that it shows at once even when standard output is a pipe or a file.
void LogServiceEvent(DWORD id, WORD type, const std::string &insertion) {
  if (!eventsToLog.load()) {
    std::printf("%s\n", insertion.c_str());
    std::fflush(stdout);
    return;
  }
  HANDLE log = eventSource();
  if (log == nullptr)
    return;
  LPCSTR strings[] = {insertion.c_str()};
  // The count and the array have to agree: an event without insertion goes out with 0 and null,
  // one with "EX1" goes out with 1 and that text as %1.
  ReportEventA(log, type, 0, id, nullptr, insertion.empty() ? 0 : 1, 0,
               insertion.empty() ? nullptr : strings, nullptr);
}

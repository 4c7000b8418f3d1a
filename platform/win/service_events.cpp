// platform/win/service_events.cpp - the manager's own events and their texts
//
// What Windows' service manager writes to the event log when a service fails to start,
// hangs, or ends with an error or unexpectedly: the same identifiers and texts.

#include "platform/win/service_impl.h"

#include "platform/win/event_log.h"

#include <mutex>

namespace platform::win::service {
namespace {

HANDLE managerSource() {
  static HANDLE source = [] {
    registerEventMessages(
        kManagerEventSource,
        {
            {kEventStartFailed, "The %1 service failed to start due to the following error: %2"},
            {kEventStopTimeout, "A timeout (%1 milliseconds) was reached while waiting for a "
                                "transaction response from the %2 service."},
            {kEventHungOnStarting, "The %1 service hung on starting."},
            {kEventExitedWithError, "The %1 service terminated with the following error: %2"},
            {kEventExitedSpecific,
             "The %1 service terminated with the following service-specific error: %2"},
            {kEventTerminated, "The %1 service terminated unexpectedly."},
        });
    return RegisterEventSourceA(nullptr, kManagerEventSource);
  }();
  return source;
}

} // namespace

void registerManagerEvents() { managerSource(); }

void reportManagerEvent(WORD type, DWORD id, const std::vector<std::string>& inserts) {
  std::vector<LPCSTR> strings;
  for (const auto& insert : inserts)
    strings.push_back(insert.c_str());
  ReportEventA(managerSource(), type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
               strings.data(), nullptr);
}

} // namespace platform::win::service

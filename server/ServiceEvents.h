// server/ServiceEvents.h - the compression service's reports to the event log
//
// Events go out under the service's name with the identifiers the administrators look
// up, each with one insertion string or none. The catalogue that gives each identifier
// its text is registered once per process, from this file, as the service's message
// library. Outside service mode (a program run from a console) the text is written to
// standard output instead.
// Failures: none reported; an event the log cannot take is dropped by the event log.
// Threads: any thread; the event source is opened once per process, under a lock, and
// reporting never waits for another process.
#pragma once

#include "platform/base/types.h"

#include <string>

inline constexpr DWORD kEventServiceStarted = 0x40020201;
inline constexpr DWORD kEventServiceStopped = 0x40020202;
inline constexpr DWORD kEventParameterWriteFailed = 0x40020005;
inline constexpr DWORD kEventBadControl = 0xC0020003;
inline constexpr DWORD kEventNoHandler = 0xC0020206;
inline constexpr DWORD kEventComInitFailed = 0xC0020210;
inline constexpr DWORD kEventMapiInitFailed = 0xC002020F;
inline constexpr DWORD kEventClassRegistrationFailed = 0xC002001F;
inline constexpr DWORD kEventExchangeNotFound = 0xC0020204;
inline constexpr DWORD kEventProfileFailed = 0xC002021D;
// A batch run could not save its changes in a store (the store is counted as failed).
inline constexpr DWORD kEventStoreSaveFailed = 0xC0020230;

// Reports event `id` of `type` (EVENTLOG_ERROR_TYPE ...) with `insertion` (none when
// empty). Does not block.
void LogServiceEvent(DWORD id, WORD type, const std::string &insertion = {});
// Whether events go to the event log (true) or to standard output; set once by the
// service module before its threads start.
void SetServiceEventsToLog(bool toLog);

// platform/win/event_log.h - the event log: event sources, reports and message catalogues
//
// RegisterEventSourceA, ReportEventA and DeregisterEventSource as Windows has them. The
// text of an event comes from its source's message catalogue (message id -> text with
// inserts %1 .. %99, "%%" for a percent sign), which the program registers at start
// from its own data, as Windows reads a source's message file. An event without a text
// in the catalogue reads as Windows' event viewer shows it: "The description for Event
// ID ... cannot be found ..." followed by the insert strings.
// Every event goes to the machine's log file <root>/logs/EventLog.log (mode 0640), one
// line per event, its fields divided by tabs: local time "YYYY-MM-DD HH:MM:SS" (from
// the process's clock), source, type ("Error", "Warning", "Information", "Audit
// Success", "Audit Failure"), event id as 0x%08X, and the text with each line break
// made a blank. It also goes to the journal with the fields MESSAGE, MESSAGE_ID,
// PRIORITY, EVENT_ID, EVENT_TYPE, EVENT_SOURCE and SYSLOG_IDENTIFIER, or to syslog
// when no journal runs.
// ReportEventA never waits for another process: it formats the line and hands it to a
// writer thread of the process (at most 4,096 events wait; beyond that they are
// dropped, and a diagnostic says so); DeregisterEventSource and flushEventLog
// wait, bounded, for what is queued.
// Beneath: the journal (sd_journal_send, libsystemd) or syslog(3); O_APPEND writes of
// whole lines to a file opened without following links.
// Failures: NULL / FALSE with the last error: ERROR_INVALID_PARAMETER (no source, an
// unknown event type, strings missing), ERROR_INVALID_HANDLE, ERROR_NOT_SUPPORTED (the
// event log of another machine). A log file that cannot be written is reported once as
// a diagnostic; the journal still gets the event.
// Security: insert strings are data: they are put into the text, never read as format.
// User SIDs and raw data are accepted and not kept.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// serverName NULL, "" or this computer.
HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName);
// Waits up to two seconds for this process's queued events to be written.
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID userSid,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData);

namespace platform::win {

// The machine's event log file, below its root.
inline constexpr const char* kEventLogFile = "logs/EventLog.log";

// Adds (or replaces) entries of `source`'s catalogue; names compare without case.
// Thread-safe.
void registerEventMessages(std::string_view source,
                           const std::vector<std::pair<DWORD, std::string>>& messages);

// The text of event `id` of `source` with its inserts filled in.
std::string formatEventMessage(std::string_view source, DWORD id,
                               const std::vector<std::string>& inserts);

// Waits at most timeoutMs until every event reported so far has been written; false
// when some are still waiting.
bool flushEventLog(DWORD timeoutMs);

} // namespace platform::win

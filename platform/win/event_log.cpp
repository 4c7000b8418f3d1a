// platform/win/event_log.cpp - event sources, catalogues and the report's formatting
//
// The Windows rules: handles, types, inserts and the catalogue lookup. Writing the
// formatted event is event_log_writer.cpp's.

#include "platform/win/event_log.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/win/event_log_writer.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace platform::win {
namespace {

// Turns a reported event into a finished record and hands it to the writer's queue. A source
// handle carries just the source name; the texts live in one process-wide catalogue, filled
// through registerEventMessages and read by formatEventMessage under its mutex. ReportEventA
// checks the handle and type, builds the text from catalogue and inserts, adds time and priority,
// and queues the record without doing file I/O. Deregistering a source drops the handle first and
// then waits, bounded, for the queue.
std::string folded(std::string_view text) { return platform::toLowerAscii(text); }

// Guarded by mutex; filled at start-up, read afterwards.
struct Catalogues {
  std::mutex mutex;
  // Keyed by the folded source name and the full 32-bit id, so a text must be registered under
  // exactly the id that is reported, high bits included.
  std::map<std::pair<std::string, DWORD>, std::string> texts;
};

Catalogues& catalogues() {
  // Never deleted, so a thread still running while the process exits can use the catalogue.
  static Catalogues* instance = new Catalogues;
  return *instance;
}

class EventSourceObject final : public KernelObject {
public:
  explicit EventSourceObject(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }

private:
  const std::string source_;
};

// Also serves as the check of the type: ReportEventA refuses a type for which this returns null.
// Types are compared as whole values, so error and warning combined (3) is unknown.
const char* typeName(WORD type) {
  switch (type) {
  case EVENTLOG_ERROR_TYPE: return "Error";
  case EVENTLOG_WARNING_TYPE: return "Warning";
  case EVENTLOG_SUCCESS:
  case EVENTLOG_INFORMATION_TYPE: return "Information";
  case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
  case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
  default: return nullptr;
  }
}

// syslog's levels, which the journal's PRIORITY shares.
int priorityOf(WORD type) {
  switch (type) {
  case EVENTLOG_ERROR_TYPE: return 3;
  case EVENTLOG_WARNING_TYPE:
  case EVENTLOG_AUDIT_FAILURE: return 4;
  case EVENTLOG_AUDIT_SUCCESS: return 5;
  default: return 6;
  }
}

// Fills %1 .. %99; an insert that was not given stays as written, as Windows leaves it.
std::string fillInserts(const std::string& text, const std::vector<std::string>& inserts) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign at the very end has nothing after it and is copied as it is.
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t digits = 0;
    unsigned number = 0;
    // Takes at most two digits, so "%123" is insert 12 followed by the character 3.
    while (digits < 2 && i + 1 + digits < text.size() && text[i + 1 + digits] >= '0' &&
           text[i + 1 + digits] <= '9') {
      number = number * 10 + static_cast<unsigned>(text[i + 1 + digits] - '0');
      ++digits;
    }
    // Only the percent sign is copied here; the digits follow as ordinary characters in the next
    // rounds. With one insert "disk", "%1 full %2" becomes "disk full %2". An inserted text is not
    // scanned again, so a "%1" inside it stays.
    if (digits == 0 || number == 0 || number > inserts.size()) {
      out += text[i];
      continue;
    }
    out += inserts[number - 1];
    i += digits;
  }
  return out;
}

std::string localTimeText() {
  std::uint64_t ticks = platform::currentClock().wallTime();
  // The clock counts ticks of 100 ns, ten million to the second; subtracting the epoch offset
  // first gives Unix time.
  auto seconds = static_cast<time_t>((ticks - platform::kFileTimeUnixEpoch) / 10000000ULL);
  tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// One line: line breaks, tabs and other control characters become blanks.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  }
  return text;
}

// Leading backslashes are dropped, so \\HOST and HOST compare alike, without regard to case.
bool isThisMachine(LPCSTR serverName) {
  if (!serverName || !*serverName)
    return true;
  std::string name = serverName;
  while (!name.empty() && name.front() == '\\')
    name.erase(0, 1);
  return folded(name) == folded(computerName());
}

} // namespace

void registerEventMessages(std::string_view source,
                           const std::vector<std::pair<DWORD, std::string>>& messages) {
  Catalogues& c = catalogues();
  std::lock_guard lock(c.mutex);
  for (const auto& [id, text] : messages)
    c.texts[{folded(source), id}] = text;
}

std::string formatEventMessage(std::string_view source, DWORD id,
                               const std::vector<std::string>& inserts) {
  std::string text;
  bool found = false;
  {
    Catalogues& c = catalogues();
    std::lock_guard lock(c.mutex);
    auto it = c.texts.find({folded(source), id});
    if (it != c.texts.end()) {
      text = it->second;
      found = true;
    }
  }
  if (found)
    return fillInserts(text, inserts);
  char head[64];
  // The fallback shows the low 16 bits of the id: 0xC0000005 reads as 5. The log line keeps all 32
  // bits.
  std::snprintf(head, sizeof head, "The description for Event ID %u from source ", id & 0xFFFFu);
  std::string out = std::string(head) + std::string(source) +
                    " cannot be found. The following information was included with the event:";
  for (const auto& insert : inserts)
    out += " " + insert;
  return out;
}

bool flushEventLog(DWORD timeoutMs) { return EventLogWriter::instance().flush(timeoutMs); }

} // namespace platform::win

using platform::win::EventSourceObject;

HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) {
  if (!sourceName || !*sourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!platform::win::isThisMachine(serverName)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return platform::win::registerHandle(std::make_shared<EventSourceObject>(sourceName));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  // The handle must be an event source; a handle of another kind is refused and stays registered.
  if (!platform::win::lookupHandleAs<EventSourceObject>(eventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  platform::win::unregisterHandle(eventLog);
  // The result is ignored: the handle is already gone, so a timeout does not turn the call into a
  // failure.
  platform::win::flushEventLog(2000);
  return TRUE;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD, DWORD eventId, PVOID, WORD numStrings, DWORD,
                  LPCSTR* strings, LPVOID) {
  auto source = platform::win::lookupHandleAs<EventSourceObject>(eventLog);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* typeText = platform::win::typeName(type);
  if (!typeText || (numStrings > 0 && !strings)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> inserts;
  // A null string becomes an empty insert, which keeps the numbers of the inserts after it right.
  for (WORD i = 0; i < numStrings; ++i)
    inserts.emplace_back(strings[i] ? strings[i] : "");
  platform::win::EventRecord record;
  record.logPath = platform::win::machinePath(platform::win::kEventLogFile);
  record.source = source->source();
  record.typeName = typeText;
  record.priority = platform::win::priorityOf(type);
  record.id = eventId;
  record.text = platform::win::formatEventMessage(record.source, eventId, inserts);
  record.time = platform::win::localTimeText();
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", eventId);
  // Source and text pass through oneLine, so a tab or line break inside them cannot split the
  // field or the line. The record's separate text field, which goes to the journal, keeps its line
  // breaks.
  record.line = record.time + "\t" + platform::win::oneLine(record.source) + "\t" + typeText +
                "\t" + id + "\t" + platform::win::oneLine(record.text) + "\n";
  platform::win::EventLogWriter::instance().enqueue(std::move(record));
  return TRUE;
}

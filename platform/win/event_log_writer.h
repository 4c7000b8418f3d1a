// platform/win/event_log_writer.h - the process's event writer thread
//
// Takes formatted events from any thread without waiting for I/O and writes each to
// the machine's event log file and to the journal (syslog when no journal runs), in
// the order they came. Included from this folder only.
// Beneath: a std::thread started on the first event; sd_journal_send or syslog;
// open(O_APPEND | O_NOFOLLOW) and one write per line.
// Failures: a file that cannot be opened, or events dropped because the queue was
// full, are written as diagnostics once per cause.
#pragma once

#include "platform/base/types.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace platform::win {

struct EventRecord {
  std::string logPath; // the log file of the machine the event was reported on
  std::string source, typeName, text, time;
  int priority = 6;
  DWORD id = 0;
  std::string line; // the file's line, newline included
};

class EventLogWriter {
public:
  static constexpr size_t kQueueLimit = 4096;

  // The process's writer (made on first use, never destroyed).
  static EventLogWriter& instance();

  // Queues the event; never blocks on I/O. Drops it when kQueueLimit events wait.
  void enqueue(EventRecord record);
  // Waits at most timeoutMs until everything queued so far is written.
  bool flush(DWORD timeoutMs);

private:
  EventLogWriter() = default;
  void run();
  static void write(const EventRecord& record);

  // Lock order: mutex_ alone; never held while writing.
  std::mutex mutex_;
  std::condition_variable wake_;    // the writer: something was queued
  std::condition_variable drained_; // flushers: the writer finished a batch
  std::deque<EventRecord> queue_;
  bool started_ = false;
  bool writing_ = false;
  size_t dropped_ = 0;
};

} // namespace platform::win

// platform/win/event_log_writer.cpp - writing events to the log file and the journal

#include "platform/win/event_log_writer.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/win/thread_starter.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <system_error>

namespace platform::win {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// A MESSAGE_ID of 32 hex digits that names the pair (source, event id): the FNV-1a hash
// of the source folded to lower case, then the id, so every event of a kind shares one.
std::string messageId(const std::string& source, DWORD id) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (char c : source)
    hash = (hash ^ static_cast<unsigned char>(platform::toLowerAscii(c))) * 1099511628211ULL;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%08x%08x", static_cast<unsigned long long>(hash), 0u,
                id);
  return text;
}

void appendLine(const EventRecord& record) {
  size_t slash = record.logPath.rfind('/');
  if (slash != std::string::npos)
    ::mkdir(record.logPath.substr(0, slash).c_str(), 0755);
  // O_NONBLOCK: a FIFO put in the file's place must not hold the writer (regular files
  // ignore the flag).
  int fd = ::open(record.logPath.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Said once per file, not once per event.
    static std::set<std::string>* reported = new std::set<std::string>;
    if (reported->insert(record.logPath).second)
      diagnostic("event log: " + record.logPath + ": open failed: " + std::strerror(errno));
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    ssize_t written = ::write(fd, record.line.data(), record.line.size());
    (void)written;
  }
  ::close(fd);
}

void sendToJournal(const EventRecord& record) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", record.id);
  if (::access(kJournalSocket, W_OK) == 0 &&
      sd_journal_send("MESSAGE=%s", record.text.c_str(), "MESSAGE_ID=%s",
                      messageId(record.source, record.id).c_str(), "PRIORITY=%d", record.priority,
                      "EVENT_ID=%s", id, "EVENT_TYPE=%s", record.typeName.c_str(),
                      "EVENT_SOURCE=%s", record.source.c_str(), "SYSLOG_IDENTIFIER=%s",
                      record.source.c_str(), nullptr) == 0)
    return;
  ::syslog(LOG_USER | record.priority, "%s: event %s: %s", record.source.c_str(), id,
           record.text.c_str());
}

} // namespace

EventLogWriter& EventLogWriter::instance() {
  static EventLogWriter* writer = new EventLogWriter;
  return *writer;
}

void EventLogWriter::enqueue(EventRecord record) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kQueueLimit) {
    if (dropped_++ == 0)
      diagnostic("event log: queue full: events dropped");
    return;
  }
  queue_.push_back(std::move(record));
  if (!started_) {
    // Never with the identity of a caller this thread may be acting for.
    started_ = startWithOwnIdentity([this] {
      try {
        std::thread([this] { run(); }).detach();
        return 0;
      } catch (const std::system_error &) {
        return EAGAIN;
      }
    }) == 0;
  }
  wake_.notify_one();
}

bool EventLogWriter::flush(DWORD timeoutMs) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return queue_.empty() && !writing_; });
}

void EventLogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty(); });
    EventRecord record = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    write(record);
    lock.lock();
    writing_ = false;
    if (queue_.empty())
      drained_.notify_all();
  }
}

void EventLogWriter::write(const EventRecord& record) {
  appendLine(record);
  sendToJournal(record);
}

} // namespace platform::win

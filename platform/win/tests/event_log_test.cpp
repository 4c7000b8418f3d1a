// platform/win/tests/event_log_test.cpp - event sources, catalogue texts and the log file

#include "platform/win/event_log.h"

#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using platform::win::testing::TempMachine;

constexpr const char* kSource = "Event Test Source";

std::vector<std::string> logLines(const TempMachine& machine) {
  EXPECT_TRUE(platform::win::flushEventLog(5000));
  std::ifstream in(machine.path(platform::win::kEventLogFile));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');)
    out.push_back(field);
  return out;
}

BOOL report(HANDLE source, WORD type, DWORD id, std::vector<const char*> strings) {
  return ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                      strings.data(), nullptr);
}

class EventLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(machine_.root().empty());
    platform::win::registerEventMessages(
        kSource, {
                     {0x40020201, "%1, connected to Exchange server '%2'"},
                     {0xC0020204, "Service failed to find server '%1'"},
                     {0x40020005, "%1"},
                     {0x40000010, "Ten: %10, one: %1, percent: 100%%, missing: %3"},
                 });
    source_ = RegisterEventSourceA(nullptr, kSource);
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    if (source_)
      DeregisterEventSource(source_);
  }

  TempMachine machine_;
  HANDLE source_ = nullptr;
};

TEST_F(EventLogTest, CatalogueTextsTakeTheirInserts) {
  struct Case {
    const char* source;
    DWORD id;
    std::vector<std::string> inserts;
    std::string want;
  } cases[] = {
      {kSource, 0x40020201, {"3.1.0", "MAIL01"}, "3.1.0, connected to Exchange server 'MAIL01'"},
      {"EVENT TEST SOURCE", 0xC0020204, {"X"}, "Service failed to find server 'X'"},
      {kSource, 0x40000010, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       "Ten: j, one: a, percent: 100%, missing: c"},
      {kSource, 0x40000010, {"a"}, "Ten: %10, one: a, percent: 100%, missing: %3"},
      {kSource, 0x40020005, {"100% of %2 is data"}, "100% of %2 is data"},
      {kSource, 0x40000999, {"first", "second"},
       "The description for Event ID 2457 from source Event Test Source cannot be found. The "
       "following information was included with the event: first second"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::win::formatEventMessage(c.source, c.id, c.inserts), c.want)
        << c.source << " " << std::hex << c.id;
}

TEST_F(EventLogTest, EachEventIsOneLineOfTheLogFile) {
  platform::ManualClock clock;
  clock.setUnixTime(1700000000); // 2023-11-14 22:13:20 UTC
  platform::setClock(&clock);
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    WORD type;
    DWORD id;
    std::vector<const char*> strings;
    std::string typeName, id_, text;
  } cases[] = {
      {EVENTLOG_INFORMATION_TYPE, 0x40020201, {"3.1.0", "MAIL01"}, "Information", "0x40020201",
       "3.1.0, connected to Exchange server 'MAIL01'"},
      {EVENTLOG_ERROR_TYPE, 0x40020005, {"line one\r\nline two\tend"}, "Error", "0x40020005",
       "line one  line two end"},
      {EVENTLOG_WARNING_TYPE, 0xC0020204, {"S"}, "Warning", "0xC0020204",
       "Service failed to find server 'S'"},
      {EVENTLOG_SUCCESS, 0x40020005, {"ok"}, "Information", "0x40020005", "ok"},
      {EVENTLOG_AUDIT_SUCCESS, 0x40020005, {"in"}, "Audit Success", "0x40020005", "in"},
      {EVENTLOG_AUDIT_FAILURE, 0x40020005, {"out"}, "Audit Failure", "0x40020005", "out"},
  };
  for (const Case& c : cases)
    ASSERT_TRUE(report(source_, c.type, c.id, c.strings)) << GetLastError();
  std::vector<std::string> lines = logLines(machine_);
  platform::setClock(nullptr);
  if (saved)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> want = {"2023-11-14 22:13:20", kSource, cases[i].typeName,
                                     cases[i].id_, cases[i].text};
    EXPECT_EQ(fields(lines[i]), want) << "line " << i << ": " << lines[i];
  }
  struct stat info {};
  ASSERT_EQ(::stat(machine_.path(platform::win::kEventLogFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(EventLogTest, BadCallsAreRefusedAndWriteNothing) {
  const char* one[] = {"x"};
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  } cases[] = {
      {"no source name", [] { return RegisterEventSourceA(nullptr, "") != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"another machine's log",
       [] { return RegisterEventSourceA("\\\\elsewhere", kSource) != nullptr; }, ERROR_NOT_SUPPORTED},
      {"an unknown event type",
       [&] { return ReportEventA(source_, 3, 0, 1, nullptr, 1, 0, one, nullptr) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"strings counted but missing",
       [&] {
         return ReportEventA(source_, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr) !=
                FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a handle that is no event source",
       [&] {
         return ReportEventA(reinterpret_cast<HANDLE>(0x1234), EVENTLOG_ERROR_TYPE, 0, 1, nullptr,
                             1, 0, one, nullptr) != FALSE;
       },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  HANDLE gone = RegisterEventSourceA(nullptr, kSource);
  ASSERT_TRUE(DeregisterEventSource(gone));
  EXPECT_FALSE(report(gone, EVENTLOG_ERROR_TYPE, 1, {"late"}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(logLines(machine_).empty());
}

// Something that is no regular file in the log's place holds up neither the caller nor
// the writer, and gets no event.
TEST_F(EventLogTest, ALogPathThatIsNoFileHoldsNobodyUp) {
  std::string path = machine_.path(platform::win::kEventLogFile);
  ::mkdir(machine_.path("logs").c_str(), 0755);
  ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(report(source_, EVENTLOG_ERROR_TYPE, 0x40020005, {"into a pipe"}));
  EXPECT_TRUE(platform::win::flushEventLog(5000)) << "the writer is not stuck on the pipe";
  ::unlink(path.c_str());
  ASSERT_TRUE(report(source_, EVENTLOG_ERROR_TYPE, 0x40020005, {"into the file"}));
  std::vector<std::string> lines = logLines(machine_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fields(lines[0]).back(), "into the file");
}

// Many threads at once: every event arrives whole, each thread's in its own order.
TEST_F(EventLogTest, ReportsFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "thread " + std::to_string(t) + " event " + std::to_string(i);
        report(source_, EVENTLOG_INFORMATION_TYPE, 0x40020005, {text.c_str()});
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::vector<std::string> lines = logLines(machine_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::vector<std::string> parts = fields(line);
    ASSERT_EQ(parts.size(), 5u) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(parts[4].c_str(), "thread %d event %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
}

} // namespace

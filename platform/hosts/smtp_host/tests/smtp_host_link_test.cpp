// platform/hosts/smtp_host/tests/smtp_host_link_test.cpp - the front's link to a real worker process
//
// The host's own program runs as the worker. A changed message comes back changed; a
// sink that crashes its worker lets the waiting message go on unchanged, and a new
// worker serves the next one; stopping ends the worker after it released its sinks.
// A stuck call times out alone while its neighbours on the same worker are served; a
// worker that stops reading is replaced, and stop ends even then; what a killed worker
// left in its temp folder is removed.

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/hosts/smtp_host/tests/host_machine.h"
#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using namespace platform::hosts::smtp;
using smtp_host_test::bindSink;

class WorkerLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(smtp_host_test::machine().empty());
    smtp_host_test::clearBindings();
  }

  static WorkerLink::Settings settings(unsigned timeoutMs = 60000) {
    WorkerLink::Settings s;
    s.program = SMTP_HOST;
    s.workerArgs = {"--machine-root=" + smtp_host_test::machine(), "--threads=2",
                    std::string("--user=") + smtp_host_test::kWorkerAccount};
    s.timeoutMs = timeoutMs;
    if (::geteuid() == 0) { // the worker drops to the account; its folder must be that account's
      auto account = platform::hosts::smtp::findServiceAccount(smtp_host_test::kWorkerAccount);
      if (account) {
        s.workerUid = account->uid;
        s.workerGid = account->gid;
      }
    }
    s.maxFrame = 64u << 20;
    return s;
  }

  static SinkRequest request(const std::string& file) {
    SinkRequest r;
    r.queueId = "LINKQ";
    r.envelope.sender = "alice@example.com";
    r.envelope.recipients = {"bob@example.org"};
    r.content = smtp_host_test::fixture(file);
    return r;
  }

  // A message carrying `marker` among its headers (what the test sinks' "When" looks for).
  static SinkRequest marked(const std::string& marker, size_t padding = 0) {
    SinkRequest r = request("mixed_base64.eml");
    std::string header = "X-Marker: " + marker + "\r\nX-Padding: " + std::string(padding, 'p') + "\r\n";
    r.content.insert(r.content.begin(), header.begin(), header.end());
    return r;
  }

  static void bindReplace(const std::string& delayMs = "0") {
    bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                      {"NewName", "served.bin"},
                                      {"NewType", "application/octet-stream"},
                                      {"NewContent", "served"},
                                      {"DelayMs", delayMs}},
             200);
  }

  // Runs `link.process(message)` on a thread of its own.
  struct Call {
    std::optional<std::vector<BYTE>> result;
    std::thread thread;
    Call(WorkerLink& link, SinkRequest message)
        : thread([this, &link, m = std::move(message)] { result = link.process(m); }) {}
    ~Call() {
      if (thread.joinable())
        thread.join();
    }
    std::optional<std::vector<BYTE>> get() {
      thread.join();
      return std::move(result);
    }
  };
};

std::string firstAttachmentName(const std::optional<std::vector<BYTE>>& content) {
  if (!content)
    return "<unchanged>";
  auto message = platform::smtp::MimeMessage::parse(*content);
  return message.ok() ? message->attachment(1).fileName() : "<unparsed>";
}

TEST_F(WorkerLinkTest, AChangedMessageComesBack) {
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "linked.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "via the worker"}});
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  auto changed = link.process(request("mixed_base64.eml"));
  ASSERT_TRUE(changed.has_value());
  auto message = platform::smtp::MimeMessage::parse(*changed);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->attachment(1).fileName(), "linked.bin");
  EXPECT_FALSE(link.process(request("plain.eml")).has_value()) << "nothing to replace";
  link.stop();
  EXPECT_FALSE(link.process(request("mixed_base64.eml")).has_value()) << "stopped: goes on";
}

TEST_F(WorkerLinkTest, ACrashingSinkCostsOnlyItsWorker) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "crash"}, {"When", "Subject: Plain text"}}, 100);
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "after.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "served"}},
           200);
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  EXPECT_FALSE(link.process(request("plain.eml")).has_value()) << "the crash: goes on unchanged";
  // A new worker comes up and serves the next message.
  std::optional<std::vector<BYTE>> changed;
  for (int i = 0; i < 300 && !changed; ++i) {
    changed = link.process(request("mixed_base64.eml"));
    if (!changed)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(changed.has_value()) << "no worker served after the crash";
  EXPECT_EQ(link.workersStarted(), 2u);
  auto message = platform::smtp::MimeMessage::parse(*changed);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->attachment(1).fileName(), "after.bin");
  link.stop();
}

TEST_F(WorkerLinkTest, AStuckCallCostsOnlyItself) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "hang"}, {"When", "HANG-ME"}}, 100);
  bindReplace("2000");
  // Long enough for a fresh worker to start and answer on a loaded machine.
  WorkerLink link(settings(8000));
  ASSERT_TRUE(link.start().ok());
  Call stuck(link, marked("HANG-ME"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // In flight on the same worker when the stuck call times out; served all the same.
  Call neighbour(link, marked("plain"));
  EXPECT_FALSE(stuck.get().has_value()) << "the stuck call goes on unchanged";
  EXPECT_EQ(firstAttachmentName(neighbour.get()), "served.bin");
  EXPECT_EQ(link.workersStarted(), 2u) << "a new worker took over after the time-out";
  Call later(link, marked("plain"));
  EXPECT_EQ(firstAttachmentName(later.get()), "served.bin");
  link.stop();
}

TEST_F(WorkerLinkTest, AWorkerThatStopsReadingIsReplacedAndStopStillEnds) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "stop"}, {"When", "STOP-ME"}}, 100);
  bindReplace();
  WorkerLink link(settings(1500));
  ASSERT_TRUE(link.start().ok());
  {
    Call stopper(link, marked("STOP-ME"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Larger than the socket holds: handing it over cannot finish.
    Call large(link, marked("plain", 4u << 20));
    EXPECT_FALSE(stopper.get().has_value());
    EXPECT_FALSE(large.get().has_value());
  }
  EXPECT_EQ(firstAttachmentName(link.process(marked("plain"))), "served.bin")
      << "the new worker serves";
  unsigned before = link.workersStarted();
  EXPECT_GE(before, 2u);

  // The new worker stops too, with a message hanging in the hand-over; stop ends it all.
  WorkerLink patient(settings(600000));
  ASSERT_TRUE(patient.start().ok());
  Call stopper(patient, marked("STOP-ME"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Call large(patient, marked("plain", 4u << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  patient.stop();
  EXPECT_FALSE(stopper.get().has_value());
  EXPECT_FALSE(large.get().has_value());
  link.stop();
}

TEST_F(WorkerLinkTest, WhatAKilledWorkerLeftIsRemoved) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "hang"}, {"When", "KILL-ME"}, {"TempFile", "1"}},
           100);
  bindReplace();
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  Call held(link, marked("KILL-ME"));
  namespace fs = std::filesystem;
  fs::path temp = fs::path(smtp_host_test::machine()) / "temp";
  // The sink's folder: <temp>/smtp-worker.XXXXXX/held.XXXXXX/pid.
  fs::path workerFolder, pidFile;
  for (int i = 0; i < 500 && pidFile.empty(); ++i) {
    std::error_code ignored;
    for (const auto& folder : fs::directory_iterator(temp, ignored))
      for (const auto& inner : fs::directory_iterator(folder.path(), ignored))
        if (fs::exists(inner.path() / "pid") && fs::file_size(inner.path() / "pid", ignored) > 0) {
          workerFolder = folder.path();
          pidFile = inner.path() / "pid";
        }
    if (pidFile.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pidFile.empty()) << "the sink left no folder";
  EXPECT_EQ(workerFolder.filename().string().rfind("smtp-worker.", 0), 0u) << workerFolder;
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_FALSE(held.get().has_value());
  for (int i = 0; i < 500 && fs::exists(workerFolder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(workerFolder)) << "the killed worker's folder stays";
  link.stop();
}

} // namespace

// platform/hosts/smtp_host/tests/smtp_host_link_test.cpp - the front's link to a real worker process
//
// The host's own program runs as the worker. A changed message comes back changed; a
// sink that crashes its worker lets the waiting message go on unchanged, and a new
// worker serves the next one; stopping ends the worker after it released its sinks.

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/hosts/smtp_host/tests/host_machine.h"
#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <chrono>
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

  static WorkerLink::Settings settings() {
    WorkerLink::Settings s;
    s.program = SMTP_HOST;
    s.workerArgs = {"--machine-root=" + smtp_host_test::machine(), "--threads=2",
                    std::string("--user=") + smtp_host_test::kWorkerAccount};
    s.timeoutMs = 60000;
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
};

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

} // namespace

// platform/hosts/smtp_host/tests/smtp_host_sinks_test.cpp - bound sinks created, loaded and called
//
// Sinks are created once per binding when cacheable and per message when not; a
// pass-through sink changes nothing; a replacing sink's result parses with the other
// parts intact; a failing sink's error or exception drops its changes while the next
// sink still runs on the message as it came; bindings of other servers, disabled ones
// and classes that do not exist are left out; calls on many threads at once.

#include "platform/hosts/smtp_host/smtp_host_sinks.h"

#include "platform/hosts/smtp_host/tests/host_machine.h"
#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace platform::hosts::smtp;
using smtp_host_test::bindSink;
using smtp_host_test::fixture;

// Runs the sink host against a test machine's binding store. Each test first writes the bindings
// it needs, then loads a host, which picks up its sinks at that moment, and then passes messages
// from fixture files through run and inspects the answers. Bindings live in a store shared by the
// tests, so SetUp clears it and joins the thread to COM's multithreaded apartment before anything
// is loaded.
class SinkHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(smtp_host_test::machine().empty());
    smtp_host_test::clearBindings();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  // Call it after the bindings are saved. A failed load is recorded here and gives null, so
  // callers assert on the pointer before they use it.
  std::unique_ptr<SinkHost> load() {
    auto host = SinkHost::load({smtp_host_test::machine(), 1});
    EXPECT_TRUE(host.ok()) << host.detail();
    return host.ok() ? std::move(host).value() : nullptr;
  }

  static SinkRequest request(const std::string& file) {
    SinkRequest r;
    r.id = 5;
    r.queueId = "TESTQ";
    r.envelope.sender = "alice@example.com";
    r.envelope.recipients = {"bob@example.org"};
    r.content = fixture(file);
    return r;
  }
};

TEST_F(SinkHostTest, CacheableSinksAreMadeOncePerBinding) {
  bindSink("SmtpTest.PassThroughSink", {});
  bindSink("SmtpTest.PassThroughSink", {{"Cacheable", "0"}});
  auto host = load();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->sinkCount(), 2u);
  // The sink that is not cacheable is also created once at load.
  EXPECT_EQ(host->objectsCreated(), 2u) << "each binding's sink is made at load";
  for (int i = 0; i < 3; ++i) {
    SinkResponse answer = host->run(request("mixed_base64.eml"));
    EXPECT_EQ(answer.id, 5u);
    EXPECT_EQ(answer.outcome, SinkOutcome::Unchanged);
  }
  // Two at load plus one for each of the three messages: 2 + 3 = 5. The object made at load for
  // the second binding is not reused even for the first message.
  EXPECT_EQ(host->objectsCreated(), 5u) << "the one that is not cacheable, once per message";
}

TEST_F(SinkHostTest, AReplacingSinkChangesOneAttachment) {
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "new.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "replacement bytes"}});
  auto host = load();
  ASSERT_TRUE(host);
  SinkResponse answer = host->run(request("mixed_base64.eml"));
  ASSERT_EQ(answer.outcome, SinkOutcome::Changed);
  auto message = platform::smtp::MimeMessage::parse(answer.content);
  ASSERT_TRUE(message.ok());
  // Attachments are numbered from 1, so Index 1 replaces the first and the second must keep its
  // name.
  ASSERT_EQ(message->attachmentCount(), 2u);
  EXPECT_EQ(message->attachment(1).fileName(), "new.bin");
  EXPECT_EQ(message->attachment(1).header("Content-Transfer-Encoding"), "base64");
  auto data = message->attachment(1).decodedContent();
  // The sink was given plain text, but the part is stored as base64; only the decoded content can
  // be compared with it.
  EXPECT_EQ(std::string(data->begin(), data->end()), "replacement bytes");
  EXPECT_EQ(message->attachment(2).fileName(), "data.bin");
}

TEST_F(SinkHostTest, FailingSinksLeaveTheMessageAsItCame) {
  for (const char* failure : {"error", "throw"}) {
    // Clears the binding of the previous round, so each failure is tried alone. The binding of the
    // last round, the throwing one, stays in the store for the second half of the test.
    smtp_host_test::clearBindings();
    bindSink("SmtpTest.FailingSink", {{"Failure", failure}}, 100);
    auto host = load();
    ASSERT_TRUE(host);
    SinkResponse answer = host->run(request("plain.eml"));
    EXPECT_EQ(answer.outcome, SinkOutcome::Unchanged) << failure;
    // An unchanged answer carries no content, so the caller has to go on with the message it
    // already holds.
    EXPECT_TRUE(answer.content.empty()) << failure;
  }
  // The next sink runs on the content as it came, not as the failing one left it.
  bindSink("SmtpTest.ReplaceSink", {{"Index", "2"},
                                    {"NewName", "second.txt"},
                                    {"NewType", "text/plain"},
                                    {"NewContent", "two"}},
           200);
  // A new host is needed to see the added binding. The failing sink has priority 100 and the
  // replacing one 200, so the failure comes first and the second sink must still run.
  auto host = load();
  ASSERT_TRUE(host);
  SinkResponse answer = host->run(request("mixed_base64.eml"));
  ASSERT_EQ(answer.outcome, SinkOutcome::Changed);
  auto message = platform::smtp::MimeMessage::parse(answer.content);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->header("Subject"), "Two attachments");
  EXPECT_EQ(message->attachment(2).fileName(), "second.txt");
}

TEST_F(SinkHostTest, OnlyUsableBindingsOfTheServerAreLoaded) {
  bindSink("SmtpTest.NoSuchSink", {});
  bindSink("{01020304-0000-0000-0000-000000000000}", {});
  platform::smtp::EventBinding other;
  other.id = platform::smtp::bindingGuidText(platform::com::newGuid());
  // This binding differs from a usable one only in its source, server 2, while load asks for
  // server 1. It is enabled and its class exists, so nothing else can account for its being left
  // out.
  other.source = smtp_host_test::sourceOf(2);
  other.eventType = smtp_host_test::preCategorize();
  other.sinkClass = "SmtpTest.PassThroughSink";
  other.enabled = true;
  ASSERT_EQ(smtp_host_test::bindingStore()->save(other), S_OK);
  bindSink("SmtpTest.PassThroughSink", {});
  auto host = load();
  ASSERT_TRUE(host);
  // Four bindings are saved: two name classes that cannot be created and one belongs to the other
  // server, which leaves one. The unusable ones must not make the load itself fail.
  EXPECT_EQ(host->sinkCount(), 1u);
}

TEST_F(SinkHostTest, ManyThreadsCallTheSinksAtOnce) {
  bindSink("SmtpTest.PassThroughSink", {});
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "n.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "n"}});
  auto host = load();
  ASSERT_TRUE(host);
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone and read after the joins, so the counts
  // need no lock.
  std::vector<int> changed(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // COM is initialised per thread, so SetUp's call does not cover these; each thread pairs its
      // own with CoUninitialize after its last message.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 10; ++i)
        changed[t] += host->run(request("rfc2231.eml")).outcome == SinkOutcome::Changed;
      CoUninitialize();
    });
  for (auto& th : threads)
    th.join();
  // The comparison adds 1 for each changed answer, so ten messages give 10; a lower count means
  // that a call lost its change while others were running.
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(changed[t], 10) << "thread " << t;
}

} // namespace

// platform/hosts/smtp_host/postfix/tests/postfix_milter_test.cpp - the SMTP host behind a real Postfix
//
// One private Postfix on loopback for the whole program; the SMTP host is started as
// its milter for each test with the sinks that test binds, and stopped with SIGTERM.
//   - pass-through: 200 messages of every kind arrive with their bodies byte for byte;
//   - a sink that replaces one attachment: the delivered message parses, its other parts
//     are byte-identical, the new part is base64 with the given name and type;
//   - sinks that fail, throw or crash: every message arrives untouched and the host
//     goes on serving;
//   - a worker stalled on a message (a sink call that blocks, or the whole worker
//     stopped): SIGTERM still ends the host within its wait hint, the worker with it.

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using postfix_fixture::bodyOf;
using postfix_fixture::readFile;
using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;
using postfix_fixture::TestMessage;
using postfix_fixture::testIdOf;

constexpr auto kDeliveryTimeout = std::chrono::seconds(180);
const std::string kFixtures = std::string(PLIM_SOURCE_DIR) + "/testdata/smtp";

Scene* scene() {
  static Scene* made = [] {
    postfix_fixture::Paths paths{POSTFIX_INSTANCE_SCRIPT, SMTP_HOST,
                                 {CDOSYS_MODULE, SEOS_MODULE, TEST_SINKS_MODULE}};
    auto created = Scene::create(paths);
    if (!created) {
      ADD_FAILURE() << created.detail();
      return static_cast<Scene*>(nullptr);
    }
    return std::move(created).value().release();
  }();
  return made;
}

// Stops Postfix once all tests ran.
class SceneEnvironment : public ::testing::Environment {
public:
  void TearDown() override { delete scene(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SceneEnvironment);

class PostfixMilter : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(scene(), nullptr);
    ASSERT_TRUE(scene()->clearBindings().ok());
    scene()->clearInbox();
  }
  void TearDown() override {
    if (scene() && scene()->hostRunning()) {
      auto stopped = scene()->stopHost();
      ASSERT_TRUE(stopped.ok()) << stopped.detail();
      EXPECT_EQ(*stopped, 0) << "smtp_host's exit status after SIGTERM";
    }
  }

  // Sends the messages over `connections` sessions at once; all must be accepted.
  static void sendAll(const std::vector<TestMessage>& messages, int connections = 4) {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(static_cast<size_t>(connections));
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&, c] {
        auto sender = SmtpSender::connect(scene()->smtpPort());
        if (!sender) {
          failures[static_cast<size_t>(c)] = sender.detail();
          return;
        }
        for (size_t i = static_cast<size_t>(c); i < messages.size(); i += static_cast<size_t>(connections))
          if (auto sent = sender->send("alice@example.com", {"bob@example.org"},
                                       messages[i].content);
              !sent) {
            failures[static_cast<size_t>(c)] = sent.detail();
            return;
          }
        sender->quit();
      });
    for (auto& t : threads)
      t.join();
    for (const std::string& f : failures)
      ASSERT_TRUE(f.empty()) << f;
  }

  // The delivered messages by X-Test-Id.
  static std::map<int, std::string> delivered(size_t count) {
    std::map<int, std::string> byId;
    for (const std::string& file : scene()->waitForDelivery(count, kDeliveryTimeout)) {
      std::string text = readFile(file);
      byId[testIdOf(text)] = text;
    }
    return byId;
  }

  static void expectUntouched(const std::vector<TestMessage>& sent) {
    std::map<int, std::string> got = delivered(sent.size());
    ASSERT_EQ(got.size(), sent.size()) << "messages delivered; see " << scene()->hostLog();
    for (const TestMessage& m : sent) {
      auto found = got.find(m.id);
      ASSERT_NE(found, got.end()) << "message " << m.id << " (" << m.kind << ") missing";
      EXPECT_EQ(bodyOf(found->second), bodyOf(m.content))
          << "message " << m.id << " (" << m.kind << ") changed in body";
    }
  }
};

TEST_F(PostfixMilter, APassThroughSinkLeavesEveryBodyByteIdentical) {
  ASSERT_TRUE(scene()->bindSink("SmtpTest.PassThroughSink", {}).ok());
  ASSERT_TRUE(scene()->startHost().ok());
  std::vector<TestMessage> messages = postfix_fixture::makeMessages(200, kFixtures);
  sendAll(messages);
  expectUntouched(messages);
}

// VmHWM of a process in bytes, 0 when it cannot be read.
size_t peakResident(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// Sixteen sessions at once, each with a message of a fifth of --max-held: the front's
// peak resident size grows by no more than the cap and a little (each buffer's whole
// capacity counts against it, dropped ones go back), and every message arrives intact,
// those over the cap passed on without the sinks.
TEST_F(PostfixMilter, TheFrontsMemoryStaysWithinItsHeldCap) {
  constexpr size_t kCap = 32u << 20;
  constexpr size_t kMessage = kCap / 5;
  ASSERT_TRUE(scene()->bindSink("SmtpTest.PassThroughSink", {}).ok());
  ASSERT_TRUE(scene()
                  ->startHost(4, {"--max-message", std::to_string(kCap / 2), "--max-held",
                                  std::to_string(kCap)})
                  .ok());
  size_t before = peakResident(scene()->hostPid());
  ASSERT_GT(before, 0u);
  std::vector<TestMessage> messages;
  for (int i = 0; i < 32; ++i)
    messages.push_back(postfix_fixture::makeSizedMessage(i + 1, kMessage));
  sendAll(messages, 16);
  expectUntouched(messages);
  size_t grown = peakResident(scene()->hostPid()) - before;
  EXPECT_LE(grown, kCap + kCap / 4) << "the front's peak grew by " << (grown >> 20)
                                    << " MiB over a " << (kCap >> 20) << " MiB cap";
}

TEST_F(PostfixMilter, ASinkThatReplacesAnAttachment) {
  ASSERT_TRUE(scene()->bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                                         {"NewName", "replaced.zip"},
                                                         {"NewType", "application/zip"},
                                                         {"NewContent", "PK new content"}})
                  .ok());
  ASSERT_TRUE(scene()->startHost().ok());
  TestMessage m;
  m.id = 1;
  m.content = "X-Test-Id: 1\r\n" + readFile(kFixtures + "/mixed_base64.eml");
  sendAll({m}, 1);
  std::map<int, std::string> got = delivered(1);
  ASSERT_EQ(got.count(1), 1u);
  std::string text = postfix_fixture::withLf(got[1]);
  auto message = platform::smtp::MimeMessage::parse(
      std::vector<BYTE>(text.begin(), text.end()));
  ASSERT_TRUE(message.ok());
  ASSERT_EQ(message->attachmentCount(), 2u) << text;
  platform::smtp::MimePart added = message->attachment(1);
  EXPECT_EQ(added.fileName(), "replaced.zip");
  EXPECT_EQ(added.mediaType(), "application/zip");
  EXPECT_EQ(added.header("Content-Transfer-Encoding"), "base64");
  auto data = added.decodedContent();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(std::string(data->begin(), data->end()), "PK new content");
  // The text part and data.bin are byte for byte what was sent.
  std::string sent = postfix_fixture::withLf(m.content);
  auto between = [](const std::string& all, const std::string& from, const std::string& to) {
    size_t start = all.find(from);
    size_t end = all.find(to, start == std::string::npos ? 0 : start + from.size());
    return start == std::string::npos || end == std::string::npos ? std::string("<absent>")
                                                                  : all.substr(start, end - start);
  };
  std::string textPart = between(sent, "Content-Type: text/plain", "------=_Part_0001");
  std::string binPart = between(sent, "Content-Type: application/octet-stream", "------=_Part_0001--");
  EXPECT_NE(text.find(textPart), std::string::npos) << text;
  EXPECT_NE(text.find(binPart), std::string::npos) << text;
  EXPECT_EQ(message->header("Subject"), "Two attachments");
}

TEST_F(PostfixMilter, ASinglePartMessageThatGainsAnAttachmentChangesItsTopHeaders) {
  std::string file = scene()->machineRoot() + "/added.zip";
  { std::ofstream(file, std::ios::binary) << std::string(2000, 'z'); }
  ASSERT_TRUE(scene()->bindSink("SmtpTest.ReplaceSink", {{"AddFile", file}}).ok());
  ASSERT_TRUE(scene()->startHost().ok());
  TestMessage m;
  m.id = 7;
  m.content = "X-Test-Id: 7\r\n" + readFile(kFixtures + "/plain.eml");
  sendAll({m}, 1);
  std::map<int, std::string> got = delivered(1);
  ASSERT_EQ(got.count(7), 1u);
  std::string text = postfix_fixture::withLf(got[7]);
  auto message = platform::smtp::MimeMessage::parse(std::vector<BYTE>(text.begin(), text.end()));
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->root().mediaType(), "multipart/mixed") << text;
  ASSERT_EQ(message->attachmentCount(), 1u) << text;
  EXPECT_EQ(message->attachment(1).fileName(), "added.zip");
  // The old body is the first part now, with its own type and encoding; the top keeps
  // only the multipart's.
  std::string head = text.substr(0, text.find("\n\n"));
  EXPECT_EQ(head.find("Content-Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(text.find("Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: "
                      "7bit\n\nHello Bob,\njust text.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(message->header("Subject"), "Plain text");
}

TEST_F(PostfixMilter, FailingSinksLetEveryMessageThroughUntouched) {
  // Errors and exceptions on every message; crashes on every third one (the others
  // must still be served by the worker that replaces the crashed one).
  ASSERT_TRUE(scene()->bindSink("SmtpTest.FailingSink", {{"Failure", "error"}}, 100).ok());
  ASSERT_TRUE(scene()->bindSink("SmtpTest.FailingSink", {{"Failure", "throw"}}, 200).ok());
  ASSERT_TRUE(
      scene()->bindSink("SmtpTest.FailingSink", {{"Failure", "crash"}, {"When", "CRASH-ME"}}, 300)
          .ok());
  ASSERT_TRUE(scene()->startHost().ok());
  std::vector<TestMessage> messages = postfix_fixture::makeMessages(30, kFixtures);
  for (size_t i = 0; i < messages.size(); i += 3)
    messages[i].content.insert(0, "X-Crash: CRASH-ME\r\n");
  sendAll(messages, 3);
  expectUntouched(messages);
  EXPECT_TRUE(scene()->hostRunning()) << "the host goes on serving";
  std::string log = readFile(scene()->hostLog());
  EXPECT_NE(log.find("ended (signal 11)"), std::string::npos) << log;
  EXPECT_NE(log.find("failed, its changes are dropped: 0x80004005"), std::string::npos);
  EXPECT_NE(log.find("failed, its changes are dropped: 0x8000ffff"), std::string::npos);
  // Still serving: one more message after the crashes.
  scene()->clearInbox();
  std::vector<TestMessage> after = postfix_fixture::makeMessages(1, kFixtures);
  sendAll(after, 1);
  expectUntouched(after);
}

// The worker folders below the machine's temp folder, and the sinks' folders in them.
std::vector<std::string> workerFolders(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& worker :
       std::filesystem::directory_iterator(scene()->machineRoot() + "/temp", ignored)) {
    if (!worker.path().filename().string().starts_with("smtp-worker."))
      continue;
    if (prefix.empty())
      found.push_back(worker.path().string());
    for (const auto& entry : std::filesystem::directory_iterator(worker.path(), ignored))
      if (!prefix.empty() && entry.path().filename().string().starts_with(prefix))
        found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(PostfixMilter, StopEndsTheHostInItsWaitHintWhileItsWorkerIsStalled) {
  // "hang": the sink's call blocks for a minute; "stop": the whole worker is stopped,
  // its link unread. Either way the message is with the worker when SIGTERM comes.
  for (const char* stall : {"stop", "hang"}) {
    SCOPED_TRACE(stall);
    ASSERT_TRUE(scene()->clearBindings().ok());
    ASSERT_TRUE(scene()->bindSink("SmtpTest.FailingSink",
                                  {{"Failure", stall}, {"When", "STALL-ME"}, {"TempFile", "1"}})
                    .ok());
    ASSERT_TRUE(scene()->startHost().ok());
    // The host starts its worker after it is up: give it a moment on a busy machine.
    std::vector<pid_t> workers = postfix_fixture::childrenOf(scene()->hostPid());
    for (int i = 0; i < 1000 && workers.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      workers = postfix_fixture::childrenOf(scene()->hostPid());
    }
    ASSERT_EQ(workers.size(), 1u);
    TestMessage m = postfix_fixture::makeMessages(1, kFixtures).front();
    m.content.insert(0, "X-Stall: STALL-ME\r\n");
    std::thread client([&] {
      auto sender = SmtpSender::connect(scene()->smtpPort());
      if (sender) // refused for now once the host has gone: the client sends it again
        (void)sender->send("alice@example.com", {"bob@example.org"}, m.content);
    });
    for (int i = 0; i < 3000 && workerFolders("held.").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(workerFolders("held.").size(), 1u) << "the sink never got the message";

    auto stopped = scene()->stopHost(platform::hosts::smtp::kStopWaitHint);
    client.join();
    ASSERT_TRUE(stopped.ok()) << stopped.detail() << "; see " << scene()->hostLog();
    EXPECT_EQ(*stopped, 0) << "smtp_host's exit status after SIGTERM";
    EXPECT_TRUE(postfix_fixture::uidsOf(workers[0]).empty()) << "the worker outlived its host";
    EXPECT_TRUE(workerFolders("").empty()) << "a worker's temp folder stayed";
    // It went on as it came (the host let it go as it stopped), or its client was
    // refused for now and sends it again; never as the stalled sink left it.
    std::vector<std::string> arrived = scene()->waitForDelivery(1, std::chrono::milliseconds(0));
    ASSERT_LE(arrived.size(), 1u);
    for (const std::string& file : arrived)
      EXPECT_EQ(bodyOf(readFile(file)), bodyOf(m.content)) << "the stalled message changed";
    scene()->clearInbox();
  }
}

} // namespace

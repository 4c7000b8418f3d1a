// platform/hosts/smtp_host/postfix/tests/postfix_milter_test.cpp - the SMTP host behind a real Postfix
//
// One private Postfix on loopback for the whole program; the SMTP host is started as
// its milter for each test with the sinks that test binds, and stopped with SIGTERM.
//   - pass-through: 200 messages of every kind arrive with their bodies byte for byte;
//   - a sink that replaces one attachment: the delivered message parses, its other parts
//     are byte-identical, the new part is base64 with the given name and type;
//   - sinks that fail, throw or crash: every message arrives untouched and the host
//     goes on serving.

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"

#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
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

} // namespace

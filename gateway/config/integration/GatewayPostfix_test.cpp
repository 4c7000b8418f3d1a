// gateway/config/integration/GatewayPostfix_test.cpp - the gateway on real mail through Postfix
//
// One private Postfix on loopback with the SMTP host as its milter, the PlimGateway library
// installed and bound to virtual server 1 by the binding program's own operations, and the
// settings written as the tools write them. Each test starts the host (so a new sink
// object, whose first message of each direction passes untouched), sends mail and reads
// what Postfix delivered.

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/Statistics.h"
#include "gateway/sink/tests/gateway_messages.h"

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using gwtest::Attachment;
using gwtest::mimeMessage;
using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;

constexpr auto kDeliveryTimeout = std::chrono::seconds(120);
const char *const kOutboundSender = "alice@example.com";
const char *const kOutsideSender = "carol@example.net";

// Builds the scene on the first call and hands out the same pointer afterwards. A failed creation
// is remembered as null and not tried again, so each later test stops at the check in SetUp. The
// machine root is set before the binding, so that the binding is made with the scene's root in
// force.
Scene *scene() {
  static Scene *made = [] {
    GatewayLibraryStart(); // the ZIP kit, for reading what arrived
    postfix_fixture::Paths paths{
        POSTFIX_INSTANCE_SCRIPT, SMTP_HOST, {CDOSYS_MODULE, SEOS_MODULE, PLIM_GATEWAY_MODULE}};
    auto created = Scene::create(paths);
    if (!created) {
      ADD_FAILURE() << created.detail();
      return static_cast<Scene *>(nullptr);
    }
    Scene *scene = std::move(created).value().release();
    platform::win::setMachineRoot(scene->machineRoot());
    HRESULT bound = SetMetabaseProperties(1);
    // A failed binding is recorded as a failure, but the scene is still returned and the tests go
    // on to run.
    if (FAILED(bound))
      ADD_FAILURE() << "SetMetabaseProperties(1) failed " << std::hex << bound;
    return scene;
  }();
  return made;
}

class SceneEnvironment : public ::testing::Environment {
public:
  // Runs after the last test. The static pointer in scene() is not reset here, so nothing may use
  // the scene afterwards.
  void TearDown() override { delete scene(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment object and deletes it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new SceneEnvironment);

// The search text is 10 characters long with its line feed, so "\nSubject: off\n" gives "off".
// Because that line feed is part of the search, a Subject on the very first line is not found and
// gives an empty string.
std::string subjectOf(const std::string &message) {
  std::string lf = postfix_fixture::withLf(message);
  size_t at = lf.find("\nSubject: ");
  return at == std::string::npos ? std::string()
                                 : lf.substr(at + 10, lf.find('\n', at + 10) - at - 10);
}

class GatewayPostfix : public ::testing::Test {
protected:
  // A fatal failure here skips the test body but not TearDown, which is why TearDown tests the
  // pointer again.
  void SetUp() override { ASSERT_NE(scene(), nullptr); }
  void TearDown() override {
    // The statistics test stops the host itself, so a host that is no longer running is no error.
    if (scene() && scene()->hostRunning()) {
      auto stopped = scene()->stopHost();
      EXPECT_TRUE(stopped.ok()) << stopped.detail();
    }
  }

  // Writes the settings (one save, new stamp), starts the host, and lets the first
  // message of each direction go by, checking that it arrives untouched.
  void start(const std::vector<std::pair<std::string, std::string>> &settings) {
    std::vector<std::pair<std::string, std::string>> all = {
        {kNodeInternalDomains, "example.com"},
        {kNodeProcessingInbound, "1"},
        {kNodeProcessingOutbound, "1"},
        {kNodeDefaultModeInbound, "n"},
        {kNodeDefaultModeOutbound, "n"},
        {kNodeRulesInbound, ""},
        {kNodeRulesOutbound, ""},
    };
    // A change only replaces the value of a node already in the list above; any other node name is
    // dropped without a message.
    for (const auto &change : settings)
      for (auto &entry : all)
        if (entry.first == change.first)
          entry.second = change.second;
    ASSERT_EQ(SaveGatewaySettings(platform::win::computerName(), "1", all), S_OK);
    scene()->clearInbox();
    ASSERT_TRUE(scene()->startHost().ok());
    std::string first = mimeMessage({{"first.txt", gwtest::randomText(20000, 1)}},
                                    "Alice <alice@example.com>", "first outbound");
    // One message from each sender uses up the untouched first message of both directions. Without
    // this, the first message a test sends would pass unprocessed and its checks would fail.
    auto arrived = deliver({{kOutboundSender, first}, {kOutsideSender, first}});
    ASSERT_EQ(arrived.size(), 2u);
    for (const std::string &message : arrived)
      EXPECT_TRUE(postfix_fixture::bodyOf(message) == postfix_fixture::bodyOf(first))
          << "the first message of each direction passes untouched";
    scene()->clearInbox();
  }

  // Sends each (sender, content) to bob@example.org and gives what arrived, by subject.
  std::vector<std::string> deliver(const std::vector<std::pair<std::string, std::string>> &mail) {
    // Sends all messages over one SMTP session, then waits for as many files as were sent. The
    // result is in the order waitForDelivery lists them, not sorted by subject, so tests with
    // differing messages tell them apart with subjectOf().
    auto sender = SmtpSender::connect(scene()->smtpPort());
    EXPECT_TRUE(sender.ok()) << sender.detail();
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // above and an empty list returned.
    if (!sender)
      return {};
    for (const auto &[from, content] : mail) {
      auto sent = sender->send(from, {"bob@example.org"}, content);
      EXPECT_TRUE(sent.ok()) << sent.detail();
    }
    sender->quit();
    std::vector<std::string> messages;
    for (const std::string &file : scene()->waitForDelivery(mail.size(), kDeliveryTimeout))
      messages.push_back(postfix_fixture::readFile(file));
    EXPECT_EQ(messages.size(), mail.size()) << "see " << scene()->hostLog();
    // Empties the inbox so that the next call counts only its own messages.
    scene()->clearInbox();
    return messages;
  }
  // Gives an empty string when nothing arrived; deliver() has by then recorded the missing message
  // as a failure.
  std::string deliverOne(const std::string &from, const std::string &content) {
    auto messages = deliver({{from, content}});
    return messages.empty() ? std::string() : messages[0];
  }
  std::string scratch() {
    std::string folder = scene()->machineRoot() + "/scratch";
    std::filesystem::create_directories(folder);
    return folder;
  }
};

TEST_F(GatewayPostfix, OutboundCompressRuleZipsTheAttachment) {
  start({{kNodeRulesOutbound, "cexample.org"}});
  std::string text = gwtest::randomText(50 * 1024, 2);
  auto arrived = gwtest::attachmentsOf(
      deliverOne(kOutboundSender, mimeMessage({{"report.txt", text, "text/plain"}},
                                              "Alice <alice@example.com>", "compress me")));
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].name, "report.zip");
  auto members = gwtest::zipMembers(arrived[0].data, scratch());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "report.txt");
  EXPECT_TRUE(members[0].data == text) << "the archive holds the original bytes";
}

TEST_F(GatewayPostfix, InboundDecompressRuleUnpacksTheArchive) {
  // No rule is set here; the default mode "d" alone has to unpack the archive.
  start({{kNodeDefaultModeInbound, "d"}});
  std::string text = gwtest::randomText(30000, 3);
  std::string zip = gwtest::pythonZip({{"a.txt", text}}, scratch());
  auto arrived = gwtest::attachmentsOf(
      deliverOne(kOutsideSender, mimeMessage({{"a.zip", zip, "application/zip"}},
                                             "Carol <carol@example.net>", "unpack me")));
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].name, "a.txt");
  EXPECT_TRUE(arrived[0].data == text);
  auto type = platform::smtp::parseFieldValue(arrived[0].contentType);
  auto disposition = platform::smtp::parseFieldValue(arrived[0].contentDisposition);
  EXPECT_EQ(type.token, "application/octet-stream");
  // Requiring exactly one parameter also proves that no name=a.zip from the original part was left
  // beside the new name.
  ASSERT_EQ(type.parameters.size(), 1u) << arrived[0].contentType;
  EXPECT_EQ(type.parameters[0].name + "=" + type.parameters[0].value, "name=a.txt");
  EXPECT_EQ(disposition.token, "attachment");
  ASSERT_EQ(disposition.parameters.size(), 1u) << arrived[0].contentDisposition;
  EXPECT_EQ(disposition.parameters[0].name + "=" + disposition.parameters[0].value,
            "filename=a.txt");
}

// The machine's decompression limit in megabytes, for as long as it lives.
class DecompressionLimit {
public:
  // RegCreateKeyExA opens the key if it is there and creates it otherwise, so the test doesn't
  // depend on an earlier registry state.
  explicit DecompressionLimit(DWORD megabytes) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGatewayRegistryKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key_.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key_.get(), kDecompressionLimitValue, 0, REG_DWORD,
                             reinterpret_cast<const BYTE *>(&megabytes), sizeof megabytes),
              ERROR_SUCCESS);
  }
  // A copy would remove the value while the other object still relied on it.
  DecompressionLimit(const DecompressionLimit &) = delete;
  DecompressionLimit &operator=(const DecompressionLimit &) = delete;
  // Deletes the value instead of putting back an earlier one. The key member is destroyed after
  // this body, so its handle is still open here.
  ~DecompressionLimit() { RegDeleteValueA(key_.get(), kDecompressionLimitValue); }

private:
  platform::win::UniqueKey key_;
};

TEST_F(GatewayPostfix, ManyArchivesStopDecompressingAtTheMessageLimit) {
  // Set before start(), so the limit of 1 megabyte is in place when the host comes up. It goes at
  // the end of the test body, before TearDown stops the host.
  DecompressionLimit limit(1);
  start({{kNodeDefaultModeInbound, "d"}});
  gwtest::ManyArchives sent = gwtest::manyArchivesOverOneMegabyte(scratch());
  std::string arrived = deliverOne(kOutsideSender, sent.message);
  // The expected parts come from the same helper that built the message, so the message and the
  // expectation must be changed together.
  gwtest::expectParts(arrived, sent.want);
}

TEST_F(GatewayPostfix, ProcessingOffAndSignedMailArriveUntouched) {
  // Both default modes would change an attachment, so mail that arrives unchanged owes it to the
  // processing switch or to the signature, not to a mode of "n".
  start({{kNodeDefaultModeOutbound, "c"},
         {kNodeDefaultModeInbound, "d"},
         {kNodeProcessingInbound, "0"}});
  std::string zip = gwtest::pythonZip({{"a.txt", "inside"}}, scratch());
  std::string inbound = mimeMessage({{"a.zip", zip}}, "Carol <carol@example.net>", "off");
  // Opened as binary so that the line ends reach the comparison exactly as stored.
  std::ifstream in(std::string(PLIM_SOURCE_DIR) + "/testdata/smtp/signed.eml", std::ios::binary);
  std::string signedMessage{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto arrived = deliver({{kOutsideSender, inbound}, {kOutboundSender, signedMessage}});
  ASSERT_EQ(arrived.size(), 2u);
  std::map<std::string, std::string> bySubject;
  // Files may arrive in either order, so they are looked up by subject. A missing subject yields
  // an empty message, which then fails the body comparison.
  for (const std::string &message : arrived)
    bySubject[subjectOf(message)] = message;
  EXPECT_TRUE(postfix_fixture::bodyOf(bySubject["off"]) == postfix_fixture::bodyOf(inbound))
      << "processing off: byte-identical";
  EXPECT_TRUE(postfix_fixture::bodyOf(bySubject["Signed"]) ==
              postfix_fixture::bodyOf(signedMessage))
      << "a signed message is not touched";
}

TEST_F(GatewayPostfix, ForgedInternalFromIsInbound) {
  start({{kNodeDefaultModeOutbound, "c"}, {kNodeDefaultModeInbound, "n"}});
  // Both messages have the same From header and the same kind of attachment; only the envelope
  // sender differs. If the header decided the direction, the forged one would be compressed to
  // notes.zip as well.
  std::string forged = mimeMessage({{"notes.txt", gwtest::randomText(20000, 4)}},
                                   "Alice <alice@example.com>", "forged");
  std::string genuine = mimeMessage({{"notes.txt", gwtest::randomText(20000, 4)}},
                                    "Alice <alice@example.com>", "genuine");
  auto arrived = deliver({{kOutsideSender, forged}, {kOutboundSender, genuine}});
  ASSERT_EQ(arrived.size(), 2u);
  for (const std::string &message : arrived) {
    auto parts = gwtest::attachmentsOf(message);
    ASSERT_EQ(parts.size(), 1u);
    if (subjectOf(message) == "forged")
      EXPECT_EQ(parts[0].name, "notes.txt") << "an outside envelope sender is inbound";
    else
      EXPECT_EQ(parts[0].name, "notes.zip");
  }
}

TEST_F(GatewayPostfix, StatisticsReachTheDaysNode) {
  start({{kNodeDefaultModeOutbound, "c"}});
  // Taken once, so that both readings look at the same day's node.
  std::string today = StatisticsDate();
  // The day's node may already hold counts from earlier tests, so the test measures a difference.
  // The result of this first reading is ignored, as there may be nothing to read yet.
  StatisticsTable before;
  (void)CompareQarvProperties(today, "1", before);
  std::string message = mimeMessage({{"count.txt", gwtest::randomText(20000, 5)}},
                                    "Alice <alice@example.com>", "count");
  auto arrived = deliver({{kOutboundSender, message}, {kOutboundSender, message}});
  ASSERT_EQ(arrived.size(), 2u);
  auto stopped = scene()->stopHost(); // the sink writes its counts as it ends
  ASSERT_TRUE(stopped.ok()) << stopped.detail();
  StatisticsTable after;
  ASSERT_EQ(CompareQarvProperties(today, "1", after), S_OK);
  // The outbound message sent by start() passed untouched and must not be counted: if the count
  // was 3 before, it has to be 5 now.
  EXPECT_EQ(after.entries[kDirectionOutbound][kActionCompress].count -
                before.entries[kDirectionOutbound][kActionCompress].count,
            2);
}

} // namespace

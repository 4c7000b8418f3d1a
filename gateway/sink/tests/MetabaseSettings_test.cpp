// gateway/sink/tests/MetabaseSettings_test.cpp - the settings reader on a real metabase

#include "gateway/sink/MetabaseSettings.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using gwtest::GatewayMachine;
using gwtest::kInstance;
using gwtest::kMachine;

// Every metabase open the sink makes, by the last part of its path.
std::mutex g_opensLock;
// Names are appended before the open is tried, so a refused open is listed too and the sequence
// shows attempts, not successes.
std::vector<std::string> g_opens; // guarded by g_opensLock
std::string g_failNode;           // guarded by g_opensLock

// Stands in for ADsGetObject in the gateway: notes the node name, then either refuses with
// E_ACCESSDENIED or passes the call through unchanged, so the settings still come from the
// machine's nodes.
HRESULT recordingOpen(LPCWSTR path, REFIID riid, void **object) {
  std::string text = platform::com::wideToUtf8(path);
  // With no separator in the path find_last_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is taken as the name.
  std::string last = text.substr(text.find_last_of("\\/") + 1);
  {
    // The lock covers just the two globals; it is released at the end of the block, before
    // ADsGetObject runs, so a nested open on the same thread could not deadlock.
    std::lock_guard lock(g_opensLock);
    g_opens.push_back(last);
    if (!g_failNode.empty() && last == g_failNode)
      return E_ACCESSDENIED;
  }
  return ADsGetObject(path, riid, object);
}

class SettingsReader : public ::testing::Test {
protected:
  void SetUp() override {
    clearOpens();
    SetGatewayADsGetObject(&recordingOpen);
  }
  // Resets the refused node along with the list, so a test that wants a failure calls failNode
  // after this, not before.
  static void clearOpens() {
    std::lock_guard lock(g_opensLock);
    g_opens.clear();
    g_failNode.clear();
  }
  static std::vector<std::string> opens() {
    std::lock_guard lock(g_opensLock);
    return g_opens;
  }
  static void failNode(const std::string &node) {
    std::lock_guard lock(g_opensLock);
    g_failNode = node;
  }

  GatewayMachine machine_;
};

// Six outbound nodes, the same six inbound, then the internal domains: 13 opens for a full read.
// The position matters to other tests: a bad outbound default mode, third here, must end the read
// after three opens.
const std::vector<std::string> kReadingOrder = {
    kNodeExtensionsOutbound, kNodeMinSizeOutbound, kNodeDefaultModeOutbound,
    kNodeMixedModeOutbound,  kNodeRulesOutbound,   kNodeProcessingOutbound,
    kNodeExtensionsInbound,  kNodeMinSizeInbound,  kNodeDefaultModeInbound,
    kNodeMixedModeInbound,   kNodeRulesInbound,    kNodeProcessingInbound,
    kNodeInternalDomains};

TEST_F(SettingsReader, ReadsEveryNodeInOrder) {
  machine_.writeSettings({{kNodeRulesOutbound, "cpartner.net,d*@example.org"},
                          {kNodeDefaultModeInbound, "C"},
                          {kNodeMinSizeInbound, "abc"},
                          {kNodeExtensionsOutbound, "doc,xls"}});
  clearOpens();
  DirectionConfig outbound, inbound;
  std::string domains;
  std::string stampReset = "1000";
  // Starts at a value the reader must overwrite, so the 0 expected below proves that a good read
  // sets the flag.
  int invalid = 9;
  ASSERT_EQ(
      ReadADConfigurationData(kMachine, kInstance, invalid, outbound, inbound, domains, stampReset),
      S_OK);
  EXPECT_EQ(opens(), kReadingOrder);
  EXPECT_EQ(invalid, 0);
  EXPECT_EQ(stampReset, "1000");
  EXPECT_EQ(outbound.excludedExtensions, "doc,xls");
  ASSERT_EQ(outbound.rules.size(), 2u);
  EXPECT_EQ(outbound.rules[1].text, "*@example.org");
  EXPECT_EQ(inbound.defaultMode, kActionCompress) << "\"C\" is compress";
  EXPECT_EQ(inbound.minimumSize, 0) << "\"abc\" is 0";
  EXPECT_EQ(outbound.minimumSize, 1);
  EXPECT_TRUE(inbound.isProcessing());
  EXPECT_EQ(domains, "example.com,example.org");
}

TEST_F(SettingsReader, InvalidModeEndsTheRead) {
  // A mode is a single letter, so the full word is refused although its first letter alone would
  // be valid.
  machine_.writeSettings({{kNodeDefaultModeOutbound, "compress"}});
  clearOpens();
  DirectionConfig outbound, inbound;
  std::string domains = "kept";
  std::string stampReset = "1000";
  int invalid = 0;
  // The call still returns S_OK: a bad value is reported through invalid, so a caller has to check
  // both.
  ASSERT_EQ(
      ReadADConfigurationData(kMachine, kInstance, invalid, outbound, inbound, domains, stampReset),
      S_OK);
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(opens().size(), 3u) << "nothing after the bad default mode is read";
  EXPECT_EQ(domains, "kept");
}

// An absent node reads as its default and keeps the stamp; only a failed read makes
// the next message read again.
TEST_F(SettingsReader, OnlyAFailedReadResetsTheStamp) {
  struct Case {
    const char *what;
    bool deleteNode;
    bool failOpen;
    const char *wantStamp;
  } cases[] = {
      {"absent node", true, false, "1000"},
      {"failed open", false, true, kInitialUSN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    machine_.writeSettings();
    if (c.deleteNode)
      machine_.deleteNode(kNodeProcessingInbound);
    clearOpens();
    if (c.failOpen)
      failNode(kNodeProcessingInbound);
    DirectionConfig outbound, inbound;
    std::string domains;
    std::string stampReset = "1000";
    int invalid = 0;
    ASSERT_EQ(ReadADConfigurationData(kMachine, kInstance, invalid, outbound, inbound, domains,
                                      stampReset),
              S_OK);
    // Deleting the node leaves "1000" in place; refusing its open puts kInitialUSN there, though
    // both reads return S_OK and leave inbound processing off.
    EXPECT_EQ(stampReset, c.wantStamp);
    EXPECT_FALSE(inbound.isProcessing()) << "a missing processing node passes mail untouched";
    EXPECT_TRUE(outbound.isProcessing());
  }
}

// A configuration without one node is read once per stamp, not at every message.
TEST_F(SettingsReader, AnAbsentNodeIsNotReadAgainAtEveryMessage) {
  machine_.writeSettings({}, "1000");
  machine_.deleteNode(kNodeExtensionsInbound);
  auto sink = gwtest::makeSink();
  ASSERT_TRUE(sink);
  // The first message reads everything and publishes stamp "1000" despite the absent node; the
  // second then finds the same stamp and opens just the stamp node.
  gwtest::runMessage(sink.get(), "Subject: one\r\n\r\nbody\r\n");
  EXPECT_EQ(sink->PublishedSettings()->stamp, "1000");
  clearOpens();
  gwtest::runMessage(sink.get(), "Subject: two\r\n\r\nbody\r\n");
  EXPECT_EQ(opens(), std::vector<std::string>{kNodeUSN});
}

TEST_F(SettingsReader, InternalDomainsDecideTheResult) {
  machine_.writeSettings({{kNodeInternalDomains, ""}});
  DirectionConfig outbound, inbound;
  std::string domains = "old";
  std::string stampReset;
  int invalid = 0;
  EXPECT_EQ(
      ReadADConfigurationData(kMachine, kInstance, invalid, outbound, inbound, domains, stampReset),
      S_OK)
      << "an empty list is read successfully";
  EXPECT_EQ(domains, "");

  // A refused open of this node becomes the return value, whereas a refused inbound processing
  // node still gives S_OK.
  failNode(kNodeInternalDomains);
  EXPECT_EQ(
      ReadADConfigurationData(kMachine, kInstance, invalid, outbound, inbound, domains, stampReset),
      E_ACCESSDENIED);
}

TEST_F(SettingsReader, StampAndMissingStamp) {
  std::string stamp;
  EXPECT_EQ(ReadUSN(kMachine, kInstance, stamp), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  machine_.setNode(kNodeUSN, "1234567");
  ASSERT_EQ(ReadUSN(kMachine, kInstance, stamp), S_OK);
  EXPECT_EQ(stamp, "1234567");
}

// The sink reads the settings only when the stamp moved, then all of them in order.
TEST_F(SettingsReader, SinkReadsNodesOnlyWhenTheStampChanges) {
  machine_.writeSettings({{kNodeRulesInbound, "cpartner.net"}}, "1000");
  auto sink = gwtest::makeSink();
  ASSERT_TRUE(sink);
  clearOpens();
  gwtest::runMessage(sink.get(), "Subject: one\r\n\r\nbody\r\n");
  std::vector<std::string> first = opens();
  // The stamp node is opened first, then the 13 settings nodes, 14 opens in all.
  std::vector<std::string> want = {kNodeUSN};
  want.insert(want.end(), kReadingOrder.begin(), kReadingOrder.end());
  EXPECT_EQ(first, want);

  // Edited without a new stamp: not even looked at.
  machine_.setNode(kNodeRulesInbound, "dpartner.net");
  clearOpens();
  gwtest::runMessage(sink.get(), "Subject: two\r\n\r\nbody\r\n");
  EXPECT_EQ(opens(), std::vector<std::string>{kNodeUSN});
  // Still compress from "cpartner.net"; the edited "dpartner.net" shows up as decompress once the
  // stamp moves to "1001".
  EXPECT_EQ(sink->PublishedSettings()->inbound.rules.at(0).action, kActionCompress);

  machine_.setNode(kNodeUSN, "1001");
  clearOpens();
  gwtest::runMessage(sink.get(), "Subject: three\r\n\r\nbody\r\n");
  EXPECT_EQ(opens(), want);
  EXPECT_EQ(sink->PublishedSettings()->inbound.rules.at(0).action, kActionDecompress);
  EXPECT_EQ(sink->PublishedSettings()->stamp, "1001");
}

// A read that stops at a bad value publishes one invalid state, never half of it.
TEST_F(SettingsReader, InvalidReadPublishesOneInvalidState) {
  machine_.writeSettings({{kNodeRulesOutbound, "cpartner.net"}}, "1000");
  auto sink = gwtest::makeSink();
  gwtest::runMessage(sink.get(), "Subject: one\r\n\r\nbody\r\n");
  // A valid state with an outbound rule has to be published first, otherwise the empty rules below
  // would not show that the old state was replaced.
  ASSERT_TRUE(sink->PublishedSettings()->valid);

  // The bad inbound mixed mode is tenth in the order, so the outbound rule, fifth, has already
  // been read when the reader stops.
  machine_.writeSettings({{kNodeRulesOutbound, "cpartner.net"}, {kNodeMixedModeInbound, "q"}},
                         "1001");
  gwtest::runMessage(sink.get(), "Subject: two\r\n\r\nbody\r\n");
  auto published = sink->PublishedSettings();
  EXPECT_FALSE(published->valid);
  EXPECT_EQ(published->stamp, "1001");
  EXPECT_TRUE(published->outbound.rules.empty()) << "nothing of the half-read state is kept";
  EXPECT_TRUE(published->internalDomains.empty());

  clearOpens();
  gwtest::runMessage(sink.get(), "Subject: three\r\n\r\nbody\r\n");
  EXPECT_EQ(opens(), std::vector<std::string>{kNodeUSN}) << "the invalid state holds its stamp";
}

} // namespace

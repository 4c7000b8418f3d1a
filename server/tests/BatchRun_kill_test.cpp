// server/tests/BatchRun_kill_test.cpp - a batch run killed at random points
//
// A child process runs the service's run thread over Alice's mailbox (the store is the
// machine's SQLite database, shared with this process) and is killed with SIGKILL at a
// random moment of its run, twenty times, each time with new messages to compress. After
// every kill each message must still open, and each attachment must be either the old
// document or the new archive that gives it back, never anything between. A last run
// that is not killed then compresses everything that is left.

#include "server/AttachmentRewrite.h"
#include "server/CompressionRunLog.h"
#include "server/ServerShare.h"
#include "server/tests/engine_fixture.h"
#include "server/tests/server_test_support.h"

#include "platform/win/process.h"
#include "platform/win/profile.h"
#include "platform/win/sync.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace engine_test;
using server_test::readFile;

const std::string kDocument = compressibleText(30000);
constexpr int kKills = 20;
constexpr int kMessagesPerRound = 6;
constexpr DWORD kReapLimitMs = 10000;
constexpr auto kRunningLimit = std::chrono::seconds(30);
constexpr int kLatestKillMicroseconds = 3000;

struct InboxState {
  int messages = 0;
  int old = 0;        // the document as it was stored
  int compressed = 0; // the archive, flag and former name of the rewrite
  std::vector<std::string> broken;
};

class BatchRunKillTest : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    addins_ = dir_.path() + "/shares/Add-ins";
    ServerShare share(addins_, "SRV1");
    ASSERT_EQ(share.CheckIniFileDir(), 1);
    ASSERT_EQ(share.CreateSettingsFiles(), 1);
    const char *file = share.SettingsFile().c_str();
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "Server", "SRV1", file));
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "SiteDN", "/o=Org/ou=Site", file));
    ASSERT_TRUE(
        WritePrivateProfileStringA("Server", "Mailbox DN", builder_->userDn("svc").c_str(), file));
    std::ofstream(share.PathOf(kMailboxListFileName))
        << "[Mailboxes]\nAddress0=" << builder_->userDn("alice") << "\nStoreDN0="
        << builder_->serverDn("SRV1") << "/cn=Microsoft Private MDB\nOptions0=1\nCount=1\n";
    runLog_ = share.PathOf(kRunLogFileName);
  }

  platform::win::ProcessStart child() const {
    platform::win::ProcessStart start;
    // Every step of the run shows in its log, so kills can follow them.
    start.arguments = {BATCHRUN_TEST_HOST, addins_, "0"};
    start.environment = platform::win::environmentWith(
        {std::string(platform::win::kMachineRootVariable) + "=" + dir_.path()});
    start.newProcessGroup = true;
    return start;
  }

  // Every message of Alice's inbox opened in a new session and its attachment classified.
  InboxState inbox() {
    InboxState state;
    ComPtr<IMAPISession> session = logon("alice");
    ComPtr<IMsgStore> store = privateStore(session.get());
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> inboxId;
    if (HrMAPIFindInbox(store.get(), &cb, inboxId.put()) != S_OK) {
      state.broken.push_back("no inbox");
      return state;
    }
    ULONG type = 0;
    ComPtr<IMAPIFolder> folder;
    if (store->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                         reinterpret_cast<LPUNKNOWN *>(folder.put())) != S_OK) {
      state.broken.push_back("inbox does not open");
      return state;
    }
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
    ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
    while (rows.LoadNextRows()) {
      for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
        ++state.messages;
        LPSPropValue values = rows.GetProps(row);
        std::string subject = values[1].ulPropTag == PR_SUBJECT ? values[1].Value.lpszA : "?";
        ExchangeEntryId id;
        ComPtr<IMessage> message;
        if (!rows.GetEntryId(row, id) ||
            store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type,
                             reinterpret_cast<LPUNKNOWN *>(message.put())) != S_OK) {
          state.broken.push_back(subject + ": does not open");
          continue;
        }
        classify(stored(message.get()), subject, state);
      }
    }
    return state;
  }

  void classify(const StoredAttachment &a, const std::string &subject, InboxState &state) {
    const bool flagged = a.flag == 1;
    if (!a.flag && !a.realName && a.fileName == "Report.doc" && a.data == kDocument) {
      ++state.old;
      return;
    }
    const bool marked = flagged && a.realName == "Report.doc" && a.fileName == "Report.ZIP";
    // An archive already opened to the document after an earlier kill is not opened again
    // while its bytes stay the same.
    if (marked && verified_.count(subject) && verified_[subject] == a.data) {
      ++state.compressed;
      return;
    }
    auto member = marked ? unzipped(a.data) : std::nullopt;
    if (member && member->first == "Report.doc" && member->second == kDocument) {
      verified_[subject] = a.data;
      ++state.compressed;
      return;
    }
    state.broken.push_back(subject + ": neither old nor new (name '" + a.fileName + "', flag " +
                           (flagged ? "1" : "none") + ")");
  }

  // Until the running run log shows at least `compressed` attachments compressed (0:
  // the run has started its walk); false when the run ended first or the time is up.
  bool waitForProgress(HANDLE process, int compressed) {
    const std::string running = "Compression intermediate results while running:";
    const std::string counted = "\nCompressed ";
    auto deadline = std::chrono::steady_clock::now() + kRunningLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = readFile(runLog_);
      const size_t at = log.find(counted);
      const int shown = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + counted.size());
      if (log.rfind(running, 0) == 0 && shown >= compressed)
        return true;
      if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
        return false; // ended before it was seen running
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  std::string addins_;
  std::string runLog_;
  std::map<std::string, std::string> verified_; // subject: the archive's bytes
};

TEST_F(BatchRunKillTest, AKilledRunLeavesEveryAttachmentEitherOldOrNew) {
  std::mt19937 random(20261215);
  // Where a kill falls: after some of the round's attachments, then a little later.
  std::uniform_int_distribution<int> killAfterCompressed(0, kMessagesPerRound - 1);
  std::uniform_int_distribution<int> killAfterMicroseconds(0, kLatestKillMicroseconds);
  int partialRounds = 0;
  for (int round = 0; round < kKills; ++round) {
    const int compressed = killAfterCompressed(random);
    const int delay = killAfterMicroseconds(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay) +
                 " us after " + std::to_string(compressed) + " compressed");
    for (int i = 0; i < kMessagesPerRound; ++i)
      addMessage(messageWith("round " + std::to_string(round) + " message " + std::to_string(i),
                             {attachment("Report.doc", kDocument)}));
    std::filesystem::remove(runLog_);
    auto started = platform::win::startProcess(child());
    ASSERT_TRUE(started.ok()) << started.detail();
    HANDLE process = started.value();
    if (waitForProgress(process, compressed))
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    TerminateProcess(process, 137);
    ASSERT_EQ(WaitForSingleObject(process, kReapLimitMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(process);

    InboxState state = inbox();
    EXPECT_EQ(state.messages, (round + 1) * kMessagesPerRound);
    EXPECT_TRUE(state.broken.empty()) << state.broken.front();
    EXPECT_EQ(state.old + state.compressed, state.messages);
    if (state.old > 0 && state.compressed > 0)
      ++partialRounds;
  }
  // The kills fell inside runs, not only before or after them.
  EXPECT_GT(partialRounds, kKills / 4);

  auto finished = platform::win::runProcess(child(), 120000);
  ASSERT_TRUE(finished.ok()) << finished.detail();
  EXPECT_EQ(finished.value().exitCode, 0u);
  InboxState last = inbox();
  EXPECT_TRUE(last.broken.empty());
  EXPECT_EQ(last.compressed, kKills * kMessagesPerRound) << "what the kills left is compressed";
  EXPECT_EQ(readFile(runLog_).rfind("Compression results on completion:\n", 0), 0u)
      << readFile(runLog_);
}

} // namespace

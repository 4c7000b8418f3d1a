// platform/mapi/tests/store_process_test.cpp - several processes on one store database
//
// A writer killed with SIGKILL at random moments of its saves never leaves a message
// that fails to open or mixes two versions; a writer and a walker running at once end
// with every message present and intact. The children are this test program again,
// running one DISABLED_ test each.

#include "mapi_test_support.h"

#include <chrono>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>

namespace platform::mapi::testing {
namespace {

constexpr int kSaves = 200;
constexpr int kMessages = 1000;

// The attachment data of version n: its own pattern and length, so that any mix of two
// versions shows.
std::string versionData(int n) {
  std::string head = "version " + std::to_string(n) + "\n";
  return head + patternBytes(static_cast<std::uint64_t>(n) * 977, 90000 + (n % 7) * 17000);
}

int versionOf(const std::string& subject) {
  return subject.rfind("version ", 0) == 0 ? std::atoi(subject.c_str() + 8) : -1;
}

ComPtr<IMAPISession> childLogon() {
  MAPIInitialize(nullptr);
  ComPtr<IMAPISession> session;
  MAPILogonEx(0, const_cast<LPSTR>("alice"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
              session.put());
  return session;
}

ComPtr<IMAPIFolder> openInbox(IMAPISession* session, ComPtr<IMsgStore>* store) {
  ComPtr<IMAPIFolder> folder;
  if (FAILED(HrOpenExchangePrivateStore(session, store->put())))
    return folder;
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  if (FAILED(HrMAPIFindInbox(store->get(), &cb, &id)))
    return folder;
  ULONG type = 0;
  (*store)->OpenEntry(cb, id, nullptr, MAPI_BEST_ACCESS, &type,
                      reinterpret_cast<LPUNKNOWN*>(folder.put()));
  MAPIFreeBuffer(id);
  return folder;
}

// Entry ids of the folder's messages whose subject starts with `prefix`.
std::vector<std::string> messagesOf(IMAPIFolder* folder) {
  std::vector<std::string> ids;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put())))
    return ids;
  for (const auto& row : allRows(table.get(), {PR_ENTRYID}))
    if (row[0].type() == PT_BINARY)
      ids.push_back(row[0].bytes);
  return ids;
}

ComPtr<IMessage> openMessage(IMsgStore* store, const std::string& id, ULONG flags) {
  ComPtr<IMessage> message;
  ULONG type = 0;
  store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                   nullptr, flags, &type, reinterpret_cast<LPUNKNOWN*>(message.put()));
  return message;
}

std::string attachmentData(IMessage* message) {
  ComPtr<IAttach> attach;
  if (FAILED(message->OpenAttach(0, nullptr, 0, attach.put())))
    return "<no attachment>";
  ComPtr<IStream> stream;
  if (FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                  reinterpret_cast<LPUNKNOWN*>(stream.put()))))
    return "<no data>";
  return readAll(stream.get());
}

// Writes version n of a message (subject, attachment name and data) in one save.
HRESULT writeVersion(IMessage* message, int n, bool create) {
  std::string subject = "version " + std::to_string(n);
  if (HRESULT hr = setText(message, PR_SUBJECT, subject.c_str()); FAILED(hr))
    return hr;
  ComPtr<IAttach> attach;
  ULONG num = 0;
  HRESULT hr = create ? message->CreateAttach(nullptr, 0, &num, attach.put())
                      : message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.put());
  if (FAILED(hr))
    return hr;
  std::string name = "v" + std::to_string(n) + ".bin";
  if (FAILED(hr = setText(attach.get(), PR_ATTACH_FILENAME, name.c_str())))
    return hr;
  {
    ComPtr<IStream> stream;
    if (FAILED(hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                         MAPI_CREATE | MAPI_MODIFY,
                                         reinterpret_cast<LPUNKNOWN*>(stream.put()))))
      return hr;
    if (FAILED(hr = writeAll(stream.get(), versionData(n))))
      return hr;
  }
  if (FAILED(hr = attach->SaveChanges(0)))
    return hr;
  return message->SaveChanges(KEEP_OPEN_READWRITE);
}

// One message must open, and its subject, attachment name and data be of one version.
void expectIntact(IMsgStore* store, const std::string& id, int* version) {
  ComPtr<IMessage> message = openMessage(store, id, MAPI_BEST_ACCESS);
  ASSERT_TRUE(message) << "the message must open";
  int n = versionOf(textProp(message.get(), PR_SUBJECT));
  ASSERT_GE(n, 0) << "subject " << textProp(message.get(), PR_SUBJECT);
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.put()), S_OK);
  EXPECT_EQ(textProp(attach.get(), PR_ATTACH_FILENAME), "v" + std::to_string(n) + ".bin");
  std::string data = attachmentData(message.get());
  ASSERT_EQ(data.size(), versionData(n).size()) << "data of version " << n;
  EXPECT_TRUE(data == versionData(n)) << "data mixes versions (subject says " << n << ")";
  if (version)
    *version = n;
}

class ProcessTest : public OrgFixture {
protected:
  // The single message "version n" in alice's inbox.
  std::string seedMessage() {
    ComPtr<IMAPISession> session = logon("alice");
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIFolder> folder = openInbox(session.get(), &store);
    ComPtr<IMessage> message;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, message.put()), S_OK);
    EXPECT_EQ(writeVersion(message.get(), 0, true), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    std::string out(reinterpret_cast<char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    return out;
  }
};

// Child: rewrites the one message of the inbox until it reaches version kSaves.
TEST(ProcessChild, DISABLED_RewriteUntilDone) {
  ComPtr<IMAPISession> session = childLogon();
  ASSERT_TRUE(session);
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> folder = openInbox(session.get(), &store);
  ASSERT_TRUE(folder);
  std::vector<std::string> ids = messagesOf(folder.get());
  ASSERT_EQ(ids.size(), 1u);
  for (int guard = 0; guard < kSaves + 1; ++guard) {
    ComPtr<IMessage> message = openMessage(store.get(), ids[0], MAPI_MODIFY);
    ASSERT_TRUE(message);
    int n = versionOf(textProp(message.get(), PR_SUBJECT));
    if (n >= kSaves)
      break;
    ASSERT_EQ(writeVersion(message.get(), n + 1, false), S_OK);
  }
}

TEST_F(ProcessTest, KilledWriterLeavesTheOldOrTheNewMessage) {
  std::string id = seedMessage();
  std::mt19937 random(20240611);
  int version = 0, kills = 0;
  auto verify = [&] {
    ComPtr<IMAPISession> session = logon("alice");
    ComPtr<IMsgStore> store = privateStore(session.get());
    int now = -1;
    expectIntact(store.get(), id, &now);
    ASSERT_GE(now, version) << "a committed version was lost";
    version = now;
  };
  // Kill writers at random moments; a loaded machine may need many rounds, so the
  // rounds are bounded and a last writer is let finish.
  for (int round = 0; round < 150 && version < kSaves; ++round) {
    pid_t child = win::testing::startChildTest("ProcessChild.DISABLED_RewriteUntilDone");
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40 + round / 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // kill() also succeeds on a writer that has finished but is not yet reaped: only a
    // writer that died of the signal was stopped mid-way.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      ++kills;
    verify();
    if (HasFatalFailure())
      return;
  }
  if (version < kSaves) {
    EXPECT_EQ(win::testing::runChildTest("ProcessChild.DISABLED_RewriteUntilDone"), 0);
    verify();
  }
  EXPECT_EQ(version, kSaves);
  EXPECT_GE(kills, 5) << "too few writers were killed mid-way";
}

// Child: writes kMessages messages with one attachment each.
TEST(ProcessChild, DISABLED_WriteMessages) {
  ComPtr<IMAPISession> session = childLogon();
  ASSERT_TRUE(session);
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> folder = openInbox(session.get(), &store);
  ASSERT_TRUE(folder);
  for (int n = 1; n <= kMessages; ++n) {
    ComPtr<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.put()), S_OK);
    std::string subject = "version " + std::to_string(n);
    ASSERT_EQ(setText(message.get(), PR_SUBJECT, subject.c_str()), S_OK);
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    std::string name = "v" + std::to_string(n) + ".bin";
    ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, name.c_str()), S_OK);
    std::string data = versionData(n).substr(0, 2000 + (n % 5) * 20000);
    ASSERT_EQ(writeAttachmentData(attach.get(), data), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
}

TEST_F(ProcessTest, WriterAndWalkerShareTheStore) {
  pid_t child = win::testing::startChildTest("ProcessChild.DISABLED_WriteMessages");
  ASSERT_GT(child, 0);
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> folder = openInbox(session.get(), &store);
  auto check = [&](bool final) {
    std::vector<std::string> ids = messagesOf(folder.get());
    for (const std::string& id : ids) {
      ComPtr<IMessage> message = openMessage(store.get(), id, 0);
      ASSERT_TRUE(message) << "a listed message must open";
      int n = versionOf(textProp(message.get(), PR_SUBJECT));
      ASSERT_GE(n, 1);
      std::string data = attachmentData(message.get());
      ASSERT_EQ(data, versionData(n).substr(0, 2000 + (n % 5) * 20000)) << "message " << n;
    }
    if (final) {
      EXPECT_EQ(ids.size(), static_cast<size_t>(kMessages));
    }
  };
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int walks = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not finish";
    check(false);
    ++walks;
    if (HasFatalFailure()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return;
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  check(true);
  EXPECT_GT(walks, 0);
}

} // namespace
} // namespace platform::mapi::testing

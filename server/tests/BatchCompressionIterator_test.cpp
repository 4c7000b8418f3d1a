// server/tests/BatchCompressionIterator_test.cpp - batch runs over a small organisation
//
// Alice and Bob have mailboxes, the public store has the folders Sales (with a subfolder)
// and Archive. Each run is one DoBatchCompression with the service's settings files: it
// must compress exactly what its scope and the tests select, leave the rest as it was,
// and leave its run log, its history and its task-history lines.

#include "server/BatchCompressionIterator.h"

#include "server/AttachmentRewrite.h"
#include "server/AuditFolder.h"
#include "server/CompressionRunLog.h"
#include "server/DataCollection.h"
#include "server/HistoricalLog.h"
#include "server/ResultMail.h"
#include "server/ServerShare.h"
#include "server/ServiceParameters.h"
#include "server/ServiceRunSteps.h"
#include "server/VoskReportFolderIterator.h"
#include "server/tests/engine_fixture.h"
#include "server/tests/server_test_support.h"

#include "common/StoreLookup.h"
#include "policy/Schedule.h"

#include "platform/win/profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace engine_test;
using server_test::readFile;

const std::string kReport = compressibleText(40000);
constexpr const char *kTop = "Top of Information Store";

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The columns of one report line: quoted texts unquoted, doubled quotes made single.
std::vector<std::string> csvColumns(const std::string &line) {
  std::vector<std::string> columns(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      columns.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      columns.emplace_back();
    } else if (c != '\r') {
      columns.back() += c;
    }
  }
  return columns;
}

// A run log as the history holds it: each line ended by CR LF.
std::string withCrLf(const std::string &text) {
  std::string lines;
  for (char c : text)
    lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return lines;
}

class BatchRunTest : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    share_ = std::make_unique<ServerShare>(dir_.path() + "/shares/Add-ins", "SRV1");
    ASSERT_EQ(share_->CheckIniFileDir(), 1);
    ASSERT_EQ(share_->CreateSettingsFiles(), 1);
    const char *file = share_->SettingsFile().c_str();
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "Server", "SRV1", file));
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "SiteDN", "/o=Org/ou=Site", file));
    runLog_ = share_->PathOf(kRunLogFileName);
  }

  void setting(const char *key, const std::string &value) {
    ASSERT_TRUE(WritePrivateProfileStringA(kSettingsSection, key, value.c_str(),
                                           share_->SettingsFile().c_str()));
  }
  void compression(const char *key, const std::string &value) {
    ASSERT_TRUE(WritePrivateProfileStringA(kCompressionSection, key, value.c_str(),
                                           share_->PathOf(kCompressionFileName).c_str()));
  }
  // The mailbox list: the mailboxes of a run of "configured mailboxes" off.
  void mailboxList(const std::vector<std::string> &aliases) {
    std::ofstream list(share_->PathOf(kMailboxListFileName), std::ios::trunc);
    list << "[Mailboxes]\n";
    const std::string storeDn = builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
    for (size_t i = 0; i < aliases.size(); ++i)
      list << "Address" << i << "=" << builder_->userDn(aliases[i]) << "\nStoreDN" << i << "="
           << storeDn << "\nOptions" << i << "=1\n";
    list << "Count=" << aliases.size() << "\n";
  }

  ObjectId folderOf(const std::string &store, const std::string &path) {
    auto made = builder_->folder(store, path);
    EXPECT_TRUE(made.ok()) << made.detail();
    return made.ok() ? made.value() : 0;
  }
  // A public folder homed on SRV1, through its directory entry `alias`.
  ObjectId publicFolder(const std::string &path, const std::string &alias) {
    platform::mapi::UserLayout forum;
    forum.alias = alias;
    forum.displayName = alias;
    forum.displayType = DT_FORUM;
    forum.mailbox = false;
    forum.props = {platform::mapi::makeString(
        PR_EMS_AB_HOME_MTA, "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA")};
    EXPECT_EQ(builder_->addUser(forum), S_OK);
    auto session = logon("svc");
    ComPtr<IAddrBook> book;
    EXPECT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    EXPECT_EQ(HrCreateDirEntryIdEx(book.get(), const_cast<LPSTR>(builder_->userDn(alias).c_str()),
                                   &cb, id.put()),
              S_OK);
    ObjectId folder = folderOf("public", path);
    EXPECT_EQ(builder_->setFolderProps(
                  folder, {platform::mapi::makeBinary(
                              PR_ADDRESS_BOOK_ENTRYID,
                              std::string(reinterpret_cast<const char *>(id.get()), cb))}),
              S_OK);
    return folder;
  }
  // A message with one compressible document, `subject` also naming where it is.
  void documentIn(ObjectId folder, const std::string &subject, bool read = true) {
    MessageLayout m = messageWith(subject, {attachment("Report.doc", kReport)});
    m.read = read;
    addMessage(m, folder);
  }

  // One request through the service's run thread, logged on with the service mailbox.
  RunResults runThread(GlobalSession &session, const RunRequest &request) {
    ServiceRunSteps steps(*share_, session);
    RunSlot slot(steps);
    EXPECT_TRUE(slot.RunServerBatchCompression(request));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slot.Claimed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(slot.Claimed());
    slot.StopRunOnShutdown();
    return steps.Results();
  }
  // The compression schedule's address list: Bob.
  void mailResultsToBob() {
    auto session = logon("svc");
    ComPtr<IAddrBook> book;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    CSchedule schedule(kCompressionScheduleSection, kScheduleNever, TRUE);
    schedule.Addresses.push_back(entryOf(book.get(), "bob"));
    schedule.Addresses.back()->Type = "EX";
    ASSERT_EQ(schedule.WriteAddressList(share_->PathOf(kCompressionFileName).c_str()), 1);
  }
  void serviceMailbox() {
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "Mailbox DN", builder_->userDn("svc").c_str(),
                                           share_->SettingsFile().c_str()));
  }

  int run(const BatchRunFlags &flags = {}) {
    auto session = logon("svc");
    return DoBatchCompression(*share_, session.get(), flags, runLog_);
  }

  // The attachment of the message `subject` in `path` of `profile`'s store (or of the
  // public folders' root when `profile` is null), read back through a new session.
  StoredAttachment storedIn(const char *profile, const std::string &path,
                            const std::string &subject) {
    auto session = logon(profile ? profile : "svc");
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIFolder> folder;
    if (profile) {
      store = privateStore(session.get());
      folder = openTop(store.get());
    } else {
      EXPECT_EQ(HrOpenExchangePublicStore(session.get(), store.put()), S_OK);
      EXPECT_EQ(HrOpenExchangePublicFolders(store.get(), folder.put()), S_OK);
    }
    for (size_t from = 0; folder && from < path.size();) {
      size_t slash = path.find('/', from);
      std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      folder = child(store.get(), folder.get(), name);
      from = slash == std::string::npos ? path.size() : slash + 1;
    }
    ComPtr<IMessage> message = folder ? find(store.get(), folder.get(), subject) : nullptr;
    if (!message) {
      ADD_FAILURE() << "no message '" << subject << "' in " << path;
      return {};
    }
    return stored(message.get());
  }

  // Compressed by the run: flag 1, the former name kept, and the archive's one member
  // giving the document back byte for byte.
  void expectCompressed(const StoredAttachment &a) {
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.realName, "Report.doc");
    EXPECT_EQ(a.fileName, "Report.ZIP");
    auto member = unzipped(a.data);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->first, "Report.doc");
    EXPECT_EQ(member->second, kReport);
  }
  void expectUntouched(const StoredAttachment &a) {
    EXPECT_FALSE(a.flag.has_value());
    EXPECT_EQ(a.realName, std::nullopt);
    EXPECT_EQ(a.fileName, "Report.doc");
    EXPECT_EQ(a.data, kReport);
  }

  // The entry id, as hexadecimal text, of the public folder `name` below the root.
  std::string publicFolderIdHex(const std::string &name) {
    auto session = logon("svc");
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePublicStore(session.get(), store.put()), S_OK);
    ComPtr<IMAPIFolder> root;
    EXPECT_EQ(HrOpenExchangePublicFolders(store.get(), root.put()), S_OK);
    ComPtr<IMAPIFolder> folder = child(store.get(), root.get(), name);
    platform::mapi::MapiBuffer<SPropValue> id;
    EXPECT_EQ(HrGetOneProp(folder.get(), PR_ENTRYID, id.put()), S_OK);
    return ExchangeEntryId(id->Value.bin.cb, id->Value.bin.lpb).ToHexString();
  }

  std::unique_ptr<ServerShare> share_;
  std::string runLog_;

  // A row of `table` whose `tag` equals `name`, opened; null when there is none.
  template <typename T>
  ComPtr<T> openRow(IMsgStore *store, IMAPITable *table, ULONG tag, const std::string &name) {
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, tag}};
    ExchangeTableAccess rows(table, reinterpret_cast<LPSPropTagArray>(&columns));
    while (rows.LoadNextRows()) {
      for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
        LPSPropValue values = rows.GetProps(row);
        if (values[1].ulPropTag != tag || name != values[1].Value.lpszA)
          continue;
        ExchangeEntryId id;
        EXPECT_TRUE(rows.GetEntryId(row, id));
        ULONG type = 0;
        ComPtr<T> opened;
        EXPECT_EQ(store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, MAPI_BEST_ACCESS,
                                   &type, reinterpret_cast<LPUNKNOWN *>(opened.put())),
                  S_OK);
        return opened;
      }
    }
    return {};
  }
  ComPtr<IMAPIFolder> child(IMsgStore *store, IMAPIFolder *folder, const std::string &name) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetHierarchyTable(0, table.put()), S_OK);
    return openRow<IMAPIFolder>(store, table.get(), PR_DISPLAY_NAME, name);
  }
  ComPtr<IMessage> find(IMsgStore *store, IMAPIFolder *folder, const std::string &subject) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
    return openRow<IMessage>(store, table.get(), PR_SUBJECT, subject);
  }
};

TEST(BatchRunText, TheDescriptionNamesWhatTheRunCompresses) {
  struct Case {
    int mailboxes, folders;
    const char *root, *want;
  } cases[] = {
      {1, -1, "", "configured mailboxes and all public folders"},
      {0, 1, "", "nothing"},
      {0, 2, "Sales", "nothing"},
      {0, 0, "Sales", "public folder 'Sales' and subfolders"},
      {1, 0, "", "configured mailboxes and public folder '' and subfolders"},
      {1, 1, "Sales", "configured mailboxes"},
      {0, -1, "", "all public folders"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(BatchRunDescription(c.mailboxes, c.folders, c.root), c.want)
        << c.mailboxes << "," << c.folders;
}

TEST_F(BatchRunTest, ARunOverTheListedMailboxesCompressesTheirSuitableAttachmentsOnly) {
  ObjectId bobInbox = folderOf("bob", std::string(kTop) + "/Inbox");
  ObjectId aliceSub = folderOf("alice", std::string(kTop) + "/Inbox/Projects");
  documentIn(inbox_, "alice read");
  documentIn(inbox_, "alice unread", false);
  documentIn(aliceSub, "alice in a subfolder");
  // Not selected by the tests: a banned type, a signed message, a tiny attachment.
  addMessage(messageWith("alice banned", {attachment("Report.yqk", kReport)}));
  MessageLayout signedMessage = messageWith("alice signed", {attachment("Report.doc", kReport)});
  signedMessage.messageClass = "IPM.Note.SMIME.MultipartSigned";
  addMessage(signedMessage);
  addMessage(messageWith("alice tiny", {attachment("Report.doc", "tiny")}));
  documentIn(bobInbox, "bob's");
  ObjectId sales = publicFolder("IPM_SUBTREE/Sales", "pf-sales");
  documentIn(sales, "public offer");
  mailboxList({"alice"});

  ASSERT_EQ(run(), 1) << newTrace();

  expectCompressed(storedIn("alice", "Inbox", "alice read"));
  StoredAttachment unread = storedIn("alice", "Inbox", "alice unread");
  expectCompressed(unread);
  EXPECT_FALSE(unread.messageFlags & MSGFLAG_READ) << "an unread message stays unread";
  expectCompressed(storedIn("alice", "Inbox/Projects", "alice in a subfolder"));
  StoredAttachment banned = storedIn("alice", "Inbox", "alice banned");
  EXPECT_FALSE(banned.flag.has_value());
  EXPECT_EQ(banned.data, kReport);
  expectUntouched(storedIn("alice", "Inbox", "alice signed"));
  EXPECT_FALSE(storedIn("alice", "Inbox", "alice tiny").flag.has_value());
  expectUntouched(storedIn("bob", "Inbox", "bob's"));
  expectUntouched(storedIn(nullptr, "Sales", "public offer"));

  const std::string log = readFile(runLog_);
  EXPECT_EQ(log.rfind("Compression results on completion:\nThe scan took ", 0), 0u) << log;
  EXPECT_TRUE(contains(log, "\nCompression of nothing\nStarted at ")) << log;
  EXPECT_TRUE(contains(log, "Done processing of ")) << log;
  EXPECT_TRUE(contains(log, "\nCompressed 3 attachments totaling ")) << log;
  EXPECT_TRUE(contains(log, "\nCompressed files were reduced to ")) << log;
  const std::string history = readFile(share_->PathOf(kTaskHistoryFileName));
  EXPECT_LT(history.find("Compression started"), history.find("Compression completed"))
      << history;
  // The first history is the run log itself.
  EXPECT_EQ(readFile(share_->PathOf(kHistoricalLogFileName)), withCrLf(log));
}

TEST_F(BatchRunTest, ARunThatFindsNothingSaysSoAndASecondRunGoesOnTopOfTheHistory) {
  mailboxList({"alice"});
  addMessage(messageWith("alice tiny", {attachment("Report.doc", "tiny")}));
  ASSERT_EQ(run(), 1);
  const std::string first = readFile(share_->PathOf(kHistoricalLogFileName));
  const std::string log = readFile(runLog_);
  EXPECT_TRUE(contains(log, " attachments\nNo files suitable for compression were found\n")) << log;
  EXPECT_FALSE(contains(log, "Compressed ")) << log;

  documentIn(inbox_, "alice later");
  ASSERT_EQ(run(), 1);
  const std::string second = readFile(share_->PathOf(kHistoricalLogFileName));
  const size_t separator = second.find("\r\n****\r\n\r\n");
  ASSERT_NE(separator, std::string::npos) << second;
  EXPECT_EQ(second.substr(separator + 10), first) << "the older run follows the newer";
  EXPECT_TRUE(contains(second.substr(0, separator), "Compressed 1 attachments")) << second;
  EXPECT_FALSE(std::filesystem::exists(share_->PathOf(kHistoricalTempFileName)));
}

TEST_F(BatchRunTest, PublicFolderScopesProcessExactlyTheirRoots) {
  ObjectId sales = publicFolder("IPM_SUBTREE/Sales", "pf-sales");
  ObjectId salesSub = publicFolder("IPM_SUBTREE/Sales/Leads", "pf-leads");
  ObjectId archive = publicFolder("IPM_SUBTREE/Archive", "pf-archive");
  struct Case {
    const char *name;
    const char *folders;
    bool rootId; // CompressWhatFolderRootID names Sales
    bool sales, archive;
    const char *description;
  } cases[] = {
      {"one folder tree", "0", true, true, false, "public folder 'Sales' and subfolders"},
      {"one folder without its id", "0", false, false, false,
       "public folder 'Sales' and subfolders"},
      {"no public folders", "1", true, false, false, "nothing"},
      {"all public folders", "-1", false, true, true, "all public folders"},
  };
  mailboxList({});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string(" (") + c.name + ")";
    documentIn(sales, "offer" + tag);
    documentIn(salesSub, "lead" + tag);
    documentIn(archive, "old" + tag);
    compression(kCompressWhatFoldersKey, c.folders);
    compression(kCompressWhatFolderRootIdKey, c.rootId ? publicFolderIdHex("Sales") : "");
    compression(kCompressWhatFolderRootKey, "Sales");
    run();
    auto check = [&](bool compressed, const StoredAttachment &a) {
      if (compressed)
        expectCompressed(a);
      else
        expectUntouched(a);
    };
    check(c.sales, storedIn(nullptr, "Sales", "offer" + tag));
    check(c.sales, storedIn(nullptr, "Sales/Leads", "lead" + tag));
    check(c.archive, storedIn(nullptr, "Archive", "old" + tag));
    EXPECT_TRUE(contains(readFile(runLog_), std::string("Compression of ") + c.description + "\n"))
        << readFile(runLog_);
  }
}

TEST_F(BatchRunTest, AnInvalidScopeEndsTheRunBeforeAnyStoreIsTouched) {
  documentIn(inbox_, "alice read");
  mailboxList({"alice"});
  for (const char *scope : {"3", "-1"}) {
    SCOPED_TRACE(scope);
    setting(kProcessingScopeKey, scope);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFile(runLog_), "Initialising compression, please wait...\n");
    EXPECT_TRUE(contains(newTrace(),
                         std::string("DoBatchCompression given invalid scope ") + scope +
                             " - aborting"));
  }
  expectUntouched(storedIn("alice", "Inbox", "alice read"));
  const std::string history = readFile(share_->PathOf(kTaskHistoryFileName));
  EXPECT_TRUE(contains(history, "Compression started"));
  EXPECT_FALSE(contains(history, "Compression completed")) << history;
  EXPECT_FALSE(std::filesystem::exists(share_->PathOf(kHistoricalLogFileName)));
}

// The stop arrives while the first mailbox is walked: the walk of that store ends at its
// next message, the next store is not opened, and the run still ends with its logs.
TEST_F(BatchRunTest, AnAbortMidRunEndsTheWalkAndStillWritesTheLogAndHistory) {
  ObjectId bobInbox = folderOf("bob", std::string(kTop) + "/Inbox");
  constexpr int kMessages = 120;
  for (int i = 0; i < kMessages; ++i)
    documentIn(inbox_, "alice " + std::to_string(i));
  documentIn(bobInbox, "bob's");
  mailboxList({"alice", "bob"});
  std::atomic<bool> abort{false};
  BatchRunFlags flags;
  flags.runLogInterval = std::chrono::milliseconds(0); // the stopper watches every form
  flags.abortRequested = [&] { return abort.load(); };
  std::atomic<int> compressingSeen{0};
  flags.setCompressing = [&](bool on) { compressingSeen += on ? 1 : 10; };
  // The stop comes as ICompServer gives it, once the run log shows compressed ones.
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           !contains(readFile(runLog_), "\nCompressed "))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    abort.store(true);
    Vosk_StopCompression();
  });
  EXPECT_EQ(run(flags), 0) << "the stopped store's walk reports its stop";
  stopper.join();
  EXPECT_EQ(compressingSeen.load(), 11) << "compressing set once, cleared once";

  const std::string log = readFile(runLog_);
  EXPECT_EQ(log.rfind("Compression results after aborting:\n", 0), 0u) << log;
  int compressed = 0;
  for (int i = 0; i < kMessages; ++i)
    compressed += storedIn("alice", "Inbox", "alice " + std::to_string(i)).flag.has_value();
  EXPECT_GE(compressed, 1);
  EXPECT_LT(compressed, kMessages);
  expectUntouched(storedIn("bob", "Inbox", "bob's"));
  EXPECT_TRUE(contains(readFile(share_->PathOf(kHistoricalLogFileName)),
                       "Compression results after aborting:\r\n"));
  EXPECT_TRUE(contains(readFile(share_->PathOf(kTaskHistoryFileName)), "Compression completed"));
  EXPECT_TRUE(contains(newTrace(), "Batch Compression requested to abort"));
}

// A stop of the service seen before the first store: nothing is compressed, and the log
// says the run was stopped.
TEST_F(BatchRunTest, AServiceStopBeforeTheFirstStoreCompressesNothing) {
  documentIn(inbox_, "alice read");
  mailboxList({"alice"});
  BatchRunFlags flags;
  flags.serviceStopping = [] { return true; };
  EXPECT_EQ(run(flags), 1);
  expectUntouched(storedIn("alice", "Inbox", "alice read"));
  EXPECT_EQ(readFile(runLog_).rfind("Compression results after aborting:\n", 0), 0u);
  EXPECT_TRUE(contains(newTrace(), "Batch Compression found service shutting down"));
}

TEST_F(BatchRunTest, TheHistoryIsLeftAsItWasWhenItCannotBeReplaced) {
  ASSERT_TRUE(ReplaceFileWhole(runLog_, "run two\n"));
  const std::string history = share_->PathOf(kHistoricalLogFileName);
  ASSERT_TRUE(ReplaceFileWhole(history, "run one\r\n"));
  // A folder where the temporary history goes: it cannot be written.
  std::filesystem::create_directory(share_->PathOf(kHistoricalTempFileName));
  AddToHistoricalLog(runLog_, std::chrono::milliseconds(1));
  EXPECT_EQ(readFile(history), "run one\r\n");
  EXPECT_TRUE(contains(newTrace(), "AddToHistoricalLog:Open for temp file '"));
  std::filesystem::remove(share_->PathOf(kHistoricalTempFileName));

  // A run log that is gone: the history stays too, and the temporary file goes.
  std::filesystem::remove(runLog_);
  AddToHistoricalLog(runLog_, std::chrono::milliseconds(1));
  EXPECT_EQ(readFile(history), "run one\r\n");
  EXPECT_TRUE(contains(newTrace(), "AddToHistoricalLog:Open for comp file '"));
  EXPECT_FALSE(std::filesystem::exists(share_->PathOf(kHistoricalTempFileName)));

  ASSERT_TRUE(ReplaceFileWhole(runLog_, "run two\n"));
  AddToHistoricalLog(runLog_, std::chrono::milliseconds(1));
  EXPECT_EQ(readFile(history), "run two\r\n\r\n****\r\n\r\nrun one\r\n");
}

// The service's run thread: logged on with the service mailbox, it compresses when the
// request asks for it; when it cannot log on, the run log and the history say so.
TEST_F(BatchRunTest, TheRunThreadCompressesAndSaysSoWhenItCannotConnect) {
  const char *file = share_->SettingsFile().c_str();
  serviceMailbox();
  documentIn(inbox_, "alice read");
  mailboxList({"alice"});
  {
    GlobalSession session(share_->SettingsFile());
    RunResults results = runThread(session, RunRequest{1, 0, 0, 0, 0, 0});
    session.End();
    EXPECT_EQ(results.compressionResult, 1);
    EXPECT_EQ(results.runLogPath, runLog_);
    EXPECT_GT(results.compressionStartTime, 0);
  }
  expectCompressed(storedIn("alice", "Inbox", "alice read"));
  EXPECT_EQ(readFile(runLog_).rfind("Compression results on completion:\n", 0), 0u);

  ASSERT_TRUE(WritePrivateProfileStringA("Server", "Mailbox DN",
                                         "/o=Org/ou=Site/cn=Recipients/cn=nobody", file));
  GlobalSession failing(share_->SettingsFile());
  // Asked for data collection only, a run that cannot connect leaves the run log alone.
  runThread(failing, RunRequest{0, 1, 0, 0, 0, 0});
  EXPECT_EQ(readFile(runLog_).rfind("Compression results on completion:\n", 0), 0u);
  runThread(failing, RunRequest{1, 0, 0, 0, 0, 0});
  const std::string log = readFile(runLog_);
  EXPECT_TRUE(contains(log, " on ")) << log;
  EXPECT_EQ(log.substr(log.find("\n\n") + 2), kCannotConnectText) << log;
  // The message on top of the history, the completed run below it.
  const std::string top = withCrLf(log) + "\r\n****\r\n\r\nCompression results on completion:\r\n";
  const std::string history = readFile(share_->PathOf(kHistoricalLogFileName));
  EXPECT_EQ(history.rfind(top, 0), 0u) << history;
}

// Saves that fail (a store that became unwritable, a full disk, saves that cannot be put
// on the disk) are a failed store: no attachment of a failed save is counted as
// compressed, and the run log, the task history, the result mail and the event log say
// so. The mailbox's other message saves and is counted.
TEST_F(BatchRunTest, AStoreWhoseSavesFailIsAFailedStoreEverywhereTheRunReports) {
  serviceMailbox();
  mailResultsToBob();
  mailboxList({"alice"});
  // The store's files, open since the fixture built the store, made immutable: every
  // write the run makes to them fails as on a store that became read-only.
  const std::string storeFiles =
      "'" + dir_.path() + "/mapi/stores.db' '" + dir_.path() + "/mapi/stores.db-wal'";
  struct Case {
    const char *name;
    const char *subject; // the message whose save fails
    HRESULT fault;       // injected at its save; 0: the store's files made unwritable
    const char *code;
    // What the run's log counts: a message whose save failed is tried again by the
    // next run, which has no fault for it.
    const char *compressed;
    const char *failed;
    // The store's step that fails instead of the message's save (the first time only).
    const char *storeStep = nullptr;
  } cases[] = {
      {"store not writable", "alice unwritable", MAPI_E_DISK_ERROR, "0x80040116",
       "\nCompressed 1 attachments totaling ", "1 messages"},
      {"disk full", "alice full disk", MAPI_E_NOT_ENOUGH_DISK, "0x8004010D",
       "\nCompressed 2 attachments totaling ", "1 messages"},
      {"store files made unwritable", "alice immutable", 0, "0x80040116",
       "\nNo files suitable for compression were found", "2 messages"},
      // Every save went through, but they could not be put on the disk: a power cut could
      // take them back, so the store failed.
      {"saves not synced", "alice unsynced", MAPI_E_DISK_ERROR, "0x80040116",
       "\nCompressed 4 attachments totaling ", "1 messages", "sync"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = std::string("saved beside ") + c.name;
    documentIn(inbox_, c.subject);
    if (c.fault)
      documentIn(inbox_, saved);
    const std::string events = dir_.path() + "/logs/EventLog.log";
    std::error_code ignored;
    std::filesystem::remove(events, ignored);
    RunResults results;
    {
      // The service is logged on before its store goes wrong.
      GlobalSession session(share_->SettingsFile());
      int created = 1;
      ASSERT_TRUE(session.Start(&created, "Compression"));
      platform::mapi::FaultScope fault;
      if (c.storeStep) {
        platform::mapi::injectFault({"store", c.storeStep, c.fault, 0, 1});
      } else if (c.fault) {
        platform::mapi::injectFault(
            {std::string("IMessage:") + c.subject, "SaveChanges", c.fault, 0, -1});
      } else if (std::system(("chattr +i " + storeFiles + " 2>/dev/null").c_str()) != 0) {
        std::printf("[ SKIPPED ] %s: chattr +i is not available here\n", c.name);
        continue;
      }
      results = runThread(session, RunRequest{1, 0, 1, 0, 0, 0});
      if (!c.fault) {
        EXPECT_EQ(std::system(("chattr -i " + storeFiles).c_str()), 0);
      }
      session.End();
    }
    EXPECT_EQ(results.compressionResult, 0);
    if (c.storeStep)
      expectCompressed(storedIn("alice", "Inbox", c.subject));
    else
      expectUntouched(storedIn("alice", "Inbox", c.subject));
    if (c.fault)
      expectCompressed(storedIn("alice", "Inbox", saved));

    const std::string log = readFile(runLog_);
    EXPECT_TRUE(contains(log, c.compressed)) << log;
    EXPECT_TRUE(contains(log, "Failed to save changes in store '")) << log;
    EXPECT_TRUE(contains(log, std::string(c.failed) +
                                  " kept their attachments as they were (error " + c.code + ")"))
        << log;
    const std::string history = readFile(share_->PathOf(kTaskHistoryFileName));
    EXPECT_TRUE(contains(history.substr(history.rfind("Compression started")),
                         "Compression partially completed"))
        << history;
    EXPECT_TRUE(contains(readFile(events), "0xC0020230")) << readFile(events);
    EXPECT_TRUE(contains(readFile(events), c.code)) << readFile(events);
  }
  // Each run's mail says it partially completed (an unwritable store takes no mail).
  auto bob = logon("bob");
  ComPtr<IMsgStore> store = privateStore(bob.get());
  ComPtr<IMAPIFolder> inbox = child(store.get(), openTop(store.get()).get(), "Inbox");
  ComPtr<IMAPITable> table;
  ASSERT_EQ(inbox->GetContentsTable(0, table.put()), S_OK);
  SizedSPropTagArray(1, columns) = {1, {PR_BODY}};
  ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
  int partial = 0;
  while (rows.LoadNextRows())
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row)
      partial += rows.GetProps(row)[0].ulPropTag == PR_BODY &&
                 contains(rows.GetProps(row)[0].Value.lpszA, "partially completed - results");
  EXPECT_EQ(partial, 3);
}

// What a run does does not depend on how many threads compress: the same store run at
// one thread and at four leaves the same attachments, names, marks, member bytes, log
// counts and report lines. Alice's and Bob's mailboxes hold the same messages; each is
// one run.
TEST_F(BatchRunTest, OneThreadAndFourThreadsGiveTheSameRun) {
  std::string zipped;
  {
    std::string source = dir_.path() + "/inner.txt";
    std::ofstream(source, std::ios::binary) << kReport;
    std::string archive = dir_.path() + "/inner.zip";
    ASSERT_EQ(platform::zipkit::zipFile(archive, source, "inner.txt"), platform::zipkit::kKitOk);
    zipped = readFile(archive) + std::string(3000, '\0');
  }
  const std::string large = compressibleText(5u << 20); // past the in-memory bound
  auto fill = [&](ObjectId inbox, ObjectId sub) {
    for (int i = 0; i < 24; ++i) {
      MessageLayout m = messageWith("doc " + std::to_string(i),
                                    {attachment("Report" + std::to_string(i) + ".doc",
                                                compressibleText(2000 + 997 * i))});
      m.read = i % 3 != 0;
      if (i % 4 == 0)
        m.attachments.push_back(attachment("noise.bin", noiseBytes(30000)));
      if (i % 5 == 0)
        m.attachments.push_back(attachment("../x" + std::to_string(i) + ".txt", kReport));
      addMessage(m, inbox);
    }
    addMessage(messageWith("several", {attachment("a.txt", kReport), attachment("b.mp3", kReport),
                                       attachment("c.txt", "tiny"), attachment("d.bin", zipped),
                                       attachment(".hidden", kReport)}),
               inbox);
    addMessage(messageWith("large", {attachment("big.log", large)}), sub);
    for (int i = 0; i < 6; ++i)
      addMessage(messageWith("many " + std::to_string(i),
                             {attachment("m1.txt", kReport), attachment("m2.txt", kReport),
                              attachment("m3.txt", kReport), attachment("m4.txt", kReport),
                              attachment("m5.txt", kReport), attachment("m6.txt", kReport)}),
                 sub);
  };
  ObjectId bobInbox = folderOf("bob", std::string(kTop) + "/Inbox");
  fill(inbox_, folderOf("alice", std::string(kTop) + "/Inbox/Projects"));
  fill(bobInbox, folderOf("bob", std::string(kTop) + "/Inbox/Projects"));

  // Everything a stored message shows after the run, archives by their member.
  auto snapshot = [&](const char *profile) {
    std::string all;
    auto session = logon(profile);
    ComPtr<IMsgStore> store = privateStore(session.get());
    ComPtr<IMAPIFolder> inbox = child(store.get(), openTop(store.get()).get(), "Inbox");
    ComPtr<IMAPIFolder> projects = child(store.get(), inbox.get(), "Projects");
    for (auto [path, folder] : {std::pair{"Inbox", inbox}, std::pair{"Inbox/Projects", projects}}) {
      ComPtr<IMAPITable> table;
      EXPECT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
      SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
      ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
      std::vector<std::string> subjects;
      while (rows.LoadNextRows())
        for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row)
          subjects.push_back(rows.GetProps(row)[1].Value.lpszA);
      std::sort(subjects.begin(), subjects.end());
      for (const std::string &subject : subjects) {
        ComPtr<IMessage> message = find(store.get(), folder.get(), subject);
        ComPtr<IMAPITable> attachments;
        EXPECT_EQ(message->GetAttachmentTable(0, attachments.put()), S_OK);
        ULONG count = 0;
        attachments->GetRowCount(0, &count);
        all += std::string(path) + "/" + subject + "\n";
        for (ULONG i = 0; i < count; ++i) {
          StoredAttachment a = stored(message.get(), i);
          auto member = a.flag == 1 ? unzipped(a.data) : std::nullopt;
          all += " " + a.fileName + "|" + a.longName + "|" + a.displayName + "|" + a.extension +
                 "|" + a.mime.value_or("-") + "|" + a.realName.value_or("-") + "|" +
                 std::to_string(a.flag.value_or(-1)) + "|" +
                 std::to_string(a.messageFlags & MSGFLAG_READ) + "|" +
                 (member ? member->first + ":" + std::to_string(std::hash<std::string>{}(
                                                     member->second))
                         : std::to_string(std::hash<std::string>{}(a.data))) +
                 "\n";
        }
      }
    }
    return all;
  };
  // The run log's counts, without its times.
  auto counts = [&] {
    std::string log = readFile(runLog_), kept;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("The scan took", 0) != 0 && line.rfind("Started at", 0) != 0)
        kept += line + "\n";
    return kept;
  };
  struct Run {
    const char *mailbox;
    int threads;
    std::string store, log;
  } runs[] = {{"alice", 1, {}, {}}, {"bob", 4, {}, {}}};
  for (Run &r : runs) {
    SCOPED_TRACE(r.threads);
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kCompressionThreadsParameter,
                                         r.threads));
    mailboxList({r.mailbox});
    ASSERT_EQ(run(), 1);
    r.store = snapshot(r.mailbox);
    r.log = counts();
  }
  EXPECT_EQ(runs[0].store, runs[1].store);
  EXPECT_EQ(runs[0].log, runs[1].log);
  // The day's report over both mailboxes: every folder of Alice's (one thread) shows what
  // the same folder of Bob's (four) shows: its message count, its size after the run and
  // its unread messages.
  {
    auto session = logon("svc");
    ComPtr<IAddrBook> book;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    std::vector<std::unique_ptr<ExtendedUserId>> mailboxes;
    for (const Run &r : runs)
      mailboxes.push_back(entryOf(book.get(), r.mailbox));
    // The list of the runs' mailboxes is for compression only (no report option).
    std::filesystem::remove(share_->PathOf(kMailboxListFileName));
    VoskReportFolderIterator walk(3, "SRV1", "/o=Org/ou=Site", 0, nullptr);
    walk.SetProcessRange(false, false, ExchangeEntryId(), "", &mailboxes);
    ASSERT_EQ(walk.GenerateReport(session.get()), 1) << newTrace();
  }
  std::string daily;
  for (const auto &entry : std::filesystem::directory_iterator(share_->PathOf(kAuditFolderName)))
    if (entry.path().filename().string().rfind("daily", 0) == 0)
      daily = readFile(entry.path().string());
  std::map<std::string, std::map<std::string, std::string>> byStore;
  std::istringstream lines(daily);
  std::string line;
  std::getline(lines, line); // the header
  while (std::getline(lines, line)) {
    std::vector<std::string> columns = csvColumns(line);
    ASSERT_EQ(columns.size(), 20u) << line;
    // By store: the folder's name and path, and its count, size and unread count.
    byStore[columns[4]][columns[2] + "|" + columns[3]] =
        columns[8] + "|" + columns[9] + "|" + columns[18];
  }
  ASSERT_EQ(byStore.size(), 2u) << daily;
  EXPECT_GE(byStore.begin()->second.size(), 2u) << daily;
  EXPECT_EQ(byStore.begin()->second, std::next(byStore.begin())->second) << daily;

  // The run did its work: archives, an archive that gained nothing, the large one.
  EXPECT_NE(runs[0].store.find("|Report3.doc|1|"), std::string::npos) << runs[0].store;
  EXPECT_NE(runs[0].store.find("big.ZIP|"), std::string::npos) << runs[0].store;
  EXPECT_NE(runs[0].store.find(" noise.bin|"), std::string::npos) << runs[0].store;
  EXPECT_NE(runs[0].log.find("\nCompressed "), std::string::npos) << runs[0].log;
}

// A scheduled run mails its results to the compression schedule's list, with the run log;
// a run asked for through ICompServer (no mail) sends none.
TEST_F(BatchRunTest, AMailedRunSendsTheRunLogToTheCompressionSchedulesList) {
  serviceMailbox();
  documentIn(inbox_, "alice read");
  mailboxList({"alice"});
  mailResultsToBob();
  GlobalSession session(share_->SettingsFile());
  runThread(session, RunRequest{1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(contains(newTrace(), "ServerBatchCompressionController thread exiting"));
  runThread(session, RunRequest{1, 0, 1, 0, 0, 0});
  session.End();
  StoredAttachment mailed = storedIn("bob", "Inbox", kResultMailSubject);
  EXPECT_EQ(mailed.fileName, "compression.log");
  EXPECT_EQ(mailed.data, readFile(runLog_));
  // Only the mailed run reached Bob.
  auto bob = logon("bob");
  ComPtr<IMsgStore> store = privateStore(bob.get());
  ULONG cb = 0;
  platform::mapi::MapiBuffer<ENTRYID> inboxId;
  ASSERT_EQ(HrMAPIFindInbox(store.get(), &cb, inboxId.put()), S_OK);
  ULONG type = 0;
  ComPtr<IMAPIFolder> inbox;
  ASSERT_EQ(store->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                             reinterpret_cast<LPUNKNOWN *>(inbox.put())),
            S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(inbox->GetContentsTable(0, table.put()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 1u);
}

} // namespace

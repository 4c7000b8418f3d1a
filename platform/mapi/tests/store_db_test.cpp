// platform/mapi/tests/store_db_test.cpp - the store database file itself
//
// The file holding every mailbox is its owner's alone whatever the umask; deferred
// commits are copied into it by the database's own checkpoint thread; synced writes
// erase what they free; a file of the first layout keeps its large values when opened;
// large values, messages and records are read while a writer holds the store, by many
// threads at once, and every committed change is seen.

#include "platform/mapi/store_db_impl.h"

#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/machine_root.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using platform::mapi::ObjectId;
using platform::mapi::StoreDatabase;

// Alice's private store and its Inbox in `db`.
void newInbox(StoreDatabase &db, platform::mapi::StoreInfo *store, ObjectId *folder) {
  using namespace platform::mapi;
  ASSERT_EQ(db.createStore(StoreKind::Private, "/o=Org/cn=alice", "SRV1", 0, "Alice", {}, store),
            S_OK);
  ASSERT_EQ(db.createFolder(store->id, store->id, "Inbox", FOLDER_GENERIC, "", false, folder),
            S_OK);
}

// A new message of `folder` whose body is `body`; its id (0 when the save failed).
ObjectId saveBody(StoreDatabase &db, ObjectId store, ObjectId folder, const std::string &body,
                  StoreDatabase::Durability durability) {
  using namespace platform::mapi;
  PropMap props;
  props[PROP_ID(PR_BODY)] = heldValue(makeString(PR_BODY, body));
  MessageWrite write;
  write.store = store;
  write.parent = folder;
  write.props = &props;
  ObjectId id = 0;
  std::int64_t version = 0;
  EXPECT_EQ(db.saveMessage(write, &id, &version, durability), S_OK);
  return id;
}

// A private folder below the system's temp folder, removed with all below it.
class ScratchFolder {
public:
  ScratchFolder()
      : path_((std::filesystem::temp_directory_path() / "plim-store.XXXXXX").string()) {
    made_ = ::mkdtemp(path_.data()) != nullptr;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (made_)
      std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  bool made_ = false;
};

TEST(StoreDatabaseFile, ModesHoldWhateverTheUmask) {
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.made());
    std::string root = scratch.path() + "/machine";
    mode_t saved = ::umask(umask);
    auto db = platform::mapi::StoreDatabase::forMachineRoot(root);
    ::umask(saved);
    ASSERT_TRUE(db.ok()) << db.detail();
    std::string file = platform::mapi::StoreDatabase::pathFor(root);
    const std::pair<std::string, unsigned> wanted[] = {
        {file, 0600}, {file + "-wal", 0600}, {file.substr(0, file.find_last_of('/')), 0700}};
    for (const auto& [path, mode] : wanted) {
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, mode)
          << path << " under umask " << std::oct << umask << ": got " << (info.st_mode & 07777);
    }
  }
}

// Run by the test below as an unprivileged account of the folder's group: opens the
// store database of its machine root and writes to it; PLIM_EXPECT_OPEN says whether it
// should be able to.
TEST(StoreDatabaseFile, DISABLED_OpenedByAGroupMember) {
  using namespace platform::mapi;
  const bool expected = std::string(std::getenv("PLIM_EXPECT_OPEN")) == "1";
  auto db = StoreDatabase::forMachineRoot(platform::win::machineRoot());
  ASSERT_EQ(db.ok(), expected) << db.detail();
  if (!expected)
    return;
  StoreInfo store;
  ASSERT_EQ(db.value()->findStoreByMailbox("/o=Org/cn=alice", &store), S_OK);
  ObjectId folder = 0;
  EXPECT_EQ(db.value()->createFolder(store.id, store.id, "Drafts", FOLDER_GENERIC, "", false,
                                     &folder),
            S_OK);
}

// A store folder given to a group (setgid, group-writable) has its database, WAL and index
// made for the group, so a member account opens and writes the stores;
// a folder that is not the group's keeps them private to the owner.
TEST(StoreDatabaseFile, AFolderGivenToAGroupSharesItsFilesWithTheGroup) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give the folder to a group and run a member";
  constexpr uid_t kMember = 65534; // nobody, with the folder's group as its only one
  constexpr gid_t kGroup = 65534;
  struct Case {
    mode_t folderMode;
    unsigned fileMode;
    gid_t fileGroup; // setgid: the folder's; else the maker's
    bool memberOpens;
  } cases[] = {{02770, 0660, kGroup, true}, {0770, 0600, 0, false}};
  for (const Case& c : cases) {
    platform::win::testing::TempMachine machine;
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    const std::string folder = machine.path("mapi");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    {
      mode_t saved = ::umask(077);
      auto db = StoreDatabase::forMachineRoot(machine.root());
      ::umask(saved);
      ASSERT_TRUE(db.ok()) << db.detail();
      platform::mapi::StoreInfo store;
      ObjectId inboxId = 0;
      newInbox(*db.value(), &store, &inboxId);
      const std::string file = StoreDatabase::pathFor(machine.root());
      for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, c.fileMode)
            << path << " in a " << std::oct << c.folderMode << " folder: got "
            << (info.st_mode & 07777);
        EXPECT_EQ(info.st_gid, c.fileGroup) << path;
      }
      platform::win::testing::ChildOptions member;
      member.runAsUser = kMember;
      member.runAsGroup = kGroup;
      member.environment = {{"PLIM_EXPECT_OPEN", c.memberOpens ? "1" : "0"}};
      EXPECT_EQ(platform::win::testing::runChildTest("StoreDatabaseFile.DISABLED_OpenedByAGroupMember",
                                                     member),
                0)
          << std::oct << c.folderMode;
    }
  }
}

// A writer that defers its syncs leaves its checkpoints to the database's thread: its
// saves reach the file without a synced commit, a checkpoint of its own or a close.
TEST(StoreDatabaseFile, DeferredCommitsAreCheckpointedAside) {
  using namespace platform::mapi;
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  const std::string root = scratch.path() + "/machine";
  {
    auto opened = StoreDatabase::forMachineRoot(root);
    ASSERT_TRUE(opened.ok()) << opened.detail();
    StoreDatabase& db = *opened.value();
    StoreInfo store;
    ObjectId folder = 0;
    ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
    const std::string file = StoreDatabase::pathFor(root);
    const auto before = std::filesystem::file_size(file);
    // About six pages a save: past the checkpoint threshold of 1,000 WAL pages.
    constexpr int kSaves = 300;
    const std::string body(20000, 'b');
    for (int i = 0; i < kSaves; ++i)
      ASSERT_NE(saveBody(db, store.id, folder, body + std::to_string(i),
                         StoreDatabase::Durability::Deferred),
                0);
    // The first checkpoint copies what the WAL held when it was asked for, past the
    // threshold: some 150 of the saves, less the pages they share.
    const auto copied = before + kSaves / 4 * body.size();
    for (int wait = 0; wait < 400 && (db.checkpointsAside() == 0 ||
                                      std::filesystem::file_size(file) <= copied);
         ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(db.checkpointsAside(), 0);
    EXPECT_GT(std::filesystem::file_size(file), copied) << "the saves were copied into the file";
    EXPECT_EQ(db.syncDeferred(), S_OK);
  }
}

// A sync left to the database's thread returns at once; when it fails, the writer learns
// it from its next sync, once: from the next one asked aside when it has been made, from
// a sync it waits for even while it is still under way.
TEST(StoreDatabaseFile, ASyncAsideThatFailsIsReportedOnceByTheWritersNextSync) {
  using namespace platform::mapi;
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  auto opened = StoreDatabase::forMachineRoot(scratch.path() + "/machine");
  ASSERT_TRUE(opened.ok()) << opened.detail();
  StoreDatabase& db = *opened.value();
  StoreInfo store;
  ObjectId folder = 0;
  ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
  const auto deferredSave = [&](int i) {
    return saveBody(db, store.id, folder, "deferred " + std::to_string(i),
                    StoreDatabase::Durability::Deferred);
  };
  FaultScope faults;

  // Waited for: the writer's own sync reports the failure it finds under way or made.
  ASSERT_NE(deferredSave(1), 0);
  injectFault({"store", "syncAside", MAPI_E_DISK_ERROR, 0, 1});
  EXPECT_EQ(db.syncDeferredAside(), S_OK);
  EXPECT_EQ(db.syncDeferred(), MAPI_E_DISK_ERROR);
  ASSERT_NE(deferredSave(2), 0);
  EXPECT_EQ(db.syncDeferred(), S_OK) << "reported twice";

  // Not waited for: a later sync asked aside reports it once the thread has made it.
  ASSERT_NE(deferredSave(3), 0);
  injectFault({"store", "syncAside", MAPI_E_DISK_ERROR, 0, 1});
  HRESULT hr = db.syncDeferredAside();
  EXPECT_EQ(hr, S_OK);
  for (int wait = 0; wait < 200 && hr == S_OK; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    hr = db.syncDeferredAside();
  }
  EXPECT_EQ(hr, MAPI_E_DISK_ERROR);
  EXPECT_EQ(db.syncDeferredAside(), S_OK);
  EXPECT_EQ(db.syncDeferred(), S_OK) << "reported twice";
}

// The batch run's deferred saves leave the pages they free as they were; a synced write
// after them still erases what it deletes, as the build's SQLite does (Debian's erases).
TEST(StoreDatabaseFile, SyncedWritesEraseWhatTheyFreeAfterDeferredOnes) {
  using namespace platform::mapi;
  {
    sqlite3 *probe = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &probe), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(probe, "PRAGMA secure_delete", -1, &s, nullptr), SQLITE_OK);
    const bool erases = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    sqlite3_close(probe);
    if (!erases)
      GTEST_SKIP() << "this SQLite does not erase freed pages";
  }
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  const std::string root = scratch.path() + "/machine";
  const std::string file = StoreDatabase::pathFor(root);
  // Text that repeats nowhere: a piece of it found in the file is a piece of this body.
  std::string secret;
  for (std::uint32_t i = 0, x = 12345; i < 150000; ++i) {
    x = x * 1103515245u + 12345u;
    secret += static_cast<char>('a' + (x >> 16) % 26);
  }
  {
    auto opened = StoreDatabase::forMachineRoot(root);
    ASSERT_TRUE(opened.ok()) << opened.detail();
    StoreDatabase &db = *opened.value();
    StoreInfo store;
    ObjectId folder = 0;
    ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
    auto save = [&](const std::string &body, StoreDatabase::Durability durability) {
      return saveBody(db, store.id, folder, body, durability);
    };
    const ObjectId message = save(secret, StoreDatabase::Durability::Synced);
    // A deferred save that frees pages of its own, then the synced delete of the body.
    const ObjectId other = save(std::string(150000, 'o'), StoreDatabase::Durability::Deferred);
    ASSERT_EQ(db.updateProps(other, {}, {PROP_ID(PR_BODY)}), S_OK);
    (void)save("short", StoreDatabase::Durability::Deferred);
    ASSERT_EQ(db.updateProps(message, {}, {PROP_ID(PR_BODY)}), S_OK);
    ASSERT_EQ(db.syncDeferred(), S_OK);
  }
  std::string bytes;
  for (const std::string &path : {file, file + "-wal"}) {
    std::ifstream in(path, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), secret.size()) << "the file was read";
  for (std::size_t at = 0; at + 64 <= secret.size(); at += 4096)
    ASSERT_EQ(bytes.find(secret.substr(at, 64)), std::string::npos)
        << "bytes " << at << " of the deleted body are still in the file";
}

// The first layout kept the 64 KB chunk rows of large values in their key's tree; an
// open moves them to the table with row ids, and every value reads as it was.
TEST(StoreDatabaseFile, FirstLayoutChunksMoveOnOpen) {
  using namespace platform::mapi;
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  const std::string root = scratch.path() + "/machine";
  const std::string file = StoreDatabase::pathFor(root);
  std::string body;
  for (int i = 0; i < 150000; ++i)
    body += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  ObjectId message = 0;
  std::string stored;
  std::int64_t blob = 0;
  auto largeBlob = [&](StoreDatabase &db) {
    LoadedMessage loaded;
    EXPECT_EQ(db.loadMessage(message, &loaded), S_OK);
    auto found = loaded.props.find(PROP_ID(PR_BODY));
    return found == loaded.props.end() ? std::int64_t{0} : found->second.blob;
  };
  {
    auto opened = StoreDatabase::forMachineRoot(root);
    ASSERT_TRUE(opened.ok()) << opened.detail();
    StoreDatabase &db = *opened.value();
    StoreInfo store;
    ObjectId folder = 0;
    ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
    PropMap props;
    props[PROP_ID(PR_BODY)] = heldValue(makeString(PR_BODY, body));
    MessageWrite write;
    write.store = store.id;
    write.parent = folder;
    write.props = &props;
    std::int64_t version = 0;
    ASSERT_EQ(db.saveMessage(write, &message, &version), S_OK);
    blob = largeBlob(db);
    ASSERT_NE(blob, 0) << "the body is a large value";
    ASSERT_EQ(db.readWholeBlob(blob, &stored), S_OK);
    ASSERT_NE(stored.find(body), std::string::npos);
  }
  auto sqlOf = [&](const char *query) {
    sqlite3 *raw = nullptr;
    std::string text;
    if (sqlite3_open(file.c_str(), &raw) == SQLITE_OK) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(raw, query, -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        text = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(raw);
    return text;
  };
  // The file as the first layout wrote it.
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "BEGIN; CREATE TABLE first(blob INTEGER NOT NULL, seq INTEGER NOT NULL, "
                         "bytes BLOB NOT NULL, PRIMARY KEY(blob, seq)) WITHOUT ROWID;"
                         "INSERT INTO first SELECT blob, seq, bytes FROM blob_chunks;"
                         "DROP TABLE blob_chunks; ALTER TABLE first RENAME TO blob_chunks;"
                         "PRAGMA user_version=1; COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  ASSERT_NE(sqlOf("SELECT sql FROM sqlite_master WHERE name='blob_chunks'").find("WITHOUT ROWID"),
            std::string::npos);
  {
    auto opened = StoreDatabase::forMachineRoot(root);
    ASSERT_TRUE(opened.ok()) << opened.detail();
    StoreDatabase &db = *opened.value();
    EXPECT_EQ(largeBlob(db), blob);
    std::string again;
    EXPECT_EQ(db.readWholeBlob(blob, &again), S_OK);
    EXPECT_TRUE(again == stored) << "read " << again.size() << " bytes of " << stored.size();
    std::string part;
    EXPECT_EQ(db.readBlob(blob, 70000, 1000, &part), S_OK);
    EXPECT_TRUE(part == stored.substr(70000, 1000));
  }
  EXPECT_EQ(sqlOf("SELECT sql FROM sqlite_master WHERE name='blob_chunks'").find("WITHOUT ROWID"),
            std::string::npos);
  EXPECT_EQ(sqlOf("PRAGMA user_version"), "2");
  EXPECT_EQ(sqlOf("SELECT count(*) FROM blob_chunks"), "3");
}

// Runs `read` on another thread while a write transaction of this store is open (and
// holds the store's own connection); true when `read` ended before the writer did.
template <class Read> bool readWhileAWriterHolds(platform::mapi::StoreDatabase &db,
                                                 const std::function<HRESULT(
                                                     platform::mapi::StoreDatabase::Txn &)> &change,
                                                 Read read) {
  using platform::mapi::StoreDatabase;
  std::atomic<bool> writing{false}, readDone{false}, readWhileWriting{false};
  std::thread writer([&] {
    EXPECT_EQ(db.write("hold",
                       [&](StoreDatabase::Txn &txn) -> HRESULT {
                         if (HRESULT hr = change(txn); FAILED(hr))
                           return hr;
                         writing = true;
                         for (int i = 0; i < 1000 && !readDone; ++i)
                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         readWhileWriting = readDone.load();
                         return S_OK;
                       }),
              S_OK);
  });
  for (int i = 0; i < 1000 && !writing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread reader([&] {
    read();
    readDone = true;
  });
  reader.join();
  writer.join();
  return readWhileWriting;
}

// A download's reads of a large value take no turn with a writer: one holding its
// transaction open does not hold them up. More readers at once than the store keeps
// connections for all get their own bytes.
TEST(StoreDatabaseFile, LargeValuesAreReadBesideAWriterAndByManyThreadsAtOnce) {
  using namespace platform::mapi;
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  auto opened = StoreDatabase::forMachineRoot(scratch.path() + "/machine");
  ASSERT_TRUE(opened.ok()) << opened.detail();
  StoreDatabase &db = *opened.value();
  StoreInfo store;
  ObjectId folder = 0;
  ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
  std::string body;
  for (int i = 0; i < 600000; ++i)
    body += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const ObjectId message = saveBody(db, store.id, folder, body, StoreDatabase::Durability::Synced);
  LoadedMessage loaded;
  ASSERT_EQ(db.loadMessage(message, &loaded), S_OK);
  const std::int64_t blob = loaded.props[PROP_ID(PR_BODY)].blob;
  ASSERT_NE(blob, 0) << "the body is a large value";
  std::string stored;
  ASSERT_EQ(db.readWholeBlob(blob, &stored), S_OK);
  ASSERT_GE(stored.size(), body.size());

  EXPECT_TRUE(readWhileAWriterHolds(
      db, [](StoreDatabase::Txn &) { return S_OK; },
      [&] {
        std::string part;
        EXPECT_EQ(db.readBlob(blob, 100000, 200000, &part), S_OK);
        EXPECT_TRUE(part == stored.substr(100000, 200000));
      }))
      << "the read waited for the writer's transaction";

  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 24; ++t)
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::uint64_t offset =
            static_cast<std::uint64_t>(t * 20000 + round * 1000) % (stored.size() - 70000);
        std::string part;
        if (db.readBlob(blob, offset, 70000, &part) != S_OK || part != stored.substr(offset, 70000))
          ++wrong;
      }
    });
  for (std::thread &t : readers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Sessions opening messages take no turns with a writer either, and what they read is
// the last committed state: not the writer's open change, and every change committed
// before the read began.
TEST(StoreDatabaseFile, MessagesAndRecordsAreReadBesideAWriterAsCommitted) {
  using namespace platform::mapi;
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.made());
  auto opened = StoreDatabase::forMachineRoot(scratch.path() + "/machine");
  ASSERT_TRUE(opened.ok()) << opened.detail();
  StoreDatabase &db = *opened.value();
  StoreInfo store;
  ObjectId folder = 0;
  ASSERT_NO_FATAL_FAILURE(newInbox(db, &store, &folder));
  const ObjectId message =
      saveBody(db, store.id, folder, "first", StoreDatabase::Durability::Synced);
  ObjectRecord before;
  ASSERT_EQ(db.loadRecord(message, &before), S_OK);
  auto bodyOf = [](const LoadedMessage &loaded) {
    auto it = loaded.props.find(PROP_ID(PR_BODY));
    return it == loaded.props.end() ? std::string("(none)") : stringOf(it->second.value);
  };
  auto saveSecond = [&](StoreDatabase::Txn &txn) -> HRESULT {
    PropMap props;
    props[PROP_ID(PR_BODY)] = heldValue(makeString(PR_BODY, "second"));
    MessageWrite write;
    write.id = message;
    write.store = store.id;
    write.parent = folder;
    write.props = &props;
    write.expectedVersion = before.version;
    ObjectId id = 0;
    std::int64_t version = 0;
    return txn.saveMessage(write, &id, &version);
  };

  LoadedMessage during;
  ObjectRecord recordDuring;
  HRESULT loadedDuring = E_FAIL, recordedDuring = E_FAIL;
  EXPECT_TRUE(readWhileAWriterHolds(db, saveSecond, [&] {
    loadedDuring = db.loadMessage(message, &during);
    recordedDuring = db.loadRecord(message, &recordDuring);
  })) << "the reads waited for the writer's transaction";
  ASSERT_EQ(loadedDuring, S_OK);
  ASSERT_EQ(recordedDuring, S_OK);
  EXPECT_EQ(bodyOf(during), "first") << "a change not yet committed was read";
  EXPECT_EQ(recordDuring.version, before.version);

  // Committed now; read again while the store's connection is held once more.
  LoadedMessage after;
  ObjectRecord recordAfter;
  HRESULT loadedAfter = E_FAIL, recordedAfter = E_FAIL;
  EXPECT_TRUE(readWhileAWriterHolds(
      db, [](StoreDatabase::Txn &) { return S_OK; },
      [&] {
        loadedAfter = db.loadMessage(message, &after);
        recordedAfter = db.loadRecord(message, &recordAfter);
      }));
  ASSERT_EQ(loadedAfter, S_OK);
  ASSERT_EQ(recordedAfter, S_OK);
  EXPECT_EQ(bodyOf(after), "second") << "a committed change was not seen";
  EXPECT_GT(recordAfter.version, before.version);
}

} // namespace

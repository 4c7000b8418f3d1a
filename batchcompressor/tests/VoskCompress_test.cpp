// batchcompressor/tests/VoskCompress_test.cpp - the batch compressor over a user's own store
//
// Each test builds alice's store on a private machine (her profile the default), writes
// the Settings values the extension would, runs the real VoskCompress and reads back
// what it left in the store, in its log and on its lock.

#include "zipobject/AttachmentMarks.h"
#include "zipobject/tests/zip_fixture.h"

#include "common/BatchCompressorContract.h"
#include "common/ProductTags.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/environment.h"
#include "platform/win/file.h"
#include "platform/win/file_hold.h"
#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using zip_test::attachmentOf;
using zip_test::readFileBytes;
using zip_test::streamOf;

// openFolder cuts this root off by its length and never compares it, so each path handed to it has
// to begin with exactly this name.
constexpr char kTop[] = "Top of Information Store";
using zip_test::kInbox;
constexpr char kInboxSub[] = "Top of Information Store/Inbox/Projects";
constexpr char kOther[] = "Top of Information Store/Archive";
// Spelled out here as a literal, so it has to stay in step with the key the compressor reaches
// through its ClientProfileApp; otherwise what setClientString writes goes unread.
constexpr char kClientSettingsKey[] =
    "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings";
constexpr uint64_t kLarge = 100000; // above the self-extracting minimum

// One attachment as the store keeps it.
struct VoskStoredAttachment {
  std::string fileName;
  // Empty when the attachment carries no compressed flag, which the tests take as proof that the
  // run left it alone.
  std::optional<LONG> flag;
  // The bytes as found, read before the marks are used to restore anything.
  std::string data;
  std::string restored; // the data the marks give back (compressed ones only)
};

// The log ends its lines with CR LF; getline takes the LF and the CR is dropped here. The line
// break at the end of the log yields no empty extra entry, so back() is the last line the program
// wrote.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// alice's store (and bob's) from the ZIP object's fixture, alice's profile the default.
class VoskCompressRun : public zip_test::ZipFixture {
protected:
  void SetUp() override {
    ZipFixture::SetUp();
    // writeBatchSettings writes no Profile value, so the program logs on to the default profile.
    // Making that alice's is what leads it to the store these tests fill.
    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
    ASSERT_EQ(admin->SetDefaultProfile(const_cast<LPSTR>("alice"), 0), S_OK);
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // Both paths are put together as the program does it, from the temp folder and the shared
    // contract names, so test and program meet at the same log and lock.
    logPath_ = std::string(temp) + kCompressorLogName;
    lockPath_ = std::string(temp) + kCompressorLockName;
  }

  void TearDown() override {
    // The session goes before the base fixture takes down what it stands on; left to the
    // destructor, it would be released only after that.
    session_.reset();
    ZipFixture::TearDown();
  }

  // A message in `path` with one attachment per (name, size) of `files`.
  void addMessageIn(const std::string &path, const std::string &subject,
                    const std::vector<std::pair<std::string, uint64_t>> &files) {
    // An ASSERT in a helper ends the helper and not the test, so a failed setup also shows up
    // later as a missing message.
    auto folder = builder_->folder("alice", path);
    ASSERT_TRUE(folder.ok()) << folder.detail();
    platform::mapi::MessageLayout message;
    message.subject = subject;
    // The order of `files` matters: the tests find an attachment again by its position in this
    // list.
    for (const auto &[name, size] : files)
      message.attachments.push_back(attachmentOf(name, size));
    auto added = builder_->addMessage(*folder, message);
    ASSERT_TRUE(added.ok()) << added.detail();
  }

  // Logs on at first use and keeps the session until run() or TearDown() drops it, so what is read
  // after a run comes through a fresh logon. The pointer is borrowed from session_ and must not be
  // kept across a run.
  IMAPISession *session() {
    if (!session_)
      session_ = logon();
    return session_.get();
  }

  ComPtr<IMsgStore> store() {
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePrivateStore(session(), store.put()), S_OK);
    return store;
  }

  // The entry id of the store or of the folder at `path`.
  std::vector<BYTE> entryIdOf(const char *path) {
    ComPtr<IMsgStore> opened = store();
    ComPtr<IMAPIProp> object(opened.get());
    // A null path leaves the store itself as the object, which gives the id for the Store value; a
    // path gives the id for the Folder value.
    if (path) {
      ComPtr<IMAPIFolder> folder = openFolder(opened.get(), path);
      object = ComPtr<IMAPIProp>(folder.get());
    }
    platform::mapi::MapiBuffer<SPropValue> id;
    EXPECT_EQ(HrGetOneProp(object.get(), PR_ENTRYID, id.put()), S_OK);
    // Copied out, because the property's memory goes with the MapiBuffer at the end of the
    // function.
    return std::vector<BYTE>(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
  }

  // The folder at `path` ("Top of Information Store/..."), opened with best access.
  static ComPtr<IMAPIFolder> openFolder(IMsgStore *store, const std::string &path) {
    // The walk starts at the IPM subtree, the same top the program uses for All, and goes down one
    // folder name at a time.
    platform::mapi::MapiBuffer<SPropValue> top;
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.put()), S_OK);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb),
                               nullptr, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<LPUNKNOWN *>(folder.put())),
              S_OK);
    // sizeof counts the closing null, which here stands for the slash after the root: kTop has 24
    // characters, so substr(25) turns "Top of Information Store/Inbox/Projects" into
    // "Inbox/Projects". The root alone gives an empty rest and is returned as it is.
    std::string rest = path.size() > std::string(kTop).size() ? path.substr(sizeof kTop) : "";
    while (folder && !rest.empty()) {
      // For "Inbox/Projects" the first pass looks for "Inbox" and leaves "Projects"; the second
      // finds no slash, takes the whole rest as the name and ends the walk.
      size_t slash = rest.find('/');
      std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      ComPtr<IMAPITable> table;
      EXPECT_EQ(folder->GetHierarchyTable(0, table.put()), S_OK);
      // Rows come back with their properties in this order, so lpProps[0] is the name and
      // lpProps[1] the entry id below.
      SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
      LPSRowSet rows = nullptr;
      EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                               nullptr, 0, &rows),
                S_OK);
      ComPtr<IMAPIFolder> child;
      for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SRow &row = rows->aRow[i];
        // A row without a display name has an error tag in this column, and its value must not be
        // read as a string. The names are compared with case.
        if (row.lpProps[0].ulPropTag != PR_DISPLAY_NAME || name != row.lpProps[0].Value.lpszA)
          continue;
        const SBinary &id = row.lpProps[1].Value.bin;
        store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS,
                         &type, reinterpret_cast<LPUNKNOWN *>(child.put()));
      }
      // Freed only after the loop, since `id` points into the rows.
      if (rows)
        FreeProws(rows);
      // When no child has the name, this is null, which ends the loop; the caller gets a null
      // folder, and attachmentsIn answers that with an empty map.
      folder = child;
    }
    return folder;
  }

  // The attachments of the messages of `path`, by subject; compressed ones also with
  // the data their marks restore (in memory, the store is not changed).
  std::map<std::string, std::vector<VoskStoredAttachment>> attachmentsIn(const std::string &path) {
    std::map<std::string, std::vector<VoskStoredAttachment>> found;
    ComPtr<IMsgStore> opened = store();
    ComPtr<IMAPIFolder> folder = openFolder(opened.get(), path);
    if (!folder)
      return found;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SRow &row = rows->aRow[i];
      ULONG type = 0;
      ComPtr<IMessage> message;
      const SBinary &id = row.lpProps[1].Value.bin;
      EXPECT_EQ(opened->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                  MAPI_BEST_ACCESS, &type,
                                  reinterpret_cast<LPUNKNOWN *>(message.put())),
                S_OK);
      // The entry is made even for a message without attachments, and messages with the same
      // subject share one list, so a test gives its messages different subjects when it tells them
      // apart.
      auto &list = found[row.lpProps[0].Value.lpszA];
      // Attachments are opened by number from 0 until one fails to open, so a gap in the numbers
      // would end the list early.
      for (ULONG n = 0;; ++n) {
        ComPtr<IAttach> attachment;
        if (FAILED(message->OpenAttach(n, nullptr, MAPI_BEST_ACCESS, attachment.put())))
          break;
        VoskStoredAttachment stored;
        stored.fileName = zip_test::stringOf(attachment.get(), PR_ATTACH_FILENAME).value_or("");
        // Has to be read before the restore below, which replaces this same property on the open
        // attachment.
        stored.data = streamOf(attachment.get(), PR_ATTACH_DATA_BIN);
        LONG flag = 0;
        if (ReadCompressedFlag(attachment.get(), flag)) {
          stored.flag = flag;
          CompressionMarks marks;
          EXPECT_TRUE(ReadCompressionMarks(attachment.get(), marks)) << stored.fileName;
          // Nothing here calls SaveChanges on the attachment or the message; that keeps the
          // restored bytes out of the store, and a later call still finds the compressed ones.
          EXPECT_TRUE(DecompressAttToItself(attachment.get(), marks.realName)) << stored.fileName;
          stored.restored = streamOf(attachment.get(), PR_ATTACH_DATA_BIN);
        }
        list.push_back(stored);
      }
    }
    if (rows)
      FreeProws(rows);
    return found;
  }

  void writeBatchSettings(DWORD all, DWORD hierarchy, DWORD useExe, const std::vector<BYTE> &store,
                     const std::vector<BYTE> &folder) {
    std::string path = std::string(kBatchCompressorKey) + "\\" + kBatchSettingsSubkey;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto dword = [&](const char *name, DWORD value) {
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    };
    dword(kBatchAllValue, all);
    dword(kBatchHierarchyValue, hierarchy);
    dword(kBatchUseExeValue, useExe);
    // With Silent 0 the program would end with a message box and wait for an answer nobody gives,
    // until run() times out.
    dword(kBatchSilentValue, 1);
    RegSetValueExA(key, kBatchStoreValue, 0, REG_BINARY, store.data(),
                   static_cast<DWORD>(store.size()));
    RegSetValueExA(key, kBatchFolderValue, 0, REG_BINARY, folder.data(),
                   static_cast<DWORD>(folder.size()));
    RegCloseKey(key);
  }

  void setClientString(const char *name, const std::string &value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kClientSettingsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A REG_SZ value is stored with its closing null, hence the one byte more than the text.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }

  // Runs the compressor to its end; its exit code.
  DWORD run() {
    session_.reset(); // the program sees the store as the user left it
    platform::win::ProcessStart start;
    start.arguments = {VOSK_COMPRESS};
    // Sixty seconds is the limit for the whole run; a program that hangs fails the test and does
    // not block it.
    auto outcome = platform::win::runProcess(start, 60000);
    EXPECT_TRUE(outcome) << outcome.detail();
    // ~0u is none of the program's exit codes (0 and 2 to 5), so a program that never started
    // cannot pass for any expected result.
    if (!outcome)
      return ~0u;
    EXPECT_FALSE(outcome->timedOut);
    return outcome->exitCode;
  }

  // Tries to take the very file the program locks. The hold is a local and ends with the function,
  // so asking does not keep a later run out.
  bool lockIsFree() {
    auto hold = platform::win::ExclusiveFileHold::take(lockPath_, false);
    return static_cast<bool>(hold);
  }

  std::string logPath_, lockPath_;
  ComPtr<IMAPISession> session_;
};

// What a run over the three folders left compressed in each.
TEST_F(VoskCompressRun, TheFolderItsSubfoldersOrTheWholeStoreAreCompressedAsAsked) {
  struct Case {
    const char *name;
    DWORD all, hierarchy;
    const char *folder; // nullptr: not written (All)
    // Whether the one attachment in each of the three folders should end up compressed.
    bool inbox, sub, other;
  } cases[] = {
      {"the folder alone", 0, 0, kInbox, true, false, false},
      {"the folder and its subfolders", 0, 1, kInbox, true, true, false},
      {"a subfolder alone", 0, 0, kInboxSub, false, true, false},
      {"the whole store", 1, 0, nullptr, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already called SetUp() once, so each case first takes down what stands and builds
    // anew. The last SetUp() is matched by gtest's own TearDown(). Without this, attachments
    // compressed in one case would still be there in the next.
    TearDown();
    SetUp();
    addMessageIn(kInbox, "in", {{"report.pdf", kLarge}});
    addMessageIn(kInboxSub, "sub", {{"plan.doc", kLarge}});
    addMessageIn(kOther, "old", {{"notes.txt", kLarge}});
    // The store id is written for All too, although the program then opens the private store by
    // itself and takes the top folder's id from it.
    writeBatchSettings(c.all, c.hierarchy, 0, entryIdOf(nullptr),
                  c.folder ? entryIdOf(c.folder) : std::vector<BYTE>{});
    ASSERT_EQ(run(), 0u) << readFileBytes(logPath_);
    for (auto [path, subject, want] :
         {std::tuple{kInbox, "in", c.inbox}, {kInboxSub, "sub", c.sub}, {kOther, "old", c.other}}) {
      auto stored = attachmentsIn(path);
      // operator[] adds an empty list for a missing subject, so a lost message fails this check
      // before [0] is touched.
      ASSERT_EQ(stored[subject].size(), 1u) << path;
      EXPECT_EQ(stored[subject][0].flag.has_value(), want) << path;
    }
    std::vector<std::string> lines = linesOf(readFileBytes(logPath_));
    ASSERT_FALSE(lines.empty());
    // Comes to 1 for a single folder, 2 with subfolders and 3 for the whole store.
    int compressed = (c.inbox ? 1 : 0) + (c.sub ? 1 : 0) + (c.other ? 1 : 0);
    EXPECT_NE(lines.back().find("Batch compression finished: "), std::string::npos)
        << lines.back();
    // The leading comma keeps the number whole: ", 1 attachments" does not match inside "11
    // attachments".
    EXPECT_NE(lines.back().find(", " + std::to_string(compressed) + " attachments compressed"),
              std::string::npos)
        << lines.back();
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(VoskCompressRun, SuitableAttachmentsAreCompressedAndRestoreToTheirBytesThroughTheMarks) {
  setClientString("BannedExtensions", "ZIP,YQK,MP3");
  struct Case {
    DWORD useExe;
    const char *compressedName;
  } cases[] = {{0, "report.ZIP"}, {1, "report.EXE"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.compressedName);
    TearDown();
    SetUp();
    // Written again after SetUp(), so that it is in the settings this case's run reads.
    setClientString("BannedExtensions", "ZIP,YQK,MP3");
    // One attachment is suitable, two are kept out by their extension and one by its 40 bytes. The
    // names are in lower case and the banned list in upper case, so the match has to ignore case.
    addMessageIn(kInbox, "mixed",
               {{"report.pdf", kLarge}, {"song.mp3", kLarge}, {"old.zip", kLarge},
                {"tiny.txt", 40}});
    // Taken before the run, as the reference for the restored bytes.
    std::string original = attachmentsIn(kInbox)["mixed"][0].data;
    ASSERT_EQ(original.size(), kLarge);
    writeBatchSettings(0, 0, c.useExe, entryIdOf(nullptr), entryIdOf(kInbox));
    ASSERT_EQ(run(), 0u) << readFileBytes(logPath_);

    auto stored = attachmentsIn(kInbox)["mixed"];
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].fileName, c.compressedName);
    EXPECT_EQ(stored[0].flag, 1);
    // Compared inside the macro's condition, so a failure prints the short message and not two
    // long runs of bytes.
    EXPECT_FALSE(stored[0].data == original) << "the data was compressed";
    EXPECT_TRUE(stored[0].restored == original) << "the marks give the former bytes back";
    for (size_t left : {1u, 2u, 3u}) {
      EXPECT_FALSE(stored[left].flag) << stored[left].fileName;
      EXPECT_EQ(stored[left].data.size(), left == 3 ? 40u : kLarge) << stored[left].fileName;
    }
    std::string log = readFileBytes(logPath_);
    // The second size is taken from the store, so the count in the log has to agree with what was
    // really saved.
    EXPECT_NE(log.find("1 messages examined, 1 attachments compressed, " +
                       std::to_string(kLarge) + " bytes became " +
                       std::to_string(stored[0].data.size())),
              std::string::npos)
        << log;
  }
}

TEST_F(VoskCompressRun, ItsLogGrowsALineAtATimeAsTheRunGoes) {
  // Enough messages that the run lasts for many polls; with one or two, the polling could miss the
  // time between the first progress line and the last line.
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i)
    addMessageIn(kInbox, "m" + std::to_string(i), {{"data" + std::to_string(i) + ".txt", kLarge}});
  writeBatchSettings(0, 0, 0, entryIdOf(nullptr), entryIdOf(kInbox));
  // Started directly and not through run(), which would return only after the end; the session is
  // released here for the same reason as there.
  session_.reset();
  platform::win::ProcessStart start;
  start.arguments = {VOSK_COMPRESS};
  auto started = platform::win::startProcess(start);
  ASSERT_TRUE(started) << started.detail();
  HANDLE process = *started;
  // Polled while it runs: the log is seen with some progress and without its last line.
  bool sawPartial = false;
  for (int poll = 0; poll < 60000 && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; ++poll) {
    std::string log = readFileBytes(logPath_);
    // Such a state can be seen only if lines reach the file while the work goes on. A log written
    // in one go at the end would leave sawPartial false.
    if (log.find("Progress: ") != std::string::npos &&
        log.find("Batch compression finished") == std::string::npos)
      sawPartial = true;
    Sleep(1);
  }
  // The loop may also end by its poll count, so the end of the process is made sure of before its
  // exit code is read.
  ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD code = ~0u;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(sawPartial);

  std::vector<std::string> progress;
  for (const std::string &line : linesOf(readFileBytes(logPath_)))
    if (line.rfind("Progress: ", 0) == 0)
      progress.push_back(line);
  // One progress line for each message, and the counts add up: the first line says 1 attachment
  // compressed, the thirtieth 30.
  ASSERT_EQ(progress.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_NE(progress[i].find(std::to_string(i + 1) + " attachments compressed"),
              std::string::npos)
        << progress[i];
  EXPECT_TRUE(lockIsFree());
}

TEST_F(VoskCompressRun, AStoreOrFolderThatCannotBeOpenedStopsTheRunCleanly) {
  addMessageIn(kInbox, "in", {{"report.pdf", kLarge}});
  // Four bytes that are no entry id of this store.
  std::vector<BYTE> bogus = {1, 2, 3, 4};
  struct Case {
    const char *name;
    bool badStore;
  } cases[] = {{"store", true}, {"folder", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only one of the two ids is bad in each case, so the last line has to name the part that
    // really failed. The cases share one store, since a stopped run must leave it unchanged.
    writeBatchSettings(0, 0, 0, c.badStore ? bogus : entryIdOf(nullptr),
                  c.badStore ? entryIdOf(kInbox) : bogus);
    EXPECT_EQ(run(), 5u);
    std::vector<std::string> lines = linesOf(readFileBytes(logPath_));
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start of the line, so this checks how the line
    // begins and leaves the error code after it open.
    EXPECT_EQ(lines.back().rfind(std::string("Batch compression stopped: the ") + c.name +
                                     " could not be opened",
                                 0),
              0u)
        << lines.back();
    EXPECT_FALSE(attachmentsIn(kInbox)["in"][0].flag);
    EXPECT_TRUE(lockIsFree());
  }
}

} // namespace

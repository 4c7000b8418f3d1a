// server/tests/CompressionIterator_test.cpp - which attachments a store's walk compresses
//
// One mailbox holds a message for each test of the walk; one run must compress exactly
// the attachments that pass the folder, message and attachment tests, each opening to
// its original bytes, and leave every other one as it was.

#include "server/CompressionIterator.h"

#include "server/AttachmentRewrite.h"
#include "server/tests/engine_fixture.h"

#include "platform/win/path.h"
#include "platform/win/tests/readme_block.h"
#include "resources/sfx/unz_stub.h"

#include <filesystem>
#include <fstream>

namespace {

using namespace engine_test;
using platform::mapi::makeLong;
using platform::mapi::makeString;

class CompressionIteratorTest : public EngineFixture {};

struct SelectionCase {
  const char *subject;
  bool compressed;
  void (*shape)(MessageLayout &);
};

const std::string kReport = compressibleText(20000);

const SelectionCase kSelection[] = {
    {"plain document", true, [](MessageLayout &) {}},
    {"unread", true, [](MessageLayout &m) { m.read = false; }},
    {"lower-case document class", true,
     [](MessageLayout &m) { m.messageClass = "ipm.document.x"; }},
    {"read-only", false, [](MessageLayout &m) { m.readOnly = true; }},
    {"signed", false, [](MessageLayout &m) { m.messageClass = "IPM.Note.SMIME.MultipartSigned"; }},
    {"dragged document", false,
     [](MessageLayout &m) { m.messageClass = "IPM.Document.Word.Document.8"; }},
    {"banned type", false, [](MessageLayout &m) { m.attachments[0].fileName = "notes.yqk"; }},
    {"small", false, [](MessageLayout &m) { m.attachments[0].data = "tiny"; }},
    {"inline image", false,
     [](MessageLayout &m) {
       m.attachments[0].props.push_back(makeString(PR_ATTACH_CONTENT_ID, "img001@here"));
     }},
    {"empty content location", false,
     [](MessageLayout &m) {
       m.attachments[0].props.push_back(makeString(PR_ATTACH_CONTENT_LOCATION, ""));
     }},
    {"by reference", false,
     [](MessageLayout &m) { m.attachments[0].method = ATTACH_BY_REFERENCE; }},
    {"no name", false, [](MessageLayout &m) { m.attachments[0].fileName.clear(); }},
    {"long name only", true,
     [](MessageLayout &m) {
       m.attachments[0].fileName.clear();
       m.attachments[0].longFileName = "Quarterly report.doc";
     }},
};

TEST_F(CompressionIteratorTest, OneRunCompressesExactlyTheSuitableAttachments) {
  int expected = 0;
  for (const auto &c : kSelection) {
    MessageLayout m = messageWith(c.subject, {attachment("Report.final.doc", kReport)});
    m.attachments[0].mimeType = "application/msword";
    c.shape(m);
    addMessage(m);
    expected += c.compressed ? 1 : 0;
  }
  // A folder whose option word says "do not compress" keeps its messages as they are.
  auto kept = builder_->folder("alice", "Top of Information Store/Kept");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(builder_->setFolderProps(kept.value(), {makeLong(PR_FOLDER_COMPRESS_OPTIONS, 0)}),
            S_OK);
  addMessage(messageWith("in kept folder", {attachment("Report.doc", kReport)}), kept.value());

  ASSERT_EQ(compressAlice(), 1);
  // The message of the kept folder is not among them.
  EXPECT_EQ(stats_.attachmentsCompressed, expected);
  EXPECT_EQ(stats_.aborted, 0);
  EXPECT_GT(stats_.bytesBefore, stats_.bytesAfter);

  for (const auto &c : kSelection) {
    SCOPED_TRACE(c.subject);
    StoredAttachment a = stored(c.subject);
    if (!c.compressed) {
      EXPECT_FALSE(a.flag.has_value());
      EXPECT_EQ(a.realName, std::nullopt);
      continue;
    }
    std::string former = a.realName.value_or("");
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.fileName, AttachmentRewrite::ReplaceExtension(former, ".ZIP"));
    EXPECT_EQ(a.longName, a.fileName);
    EXPECT_EQ(a.displayName, a.fileName);
    EXPECT_EQ(a.extension, ".ZIP");
    auto member = unzipped(a.data);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->second, kReport);
  }
  StoredAttachment plain = stored("plain document");
  EXPECT_EQ(plain.fileName, "Report.final.ZIP");
  EXPECT_EQ(plain.realName, "Report.final.doc");
  EXPECT_EQ(plain.mime, "application/x-zip-compressed");
  EXPECT_EQ(stored("long name only").realName, "Quarterly report.doc");
  EXPECT_FALSE(stored("unread").messageFlags & MSGFLAG_READ) << "an unread message stays unread";
  EXPECT_TRUE(stored("plain document").messageFlags & MSGFLAG_READ);
}

TEST_F(CompressionIteratorTest, AMessageMustBeAsOldAsTheMessageAge) {
  const ULONGLONG now = nowTicks();
  struct {
    const char *subject;
    ULONGLONG modifiedAgo;
    bool compressed;
  } cases[] = {
      {"six days 23 hours", 7 * kTicksPerDay - kTicksPerDay / 24, false},
      {"seven days", 7 * kTicksPerDay + 600ull * 10000000ull, true},
  };
  for (const auto &c : cases) {
    MessageLayout m = messageWith(c.subject, {attachment("Report.doc", kReport)});
    m.created = now - 30 * kTicksPerDay;
    m.modified = now - c.modifiedAgo;
    addMessage(m);
  }
  ASSERT_EQ(compressAlice(0, [](CompressionContext &c) { ConfigureMessageAge(&c, 7); }), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(stored(c.subject).flag.has_value(), c.compressed);
  }
  EXPECT_EQ(stats_.attachmentsCompressed, 1);
}

// Programs are made by the compression threads (in memory) and, past the in-memory
// bound, through work files: either way the stub, then an archive whose offsets count from
// the program's start. One that would not be smaller is not made.
TEST_F(CompressionIteratorTest, SelfExtractingModeMakesPrograms) {
  const std::string stub(reinterpret_cast<const char *>(resources::sfx::unzStubData()),
                         resources::sfx::unzStubSize());
  struct Case {
    const char *subject;
    std::string data;
    bool program;
  } cases[] = {
      {"in memory", compressibleText(200000), true},
      {"through work files", compressibleText(kInMemoryAttachmentLimit + 100000), true},
      {"no benefit", noiseBytes(80000), false},
  };
  for (const Case &c : cases)
    addMessage(messageWith(c.subject, {attachment("README", c.data)}));
  ASSERT_EQ(compressAlice(1, [](CompressionContext &context) {
              Vosk_ConfigureCompressionThreads(&context, 4);
            }),
            1);
  EXPECT_EQ(stats_.attachmentsCompressed, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    StoredAttachment a = stored(c.subject);
    if (!c.program) {
      EXPECT_EQ(a.fileName, "README");
      EXPECT_FALSE(a.flag.has_value());
      EXPECT_TRUE(a.data == c.data);
      continue;
    }
    EXPECT_EQ(a.fileName, "README.EXE");
    EXPECT_EQ(a.extension, ".EXE");
    EXPECT_EQ(a.realName, "README");
    EXPECT_EQ(a.mime, std::nullopt) << "no MIME tag is added where there was none";
    EXPECT_LT(a.data.size(), c.data.size());
    EXPECT_EQ(a.data.compare(0, stub.size(), stub), 0) << "the stub comes first";
    // The end record's directory offset is where the directory lies in the program.
    const std::size_t end = a.data.rfind(std::string("PK\5\6", 4));
    ASSERT_NE(end, std::string::npos);
    std::size_t directory = 0;
    for (int i = 3; i >= 0; --i)
      directory = (directory << 8) | static_cast<unsigned char>(a.data[end + 16 + i]);
    EXPECT_EQ(a.data.compare(directory, 4, std::string("PK\1\2", 4)), 0);
    auto member = unzipped(a.data);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->first, "README");
    EXPECT_TRUE(member->second == c.data);
  }
}

TEST_F(CompressionIteratorTest, TheWorkFolderSettingIsMadeOrRefused) {
  addMessage(messageWith("one", {attachment("Report.doc", kReport)}));
  std::string settings = dir_.path() + "/shares/Add-ins/PlimServer/BxSettings.qarv";
  // A relative folder is refused: the store's walk stops with a failure.
  std::ofstream(settings) << "[Settings]\nTempFolder=work\\files\n";
  EXPECT_EQ(compressAlice(), 0);
  EXPECT_FALSE(stored("one").flag.has_value());
  EXPECT_NE(newTrace().find("IsValidPathPrefix thinks 'work\\files' not a valid path"),
            std::string::npos);

  // A missing drive path is made level by level and left empty afterwards.
  std::ofstream(settings, std::ios::trunc) << "[Settings]\nTempFolder=Q:\\plim\\work\n";
  auto drive = platform::win::resolvePath("Q:\\");
  ASSERT_TRUE(drive.ok()) << drive.detail();
  std::filesystem::create_directories(drive.value());
  EXPECT_EQ(compressAlice(), 1);
  EXPECT_EQ(stored("one").flag, 1);
  auto folder = platform::win::resolvePath("Q:\\plim\\work");
  ASSERT_TRUE(folder.ok()) << folder.detail();
  ASSERT_TRUE(std::filesystem::is_directory(folder.value())) << folder.value();
  EXPECT_TRUE(std::filesystem::is_empty(folder.value()));
}

// A work folder that a link leads to or another account owns could be swapped or
// watched by that account: the temp folder is used instead.
TEST_F(CompressionIteratorTest, OnlyAWorkFolderOfTheServicesOwnIsUsed) {
  auto drive = platform::win::resolvePath("Q:\\");
  ASSERT_TRUE(drive.ok()) << drive.detail();
  std::filesystem::create_directories(drive.value() + "/own");
  std::filesystem::create_directories(drive.value() + "/other");
  std::filesystem::create_directory_symlink(drive.value() + "/own", drive.value() + "/link");
  // Another account's folder needs root to make.
  const bool root = platform::win::testing::shellHolds(
      "[ \"$(id -u)\" = 0 ] && chown 65534:65534 \"$1\"", {drive.value() + "/other"});
  struct Case {
    const char *folder;
    bool used;
  } cases[] = {
      {"Q:\\own", true},
      {"Q:\\link", false},
      {"Q:\\link\\inner", false},
      {"Q:\\other", !root},
  };
  std::string settings = dir_.path() + "/shares/Add-ins/PlimServer/BxSettings.qarv";
  int message = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string subject = "message " + std::to_string(message++);
    addMessage(messageWith(subject, {attachment("Report.doc", kReport)}));
    std::ofstream(settings, std::ios::trunc) << "[Settings]\nTempFolder=" << c.folder << "\n";
    newTrace();
    EXPECT_EQ(compressAlice(), 1);
    EXPECT_EQ(stored(subject).flag, 1) << "compressed either way";
    EXPECT_EQ(newTrace().find("is not a folder of the service's own, using the temp folder") ==
                  std::string::npos,
              c.used);
  }
  EXPECT_TRUE(std::filesystem::is_empty(drive.value() + "/own"));
}

TEST_F(CompressionIteratorTest, AStopRequestEndsTheWalkOfTheStore) {
  for (int i = 0; i < 3; ++i)
    addMessage(messageWith("message " + std::to_string(i), {attachment("Report.doc", kReport)}));
  // Outside a run, a flag left from an earlier request is cleared and the walk goes on.
  Vosk_StopCompression();
  ASSERT_EQ(compressAlice(), 1);
  EXPECT_EQ(stats_.attachmentsCompressed, 3);
  EXPECT_FALSE(IsEngineAbortRequested());
}

} // namespace

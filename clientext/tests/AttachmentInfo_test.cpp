// clientext/tests/AttachmentInfo_test.cpp - attachment records, temp copies, time words
//
// Records written and found back with their "missing" rules; the tidy-up that deletes
// records and only temp copies of the scheme in the configured temp folder (a link
// planted there in a copy's place is removed, never followed); the Insert-File choice
// kept for its persistence across the 2038 and 2106 wraps of the stored word; the
// settle-then-copy of an attachment's data, bounded when the size never settles.

#include "clientext/AttachmentInfo.h"

#include "clientext/tests/client_test_app.h"

#include "clientext/tests/store_attachment.h"
#include "platform/base/clock.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The first byte tells records apart and the last is fixed at 0xAB. As hex text keyOf(1) is 01,
// then 28 zeros for the 14 empty bytes between, then ab, which is the registry key name the first
// test reads directly.
ExchangeEntryId keyOf(BYTE first) {
  BYTE bytes[16] = {};
  bytes[0] = first;
  bytes[15] = 0xAB;
  return ExchangeEntryId(sizeof bytes, bytes);
}

void writeFile(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

class AttachmentInfoTest : public ClientProfileTest {
protected:
  // Counts the subkeys in the registry itself, one per record, so a record that FindAttachmentInfo
  // would refuse as incomplete is still counted.
  DWORD recordKeyCount() {
    platform::win::UniqueKey attachments(app_->GetSectionKey(kAttachmentsSection));
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyA(attachments.get(), nullptr, nullptr, nullptr, &subkeys, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    return subkeys;
  }

  // The base set-up runs first because putPushed needs its profile. The folder "outside" is a
  // sibling of "temp", so a test can show that a deletion stayed within the configured folder.
  void SetUp() override {
    ClientProfileTest::SetUp();
    char temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    base_ = fs::path(temp) / "attachment-info";
    fs::create_directories(base_ / "temp");
    fs::create_directories(base_ / "outside");
    temp_ = (base_ / "temp").string();
    // Makes temp_ the configured folder. The tests judge paths against temp_, so the routines
    // under test have to work in that same folder.
    putPushed("TempFilesDir", temp_.c_str());
  }

  std::string tempPath(const std::string &relative) const { return temp_ + "/" + relative; }

  fs::path base_;
  std::string temp_;
};

TEST_F(AttachmentInfoTest, ARecordComesBackOnlyWhenComplete) {
  AttachmentInfo info;
  info.key = keyOf(1);
  info.name = "C:\\docs\\report.doc";
  info.compressionMode = 201;
  info.mode = kStateInserted;
  info.tempFile = tempPath("Qvx1/report.doc");
  info.lastModified = 0x80000000LL; // a modification time after 2038 keeps its low word
  AddAttachmentInfo(info);
  AttachmentInfo found;
  ASSERT_TRUE(FindAttachmentInfo(info.key, found));
  EXPECT_EQ(found.name, info.name);
  EXPECT_EQ(found.compressionMode, 201);
  EXPECT_EQ(found.mode, kStateInserted);
  EXPECT_EQ(found.tempFile, info.tempFile);
  // 0x80000000 is 2147483648. Stored as 32 bits and read back signed it becomes -2147483648, so a
  // plain comparison with the time written would fail; SameTimeWord has to treat the two as equal.
  EXPECT_EQ(found.lastModified, -2147483648LL) << "the stored word widens with its sign";
  EXPECT_TRUE(SameTimeWord(found.lastModified, 0x80000000LL));
  // The length 19 keeps the terminating zero in the expected string: 18 characters of path and the
  // zero that is stored with them.
  EXPECT_EQ(rawString(("Attachments\\01" + std::string(28, '0') + "ab").c_str(), "name"),
            std::string("C:\\docs\\report.doc\0", 19));

  struct Case {
    const char *why;
    std::string name;
    int compMode;
    int mode;
    std::string temp;
  };
  // Each row spoils one field and gets a key of its own below, so an earlier record cannot answer
  // the look-up and a failing row points to one rule.
  const std::vector<Case> missing = {
      {"mode -1 is not stored", "a.doc", 201, -1, ""},
      {"comp_mode -1 is not stored", "a.doc", -1, 1, ""},
      {"a name starting with *", "*a.doc", 201, 1, ""},
      {"a temp starting with *", "a.doc", 201, 1, "*"},
  };
  BYTE n = 10;
  for (const Case &c : missing) {
    AttachmentInfo partial;
    partial.key = keyOf(n++);
    partial.name = c.name;
    partial.compressionMode = c.compMode;
    partial.mode = c.mode;
    partial.tempFile = c.temp;
    AddAttachmentInfo(partial);
    EXPECT_FALSE(FindAttachmentInfo(partial.key, found)) << c.why;
  }
  // The key is left as constructed. A record without a key must not be found, although it has a
  // name.
  AttachmentInfo blank;
  blank.name = "x";
  AddAttachmentInfo(blank);
  EXPECT_FALSE(FindAttachmentInfo(blank.key, found));
}

TEST_F(AttachmentInfoTest, TheSchemeNamesOnlyCopiesDirectlyInTheTempFolder) {
  struct Case {
    std::string path;
    bool scheme;
  };
  // The accepted rows have Qvx or Qvf in either case, one to four hex digits, and one file name
  // directly below, with either kind of slash. The refused rows break one part each: five digits,
  // none, letters that are not hex, another prefix, a level too few or too many, a path that
  // climbs out again through "..", and a good shape under another folder.
  const std::vector<Case> cases = {
      {tempPath("Qvx1A2F/report.doc"), true},
      {tempPath("qvxff/report.doc"), true},
      {tempPath("Qvf3/report.doc"), true},
      {temp_ + "\\Qvx12\\report.doc", true},
      {tempPath("Qvx12345/report.doc"), false},
      {tempPath("Qvx/report.doc"), false},
      {tempPath("QvxZZ/report.doc"), false},
      {tempPath("Qvd1/report.doc"), false},
      {tempPath("report.doc"), false},
      {tempPath("sub/Qvx1/report.doc"), false},
      {tempPath("Qvx1/sub/report.doc"), false},
      {tempPath("Qvx1/../../outside/victim"), false},
      {"/etc/Qvx1/passwd", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsTempCopyPath(c.path, temp_), c.scheme) << c.path;
}

TEST_F(AttachmentInfoTest, TidyDeletesRecordsAndOnlyTheCopiesOfTheScheme) {
  // A real copy of the scheme.
  fs::create_directory(base_ / "temp" / "Qvx1");
  // A copy consists of a folder and a .tmp file of the same name beside it. The tidy-up has to
  // remove both, or the name would stay taken.
  writeFile(base_ / "temp" / "Qvx1.tmp", "");
  writeFile(base_ / "temp" / "Qvx1" / "report.doc", "copy");
  // A link planted in a copy's place, leading outside the temp folder.
  writeFile(base_ / "outside" / "victim.txt", "keep me");
  // By its text Qvx2/victim.txt fits the scheme, so the path alone cannot give the link away.
  // Deleting through it would remove victim.txt in the outside folder.
  fs::create_directory_symlink(base_ / "outside", base_ / "temp" / "Qvx2");
  // Files a record names that are not copies of the scheme.
  writeFile(base_ / "outside" / "direct.txt", "keep me too");
  // This folder lies in the right place but has a foreign name, so being inside the temp folder is
  // not enough for deletion.
  fs::create_directories(base_ / "temp" / "Other5");
  writeFile(base_ / "temp" / "Other5" / "x.txt", "not ours");
  // Five records with keys 1 to 5. The last names no temp file, yet its record must go like the
  // others.
  const std::vector<std::string> temps = {tempPath("Qvx1/report.doc"), tempPath("Qvx2/victim.txt"),
                                          (base_ / "outside" / "direct.txt").string(),
                                          tempPath("Other5/x.txt"), ""};
  BYTE n = 1;
  for (const std::string &temp : temps) {
    AttachmentInfo info;
    info.key = keyOf(n++);
    info.name = "file";
    info.compressionMode = 201;
    info.mode = kStateWritten;
    info.tempFile = temp;
    AddAttachmentInfo(info);
  }

  TidyAttachmentInfo();

  EXPECT_EQ(recordKeyCount(), 0u) << trace();
  // (A look-up makes the profile key of its section again, as the framework does.)
  for (BYTE k = 1; k < n; ++k) {
    AttachmentInfo found;
    EXPECT_FALSE(FindAttachmentInfo(keyOf(k), found)) << "record " << int(k);
  }
  EXPECT_FALSE(fs::exists(base_ / "temp" / "Qvx1"));
  EXPECT_FALSE(fs::exists(base_ / "temp" / "Qvx1.tmp"));
  // symlink_status looks at the link itself, where exists would answer for the folder it leads to.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(base_ / "temp" / "Qvx2")))
      << "the planted link is removed";
  EXPECT_TRUE(fs::exists(base_ / "outside" / "victim.txt")) << "and never followed";
  EXPECT_TRUE(fs::exists(base_ / "outside" / "direct.txt"));
  EXPECT_TRUE(fs::exists(base_ / "temp" / "Other5" / "x.txt"));
  // rfind with position 0 matches at the start of the name alone, so this is a prefix test on what
  // is left in the folder.
  for (const auto &entry : fs::directory_iterator(base_ / "temp"))
    EXPECT_NE(entry.path().filename().string().rfind("Qvt", 0), 0u)
        << "no work folder is left: " << entry.path();
}

TEST_F(AttachmentInfoTest, TidyStopsAtNineHundredAndNinetyNineRecords) {
  platform::win::UniqueKey made(app_->GetSectionKey(kAttachmentsSection));
  for (int i = 0; i < 1005; ++i) {
    char name[40];
    // Pads to 32 hex digits, the length of a 16-byte key written as text. The keys get no values,
    // so the limit is shown to count bare records as well.
    std::snprintf(name, sizeof name, "%032x", i);
    HKEY record = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(made.get(), name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &record, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(record);
  }
  made.reset();
  TidyAttachmentInfo();
  // Of 1005 records one run deletes 999, which leaves 6 for a later run.
  EXPECT_EQ(recordKeyCount(), 6u);
}

TEST_F(AttachmentInfoTest, MadeCopyPathsFollowTheScheme) {
  // MakeTempCopyPath creates the folder and its .tmp file but leaves the file itself to the
  // caller, which is why the test writes it before DeleteTempFile takes all three away.
  std::string path = MakeTempCopyPath("report.doc");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(IsTempCopyPath(path, temp_)) << path;
  std::string folder = path.substr(0, path.find_last_of("/\\"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(folder + ".tmp"));
  writeFile(path, "data");
  EXPECT_TRUE(DeleteTempFile(path));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
  EXPECT_FALSE(DeleteTempFile((base_ / "outside" / "x").string()));
}

TEST(TimeWordTest, ComparesModuloTwoToTheThirtyTwo) {
  struct Case {
    DWORD a;
    DWORD b;
    bool notLater;
  };
  // The rows follow from b minus a modulo 2^32. For 0xFFFFFFF0 and 4 it is 20, a short step
  // forward, so a is not later. For 101 and 100 it is 0xFFFFFFFF, a step back, so a is later.
  const std::vector<Case> cases = {
      {100, 100, true},
      {99, 100, true},
      {101, 100, false},
      {0x7FFFFFFFu, 0x80000005u, true}, // 2038: the signed word wraps
      {0x80000006u, 0x80000005u, false},
      {0xFFFFFFF0u, 0x00000004u, true}, // 2106: the unsigned word wraps
      {0x00000005u, 0x00000004u, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(TimeWordNotLater(c.a, c.b), c.notLater) << std::hex << c.a << " vs " << c.b;
}

class InsertFileChoiceTest : public ClientProfileTest {
protected:
  void SetUp() override {
    ClientProfileTest::SetUp();
    platform::setClock(&clock_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so it must be withdrawn before the fixture goes;
    // otherwise the platform would keep a pointer to a destroyed clock.
    platform::setClock(nullptr);
    ClientProfileTest::TearDown();
  }
  platform::ManualClock clock_;
};

TEST_F(InsertFileChoiceTest, TheChoiceLastsItsPersistenceAcrossEveryWrap) {
  struct Case {
    std::int64_t insertTime;
    int secondsLater;
    bool kept;
  };
  // The choice lasts 20 seconds here and is gone at 21. From 0x7FFFFFF0, 20 seconds lead to
  // 0x80000004, past the signed limit; from 0xFFFFFFF0 they lead to 0x100000004, whose low word is
  // 4.
  const std::vector<Case> cases = {
      {1700000000, 20, true},    {1700000000, 21, false},  {0x7FFFFFF0LL, 20, true},
      {0x7FFFFFF0LL, 21, false}, {0xFFFFFFF0LL, 20, true}, {0xFFFFFFF0LL, 21, false},
  };
  for (const Case &c : cases) {
    putUser("CompressionMode", 201);
    putUser("TempCompressionMode", 203);
    // The profile holds an int, so the time is cut to its low 32 bits first: 0xFFFFFFF0 is stored
    // as -16.
    putUser("InsertFileTime", static_cast<int>(static_cast<std::uint32_t>(c.insertTime)));
    clock_.setUnixTime(c.insertTime + c.secondsLater);
    ResetCompressionTypeFromInsertFile(true);
    EXPECT_EQ(GetTempCompressionMode(), c.kept ? 203 : 201)
        << c.insertTime << " + " << c.secondsLater;
    EXPECT_NE(ProfileGetInt(kUserSettingsSection, "InsertFileTime", 0), 0);
  }
  ResetCompressionTypeFromInsertFile(false);
  // The default of -1 tells a stored 0 from a missing value: called with false, the routine writes
  // the time as 0.
  EXPECT_EQ(ProfileGetInt(kUserSettingsSection, "InsertFileTime", -1), 0);
  EXPECT_EQ(GetTempCompressionMode(), 201);
}

class WriteDataToTempFileTest : public StoreAttachmentTest {};

TEST_F(WriteDataToTempFileTest, TheAttachmentsDataIsCopiedOut) {
  addAttachment("notes.txt", "the attachment's bytes");
  IAttach *attach = attach_.get();
  std::string target = dir_.path() + "/copy.txt";
  ASSERT_TRUE(WriteDataToTempFile(target, attach, 1));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the attachment's bytes");
  // An empty target and a target in a folder that does not exist both fail; the routine does not
  // make the missing folders.
  EXPECT_FALSE(WriteDataToTempFile("", attach, 1));
  EXPECT_FALSE(WriteDataToTempFile(dir_.path() + "/no/such/folder/x", attach, 1));
}

} // namespace

// server/tests/AttachmentRewrite_test.cpp - rewriting a stored attachment, and its failures
//
// A rewrite that fails at any step leaves the stored attachment byte for byte as it was
// and counts nothing; ZIP content is only renamed and marked when it is one plain file;
// the attachment's name never names a file and reaches the archive as a safe base name;
// documents either side of the store's 32 KB and 64 KB marks come back whole.

#include "server/AttachmentRewrite.h"

#include "server/tests/engine_fixture.h"

namespace {

using namespace engine_test;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;

class AttachmentRewriteTest : public EngineFixture {};

const std::string kReport = compressibleText(30000);

TEST_F(AttachmentRewriteTest, AFailureAtAnyStepLeavesTheStoredAttachmentAsItWas) {
  struct {
    const char *step;
    FaultRule rule;
    LONG mode;
    std::string data;
    int result = 1; // Vosk_CompressFolder's: a failed save fails the store
  } cases[] = {
      {"stream write", {"IStream", "Write", E_FAIL, 0, -1}, 0, kReport},
      {"name properties", {"IAttach", "SetProps", MAPI_E_NO_ACCESS, 0, -1}, 0, kReport},
      {"marks", {"IAttach", "SetProps", MAPI_E_NO_ACCESS, 1, -1}, 0, kReport},
      {"attachment save", {"IAttach", "SaveChanges", MAPI_E_NO_ACCESS, 0, -1}, 0, kReport, 0},
      {"message save", {"IMessage", "SaveChanges", MAPI_E_DISK_ERROR, 0, -1}, 0, kReport, 0},
      {"self-extractor gains nothing", {}, 1, noiseBytes(70000)},
      {"archive gains nothing", {}, 0, noiseBytes(70000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    std::string subject = std::string("failing at ") + c.step;
    MessageLayout m = messageWith(subject, {attachment("Report.doc", c.data)});
    m.attachments[0].mimeType = "application/msword";
    addMessage(m);
    StoredAttachment before = stored(subject);
    {
      FaultScope fault;
      if (!c.rule.object.empty())
        platform::mapi::injectFault(c.rule);
      EXPECT_EQ(compressAlice(c.mode), c.result);
    }
    EXPECT_EQ(stats_.attachmentsCompressed, 0);
    EXPECT_EQ(stats_.bytesBefore, 0);
    StoredAttachment after = stored(subject);
    EXPECT_TRUE(after == before) << "name now '" << after.fileName << "', " << after.data.size()
                                 << " bytes, was " << before.data.size();
    // Without the fault the same attachment is compressed: the failure changed nothing
    // that stands in the way (and the next case starts with nothing left to do).
    if (!c.rule.object.empty()) {
      EXPECT_EQ(compressAlice(c.mode), 1);
      EXPECT_EQ(stored(subject).flag, 1);
    }
  }
  const std::string trace = newTrace();
  EXPECT_NE(trace.find("CompressAttachment:No compression done so skip att"), std::string::npos);
  EXPECT_NE(trace.find("CompressAttachment:Archive of 'Report.doc' is not smaller (70000 bytes to "),
            std::string::npos);
}

TEST_F(AttachmentRewriteTest, OneFailingAttachmentDoesNotRideOnItsNeighboursSave) {
  addMessage(
      messageWith("two", {attachment("first.doc", kReport), attachment("second.doc", kReport)}));
  StoredAttachment secondBefore = stored("two", 1);
  {
    FaultScope fault({"IAttach:second.doc", "SetProps", MAPI_E_NO_ACCESS, 0, -1});
    ASSERT_EQ(compressAlice(), 1);
  }
  EXPECT_EQ(stats_.attachmentsCompressed, 1);
  EXPECT_EQ(stored("two", 0).flag, 1);
  EXPECT_TRUE(stored("two", 1) == secondBefore);
}

TEST_F(AttachmentRewriteTest, ZipContentIsMarkedOnlyWhenItIsOnePlainFile) {
  // One member: renamed to the archive's name and marked, its bytes kept, not counted.
  std::string source = dir_.path() + "/inner.txt";
  std::ofstream(source, std::ios::binary) << kReport;
  std::string single = dir_.path() + "/single.zip";
  ASSERT_EQ(platform::zipkit::zipFile(single, source, "inner.txt"), platform::zipkit::kKitOk);
  std::ifstream in(single, std::ios::binary);
  std::string singleBytes(std::istreambuf_iterator<char>(in), {});
  // Two stored members "a.txt" and "b.txt".
  const std::string twoMembers(
      "PK\x03\x04\x14\x00\x00\x00\x00\x00\x9d\x9c\x8f\x5d\x6a\x39\xe0\xd0\x05\x00\x00\x00\x05\x00"
      "\x00\x00\x05\x00\x00\x00"
      "a.txtalphaPK\x03\x04\x14\x00\x00\x00\x00\x00\x9d\x9c\x8f\x5d\x63\x04\x91\x8f\x04\x00\x00"
      "\x00\x04\x00\x00\x00\x05\x00\x00\x00"
      "b.txtbetaPK\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x9d\x9c\x8f\x5d\x6a\x39\xe0\xd0\x05"
      "\x00\x00\x00\x05\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x00"
      "\x00\x00\x00"
      "a.txtPK\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x9d\x9c\x8f\x5d\x63\x04\x91\x8f\x04\x00"
      "\x00\x00\x04\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x28\x00"
      "\x00\x00"
      "b.txtPK\x05\x06\x00\x00\x00\x00\x02\x00\x02\x00\x66\x00\x00\x00\x4f\x00\x00\x00\x00\x00",
      203);
  std::string padded = twoMembers + std::string(4000, '\0'); // past the 1 KB minimum
  addMessage(
      messageWith("one member", {attachment("data.bin", singleBytes + std::string(4000, '\0'))}));
  addMessage(messageWith("two members", {attachment("bundle.jar", padded)}));
  StoredAttachment twoBefore = stored("two members");

  ASSERT_EQ(compressAlice(), 1);
  EXPECT_EQ(stats_.attachmentsCompressed, 0);
  StoredAttachment one = stored("one member");
  EXPECT_EQ(one.fileName, "data.ZIP");
  EXPECT_EQ(one.realName, "data.bin");
  EXPECT_EQ(one.flag, 1);
  EXPECT_EQ(one.data, singleBytes + std::string(4000, '\0'));
  EXPECT_TRUE(stored("two members") == twoBefore);
}

TEST_F(AttachmentRewriteTest, TheNameNeverNamesAFileAndReachesTheArchiveAsABaseName) {
  // The member's name is also the former-name mark; the archive's name, shown, is made
  // from it.
  struct {
    const char *subject;
    const char *shortName;
    const char *longName;
    const char *member;
    const char *shown;
  } cases[] = {
      {"climbing", "../../../escape.doc", "", "escape.doc", "escape.ZIP"},
      {"backslashes", "x.doc", "..\\..\\escape.doc", "x.doc", "x.ZIP"},
      {"control characters", "bad\x01name.doc", "", "badname.doc", "badname.ZIP"},
      {"leading dot", ".hidden", "", "hidden", "hidden.ZIP"},
      {"49 characters", "short.doc", "a123456789b123456789c123456789d123456789e1234.doc",
       "a123456789b123456789c123456789d123456789e1234.doc",
       "a123456789b123456789c123456789d123456789e1234.ZIP"},
      {"50 characters", "short.doc", "a123456789b123456789c123456789d123456789e12345.doc",
       "short.doc", "short.ZIP"},
  };
  for (const auto &c : cases) {
    MessageLayout m = messageWith(c.subject, {attachment(c.shortName, kReport)});
    m.attachments[0].longFileName = c.longName;
    addMessage(m);
  }
  ASSERT_EQ(compressAlice(), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subject);
    StoredAttachment a = stored(c.subject);
    ASSERT_EQ(a.flag, 1);
    auto member = unzipped(a.data);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->first, c.member);
    EXPECT_EQ(member->second, kReport);
    EXPECT_EQ(a.realName, c.member);
    EXPECT_EQ(a.fileName, c.shown);
    EXPECT_EQ(a.longName, c.shown);
    EXPECT_EQ(a.displayName, c.shown);
  }
  // Nothing was left behind or written outside the work folders.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();
  auto temp = std::filesystem::path(dir_.path()) / "temp";
  if (std::filesystem::exists(temp)) {
    for (const auto &entry : std::filesystem::directory_iterator(temp))
      EXPECT_NE(entry.path().filename().string().rfind(kWorkFolderPrefix, 0), 0u) << entry.path();
  }
}

TEST_F(AttachmentRewriteTest, NamesAndPathsFollowTheirRules) {
  EXPECT_EQ(AttachmentRewrite::ReplaceExtension("Report.final.doc", ".ZIP"), "Report.final.ZIP");
  EXPECT_EQ(AttachmentRewrite::ReplaceExtension("README", ".EXE"), "README.EXE");
  EXPECT_EQ(AttachmentRewrite::SafeMemberName(".."), std::nullopt);
  EXPECT_EQ(AttachmentRewrite::SafeMemberName("a/b\\..\\"), std::nullopt);
  EXPECT_EQ(AttachmentRewrite::SafeMemberName("C:evil.txt"), SString("Cevil.txt"));
  for (auto [path, valid] :
       {std::pair{"C:\\temp", true}, std::pair{"\\\\srv\\share", true}, std::pair{"\\\\-x", false},
        std::pair{"temp\\x", false}, std::pair{"C:", false}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(AttachmentRewrite::IsValidPathPrefix(path), valid);
  }
  EXPECT_TRUE(AttachmentRewrite::IsOffice2007("Plan.docx", "DOCX,,PPTX"));
  EXPECT_FALSE(AttachmentRewrite::IsOffice2007("Plan.doc", "DOCX,PPTX"));
  EXPECT_FALSE(AttachmentRewrite::IsOffice2007("DOCX", "DOCX"));
  // A share that is not there is refused before anything is made.
  EXPECT_FALSE(AttachmentRewrite::EnsureFolderExists("\\\\NOSUCH\\share\\work"));
}

// Stored data over 32 KB lives in blobs read a chunk at a time, so documents and archives
// either side of that and of the 64 KB chunk must come back whole.
TEST_F(AttachmentRewriteTest, DocumentsOfAnySizeComeBackByteForByte) {
  const size_t sizes[] = {32767, 32768, 32769, 65535, 65536, 65537, 100000, 300000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // Half noise keeps the archive of the larger documents over 32 KB too.
    std::string document = compressibleText(size / 2) + noiseBytes(size - size / 2);
    std::string subject = "document of " + std::to_string(size) + " bytes";
    addMessage(messageWith(subject, {attachment("Report.doc", document)}));
    ASSERT_EQ(stored(subject).data, document);
    ASSERT_EQ(compressAlice(), 1);
    StoredAttachment a = stored(subject);
    EXPECT_EQ(a.fileName, "Report.ZIP");
    auto member = unzipped(a.data);
    ASSERT_TRUE(member.has_value()) << a.data.size() << " stored bytes";
    EXPECT_EQ(member->first, "Report.doc");
    EXPECT_TRUE(member->second == document) << member->second.size() << " bytes came back";
  }
}

TEST_F(AttachmentRewriteTest, AnOfficeDocumentIsZippedThoughItsDataIsAnArchive) {
  std::string source = dir_.path() + "/doc.xml";
  std::ofstream(source, std::ios::binary) << kReport;
  std::string docx = dir_.path() + "/plan.docx";
  ASSERT_EQ(platform::zipkit::zipFile(docx, source, "word/document.xml"), platform::zipkit::kKitOk);
  std::ifstream in(docx, std::ios::binary);
  std::string docxBytes(std::istreambuf_iterator<char>(in), {});
  docxBytes += std::string(5000, ' ');
  addMessage(messageWith("office", {attachment("Plan.docx", docxBytes)}));
  ASSERT_EQ(compressAlice(), 1);
  StoredAttachment a = stored("office");
  EXPECT_EQ(a.fileName, "Plan.ZIP");
  EXPECT_EQ(stats_.attachmentsCompressed, 1);
  auto member = unzipped(a.data);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->first, "Plan.docx");
  EXPECT_EQ(member->second, docxBytes);
}

} // namespace

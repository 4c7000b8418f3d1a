// zipobject/tests/QARV_host_test.cpp - QARV.ZIP loaded by the automation host in another
// process, as a script uses it: Initialise on a profile's session, CompressMessage,
// DecompressAttachment with the script's save, and the result codes

#include "zipobject/tests/zip_fixture.h"

#include "platform/com/registration.h"

#include <gtest/gtest.h>

namespace {

using namespace zip_test;

// These operands name MAPI objects as text, because the host runs in another process and cannot be
// given this one's pointers. The 0 in the attachment's operand picks the first attachment, the one
// that stored("report", 0) reads back here.
constexpr char kMessage[] = "mapi-message:alice:Top of Information Store/Inbox:report";
constexpr char kLocked[] = "mapi-message:alice:Top of Information Store/Inbox:locked";
constexpr char kFirstAttachment[] = "mapi-attachment:alice:0:Top of Information Store/Inbox:report";

// Each test registers the class anew from the library's own registration script, then lets the
// host create it by ProgID, so registration, class factory and dispatch are exercised together.
class QarvHost : public ZipFixture {
protected:
  void SetUp() override {
    ZipFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // looked for here before going on.
    if (HasFatalFailure())
      return;
    std::string script = readFileBytes(std::string(PLIM_SOURCE_DIR) + "/zipobject/QARV.rgs");
    ASSERT_FALSE(script.empty());
    platform::com::RegistryReplacement module{"MODULE", QARV_MODULE};
    ASSERT_EQ(platform::com::applyRegistryScript(script, true, {&module, 1}), S_OK);
  }

  // Runs the host on QARV.ZIP with the operations given; its output.
  std::string host(const std::vector<std::string> &operations) {
    // Every run is a new process and so a new, uninitialised object. Operations that need a
    // session must follow an Initialise in the same list.
    std::vector<std::string> command = {AUTOMATION_HOST, "--inproc", "QARV.ZIP"};
    command.insert(command.end(), operations.begin(), operations.end());
    auto run = platform::zipkit::testing::runTool(command);
    lastStatus_ = run.exitCode;
    return run.output;
  }

  static bool has(const std::string &output, const std::string &line) {
    // This is a plain substring search, so an expected text may stop after the result code and
    // still match.
    return output.find(line) != std::string::npos;
  }

  int lastStatus_ = -1;
};

TEST_F(QarvHost, AScriptCompressesAMessageAndDecompressesAnAttachmentBackToTheOriginal) {
  platform::mapi::AttachmentLayout byReference = attachmentOf("linked.doc", 100000);
  byReference.method = ATTACH_BY_REFERENCE;
  addMessage(messageOf("report", {attachmentOf("report.pdf", 100000, "application/pdf"),
                                  attachmentOf("tiny.txt", 500), byReference,
                                  attachmentOf("photo.jpg", 100000, "image/jpeg")}));
  addMessage(messageOf("locked", {attachmentOf("report.pdf", 100000)}, true));
  // The ban has to be in place before the host starts, since its Initialise and CompressMessage
  // run to the end inside one call.
  writeSettings("BannedExtensions=JPG\r\n");
  // Taken before compression overwrites the attachment; the restored one is compared with it field
  // by field at the end.
  StoredAttachment original = stored("report", 0);

  std::string out =
      host({"--", "call", "Initialise", "mapi-session:alice", "bool:true", "--", "call",
            "CompressMessage", kMessage, "--", "call", "CompressMessage", kLocked});
  EXPECT_EQ(lastStatus_, 0) << out;
  EXPECT_TRUE(has(out, "Initialise: hr=0x00000000 result=True")) << out;
  EXPECT_TRUE(has(out, "CompressMessage: hr=0x00000000 result=True")) << out;
  EXPECT_TRUE(has(out, "CompressMessage: hr=0x00000000 result=False")) << "the read-only one";
  std::string trace = traced();
  EXPECT_TRUE(has(trace, "DetermineServerDetails:Determined server=SRV1 in org=Org, site=Site"))
      << trace;

  StoredAttachment compressed = stored("report", 0);
  EXPECT_EQ(compressed.fileName, "report.ZIP");
  EXPECT_EQ(compressed.displayName, "report.ZIP");
  EXPECT_EQ(compressed.mimeType, "application/x-zip-compressed");
  EXPECT_EQ(compressed.realName, "report.pdf");
  EXPECT_EQ(compressed.flag, 1);
  EXPECT_EQ(compressed.data.substr(0, 4), std::string("PK\x03\x04", 4));
  // Number 1 is too small, 2 is attached by reference and 3 has a banned ending. A mark that was
  // never written reads as nullopt, which differs from the 0 that decompression leaves.
  for (ULONG left : {1u, 2u, 3u})
    EXPECT_EQ(stored("report", left).flag, std::nullopt) << left;
  EXPECT_EQ(stored("report", 3).fileName, "photo.jpg") << "banned by the central settings";
  EXPECT_EQ(stored("locked", 0).flag, std::nullopt);

  // The second host knows nothing of the first one's session, so it initialises again. The save
  // operation is needed because DecompressAttachment changes the open attachment without saving
  // it.
  out = host({"--", "call", "Initialise", "mapi-session:alice", "bool:false", "--", "call",
              "GetCompName", kFirstAttachment, "--", "call", "DecompressAttachment",
              kFirstAttachment, "--", "save", kFirstAttachment});
  EXPECT_EQ(lastStatus_, 0) << out;
  EXPECT_TRUE(has(out, "GetCompName: hr=0x00000000 result=report.pdf (Compressed)")) << out;
  EXPECT_TRUE(has(out, "DecompressAttachment: hr=0x00000000 result=report.pdf")) << out;
  EXPECT_TRUE(has(out, "save: hr=0x00000000")) << out;

  StoredAttachment restored = stored("report", 0);
  // Comparing inside EXPECT_TRUE keeps 100000 bytes of data out of a failure message.
  EXPECT_TRUE(restored.data == original.data);
  EXPECT_EQ(restored.fileName, original.fileName);
  EXPECT_EQ(restored.longFileName, original.longFileName);
  EXPECT_EQ(restored.displayName, original.displayName);
  EXPECT_EQ(restored.extension, original.extension);
  EXPECT_EQ(restored.mimeType, original.mimeType);
  EXPECT_EQ(restored.flag, 0);
}

TEST_F(QarvHost, TheResultCodesReachTheScript) {
  addMessage(messageOf("report", {attachmentOf("report.pdf", 100000)}));
  struct Case {
    std::vector<std::string> operations;
    const char *want;
  } cases[] = {
      {{"--", "get", "About"},
       "About: hr=0x00000000 result=Qarv Systems ZIP helper class version 2 diag 3"},
      {{"--", "call", "CompressMessage", kMessage}, "CompressMessage: hr=0x80000009"},
      {{"--", "call", "Initialise", "str:alice", "bool:true"}, "Initialise: hr=0x80000001"},
      {{"--", "call", "Initialise", "mapi-session:alice", "bool:true", "--", "call",
        "DecompressAttachment", kMessage},
       "DecompressAttachment: hr=0x80000001"},
  };
  // Each case gets its own host. The second calls CompressMessage with no session, the third
  // passes a string as the session, and the fourth passes a message where an attachment is wanted.
  for (const Case &c : cases) {
    std::string out = host(c.operations);
    EXPECT_TRUE(has(out, c.want)) << out;
  }
  // None of the cases gets as far as compressing, so the stored name must be unchanged.
  EXPECT_EQ(stored("report", 0).fileName, "report.pdf");
}

} // namespace

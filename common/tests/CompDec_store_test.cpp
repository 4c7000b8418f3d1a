// common/tests/CompDec_store_test.cpp - an attachment of a real store compressed and back
//
// The calls the administration and web pieces make on an attachment's data stream:
// the labelled suitability test, the short-name step, compression into the stream and
// the two-argument decompression, which takes one-member archives only.

#include "common/CompDec.h"

#include "common/ExchangeTableAccess.h"

#include "common/tests/mapi_fixture.h"

#include "platform/zipkit/zipkit.h"

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// Binary mode keeps the bytes as they lie on disk. A file that cannot be opened reads as an empty
// string, so a missing target shows up as a content mismatch and not as an error here.
std::string readFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with one message in alice's inbox that carries one attachment; the tests
// replace its data through openAttachment, save it, and open it again to read back what the store
// kept.
class CompDecStoreTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    // Both halves of the kit are started before cd_ is used, since the tests compress as well as
    // decompress.
    ASSERT_TRUE(platform::zipkit::zipProcessInit(nullptr));
    ASSERT_TRUE(platform::zipkit::unzipProcessInit(nullptr));
    work_ = dir_.path() + "/work";
    fs::create_directory(work_);
    cd_.SetTempDirectory(work_.c_str());
    auto inbox = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok());
    platform::mapi::MessageLayout message;
    message.subject = "figures";
    platform::mapi::AttachmentLayout attachment;
    attachment.fileName = "Annual report 2009.xlsx";
    attachment.data = "placeholder";
    message.attachments.push_back(attachment);
    ASSERT_TRUE(builder_->addMessage(inbox.value(), message).ok());
    session_ = logon("alice");
    store_ = privateStore(session_.get());
  }
  // The store goes before the session it was opened from, and both go before the base fixture
  // takes down what they rest on.
  void TearDown() override {
    store_.reset();
    session_.reset();
    MapiFixture::TearDown();
  }

  // The data stream of the inbox's one attachment, opened for writing or reading.
  struct Attachment {
    // The stream's owners are kept beside it because a write is finished through them: release
    // data, then save attach, then save message.
    ComPtr<IMessage> message;
    ComPtr<IAttach> attach;
    ComPtr<IStream> data;
  };
  // Walks from the store to the inbox, its contents table, the entry ID in row 0, the message and
  // its attachment 0. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  Attachment openAttachment(bool forWriting) {
    Attachment a;
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> inboxId;
    EXPECT_EQ(HrMAPIFindInbox(store_.get(), &cb, inboxId.put()), S_OK);
    ULONG type = 0;
    ComPtr<IMAPIFolder> inbox;
    EXPECT_EQ(store_->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN *>(inbox.put())),
              S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(inbox->GetContentsTable(0, table.put()), S_OK);
    // One column is enough, as the row only has to yield the entry ID that OpenEntry takes next.
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
    ExchangeEntryId id;
    EXPECT_TRUE(rows.LoadRow(0) && rows.GetEntryId(0, id));
    // The same access goes to the message and the attachment, because saving the stream's new data
    // needs both to be modifiable.
    const ULONG access = forWriting ? MAPI_MODIFY : 0;
    EXPECT_EQ(store_->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, access, &type,
                                reinterpret_cast<LPUNKNOWN *>(a.message.put())),
              S_OK);
    EXPECT_EQ(a.message->OpenAttach(0, nullptr, access, a.attach.put()), S_OK);
    EXPECT_EQ(a.attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, forWriting ? STGM_WRITE : 0,
                                     forWriting ? MAPI_MODIFY : 0,
                                     reinterpret_cast<LPUNKNOWN *>(a.data.put())),
              S_OK);
    return a;
  }

  // Replaces the attachment's data by the ZIP of a file of that name and content.
  void storeCompressed(const std::string &name, const std::string &content) {
    std::string source = dir_.path() + "/" + name;
    std::ofstream(source, std::ios::binary) << content;
    Attachment a = openAttachment(true);
    // Empties the stream first, so nothing of the old data can remain around the archive.
    ASSERT_EQ(a.data->SetSize(ULARGE_INTEGER{}), S_OK);
    ULONGLONG written = 0;
    ASSERT_TRUE(cd_.CompressFileToStream(source.c_str(), a.data.get(), false, 0, &written, false));
    // The stream is released before its attachment is saved, and the attachment before the
    // message: in MAPI an attachment's changes become permanent only with the message's own
    // SaveChanges.
    a.data.reset();
    ASSERT_EQ(a.attach->SaveChanges(0), S_OK);
    ASSERT_EQ(a.message->SaveChanges(0), S_OK);
  }

  std::string work_;
  CompressionDecompression cd_;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

TEST_F(CompDecStoreTest, AStoredAttachmentComesBackByteForByte) {
  std::string content;
  // Gives 6690 bytes: 400 rows of 14 fixed characters plus 1090 digits, well above the 1K below
  // which a file is refused.
  for (int i = 0; i < 400; ++i)
    content += "row " + std::to_string(i) + ";12;34;56\n";
  SString reason;
  const char *name = "Annual report 2009.xlsx";
  ASSERT_TRUE(CompressionDecompression::IsFileSuitableForCompression(
      "Compressing1", name, static_cast<LONGLONG>(content.size()), false, "exe,dll", 0, reason));
  storeCompressed(name, content);

  // Opened anew, so the bytes come from the saved message and not from the handles that wrote
  // them.
  Attachment stored = openAttachment(false);
  std::string target = dir_.path() + "/out/" +
                       std::string(CompressionDecompression::ConvertToShortFilename(name, 1));
  fs::create_directory(dir_.path() + "/out");
  ASSERT_TRUE(cd_.DecompressStreamToFile(stored.data.get(), target.c_str()));
  EXPECT_EQ(fs::path(target).filename(), "Annualre.xls");
  EXPECT_EQ(readFileBytes(target), content);
}

TEST_F(CompDecStoreTest, TwoArgumentDecompressionTakesOneMemberArchivesOnly) {
  // Two members written into the attachment: never the last one picked as the file.
  std::string zip = dir_.path() + "/two.zip";
  // The script sits in double quotes for the shell, so its Python strings use single quotes; the
  // archive's path follows as sys.argv[1].
  std::string make = "python3 -c \"import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "  z.writestr('first.txt', 'first'); z.writestr('second.txt', 'second')\" '" +
                     zip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    // The block ends the writing handles' life before the attachment is opened again for reading.
    Attachment a = openAttachment(true);
    std::string bytes = readFileBytes(zip);
    ULONG done = 0;
    ASSERT_EQ(a.data->SetSize(ULARGE_INTEGER{}), S_OK);
    ASSERT_EQ(a.data->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done), S_OK);
    a.data.reset();
    ASSERT_EQ(a.attach->SaveChanges(0), S_OK);
    ASSERT_EQ(a.message->SaveChanges(0), S_OK);
  }
  std::string target = dir_.path() + "/picked.txt";
  Attachment stored = openAttachment(false);
  EXPECT_FALSE(cd_.DecompressStreamToFile(stored.data.get(), target.c_str()));
  EXPECT_FALSE(fs::exists(target));
  // The refused call may have moved the stream's position, so the second attempt starts again from
  // byte 0.
  LARGE_INTEGER start{};
  ASSERT_EQ(stored.data->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_TRUE(cd_.DecompressStreamToFile(stored.data.get(), target.c_str(), true))
      << "with the count check the last member is taken";
  EXPECT_EQ(readFileBytes(target), "second");
}

// Style 1 drops spaces and cuts the base to eight characters: "Annual report 2009" becomes
// "Annualreport2009", then "Annualre". Style 2 keeps six and adds "~1", again eight. Style 0
// leaves this name alone.
TEST(CompDecShortName, TheStepOfACompressedFilesNewName) {
  struct Case {
    const char *name;
    int style;
    const char *want;
  } cases[] = {
      {"Annual report 2009.ZIP", 1, "Annualre.ZIP"},
      {"Annual report 2009.ZIP", 2, "Annual~1.ZIP"},
      {"a.b.c.ZIP", 1, "abc.ZIP"},   // extra dots dropped, never made "_"
      {"short.ZIP", 1, "short.ZIP"}, // needs no change
      {"short.ZIP", 2, "short.ZIP"},
      {".profile", 1, "1.pro"},
      {"Annual report 2009.ZIP", 0, "Annual report 2009.ZIP"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CompressionDecompression::ConvertToShortFilename(c.name, c.style), SString(c.want))
        << c.name << " style " << c.style;
}

} // namespace

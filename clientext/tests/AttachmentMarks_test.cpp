// clientext/tests/AttachmentMarks_test.cpp - marks and names of attachments in a real store
//
// The new pair of marks wins over the older named pair; half a new pair sends the read
// to the older pair, which resolves only where PR_MAPPING_SIGNATURE can be read; a mark
// that cannot be written fails the routine that writes it; names follow the data
// ("PK", "MZ" with and without the ZIP end record); former names from received mail are
// reduced to safe base names or the rename is refused.

#include "clientext/AttachmentMarks.h"

#include "clientext/tests/store_attachment.h"

#include "platform/mapi/mapi_fault.h"

#include <optional>

namespace {

using platform::mapi::makeBinary;
using platform::mapi::makeLong;
using platform::mapi::makeString;

// A named property is identified by this set together with its string name. It is not const
// because MAPINAMEID takes a pointer to a changeable GUID.
GUID kOldSet = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Only the opening four bytes make this look like an archive; the rest is filler that no ZIP
// reader could unpack. That is enough, since the naming goes by signature.
const std::string kZipData = std::string("PK\x03\x04", 4) + std::string(40, 'z');

// A program with a ZIP end record 22 bytes before its end.
std::string selfExtractor() {
  std::string data = "MZ" + std::string(100, 'x');
  // 4 signature bytes and 18 zeros make 22, the size of an end record without a comment. The zeros
  // need the counted constructor, as a literal would end at the first one.
  data += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  return data;
}

class AttachmentMarksTest : public StoreAttachmentTest {
protected:
  // Writes the older named pair on the open attachment.
  void writeOldPair(const char *name, LONG flag) {
    MAPINAMEID nameId{&kOldSet, MNID_STRING, {}};
    nameId.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(u"PlimCompName"));
    MAPINAMEID flagId{&kOldSet, MNID_STRING, {}};
    flagId.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(u"PlimCompFlag"));
    LPMAPINAMEID names[] = {&nameId, &flagId};
    LPSPropTagArray ids = nullptr;
    // MAPI_CREATE registers names the store has not seen yet. The tags come back in the order of
    // the names, the name first and the flag second, and without a type, so CHANGE_PROP_TYPE adds
    // it before SetProps.
    ASSERT_EQ(attach_->GetIDsFromNames(2, names, MAPI_CREATE, &ids), S_OK);
    // Takes over the array that MAPI allocated, so it is freed on every way out below, a failed
    // assertion included.
    platform::mapi::MapiBuffer<SPropTagArray> held(ids);
    SPropValue values[2] = {};
    values[0].ulPropTag = CHANGE_PROP_TYPE(ids->aulPropTag[0], PT_STRING8);
    values[0].Value.lpszA = const_cast<LPSTR>(name);
    values[1].ulPropTag = CHANGE_PROP_TYPE(ids->aulPropTag[1], PT_LONG);
    values[1].Value.l = flag;
    ASSERT_EQ(attach_->SetProps(2, values, nullptr), S_OK);
  }
};

TEST_F(AttachmentMarksTest, TheNewPairWinsAndHalfAPairFallsBackToTheOldOne) {
  // The signature is what lets the older pair be resolved; the next test leaves it out and finds
  // nothing.
  addAttachment("report.ZIP", kZipData, {makeBinary(PR_MAPPING_SIGNATURE, "0123456789abcdef")});
  writeOldPair("old-name.doc", 1);
  OldMarkTags tags;
  LONG flag = -1;
  // The flag starts at -1, so the 1 checked next must come from the call. The tags resolved here
  // are passed on to the later calls.
  EXPECT_EQ(GetCompressedNameFromAttachment(attach_.get(), flag, tags), "old-name.doc");
  EXPECT_EQ(flag, 1);
  EXPECT_NE(tags.nameTag, 0u);

  SPropValue half{};
  half.ulPropTag = PR_ATT_REAL_NAME;
  half.Value.lpszA = const_cast<LPSTR>("half.doc");
  ASSERT_EQ(attach_->SetProps(1, &half, nullptr), S_OK);
  EXPECT_EQ(GetCompressedNameFromAttachment(attach_.get(), flag, tags), "old-name.doc")
      << "a name without its flag is no pair";

  // Completes the new pair while the older one is still on the attachment, so the next read shows
  // which of the two wins.
  ASSERT_TRUE(SetCompressedNameIntoAttachment(attach_.get(), "report.doc", 1));
  EXPECT_EQ(GetCompressedNameFromAttachment(attach_.get(), flag, tags), "report.doc");
  EXPECT_EQ(flag, 1);
}

TEST_F(AttachmentMarksTest, WithoutAMappingSignatureNoOldMarksAreFound) {
  addAttachment("report.ZIP", kZipData);
  writeOldPair("old-name.doc", 1);
  OldMarkTags tags;
  LONG flag = -1;
  EXPECT_EQ(GetCompressedNameFromAttachment(attach_.get(), flag, tags), "");
  // Marks that are not found are reported as an empty name with flag 0; the flag does not keep the
  // -1 it came in with.
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(tags.nameTag, 0u) << "left unresolved, so the next attachment tries again";
  EXPECT_EQ(tags.flagTag, 0u);
}

TEST_F(AttachmentMarksTest, AFailedMarkFailsTheAttachment) {
  addAttachment("report.doc", kZipData);
  // Set up after addAttachment, so the fault strikes the routines under test and not the making of
  // the attachment.
  platform::mapi::FaultScope fault({"IAttach", "SetProps", MAPI_E_NO_ACCESS});
  EXPECT_FALSE(SetCompressedNameIntoAttachment(attach_.get(), "report.doc", 1));
  EXPECT_FALSE(SetNamesGivenData(attach_.get()));
  ExchangeEntryId key;
  EXPECT_FALSE(WriteNewRecordKey(attach_.get(), key));
  // The key stays empty on failure, so a caller cannot file a record under a key that the
  // attachment does not carry.
  EXPECT_EQ(key.GetSize(), 0u);
}

TEST_F(AttachmentMarksTest, ASaveThatFailsFailsTheNaming) {
  addAttachment("report.doc", kZipData);
  // Here SetProps works and the save alone fails. Names that were set but not saved must still
  // count as a failure.
  platform::mapi::FaultScope fault({"IAttach", "SaveChanges", MAPI_E_DISK_ERROR});
  EXPECT_FALSE(SetNamesGivenData(attach_.get()));
}

TEST_F(AttachmentMarksTest, NamesFollowTheDataWithMarksAndMimeTag) {
  addAttachment("report.doc", kZipData, {}, "application/msword");
  ASSERT_TRUE(SetNamesGivenData(attach_.get()));
  // Opened again so that the checks read what was saved, not changes pending on the earlier
  // object.
  openAttachment(0);
  for (ULONG tag :
       {PR_ATTACH_FILENAME, PR_ATTACH_PATHNAME, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME})
    EXPECT_EQ(text(tag), "report.ZIP") << std::hex << tag;
  EXPECT_EQ(text(PR_ATTACH_EXTENSION), ".ZIP");
  EXPECT_EQ(text(PR_ATTACH_MIME_TAG), "application/x-zip-compressed");
  EXPECT_EQ(text(PR_ATT_REAL_NAME), "report.doc");
  EXPECT_EQ(number(PR_ATT_COMPRESSED), 1);
}

TEST_F(AttachmentMarksTest, AnAttachmentWithoutMimeTagKeepsHavingNone) {
  // Opening with MZ is enough for SetNamesGivenData. SetNameFromRealData is stricter and also
  // wants the ZIP end record, as its test below shows.
  addAttachment("setup.dat", "MZ" + std::string(30, 'p'));
  ASSERT_TRUE(SetNamesGivenData(attach_.get()));
  openAttachment(0);
  EXPECT_EQ(text(PR_DISPLAY_NAME), "setup.EXE");
  EXPECT_EQ(text(PR_ATTACH_MIME_TAG), "<missing>");
}

TEST_F(AttachmentMarksTest, UnfamiliarDataKeepsItsName) {
  addAttachment("notes.txt", "plain text");
  // False here means that nothing was recognised. Neither name nor mark may change, or the
  // attachment would later pass for a compressed one.
  EXPECT_FALSE(SetNamesGivenData(attach_.get()));
  openAttachment(0);
  EXPECT_EQ(text(PR_DISPLAY_NAME), "notes.txt");
  EXPECT_EQ(text(PR_ATT_REAL_NAME), "<missing>");
}

TEST_F(AttachmentMarksTest, ARecordKeyIsSixteenSavedBytes) {
  addAttachment("report.doc", kZipData);
  ExchangeEntryId key;
  // The test does not save anything itself, so the key can be read back below only if
  // WriteNewRecordKey saved it.
  ASSERT_TRUE(WriteNewRecordKey(attach_.get(), key));
  EXPECT_EQ(key.GetSize(), 16u);
  openAttachment(0);
  platform::mapi::MapiBuffer<SPropValue> stored;
  ASSERT_EQ(HrGetOneProp(attach_.get(), PR_ATT_RECORD_KEY, stored.put()), S_OK);
  EXPECT_TRUE(ExchangeEntryId(stored->Value.bin.cb, stored->Value.bin.lpb).IsEqual(key));
}

TEST_F(AttachmentMarksTest, FormerNamesFromMailAreReducedOrRefused) {
  struct Case {
    std::string former;
    std::optional<std::string> renamed; // nothing: refused
    std::string extension;
  };
  // What follows the last slash of either kind is kept, so ..\..\Windows\win.ini becomes win.ini.
  // Line breaks, a colon, a bare ".." and a space in the extension lead to refusal. The extension
  // starts at the last dot: .profile is all extension, while README and "x." have none.
  const std::vector<Case> cases = {
      {"report.doc", "report.doc", ".doc"},
      {"../x.doc", "x.doc", ".doc"},
      {"a\\b.txt", "b.txt", ".txt"},
      {"..\\..\\Windows\\win.ini", "win.ini", ".ini"},
      {"evil\r\n.doc", std::nullopt, ""},
      {"C:boot.ini", std::nullopt, ""},
      {".profile", ".profile", ".profile"},
      {"README", "README", ""},
      {"..", std::nullopt, ""},
      {"x.d c", std::nullopt, ""},
      {"x.", "x.", ""},
  };
  for (const Case &c : cases) {
    // Gives each row a fresh store. The framework's own SetUp before the test and TearDown after
    // it still pair up with these two calls.
    TearDown();
    SetUp();
    // The data must not open like an archive, since archive data is not renamed back, whatever its
    // marks say.
    addAttachment("report.ZIP", "not an archive",
                  {makeString(PR_ATT_REAL_NAME, c.former), makeLong(PR_ATT_COMPRESSED, 1)});
    OldMarkTags tags;
    EXPECT_EQ(SetNamesToNonZipIfDataNonZip(attach_.get(), tags), c.renamed.has_value()) << c.former;
    openAttachment(0);
    EXPECT_EQ(text(PR_DISPLAY_NAME), c.renamed.value_or("report.ZIP")) << c.former;
    EXPECT_EQ(text(PR_ATTACH_FILENAME), c.renamed.value_or("report.ZIP")) << c.former;
    if (c.renamed) {
      EXPECT_EQ(text(PR_ATTACH_EXTENSION), c.extension) << c.former;
    }
  }
}

TEST_F(AttachmentMarksTest, ArchiveDataIsNotRenamedBack) {
  addAttachment("report.ZIP", kZipData,
                {makeString(PR_ATT_REAL_NAME, "report.doc"), makeLong(PR_ATT_COMPRESSED, 1)});
  OldMarkTags tags;
  // The marks ask for report.doc, but the data is still an archive, and giving it the former name
  // would make it open as the wrong type.
  EXPECT_FALSE(SetNamesToNonZipIfDataNonZip(attach_.get(), tags));
}

TEST_F(AttachmentMarksTest, ReceivedNamesAreCorrectedFromTheRealData) {
  struct Case {
    std::string data;
    std::optional<std::string> renamed;
  };
  // PK must be followed by the bytes 3 and 4, so an end record at the very start does not count.
  // MZ needs an end record near the end of the data, which sets a self-extractor apart from a
  // plain program.
  const std::vector<Case> cases = {
      {kZipData, "report.ZIP"},
      {selfExtractor(), "report.EXE"},
      {"MZ" + std::string(100, 'x'), std::nullopt}, // a plain program
      {"PK\x05\x06" + std::string(30, 'y'), std::nullopt},
      {"%PDF-1.4", std::nullopt},
      {"PK", std::nullopt}, // fewer bytes than asked for
  };
  for (const Case &c : cases) {
    TearDown();
    SetUp();
    addAttachment("report.dat", c.data);
    SString name = "report.dat";
    bool stored = false;
    // The name is both input and result: a rename changes the caller's string as well as the
    // attachment. The callback runs in the rows that rename and in no other.
    EXPECT_EQ(SetNameFromRealData(attach_.get(), name, [&](IAttach *) { stored = true; }),
              c.renamed.has_value());
    EXPECT_EQ(stored, c.renamed.has_value()) << "the properties are stored before a rename";
    EXPECT_EQ(std::string(name), c.renamed.value_or("report.dat"));
    openAttachment(0);
    EXPECT_EQ(text(PR_ATTACH_LONG_FILENAME), c.renamed.value_or("report.dat"));
  }
}

TEST(CompressedNameTest, TheLastDotDecides) {
  // Only the part after the last dot is replaced, so data.tar.gz keeps .tar; a name without a dot
  // gets the extension added.
  EXPECT_EQ(CompressedNameFor("data.tar.gz", kZipExtension, false), "data.tar.ZIP");
  EXPECT_EQ(CompressedNameFor("README", kZipExtension, false), "README.ZIP");
  EXPECT_EQ(CompressedNameFor("report.doc", kExeExtension, false), "report.EXE");
}

} // namespace

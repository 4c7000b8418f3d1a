// platform/smtp/tests/ado_stream_test.cpp - ADO's Stream in memory
//
// Reads in chunks ending in an empty array, the position rules of Type and Charset,
// writes that overwrite and grow, SetEOS, text in Unicode and other charsets, files,
// a closed stream, Flush handing changed data to its owner only, and CopyTo.

#include "platform/smtp/ado.h"

#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::smtp::createAdoStream;

// Builds streams with createAdoStream from literal bytes, drives them through their COM methods
// and compares return codes, content and position. A stream has one position that reads, writes,
// SetEOS and CopyTo share, so the tests go back to 0 before they read a result or change the type.
// The small helpers check with EXPECT and still return a value, which lets the calling test carry
// on. RecordingOwner plays the object that receives flushed data and can be told to fail.
std::vector<BYTE> asBytes(std::string_view t) { return std::vector<BYTE>(t.begin(), t.end()); }

// The variant type is checked on empty reads too, so the end of the stream must still give a byte
// array. The fallback text differs from what the tests expect, so a failed conversion shows up in
// the comparison.
std::string readBytes(_Stream* stream, LONG count) {
  Variant value;
  EXPECT_EQ(stream->Read(count, &value), S_OK);
  EXPECT_EQ(value.vt, VT_ARRAY | VT_UI1);
  auto bytes = platform::com::bytesOfVariant(value);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<not bytes>";
}

// Starts from -1, which put_Position refuses, so an untouched output can't pass for a real
// position.
LONG positionOf(_Stream* stream) {
  LONG position = -1;
  EXPECT_EQ(stream->get_Position(&position), S_OK);
  return position;
}

TEST(AdoStream, ChunkedReadsEndWithAnEmptyArray) {
  ComPtr<_Stream> stream = createAdoStream(asBytes("abcdefgh"));
  EXPECT_EQ(readBytes(stream.get(), 4), "abcd");
  EXPECT_EQ(readBytes(stream.get(), 4), "efgh");
  EXPECT_EQ(readBytes(stream.get(), 4), "") << "a read at the end gives an empty array";
  VARIANT_BOOL atEnd = VARIANT_FALSE;
  ASSERT_EQ(stream->get_EOS(&atEnd), S_OK);
  EXPECT_EQ(atEnd, VARIANT_TRUE);
  // Going back after the end was reached must make the data readable again: from 2, the rest of
  // the 8 bytes is "cdefgh".
  ASSERT_EQ(stream->put_Position(2), S_OK);
  EXPECT_EQ(readBytes(stream.get(), adReadAll), "cdefgh");
  // The size is 8, so 9 is the first position past the end that must be refused.
  EXPECT_EQ(stream->put_Position(9), adErrInvalidArgument);
  EXPECT_EQ(stream->put_Position(-1), adErrInvalidArgument);
  Variant value;
  EXPECT_EQ(stream->Read(-3, &value), adErrInvalidArgument);
}

TEST(AdoStream, TypeAndCharsetChangeOnlyAtTheStart) {
  ComPtr<_Stream> stream = createAdoStream(asBytes("abc"), nullptr, adTypeText, "utf-8");
  Variant value;
  EXPECT_EQ(stream->Read(1, &value), adErrIllegalOperation) << "a text stream has no Read";
  EXPECT_EQ(stream->Write(Variant::fromBytes(asBytes("x"))), adErrIllegalOperation);
  ASSERT_EQ(stream->put_Position(1), S_OK);
  EXPECT_EQ(stream->put_Type(adTypeBinary), adErrIllegalOperation);
  EXPECT_EQ(stream->put_Charset(Bstr(u"iso-8859-1")), adErrIllegalOperation);
  ASSERT_EQ(stream->put_Position(0), S_OK);
  // The position is 0 again, so this refusal is about the unknown name and not about the place in
  // the stream.
  EXPECT_EQ(stream->put_Charset(Bstr(u"no-such-charset")), adErrInvalidArgument);
  ASSERT_EQ(stream->put_Type(adTypeBinary), S_OK);
  Bstr text;
  EXPECT_EQ(stream->ReadText(adReadAll, text.put()), adErrIllegalOperation);
  // Also at position 0, so only the value 7, which is neither stream type, can cause the failure.
  EXPECT_EQ(stream->put_Type(7), adErrInvalidArgument);
}

TEST(AdoStream, WritesOverwriteAndGrowAndSetEOSCuts) {
  ComPtr<_Stream> stream = createAdoStream(asBytes("0123456789"));
  // From position 8 of 10 bytes, "ab" replaces "89" and "cd" extends the stream, which gives size
  // 12 and leaves the position there.
  ASSERT_EQ(stream->put_Position(8), S_OK);
  ASSERT_EQ(stream->Write(Variant::fromBytes(asBytes("abcd"))), S_OK);
  LONG size = 0;
  ASSERT_EQ(stream->get_Size(&size), S_OK);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(positionOf(stream.get()), 12);
  ASSERT_EQ(stream->put_Position(3), S_OK);
  // SetEOS cuts at the current position: with 3, the bytes 0 to 2 stay.
  ASSERT_EQ(stream->SetEOS(), S_OK);
  ASSERT_EQ(stream->put_Position(0), S_OK);
  EXPECT_EQ(readBytes(stream.get(), adReadAll), "012");
  EXPECT_EQ(stream->Write(Variant(LONG(5))), adErrInvalidArgument) << "not a byte array";
}

// Each case writes a line, looks at the stored bytes through the binary type, then reads the line
// back as text. "Unicode" is little-endian UTF-16 with a byte order mark in front, hence 10 bytes
// against 5 and 4 for the others.
TEST(AdoStream, TextInCharsets) {
  struct Case {
    const char* charset;
    std::vector<BYTE> bytes; // what "h\xC3\xA9" plus a line break is stored as
  } cases[] = {
      {"Unicode", {0xFF, 0xFE, 'h', 0, 0xE9, 0, '\r', 0, '\n', 0}},
      {"utf-8", {'h', 0xC3, 0xA9, '\r', '\n'}},
      {"iso-8859-1", {'h', 0xE9, '\r', '\n'}},
  };
  for (const Case& c : cases) {
    ComPtr<_Stream> stream = createAdoStream({}, nullptr, adTypeText, c.charset);
    ASSERT_EQ(stream->WriteText(Bstr(u"h\u00e9"), adWriteLine), S_OK) << c.charset;
    ASSERT_EQ(stream->put_Position(0), S_OK);
    ASSERT_EQ(stream->put_Type(adTypeBinary), S_OK);
    Variant value;
    ASSERT_EQ(stream->Read(adReadAll, &value), S_OK);
    EXPECT_EQ(*platform::com::bytesOfVariant(value), c.bytes) << c.charset;

    // The binary read left the position at the end, and the type may change only at 0.
    ASSERT_EQ(stream->put_Position(0), S_OK);
    ASSERT_EQ(stream->put_Type(adTypeText), S_OK);
    Bstr line;
    // The line comes back without its break and without the byte order mark, yet the position has
    // moved past both, to the full stored size.
    ASSERT_EQ(stream->ReadText(adReadLine, line.put()), S_OK);
    EXPECT_EQ(line.view(), u"h\u00e9") << c.charset;
    EXPECT_EQ(positionOf(stream.get()), static_cast<LONG>(c.bytes.size())) << c.charset;
  }
  // The count of ReadText is in characters; in us-ascii each takes one byte, so two characters
  // move the position to 2.
  ComPtr<_Stream> stream = createAdoStream(asBytes("abcdef"), nullptr, adTypeText, "us-ascii");
  Bstr part;
  ASSERT_EQ(stream->ReadText(2, part.put()), S_OK);
  EXPECT_EQ(part.view(), u"ab");
  EXPECT_EQ(positionOf(stream.get()), 2);
}

TEST(AdoStream, SaveToFileAndLoadFromFile) {
  auto path = (std::filesystem::temp_directory_path() / "plim-ado-stream.bin").string();
  std::filesystem::remove(path);
  ComPtr<_Stream> stream = createAdoStream(asBytes("payload"));
  // A position in the middle shows that saving doesn't start from it; otherwise the file would
  // hold only "load".
  ASSERT_EQ(stream->put_Position(3), S_OK);
  ASSERT_EQ(stream->SaveToFile(Bstr::fromUtf8(path), adSaveCreateNotExist), S_OK);
  EXPECT_EQ(stream->SaveToFile(Bstr::fromUtf8(path), adSaveCreateNotExist), adErrWriteFile)
      << "the file exists";
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "payload")
      << "the whole stream, whatever the position";

  // Different content of another length proves that loading replaces the old data instead of
  // writing over its start.
  std::ofstream(path, std::ios::binary) << "other";
  ASSERT_EQ(stream->LoadFromFile(Bstr::fromUtf8(path)), S_OK);
  EXPECT_EQ(positionOf(stream.get()), 0);
  EXPECT_EQ(readBytes(stream.get(), adReadAll), "other");
  std::filesystem::remove(path);
  EXPECT_EQ(stream->LoadFromFile(Bstr::fromUtf8(path)), adErrOpeningFile);
  // The overwrite option replaces a file but doesn't create a missing folder.
  EXPECT_EQ(stream->SaveToFile(Bstr::fromUtf8("/nonexistent-folder/x"), adSaveCreateOverWrite),
            adErrWriteFile);
}

TEST(AdoStream, ClosedStreamsRefuseAndReopenEmpty) {
  ComPtr<_Stream> stream = createAdoStream(asBytes("data"));
  ASSERT_EQ(stream->Close(), S_OK);
  LONG size = 0;
  EXPECT_EQ(stream->get_Size(&size), adErrObjectClosed);
  Variant value;
  EXPECT_EQ(stream->Read(1, &value), adErrObjectClosed);
  EXPECT_EQ(stream->Close(), adErrObjectClosed);
  ObjectStateEnum state = adStateOpen;
  ASSERT_EQ(stream->get_State(&state), S_OK);
  EXPECT_EQ(state, adStateClosed);
  // Opening from a URL is refused and must leave the stream closed, since the plain Open that
  // follows has to succeed.
  EXPECT_EQ(stream->Open(Variant::fromUtf8("http://example.com/"), adModeUnknown,
                         adOpenStreamUnspecified, nullptr, nullptr),
            adErrFeatureNotAvailable);
  ASSERT_EQ(stream->Open(Variant::missing(), adModeUnknown, adOpenStreamUnspecified, nullptr,
                         nullptr),
            S_OK);
  ASSERT_EQ(stream->get_Size(&size), S_OK);
  EXPECT_EQ(size, 0);
}

class RecordingOwner final : public platform::smtp::StreamOwner {
public:
  // Records the call before returning the chosen result, so calls that fail are counted as well.
  HRESULT takeContent(std::span<const BYTE> bytes) override {
    ++calls;
    last.assign(bytes.begin(), bytes.end());
    return result;
  }
  int calls = 0;
  std::string last;
  HRESULT result = S_OK;
};

TEST(AdoStream, FlushHandsChangedDataToItsOwner) {
  auto owner = std::make_shared<RecordingOwner>();
  ComPtr<_Stream> stream = createAdoStream(asBytes("old"), owner);
  ASSERT_EQ(stream->Flush(), S_OK);
  EXPECT_EQ(owner->calls, 0) << "nothing changed";
  ASSERT_EQ(stream->put_Position(0), S_OK);
  ASSERT_EQ(stream->Write(Variant::fromBytes(asBytes("new!"))), S_OK);
  owner->result = E_OUTOFMEMORY;
  // A failed hand-over must leave the data marked as changed; otherwise the next Flush would skip
  // the owner and the content would be lost.
  EXPECT_EQ(stream->Flush(), E_OUTOFMEMORY) << "the owner's failure comes back";
  owner->result = S_OK;
  ASSERT_EQ(stream->Flush(), S_OK);
  EXPECT_EQ(owner->last, "new!");
  ASSERT_EQ(stream->Flush(), S_OK);
  // The two calls are the failed Flush and its repeat; the first and the last Flush had nothing to
  // hand over.
  EXPECT_EQ(owner->calls, 2) << "a flushed stream is clean";
}

TEST(AdoStream, CopyToCopiesFromThePosition) {
  ComPtr<_Stream> source = createAdoStream(asBytes("0123456789"));
  ComPtr<_Stream> target = createAdoStream(asBytes("ab"));
  ASSERT_EQ(target->put_Position(2), S_OK);
  ASSERT_EQ(source->put_Position(4), S_OK);
  // The first copy takes "456" and moves the source to 7, so the copy with -1 takes the remaining
  // "789". Both land one after the other behind "ab".
  ASSERT_EQ(source->CopyTo(target.get(), 3), S_OK);
  ASSERT_EQ(source->CopyTo(target.get(), -1), S_OK);
  ASSERT_EQ(target->put_Position(0), S_OK);
  EXPECT_EQ(readBytes(target.get(), adReadAll), "ab456789");
  EXPECT_EQ(source->CopyTo(nullptr, 1), adErrInvalidArgument);
}

} // namespace

// platform/smtp/tests/cdo_message_test.cpp - CDO's Message over a stream, as the sink uses it
//
// Attachment lists through BodyParts (1-based), Save rewriting the stream from the
// start and cutting what is left over, Save failures reported by their HRESULT, the
// zip road (AddAttachment then Delete) leaving other parts byte-identical, the unzip
// road (Add, Fields with pasted names, decoded stream, Flush) giving well-formed
// headers, and the Fields collection's names and numbers.

#include "platform/smtp/cdo.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/stream.h"
#include "platform/smtp/mime_message.h"
#include "platform/smtp/tests/fixture_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::smtp::testing::fixtureAttachmentLists;
using platform::smtp::testing::joinedNames;
using platform::smtp::testing::readFixture;

// Runs whole edits of a mail message in memory and judges them by the bytes that Save leaves in
// the stream. openBytes binds a new message to a memory stream through its IDataSource; the tests
// then change attachments through IBodyParts, IBodyPart and Fields. Field values are followed by
// Update and written content by Flush, both before Save. Afterwards streamText reads the same
// stream from its start, and MimeMessage parses the result independently of the COM objects.
// FailingStream takes the place of the memory stream where Save has to fail.
std::string text(BSTR b) { return platform::com::wideToUtf8(platform::com::bstrView(b)); }
std::string asText(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<BYTE> asBytes(std::string_view t) { return std::vector<BYTE>(t.begin(), t.end()); }

// The three belong together: source is the message's own data source and stream is the one it was
// opened on, so what Save writes can be read through stream.
struct Opened {
  ComPtr<IMessage> message;
  ComPtr<IDataSource> source;
  ComPtr<IStream> stream;
};

// Uses EXPECT because the ASSERT macros of GoogleTest work only in functions that return void.
Opened openBytes(const std::vector<BYTE>& bytes) {
  Opened o;
  EXPECT_EQ(platform::smtp::createCdoMessage(IID_IMessage, o.message.putVoid()), S_OK);
  EXPECT_EQ(o.message->get_DataSource(o.source.put()), S_OK);
  o.stream = platform::com::createMemoryStream(bytes);
  EXPECT_EQ(o.source->OpenObject(o.stream.get(), Bstr(u"IStream")), S_OK);
  return o;
}

// Rewinds first, since Save and other calls may leave the pointer anywhere. A failed read gives an
// empty string, which the caller's comparisons then reject.
std::string streamText(IStream* stream) {
  EXPECT_TRUE(platform::com::seekStream(stream, 0, STREAM_SEEK_SET).ok());
  auto bytes = platform::com::readToEnd(stream);
  return bytes.ok() ? asText(*bytes) : std::string();
}

ComPtr<IBodyParts> attachmentsOf(IMessage* message) {
  ComPtr<IBodyParts> parts;
  EXPECT_EQ(message->get_Attachments(parts.put()), S_OK);
  return parts;
}

// An index without an item gives a marker instead of stopping, so the list comparison shows which
// entry is missing.
std::string fileNameOf(IBodyParts* parts, LONG index) {
  ComPtr<IBodyPart> part;
  if (parts->get_Item(index, part.put()) != S_OK)
    return "<no item>";
  Bstr name;
  EXPECT_EQ(part->get_FileName(name.put()), S_OK);
  return name.toUtf8();
}

// Returns the lookup's failure before touching the field. Setting a value doesn't yet check or
// apply it to the part; callers need Fields::Update for that.
HRESULT setField(Fields* fields, const char* name, const std::string& value) {
  ComPtr<Field> field;
  Variant key = Variant::fromUtf8(name);
  if (HRESULT hr = fields->get_Item(key, field.put()); FAILED(hr))
    return hr;
  return field->put_Value(Variant::fromUtf8(value));
}

// Writes in binary mode so the bytes stay as given. The caller removes the file.
std::string writeTempFile(const std::string& name, const std::string& data) {
  auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << data;
  return path.string();
}

TEST(CdoMessage, AttachmentsAreNumberedFromOne) {
  for (const auto& c : fixtureAttachmentLists()) {
    Opened o = openBytes(readFixture(c.file));
    ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
    // Starts at -1 so that a count left unset can't look like a message without attachments.
    LONG count = -1;
    ASSERT_EQ(parts->get_Count(&count), S_OK);
    std::vector<std::string> names;
    for (LONG i = 1; i <= count; ++i)
      names.push_back(fileNameOf(parts.get(), i));
    EXPECT_EQ(joinedNames(names), joinedNames(c.names)) << c.file;
    ComPtr<IBodyPart> none;
    // 0 and count + 1 are the nearest numbers outside the valid range 1 to count, where an
    // off-by-one error would show.
    EXPECT_EQ(parts->get_Item(0, none.put()), E_INVALIDARG) << c.file;
    EXPECT_EQ(parts->get_Item(count + 1, none.put()), E_INVALIDARG) << c.file;
  }
}

TEST(CdoMessage, FromAndSubjectAreDecoded) {
  Opened o = openBytes(readFixture("rfc2047.eml"));
  Bstr from, subject;
  ASSERT_EQ(o.message->get_From(from.put()), S_OK);
  ASSERT_EQ(o.message->get_Subject(subject.put()), S_OK);
  // The expected text is UTF-8, with C3 A9 for the accented letter. In From only the display name
  // was encoded; the address stays as it is.
  EXPECT_EQ(from.toUtf8(), "Ren\xC3\xA9 <rene@example.com>");
  EXPECT_EQ(subject.toUtf8(), "\xC3\xA9l\xC3\xA9");
}

TEST(CdoMessage, SaveRewritesFromTheStartAndCutsTheRest) {
  std::vector<BYTE> original = readFixture("mixed_base64.eml");
  Opened o = openBytes(original);
  // Leave the stream's pointer elsewhere: Save must not depend on it.
  ASSERT_TRUE(platform::com::seekStream(o.stream.get(), 17, STREAM_SEEK_SET).ok());
  ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
  // Removing a part makes the saved message shorter than the old one, which is the case where Save
  // has to cut the stream.
  ASSERT_EQ(parts->Delete(Variant(LONG(1))), S_OK);
  VARIANT_BOOL dirty = VARIANT_FALSE;
  ASSERT_EQ(o.source->get_IsDirty(&dirty), S_OK);
  EXPECT_EQ(dirty, VARIANT_TRUE);
  ASSERT_EQ(o.source->Save(), S_OK);

  std::string saved = streamText(o.stream.get());
  EXPECT_LT(saved.size(), original.size());
  STATSTG stat{};
  // STATFLAG_NONAME leaves out the stream's name, which the caller would otherwise have to free.
  ASSERT_EQ(o.stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, saved.size()) << "the old tail is cut off";
  EXPECT_TRUE(saved.ends_with("------=_Part_0001--\r\n")) << saved.substr(saved.size() - 60);
  auto reparsed = platform::smtp::MimeMessage::parse(asBytes(saved));
  ASSERT_TRUE(reparsed.ok());
  EXPECT_EQ(reparsed->attachmentCount(), 1u);
  // The numbers close up after a deletion: data.bin was the second attachment and is now number 1.
  EXPECT_EQ(reparsed->attachment(1).fileName(), "data.bin");
  ASSERT_EQ(o.source->get_IsDirty(&dirty), S_OK);
  EXPECT_EQ(dirty, VARIANT_FALSE);
}

// A stream that accepts reads and fails its Nth write-side call.
class FailingStream final
    : public platform::com::ComObject<FailingStream, IStream> {
public:
  // failingCall counts from 1 over Write, SetSize and Commit together; reads, seeks and Stat don't
  // count.
  FailingStream(std::vector<BYTE> data, HRESULT failWith, int failingCall)
      : inner_(platform::com::createMemoryStream(data)), failWith_(failWith),
        failingCall_(failingCall) {}
  STDMETHODIMP Read(void* b, ULONG n, ULONG* r) override { return inner_->Read(b, n, r); }
  STDMETHODIMP Write(const void* b, ULONG n, ULONG* w) override {
    // A failing call never reaches the inner stream, so it changes no data.
    return fails() ? failWith_ : inner_->Write(b, n, w);
  }
  STDMETHODIMP Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER* p) override {
    return inner_->Seek(m, o, p);
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER s) override {
    return fails() ? failWith_ : inner_->SetSize(s);
  }
  // The methods that return E_NOTIMPL mark what the message code may not rely on; if it began to
  // use CopyTo or Clone, these tests would fail.
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD f) override { return fails() ? failWith_ : inner_->Commit(f); }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
  // Each write-side call counts, but only the one whose number matches fails. With failingCall 2,
  // the first call passes, the second fails and a third would pass again. The method must
  // therefore be called exactly once per write-side call.
  bool fails() { return ++calls_ == failingCall_; }
  ComPtr<IStream> inner_;
  HRESULT failWith_;
  int failingCall_;
  int calls_ = 0;
};

TEST(CdoMessage, SaveReportsTheFailingCall) {
  ComPtr<IMessage> message;
  ASSERT_EQ(platform::smtp::createCdoMessage(IID_IMessage, message.putVoid()), S_OK);
  ComPtr<IDataSource> source;
  ASSERT_EQ(message->get_DataSource(source.put()), S_OK);
  EXPECT_EQ(source->Save(), CDO_E_NOT_OPENED) << "nothing to save to";
  // The second argument names the interface that the object is opened as; a real stream is still
  // refused when the name isn't a supported one.
  EXPECT_EQ(source->OpenObject(platform::com::createMemoryStream().get(), Bstr(u"IMessage")),
            CDO_E_UNSUPPORTED_DATASOURCE);

  // Each round opens the same data source on a fresh stream whose count starts at 0. If Save left
  // out SetSize or Commit, the third round would find no call to fail and would return S_OK.
  for (int failing = 1; failing <= 3; ++failing) { // the write, SetSize, Commit
    ComPtr<IStream> stream =
        platform::com::makeObject<FailingStream, IStream>(readFixture("plain.eml"), STG_E_MEDIUMFULL,
                                                          failing);
    ASSERT_EQ(source->OpenObject(stream.get(), Bstr(u"IStream")), S_OK);
    EXPECT_EQ(source->Save(), STG_E_MEDIUMFULL) << "failing call " << failing;
  }
}

TEST(CdoMessage, ZipRoadKeepsTheOtherPartsIdentical) {
  std::string original = asText(readFixture("mixed_base64.eml"));
  Opened o = openBytes(readFixture("mixed_base64.eml"));
  std::string zip = writeTempFile("report.zip", std::string(500, 'Z'));
  ASSERT_EQ(o.message->AddAttachment(Bstr::fromUtf8(zip), nullptr, nullptr, nullptr), S_OK);
  // The file goes away before Save, so AddAttachment must already have taken in its content.
  std::filesystem::remove(zip);
  ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
  // The new attachment was put at the end, so number 1 is still the PDF that the archive replaces.
  ASSERT_EQ(parts->Delete(Variant(LONG(1))), S_OK);
  ASSERT_EQ(o.source->Save(), S_OK);

  std::string saved = streamText(o.stream.get());
  // The text part and data.bin come back byte for byte.
  size_t textStart = original.find("------=_Part_0001\r\n");
  // The boundary line alone would match the first part, so the search includes the content type.
  // Each part then runs from its own boundary line to the next one.
  size_t pdfStart = original.find("------=_Part_0001\r\nContent-Type: application/pdf");
  size_t binStart = original.find("------=_Part_0001\r\nContent-Type: application/octet-stream");
  size_t end = original.find("------=_Part_0001--");
  std::string textPart = original.substr(textStart, pdfStart - textStart);
  std::string binPart = original.substr(binStart, end - binStart);
  // With the PDF between them gone, the text part and data.bin must stand directly next to each
  // other, so one search covers both their bytes and their order.
  EXPECT_NE(saved.find(textPart + binPart), std::string::npos) << saved;

  auto reparsed = platform::smtp::MimeMessage::parse(asBytes(saved));
  ASSERT_TRUE(reparsed.ok());
  ASSERT_EQ(reparsed->attachmentCount(), 2u);
  EXPECT_EQ(reparsed->attachment(2).fileName(), "report.zip");
  // No type was passed in, and the content is 500 letters Z rather than a real archive, so the
  // type can't have been found from the bytes.
  EXPECT_EQ(reparsed->attachment(2).mediaType(), "application/x-zip-compressed");
}

TEST(CdoMessage, UnzipRoadWithPastedNamesGivesWellFormedHeaders) {
  // The names are put between quotes without escaping, as a simple script would do. CR and LF each
  // turn into one space, so "cr\r\nBcc" is wanted as "cr", two spaces, "Bcc". The last literal is
  // split because the "e" after \x9F would otherwise be read as another hex digit.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"quote\"d.txt", "quote\"d.txt"},
      {"cr\r\nBcc: x@example.com.txt", "cr  Bcc: x@example.com.txt"},
      {"gr\xC3\xBC\xC3\x9F" "e.txt", "gr\xC3\xBC\xC3\x9F" "e.txt"},
  };
  for (const Case& c : cases) {
    Opened o = openBytes(readFixture("plain.eml"));
    ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
    ComPtr<IBodyPart> part;
    // plain.eml has no attachments, so 1 is the place just past the end and the only one that Add
    // can accept.
    ASSERT_EQ(parts->Add(1, part.put()), S_OK);
    ComPtr<Fields> fields;
    ASSERT_EQ(part->get_Fields(fields.put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(fields->get_Count(&count), S_OK);
    EXPECT_GE(count, 1) << "a new part has fields to set";
    std::string name = c.name;
    // For the second name the value holds a bare quote inside the quoted text, and the whole name
    // must still be understood as the file name.
    ASSERT_EQ(setField(fields.get(), cdoContentType,
                       "application/octet-stream;name=\"" + name + "\""), S_OK);
    ASSERT_EQ(setField(fields.get(), cdoContentDisposition,
                       "attachment;filename=\"" + name + "\""), S_OK);
    ASSERT_EQ(fields->Update(), S_OK);
    ComPtr<_Stream> content;
    // The content travels in steps: Write changes only this stream, Flush hands the bytes to the
    // part, and Save writes the message with the part in it.
    ASSERT_EQ(part->GetDecodedContentStream(content.put()), S_OK);
    ASSERT_EQ(content->Write(Variant::fromBytes(asBytes("unzipped bytes"))), S_OK);
    ASSERT_EQ(content->Flush(), S_OK);
    ASSERT_EQ(o.source->Save(), S_OK);

    std::string saved = streamText(o.stream.get());
    auto reparsed = platform::smtp::MimeMessage::parse(asBytes(saved));
    ASSERT_TRUE(reparsed.ok());
    ASSERT_EQ(reparsed->attachmentCount(), 1u) << saved;
    platform::smtp::MimePart back = reparsed->attachment(1);
    EXPECT_EQ(back.fileName(), c.want) << saved;
    // No call above set an encoding; the part gets base64 by itself, and decoding it must give
    // back the bytes written.
    EXPECT_EQ(back.header("Content-Transfer-Encoding"), "base64");
    EXPECT_EQ(asText(*back.decodedContent()), "unzipped bytes");
    // The letters "Bcc:" may still occur inside the name, so the checks look for a header: none in
    // the message, none in the part, and no raw line that begins with it.
    EXPECT_EQ(reparsed->header("Bcc"), "") << saved;
    EXPECT_EQ(back.header("Bcc"), "") << saved;
    EXPECT_EQ(saved.find("\r\nBcc:"), std::string::npos) << saved;
  }
}

TEST(CdoMessage, FieldsByNameAndNumber) {
  Opened o = openBytes(readFixture("mixed_base64.eml"));
  ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
  ComPtr<IBodyPart> part;
  ASSERT_EQ(parts->get_Item(1, part.put()), S_OK);
  ComPtr<Fields> fields;
  ASSERT_EQ(part->get_Fields(fields.put()), S_OK);

  ComPtr<Field> field;
  // Mixed case in the name shows that fields are found without regard to case.
  ASSERT_EQ(fields->get_Item(Variant::fromUtf8("URN:Schemas:MailHeader:Content-Type"), field.put()),
            S_OK);
  Variant value;
  ASSERT_EQ(field->get_Value(&value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(text(value.bstrVal), "application/pdf; name=\"report.pdf\"");

  // Fields are numbered from 0, unlike body parts, which start at 1. The content type comes first.
  ASSERT_EQ(fields->get_Item(Variant(LONG(0)), field.put()), S_OK);
  Bstr name;
  ASSERT_EQ(field->get_Name(name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), cdoContentType);

  // A known header that the part lacks still gives a Field, with an empty value, so that callers
  // can set it. A name outside the known ones, such as the httpmail subject below, gives an error
  // instead.
  ASSERT_EQ(fields->get_Item(Variant::fromUtf8("urn:schemas:mailheader:content-id"), field.put()),
            S_OK);
  Variant absent;
  ASSERT_EQ(field->get_Value(&absent), S_OK);
  EXPECT_EQ(absent.vt, VT_EMPTY) << "the part has no Content-ID";

  EXPECT_EQ(fields->get_Item(Variant::fromUtf8("urn:schemas:httpmail:subject"), field.put()),
            adErrItemNotFound);
  LONG count = 0;
  ASSERT_EQ(fields->get_Count(&count), S_OK);
  // Numbering from 0 makes count the first number past the end.
  EXPECT_EQ(fields->get_Item(Variant(count), field.put()), adErrItemNotFound);

  // A value that is no content type is refused at Update, and the part keeps its type.
  ASSERT_EQ(setField(fields.get(), cdoContentType, "nonsense"), S_OK);
  // Setting the field succeeded, so the check belongs to Update and callers must look at its
  // result.
  EXPECT_EQ(fields->Update(), E_INVALIDARG);
  Bstr type;
  ASSERT_EQ(part->get_ContentMediaType(type.put()), S_OK);
  EXPECT_EQ(type.toUtf8(), "application/pdf");
}

TEST(CdoMessage, DecodedStreamsAndSaveToFile) {
  Opened o = openBytes(readFixture("nested_alternative.eml"));
  ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
  ComPtr<IBodyPart> notes;
  ASSERT_EQ(parts->get_Item(1, notes.put()), S_OK);
  ComPtr<_Stream> stream;
  ASSERT_EQ(notes->GetDecodedContentStream(stream.put()), S_OK);
  // 0 is neither of the stream types, so the comparison below passes only if get_Type stored a
  // value.
  StreamTypeEnum type = 0;
  ASSERT_EQ(stream->get_Type(&type), S_OK);
  EXPECT_EQ(type, adTypeText) << "a text part reads as text";
  Bstr charset;
  ASSERT_EQ(stream->get_Charset(charset.put()), S_OK);
  EXPECT_EQ(charset.toUtf8(), "us-ascii");
  // Nothing has been read yet, so the position is 0 and the type may change. The binary type then
  // gives the decoded bytes without any charset conversion.
  ASSERT_EQ(stream->put_Type(adTypeBinary), S_OK);
  Variant bytes;
  ASSERT_EQ(stream->Read(adReadAll, &bytes), S_OK);
  // There is no line break at the end, because in MIME the one before a boundary belongs to the
  // boundary.
  EXPECT_EQ(asText(*platform::com::bytesOfVariant(bytes)), "line one\r\nline two");

  ComPtr<IBodyPart> tools;
  ASSERT_EQ(parts->get_Item(2, tools.put()), S_OK);
  std::string path = (std::filesystem::temp_directory_path() / "plim-cdo-tools.exe").string();
  ASSERT_EQ(tools->SaveToFile(Bstr::fromUtf8(path)), S_OK);
  std::ifstream in(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  // Builds 40 repeats of 9 bytes, 360 in all. The length has to be given because the data begins
  // with a zero byte, at which a plain C string would end. Zero and high bytes also show that
  // nothing treats the content as text on its way to the file.
  std::string expected;
  for (int i = 0; i < 40; ++i)
    expected += std::string("\x00\xff\x10" "binary", 9);
  EXPECT_EQ(saved, expected);
  EXPECT_NE(tools->SaveToFile(Bstr::fromUtf8("/nonexistent-folder/x.exe")), S_OK);
}

TEST(CdoMessage, AddAndDeleteArguments) {
  Opened o = openBytes(readFixture("mixed_base64.eml"));
  ComPtr<IBodyParts> parts = attachmentsOf(o.message.get());
  ComPtr<IBodyPart> part;
  // With two attachments, Add takes the positions 1 to 3, so 0 and 4 are the nearest ones to
  // refuse.
  EXPECT_EQ(parts->Add(0, part.put()), E_INVALIDARG);
  EXPECT_EQ(parts->Add(4, part.put()), E_INVALIDARG);
  ASSERT_EQ(parts->Add(3, part.put()), S_OK); // just past the end
  LONG count = 0;
  ASSERT_EQ(parts->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  // Deleting by the part object itself.
  ASSERT_EQ(parts->Delete(Variant(static_cast<IUnknown*>(part.get()))), S_OK);
  // The part object outlives its removal, but it is no longer in the list, so a second deletion
  // must fail and not remove some other part.
  EXPECT_EQ(parts->Delete(Variant(static_cast<IUnknown*>(part.get()))), E_INVALIDARG);
  EXPECT_EQ(parts->Delete(Variant(LONG(0))), E_INVALIDARG);
  ASSERT_EQ(parts->DeleteAll(), S_OK);
  ASSERT_EQ(parts->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // The folder is missing as well as the file, so the code must speak of the path and not of the
  // file.
  EXPECT_EQ(o.message->AddAttachment(Bstr::fromUtf8("/nonexistent-folder/x.zip"), nullptr,
                                     nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

} // namespace

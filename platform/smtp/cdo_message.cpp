// platform/smtp/cdo_message.cpp - CDO's Message, BodyParts, BodyPart, Fields and Field
//
// See cdo.h. The objects of one message share a MessageState: the parsed message, the
// stream it was opened on and the dirty flag. Collections and parts read the state
// at each call, so a BodyParts taken before OpenObject sees the message opened later.
// Members that pass typed interfaces (Attachments, Item, AddAttachment, Fields,
// GetDecodedContentStream) are reached through their interfaces only; the dispatch
// tables hold the members whose arguments are automation types.

#include "platform/smtp/cdo.h"

#include "platform/base/string_util.h"
#include "platform/com/bstr.h"
#include "platform/com/stream.h"
#include "platform/smtp/mime_message.h"
#include "platform/smtp/smtp_file_impl.h"
#include "platform/win/path.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::smtp {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::DispatchImpl;
using platform::com::Variant;

// Keeps the parsed message usable for as long as a collection, part, field list or content stream
// still holds it, even after the Message object is released. Edits go through a MimeMessage or
// MimePart and are followed by touch(). OpenObject replaces the message and both stream pointers
// together, so at most one of the two pointers is set, and Save writes to that one.
struct MessageState {
  std::mutex mutex; // guards every member below; a leaf lock
  MimeMessage message;
  ComPtr<IStream> stream;    // bound by OpenObject("IStream")
  ComPtr<_Stream> adoStream; // bound by OpenObject("_Stream")
  bool dirty = false;

  // The message; until a source is opened, an empty one made at first use, so that a
  // message opened from a source is not made and thrown away first (an invalid message,
  // whose calls fail or give nothing, when even that cannot be made).
  MimeMessage current() {
    // The lock covers both the test and the creation, so two first callers cannot each make an
    // empty message and then edit different ones.
    std::lock_guard lock(mutex);
    if (!message.valid())
      if (auto empty = MimeMessage::create(); empty)
        message = std::move(empty).value();
    // Callers edit through the returned value and do not store it back, so the code relies on
    // MimeMessage being a handle to shared data.
    return message;
  }
  // Called after a change has succeeded, and without the mutex held: std::mutex is not recursive,
  // so calling it under the lock would deadlock.
  void touch() {
    std::lock_guard lock(mutex);
    dirty = true;
  }
};

// The length is passed explicitly, so embedded NUL characters survive. Empty text becomes an
// allocated zero-length string, which leaves a null result to mean out of memory.
HRESULT putText(std::string_view utf8, BSTR* out) {
  if (!out)
    return E_POINTER;
  std::u16string wide = platform::com::utf8ToWide(utf8);
  *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::string utf8Of(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }

// Resolves a file path or file:// URL given to the CDO objects.
Result<std::string> filePathOf(BSTR url) {
  std::string path = utf8Of(url);
  constexpr std::string_view kFileScheme = "file://";
  if (path.size() >= kFileScheme.size() && iequals(path.substr(0, kFileScheme.size()), kFileScheme))
    path.erase(0, kFileScheme.size());
  if (path.empty())
    return fail(E_INVALIDARG, "cdo: empty file name");
  return platform::win::resolvePath(path);
}

// ---------------------------------------------------------------------------------
// Field and Fields

class CdoFields;

// The fields every body part has, in this order.
constexpr const char* kStandardFields[] = {
    "content-type", "content-disposition", "content-transfer-encoding", "content-id",
    "content-description"};

// The header name of a mail-header field name, empty for another namespace.
std::string headerOfField(std::string_view field) {
  std::string_view prefix(cdoMailHeaderNamespace);
  // The prefix alone counts as no name, hence <= and not <. The result is in lower case because
  // pending values are looked up by exact comparison: "URN:Schemas:MailHeader:Content-Type" gives
  // "content-type".
  if (field.size() <= prefix.size() || !iequals(field.substr(0, prefix.size()), prefix))
    return {};
  return toLowerAscii(field.substr(prefix.size()));
}

using FieldDispatch = platform::com::Dispatch<Field>;
// Value has dispatch id 0, the id of an object's default member in Automation, so script can read
// or assign the field itself. Its get and put entries must share that id.
constexpr FieldDispatch::Member kFieldMembers[] = {
    FieldDispatch::get<&Field::get_Name>("Name", 1107),
    FieldDispatch::get<&Field::get_Value>("Value", 0),
    FieldDispatch::put<&Field::put_Value>("Value", 0),
};

using FieldsDispatch = platform::com::Dispatch<Fields>;
constexpr FieldsDispatch::Member kFieldsMembers[] = {
    FieldsDispatch::get<&Fields::get_Count>("Count", 1),
    FieldsDispatch::method<&Fields::Update>("Update", 3),
};

// Values put through a field wait in pending_ until Update writes them to the part. The pending
// list belongs to this object and get_Fields makes a new one at each call, so Update has to be
// called on the same Fields object the values were put through.
class CdoFields final : public ComObject<CdoFields, DispatchImpl<Fields, kFieldsMembers>> {
public:
  CdoFields(MimePart part, std::shared_ptr<MessageState> state)
      : part_(std::move(part)), state_(std::move(state)) {}

  STDMETHODIMP get_Count(LONG* count) override {
    if (!count)
      return E_POINTER;
    *count = static_cast<LONG>(names().size());
    return S_OK;
  }
  STDMETHODIMP get_Item(VARIANT index, Field** field) override;
  STDMETHODIMP Update() override {
    std::vector<std::pair<std::string, std::string>> pending;
    {
      std::lock_guard lock(mutex_);
      // The pending list is taken out under the lock and applied after it is released, so
      // setHeader and touch() run without mutex_ held. Values are applied in the order they were
      // put.
      pending.swap(pending_);
    }
    for (const auto& [header, value] : pending) {
      auto set = part_.setHeader(header, value);
      if (!set)
        return set.code();
      // Marked for each header and not once at the end, so the message counts as dirty even when a
      // later header is refused.
      state_->touch();
    }
    return S_OK;
  }

  // The value a field shows: its pending value, else the header's.
  bool valueOf(const std::string& header, std::string* value) {
    {
      std::lock_guard lock(mutex_);
      // Searched from the newest entry, because putting a field twice leaves two entries and the
      // last one put must show.
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
        if (it->first == header) {
          *value = it->second;
          // A pending empty value means the field was cleared. It reads as absent at once,
          // although the part keeps its header until Update.
          return !value->empty();
        }
    }
    // With a header that occurs more than once, the first occurrence in the part is the one shown.
    for (const auto& [name, text] : part_.headers())
      if (iequals(name, header)) {
        *value = text;
        return true;
      }
    return false;
  }
  // The header must already be in lower case, as headerOfField and names() give it, or valueOf
  // would not find the entry. Nothing is validated here; an unusable value is reported by Update.
  void setPending(const std::string& header, std::string value) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(header, std::move(value));
  }

private:
  // The standard names come first whether or not the part has them, then its other headers in
  // order, each name once. A part with Content-Type and two X-A headers gives six names: five
  // standard ones at 0 to 4 and "x-a" at 5.
  std::vector<std::string> names() const {
    std::vector<std::string> out(std::begin(kStandardFields), std::end(kStandardFields));
    for (const auto& header : part_.headers()) {
      std::string lower = toLowerAscii(header.first);
      if (std::find(out.begin(), out.end(), lower) == out.end())
        out.push_back(lower);
    }
    return out;
  }

  MimePart part_;
  const std::shared_ptr<MessageState> state_;
  std::mutex mutex_; // guards pending_
  std::vector<std::pair<std::string, std::string>> pending_;
};

// A view of one header that stores no value: reads and puts both go to the CdoFields it came from.
// It holds a reference to that collection, so it still works after the caller releases Fields; the
// collection holds no fields, so no reference cycle arises.
class CdoField final : public ComObject<CdoField, DispatchImpl<Field, kFieldMembers>> {
public:
  CdoField(ComPtr<CdoFields> fields, std::string header)
      : fields_(std::move(fields)), header_(std::move(header)) {}

  STDMETHODIMP get_Name(BSTR* name) override {
    return putText(std::string(cdoMailHeaderNamespace) + header_, name);
  }
  STDMETHODIMP get_Value(VARIANT* value) override {
    if (!value)
      return E_POINTER;
    // The output is taken as uninitialised memory: it is set to Empty without freeing what it
    // held. A header the part lacks, or one cleared by a put, is then returned as Empty with S_OK,
    // not as an error.
    VariantInit(value);
    std::string text;
    if (!fields_->valueOf(header_, &text))
      return S_OK;
    Variant out = Variant::fromUtf8(text);
    return out.detach(value);
  }
  STDMETHODIMP put_Value(VARIANT value) override {
    // Empty and Null both clear the field. They are stored as an empty string, which valueOf reads
    // as no value and Update passes on to setHeader.
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
      fields_->setPending(header_, std::string());
      return S_OK;
    }
    auto text = platform::com::textOfVariant(value);
    if (!text)
      return text.code();
    fields_->setPending(header_, std::move(text).value());
    return S_OK;
  }

private:
  const ComPtr<CdoFields> fields_;
  const std::string header_;
};

// Accepts a field name or a number. Numbers start at 0 here, unlike attachment numbers, which
// start at 1. A name in the mail-header namespace need not exist in the part, which is how a
// caller gets a field for a header it wants to add.
STDMETHODIMP CdoFields::get_Item(VARIANT index, Field** field) {
  if (!field)
    return E_POINTER;
  *field = nullptr;
  std::string header;
  // The mask drops the by-reference flag, so a string variable passed by reference is treated as a
  // name too.
  if ((index.vt & VT_TYPEMASK) == VT_BSTR) {
    auto name = platform::com::textOfVariant(index);
    if (!name)
      return name.code();
    header = headerOfField(*name);
  } else {
    Variant number;
    if (FAILED(number.changeType(VT_I4, &index)))
      return adErrInvalidArgument;
    // The list is built afresh from the part's headers at each call, so a number above the
    // standard fields can mean another header after Update has changed them.
    std::vector<std::string> all = names();
    if (number.lVal < 0 || static_cast<size_t>(number.lVal) >= all.size())
      return adErrItemNotFound;
    header = all[static_cast<size_t>(number.lVal)];
  }
  if (header.empty())
    return adErrItemNotFound;
  ComPtr<Field> made = platform::com::makeObject<CdoField, Field>(ComPtr<CdoFields>(this), header);
  if (!made)
    return E_OUTOFMEMORY;
  *field = made.detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// BodyPart

// A decoded-content stream hands its data back to its part.
class PartContentOwner final : public StreamOwner {
public:
  PartContentOwner(MimePart part, std::shared_ptr<MessageState> state)
      : part_(std::move(part)), state_(std::move(state)) {}
  // Only the part in memory changes here; the source the message was opened on is written by Save.
  // A refused content leaves the dirty flag as it was.
  HRESULT takeContent(std::span<const BYTE> bytes) override {
    auto set = part_.setDecodedContent(bytes);
    if (!set)
      return set.code();
    state_->touch();
    return S_OK;
  }

private:
  MimePart part_;
  const std::shared_ptr<MessageState> state_;
};

using BodyPartDispatch = platform::com::Dispatch<IBodyPart>;
constexpr BodyPartDispatch::Member kBodyPartMembers[] = {
    BodyPartDispatch::get<&IBodyPart::get_ContentMediaType>("ContentMediaType", 101),
    BodyPartDispatch::get<&IBodyPart::get_ContentTransferEncoding>("ContentTransferEncoding", 102),
    BodyPartDispatch::get<&IBodyPart::get_Charset>("Charset", 104),
    BodyPartDispatch::get<&IBodyPart::get_FileName>("FileName", 105),
    BodyPartDispatch::method<&IBodyPart::SaveToFile>("SaveToFile", 112),
};

// Holds the part and the shared state but not the Message or the attachment list, so it can be
// used after both are released. Fields objects and content streams made from it receive the same
// two members and are independent of it in turn.
class CdoBodyPart final
    : public ComObject<CdoBodyPart, DispatchImpl<IBodyPart, kBodyPartMembers>> {
public:
  CdoBodyPart(MimePart part, std::shared_ptr<MessageState> state)
      : part_(std::move(part)), state_(std::move(state)) {}

  const MimePart& part() const { return part_; }

  STDMETHODIMP get_ContentMediaType(BSTR* mediaType) override {
    return putText(part_.mediaType(), mediaType);
  }
  STDMETHODIMP get_ContentTransferEncoding(BSTR* encoding) override {
    std::string value = toLowerAscii(part_.header("Content-Transfer-Encoding"));
    // RFC 2045 makes 7bit the default when the header is missing. A multipart without the header
    // gives an empty string instead.
    if (value.empty() && !part_.isMultipart())
      value = "7bit";
    return putText(value, encoding);
  }
  STDMETHODIMP get_Fields(Fields** fields) override {
    if (!fields)
      return E_POINTER;
    ComPtr<Fields> made = platform::com::makeObject<CdoFields, Fields>(part_, state_);
    if (!made)
      return E_OUTOFMEMORY;
    *fields = made.detach();
    return S_OK;
  }
  STDMETHODIMP get_Charset(BSTR* charset) override { return putText(part_.charset(), charset); }
  STDMETHODIMP get_FileName(BSTR* fileName) override {
    return putText(part_.fileName(), fileName);
  }
  STDMETHODIMP SaveToFile(BSTR fileName) override {
    auto path = filePathOf(fileName);
    if (!path)
      return path.code();
    // The file is opened with the first block, once the content has been decoded, so a
    // part that cannot be decoded leaves the file as it was.
    std::optional<detail::FileWriter> file;
    // Opens the file on the first call and does nothing on later ones, so the block callback can
    // call it every time.
    auto open = [&]() -> Result<void> {
      if (file)
        return {};
      auto made = detail::FileWriter::create(*path, true);
      if (!made)
        return made.failure();
      file.emplace(std::move(made).value());
      return {};
    };
    auto written = part_.writeDecodedContent([&](std::span<const BYTE> block) -> Result<void> {
      if (auto opened = open(); !opened)
        return opened;
      return file->write(block);
    });
    // Empty content may produce no block at all, so the file is opened here to leave an empty file
    // behind. After content with blocks this call changes nothing.
    if (written)
      written = open();
    if (!written)
      return written.code();
    // The file is certain to be open here, since open() has succeeded. Closing can fail as well,
    // and its error must reach the caller, or a file not fully written would be reported as saved.
    auto closed = file->close();
    return closed ? S_OK : closed.code();
  }
  STDMETHODIMP GetDecodedContentStream(_Stream** stream) override {
    if (!stream)
      return E_POINTER;
    *stream = nullptr;
    auto content = part_.decodedContent();
    if (!content)
      return content.code();
    bool isText = part_.mediaType().starts_with("text/");
    std::string charset = part_.charset();
    // The owner has its own part and state, so Flush on the stream can still hand the data back
    // after the body part and the message are released.
    auto owner = std::make_shared<PartContentOwner>(part_, state_);
    ComPtr<_Stream> made = createAdoStreamHolding(std::move(content).value(), std::move(owner),
                                                  isText ? adTypeText : adTypeBinary,
                                                  charset.empty() ? "us-ascii" : charset);
    if (!made)
      return E_OUTOFMEMORY;
    *stream = made.detach();
    return S_OK;
  }

private:
  MimePart part_;
  const std::shared_ptr<MessageState> state_;
};

// Add and AddAttachment pass on the caller's pointer, which may be null. By then the attachment
// exists, so a null pointer is a success and no wrapper is made.
HRESULT newBodyPart(MimePart part, const std::shared_ptr<MessageState>& state, IBodyPart** out) {
  if (!out)
    return S_OK; // the caller did not want it
  ComPtr<IBodyPart> made = platform::com::makeObject<CdoBodyPart, IBodyPart>(std::move(part), state);
  if (!made)
    return E_OUTOFMEMORY;
  *out = made.detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// BodyParts (the attachment list)

using BodyPartsDispatch = platform::com::Dispatch<IBodyParts>;
constexpr BodyPartsDispatch::Member kBodyPartsMembers[] = {
    BodyPartsDispatch::get<&IBodyParts::get_Count>("Count", 1),
    BodyPartsDispatch::method<&IBodyParts::Delete>("Delete", 3),
    BodyPartsDispatch::method<&IBodyParts::DeleteAll>("DeleteAll", 4),
};

// Keeps no list of its own; numbers refer to the message as it is at each call. They shift after a
// change: once attachment 1 is deleted, the former 2 answers to 1.
class CdoAttachments final
    : public ComObject<CdoAttachments, DispatchImpl<IBodyParts, kBodyPartsMembers>> {
public:
  explicit CdoAttachments(std::shared_ptr<MessageState> state) : state_(std::move(state)) {}

  STDMETHODIMP get_Count(LONG* count) override {
    if (!count)
      return E_POINTER;
    *count = static_cast<LONG>(state_->current().attachmentCount());
    return S_OK;
  }
  STDMETHODIMP get_Item(LONG index, IBodyPart** part) override {
    if (!part)
      return E_POINTER;
    *part = nullptr;
    // Tested before the cast, since a negative index would turn into a huge size_t. An index past
    // the end shows as an invalid part below.
    if (index < 1)
      return E_INVALIDARG;
    MimePart found = state_->current().attachment(static_cast<size_t>(index));
    if (!found.valid())
      return E_INVALIDARG;
    return newBodyPart(std::move(found), state_, part);
  }
  STDMETHODIMP Delete(VARIANT which) override {
    MimeMessage message = state_->current();
    // Script engines may pass a variable as a reference to another VARIANT, so one such level is
    // unwrapped before the type is looked at.
    VARIANT* value = which.vt == (VT_BYREF | VT_VARIANT) ? which.pvarVal : &which;
    if (!value)
      return E_INVALIDARG;
    VARTYPE base = value->vt & VT_TYPEMASK;
    if (base == VT_DISPATCH || base == VT_UNKNOWN) {
      // IDispatch derives from IUnknown and the VARIANT's pointer members share storage, so
      // punkVal and ppunkVal serve for VT_DISPATCH as well.
      IUnknown* object = (value->vt & VT_BYREF) ? *value->ppunkVal : value->punkVal;
      ComPtr<IBodyPart> part;
      if (!object || FAILED(object->QueryInterface(IID_IBodyPart, part.putVoid())))
        return E_INVALIDARG;
      // The MimePart inside is needed to find the part, and the interface does not offer it. An
      // IBodyPart implemented by another class is therefore refused.
      auto* ours = dynamic_cast<CdoBodyPart*>(part.get());
      if (!ours)
        return E_INVALIDARG;
      auto removed = message.removePart(ours->part());
      return finish(removed);
    }
    Variant number;
    if (FAILED(number.changeType(VT_I4, value)) || number.lVal < 1)
      return E_INVALIDARG;
    return finish(message.removeAttachment(static_cast<size_t>(number.lVal)));
  }
  STDMETHODIMP DeleteAll() override {
    MimeMessage message = state_->current();
    // Runs from the last number down, so a removal never renumbers those still to go: three
    // attachments go as 3, 2, 1. If one fails, those already removed stay removed and the message
    // stays dirty.
    for (size_t count = message.attachmentCount(); count > 0; --count)
      if (HRESULT hr = finish(message.removeAttachment(count)); FAILED(hr))
        return hr;
    return S_OK;
  }
  STDMETHODIMP Add(LONG index, IBodyPart** part) override {
    MimeMessage message = state_->current();
    LONG count = static_cast<LONG>(message.attachmentCount());
    // With two attachments, 1, 2 and 3 are accepted, 3 meaning after the last. The interface's -1
    // for the end becomes 0 for insertPart.
    if (index != -1 && (index < 1 || index > count + 1))
      return E_INVALIDARG;
    auto made = message.insertPart(index == -1 ? 0 : static_cast<size_t>(index));
    if (!made)
      return made.code();
    state_->touch();
    return newBodyPart(std::move(made).value(), state_, part);
  }

private:
  HRESULT finish(const Result<void>& done) {
    if (!done)
      return done.code();
    state_->touch();
    return S_OK;
  }

  const std::shared_ptr<MessageState> state_;
};

// ---------------------------------------------------------------------------------
// Message and its data source

using MessageDispatch = platform::com::Dispatch<IMessage>;
constexpr MessageDispatch::Member kMessageMembers[] = {
    MessageDispatch::get<&IMessage::get_Subject>("Subject", 114),
    MessageDispatch::get<&IMessage::get_From>("From", 106),
};

using DataSourceDispatch = platform::com::Dispatch<IDataSource>;
constexpr DataSourceDispatch::Member kDataSourceMembers[] = {
    DataSourceDispatch::method<&IDataSource::OpenObject>("OpenObject", 74),
    DataSourceDispatch::method<&IDataSource::Save>("Save", 70),
    DataSourceDispatch::get<&IDataSource::get_IsDirty>("IsDirty", 68),
};

// A small source parsed straight from memory, without a spool: its size from Stat, its
// bytes from the start. Nullopt when the source is not small, or did not hold exactly
// the bytes Stat gave (it is then spooled as any other).
std::optional<Result<MimeMessage>> parseSmallIStream(IStream* stream) {
  STATSTG status{};
  // STATFLAG_NONAME spares a name string that would have to be freed. A reported size of 0 also
  // goes to the spool, which reads the stream to its end and so finds out whether it is really
  // empty.
  if (FAILED(stream->Stat(&status, STATFLAG_NONAME)) || status.cbSize.QuadPart == 0 ||
      status.cbSize.QuadPart > MimeMessage::kParsedInMemoryMax)
    return std::nullopt;
  constexpr HRESULT kSizeMoved = E_UNEXPECTED; // only between here and the fallback
  auto parsed = MimeMessage::parseFilled(
      status.cbSize.QuadPart, [&](std::span<BYTE> into) -> Result<void> {
        if (auto start = platform::com::seekStream(stream, 0, STREAM_SEEK_SET); !start)
          return start.failure();
        // Read may return fewer bytes than asked for, so it is repeated until the buffer is full.
        // With a Stat size of 100, reads of 60 and 40 fill it, while 60 followed by 0 means the
        // stream is shorter than stated.
        for (size_t at = 0; at < into.size();) {
          ULONG got = 0;
          HRESULT hr = stream->Read(into.data() + at, static_cast<ULONG>(into.size() - at), &got);
          if (FAILED(hr))
            return fail(hr, "cdo: reading the stream failed");
          if (got == 0)
            return fail(kSizeMoved);
          at += got;
        }
        // One more byte is asked for to notice a stream longer than Stat said, which would
        // otherwise be cut short without an error. A failing read here counts as the end.
        BYTE more = 0;
        ULONG got = 0;
        if (SUCCEEDED(stream->Read(&more, 1, &got)) && got != 0)
          return fail(kSizeMoved);
        return {};
      });
  // A read or parse that itself fails with E_UNEXPECTED also lands here. That only costs a second
  // reading, as spooling starts from the beginning and reports its own errors.
  if (!parsed && parsed.code() == kSizeMoved)
    return std::nullopt;
  return parsed;
}

// The source's bytes from its start, copied a block at a time into a new spool.
Result<SpoolFile> spoolIStream(IStream* stream) {
  // Needed even after parseSmallIStream, which may have given up partway and left the position in
  // the middle.
  auto start = platform::com::seekStream(stream, 0, STREAM_SEEK_SET);
  if (!start)
    return start.failure();
  auto spool = SpoolFile::create();
  if (!spool)
    return spool.failure();
  std::vector<BYTE> block(SpoolFile::kBlock);
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(block.data(), static_cast<ULONG>(block.size()), &got);
    if (FAILED(hr))
      return fail(hr, "cdo: reading the stream failed");
    // Only a read of zero bytes ends the copy; a block that is merely short is appended and
    // reading goes on.
    if (got == 0)
      return spool;
    if (auto put = spool->append(std::span<const BYTE>(block.data(), got)); !put)
      return put.failure();
  }
}

Result<SpoolFile> spoolAdoStream(_Stream* stream) {
  // Comes before the type change, because an ADO Stream lets its Type be set only at position 0.
  if (HRESULT hr = stream->put_Position(0); FAILED(hr))
    return fail(hr, "cdo: the stream cannot go to its start");
  StreamTypeEnum type = adTypeBinary;
  if (HRESULT hr = stream->get_Type(&type); FAILED(hr))
    return fail(hr, "cdo: the stream has no type");
  // The stream is left binary afterwards, which suits saveTo: it writes byte arrays, and ADO's
  // Write is for binary streams.
  if (type != adTypeBinary)
    if (HRESULT hr = stream->put_Type(adTypeBinary); FAILED(hr))
      return fail(hr, "cdo: the stream does not turn binary");
  auto spool = SpoolFile::create();
  if (!spool)
    return spool.failure();
  for (;;) {
    Variant bytes;
    if (HRESULT hr = stream->Read(static_cast<LONG>(SpoolFile::kBlock), &bytes); FAILED(hr))
      return fail(hr, "cdo: reading the stream failed");
    auto block = platform::com::bytesOfVariant(bytes);
    if (!block)
      return block.failure();
    if (block->empty())
      return spool;
    if (auto put = spool->append(*block); !put)
      return put.failure();
  }
}

// One COM object offers both the message and its data source. OpenObject parses the source and
// hands the result to adopt(), the getters and the attachment list work on the shared state, and
// Save writes that state's message back to the source it came from.
class CdoMessage final : public ComObject<CdoMessage, DispatchImpl<IMessage, kMessageMembers>,
                                          DispatchImpl<IDataSource, kDataSourceMembers>> {
public:
  CdoMessage() : state_(std::make_shared<MessageState>()) {}

  // IMessage
  STDMETHODIMP get_Subject(BSTR* subject) override {
    return putText(state_->current().header("Subject"), subject);
  }
  STDMETHODIMP get_From(BSTR* from) override {
    return putText(state_->current().header("From"), from);
  }
  STDMETHODIMP get_Attachments(IBodyParts** attachments) override {
    if (!attachments)
      return E_POINTER;
    ComPtr<IBodyParts> made = platform::com::makeObject<CdoAttachments, IBodyParts>(state_);
    if (!made)
      return E_OUTOFMEMORY;
    *attachments = made.detach();
    return S_OK;
  }
  STDMETHODIMP get_DataSource(IDataSource** dataSource) override {
    if (!dataSource)
      return E_POINTER;
    *dataSource = static_cast<IDataSource*>(this);
    // The returned pointer is this same object, so the caller gets a reference of its own to
    // release.
    AddRef();
    return S_OK;
  }
  STDMETHODIMP AddAttachment(BSTR url, BSTR, BSTR, IBodyPart** part) override {
    // Cleared first, so a caller never sees an old pointer when the path or the file is refused.
    if (part)
      *part = nullptr;
    auto path = filePathOf(url);
    if (!path)
      return path.code();
    auto added = state_->current().addAttachmentFile(*path);
    if (!added)
      return added.code();
    state_->touch();
    return newBodyPart(std::move(added).value(), state_, part);
  }

  // IDataSource
  STDMETHODIMP OpenObject(IUnknown* source, BSTR interfaceName) override {
    if (!source)
      return E_INVALIDARG;
    std::string name = utf8Of(interfaceName);
    ComPtr<IStream> stream;
    ComPtr<_Stream> adoStream;
    // The message is parsed from a private copy of the source (in memory when small,
    // else a spool): its bodies are read from there when written or decoded, and Save
    // can write over the source.
    Result<SpoolFile> spooled = fail(CDO_E_UNSUPPORTED_DATASOURCE);
    if (iequals(name, "IStream")) {
      if (FAILED(source->QueryInterface(IID_IStream, stream.putVoid())))
        return E_NOINTERFACE;
      // Three outcomes: no value means the stream has to be spooled, a failed Result is a real
      // read or parse error to return, and a message is adopted at once.
      if (auto small = parseSmallIStream(stream.get())) {
        if (!*small)
          return small->code();
        return adopt(std::move(*small).value(), std::move(stream), nullptr);
      }
      spooled = spoolIStream(stream.get());
    } else if (iequals(name, "_Stream")) {
      if (FAILED(source->QueryInterface(IID__Stream, adoStream.putVoid())))
        return E_NOINTERFACE;
      spooled = spoolAdoStream(adoStream.get());
    } else {
      return CDO_E_UNSUPPORTED_DATASOURCE;
    }
    if (!spooled)
      return spooled.code();
    auto spool = std::make_shared<const SpoolFile>(std::move(spooled).value());
    // An empty source is accepted and opens as a new empty message, so a caller can start from an
    // empty stream and Save into it.
    auto message = spool->size() == 0 ? MimeMessage::create() : MimeMessage::parseSpooled(spool);
    if (!message)
      return message.code();
    return adopt(std::move(message).value(), std::move(stream), std::move(adoStream));
  }
  STDMETHODIMP Save() override {
    MimeMessage message;
    ComPtr<IStream> stream;
    ComPtr<_Stream> adoStream;
    {
      // The members are copied under the lock and written after it is released, because calls into
      // the caller's stream may take long or come back into this message, which would deadlock.
      std::lock_guard lock(state_->mutex);
      message = state_->message;
      stream = state_->stream;
      adoStream = state_->adoStream;
    }
    if (!stream && !adoStream)
      return CDO_E_NOT_OPENED;
    HRESULT hr = stream ? saveTo(stream.get(), message) : saveTo(adoStream.get(), message);
    if (FAILED(hr))
      return hr;
    // Cleared only once the stream has been written, cut and committed. After a failed Save the
    // flag keeps its value.
    std::lock_guard lock(state_->mutex);
    state_->dirty = false;
    return S_OK;
  }
  STDMETHODIMP get_IsDirty(VARIANT_BOOL* dirty) override {
    if (!dirty)
      return E_POINTER;
    std::lock_guard lock(state_->mutex);
    *dirty = state_->dirty ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

private:
  // Reached only with a message already made, so a failing OpenObject leaves the earlier message
  // and its source in place. Both stream pointers are replaced, one of them with null, so Save
  // cannot pick the source of an earlier open.
  HRESULT adopt(MimeMessage message, ComPtr<IStream> stream, ComPtr<_Stream> adoStream) {
    std::lock_guard lock(state_->mutex);
    state_->message = std::move(message);
    state_->stream = std::move(stream);
    state_->adoStream = std::move(adoStream);
    state_->dirty = false;
    return S_OK;
  }

  // The whole message from the start, written a block at a time as it is made, the
  // rest of the old content cut off, committed.
  static HRESULT saveTo(IStream* stream, const MimeMessage& message) {
    auto start = platform::com::seekStream(stream, 0, STREAM_SEEK_SET);
    if (!start)
      return start.code();
    ULONGLONG total = 0;
    auto written = message.writeTo([&](std::span<const BYTE> block) -> Result<void> {
      if (HRESULT hr = platform::com::writeAll(stream, block); FAILED(hr))
        return fail(hr);
      // Counts what was written, as SetSize needs the new length. When 3200 bytes replace a
      // message of 5000, SetSize(3200) drops the last 1800 bytes of the old one.
      total += block.size();
      return {};
    });
    if (!written)
      return written.code();
    ULARGE_INTEGER size{};
    size.QuadPart = total;
    if (HRESULT hr = stream->SetSize(size); FAILED(hr))
      return hr;
    return stream->Commit(STGC_DEFAULT);
  }
  static HRESULT saveTo(_Stream* stream, const MimeMessage& message) {
    if (HRESULT hr = stream->put_Position(0); FAILED(hr))
      return hr;
    auto written = message.writeTo([&](std::span<const BYTE> block) -> Result<void> {
      Variant data = Variant::fromBytes(block);
      // An Empty variant here means the byte array could not be allocated, so the save stops with
      // an error.
      if (data.vt == VT_EMPTY)
        return fail(E_OUTOFMEMORY);
      if (HRESULT hr = stream->Write(data); FAILED(hr))
        return fail(hr);
      return {};
    });
    if (!written)
      return written.code();
    // SetEOS cuts the stream at its current position, which is just after the last block written,
    // so no byte count is kept here. It must follow the last Write.
    if (HRESULT hr = stream->SetEOS(); FAILED(hr))
      return hr;
    return stream->Flush();
  }

  const std::shared_ptr<MessageState> state_;
};

} // namespace

HRESULT createCdoMessage(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  ComPtr<IMessage> message = platform::com::makeObject<CdoMessage, IMessage>();
  if (!message)
    return E_OUTOFMEMORY;
  // QueryInterface takes the caller's reference and the local pointer then drops its own. If the
  // interface is not supported, that release destroys the new object.
  return message->QueryInterface(riid, ppv);
}

} // namespace platform::smtp

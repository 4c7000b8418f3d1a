// platform/smtp/ado_stream.cpp - ADO's Stream over bytes in memory
//
// See ado.h. The stream holds its data as bytes in every type; text calls convert at
// the call (UTF-16 BSTRs to and from the stream's charset). One mutex per stream
// serialises its calls.
// Beneath: GLib's iconv wrapper (g_convert) for charsets other than Unicode and UTF-8;
//   files through smtp_file_impl.h after platform::win::resolvePath.
// Failures: as ado.h; a failed file call also writes its diagnostic there.

#include "platform/smtp/ado.h"

#include "platform/base/string_util.h"
#include "platform/com/bstr.h"
#include "platform/smtp/smtp_file_impl.h"
#include "platform/win/path.h"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace platform::smtp {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::DispatchImpl;
using platform::com::Variant;

// Keeps a stream's content as one byte vector with a single position that reading and writing
// share. Reads copy from the position and move it on; edits mark the content as changed, and Flush
// passes changed content whole to the owner. The position never lies beyond the end of the data,
// and the length arithmetic depends on that. Text calls convert between characters and bytes and
// find how far to advance by encoding the text again. Closing keeps the bytes but blocks access to
// them, and reopening discards them.
constexpr BYTE kUnicodeMark[] = {0xFF, 0xFE};

// These names are converted by hand as little-endian two-byte units and do not go through iconv.
// Plain "utf-16" is included, so it means little-endian here as well.
bool isUnicode(std::string_view charset) {
  return iequals(charset, "unicode") || iequals(charset, "utf-16") ||
         iequals(charset, "utf-16le");
}
bool isUtf8(std::string_view charset) { return iequals(charset, "utf-8"); }

bool isKnownCharset(const std::string& charset) {
  if (isUnicode(charset) || isUtf8(charset))
    return true;
  // Opening a converter is the test for whether iconv knows the name. Failure is reported as the
  // value -1, not as null, and there is then nothing to close.
  GIConv probe = g_iconv_open(charset.c_str(), "UTF-8");
  if (probe == reinterpret_cast<GIConv>(-1))
    return false;
  g_iconv_close(probe);
  return true;
}

// Text to the charset's bytes (characters the charset lacks become '?').
Result<std::vector<BYTE>> encodeText(std::u16string_view text, const std::string& charset) {
  if (isUnicode(charset)) {
    std::vector<BYTE> out;
    out.reserve(text.size() * 2);
    // Low byte first: U+00E9 becomes E9 00. Surrogate pairs pass through as two units. No
    // byte-order mark is added here, because this function also measures text in the middle of a
    // stream; WriteText adds the mark.
    for (char16_t unit : text) {
      out.push_back(static_cast<BYTE>(unit & 0xFF));
      out.push_back(static_cast<BYTE>(unit >> 8));
    }
    return out;
  }
  std::string utf8 = platform::com::wideToUtf8(text);
  if (isUtf8(charset))
    return std::vector<BYTE>(utf8.begin(), utf8.end());
  gsize written = 0;
  gchar* converted = g_convert_with_fallback(utf8.data(), static_cast<gssize>(utf8.size()),
                                             charset.c_str(), "UTF-8", "?", nullptr, &written,
                                             nullptr);
  if (!converted)
    return fail(adErrDataConversion, "ado: text does not convert to " + charset);
  // The length comes from written, since the output may contain zero bytes. The bytes are copied
  // out before GLib's buffer is freed.
  std::vector<BYTE> out(converted, converted + written);
  g_free(converted);
  return out;
}

// The reverse of encodeText, but without a fallback character: bytes that are not valid in the
// charset make the call fail instead of turning into question marks.
Result<std::u16string> decodeText(std::span<const BYTE> bytes, const std::string& charset) {
  if (isUnicode(charset)) {
    std::u16string out;
    // Works on whole pairs only, so an odd last byte is left out: 5 bytes give 2 units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (isUtf8(charset))
    return platform::com::utf8ToWide(raw);
  gsize written = 0;
  gchar* converted = g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8",
                               charset.c_str(), nullptr, &written, nullptr);
  if (!converted)
    return fail(adErrDataConversion, "ado: bytes do not read as " + charset);
  // The UTF-16 copy has to be made before the buffer it reads from is freed.
  std::u16string out = platform::com::utf8ToWide(std::string_view(converted, written));
  g_free(converted);
  return out;
}

HRESULT putBstr(std::u16string_view text, BSTR* out) {
  if (!out)
    return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // A null BSTR is a valid empty string, so a null result means lack of memory only when there was
  // text to copy.
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

// Turns a caller's file name into the path to use on this machine. The callers replace any failure
// from here with their own file error, so the code set here does not reach the user of the stream.
Result<std::string> resolvedPath(BSTR fileName) {
  std::string path = platform::com::wideToUtf8(platform::com::bstrView(fileName));
  if (path.empty())
    return fail(adErrInvalidArgument, "ado: empty file name");
  return platform::win::resolvePath(path);
}

using StreamDispatch = platform::com::Dispatch<_Stream>;

// ADO's own DISPIDs.
constexpr StreamDispatch::Member kStreamMembers[] = {
    StreamDispatch::get<&_Stream::get_Size>("Size", 1),
    StreamDispatch::get<&_Stream::get_EOS>("EOS", 2),
    StreamDispatch::get<&_Stream::get_Position>("Position", 3),
    StreamDispatch::put<&_Stream::put_Position>("Position", 3),
    StreamDispatch::get<&_Stream::get_Type>("Type", 4),
    StreamDispatch::put<&_Stream::put_Type>("Type", 4),
    StreamDispatch::get<&_Stream::get_State>("State", 6),
    StreamDispatch::get<&_Stream::get_Charset>("Charset", 8),
    StreamDispatch::put<&_Stream::put_Charset>("Charset", 8),
    StreamDispatch::methodRetval<&_Stream::Read>("Read", 9),
    StreamDispatch::method<&_Stream::Open>("Open", 10),
    StreamDispatch::method<&_Stream::Close>("Close", 11),
    StreamDispatch::method<&_Stream::Write>("Write", 13),
    StreamDispatch::method<&_Stream::SetEOS>("SetEOS", 14),
    StreamDispatch::method<&_Stream::Flush>("Flush", 16),
    StreamDispatch::method<&_Stream::SaveToFile>("SaveToFile", 17),
    StreamDispatch::method<&_Stream::LoadFromFile>("LoadFromFile", 18),
    StreamDispatch::methodRetval<&_Stream::ReadText>("ReadText", 19),
    StreamDispatch::method<&_Stream::WriteText>("WriteText", 20),
};


// The interface methods take the mutex themselves. The private helpers do not and expect it to be
// held; since the mutex is not recursive, one interface method must not call another on the same
// object while holding it.
class AdoStream final : public ComObject<AdoStream, DispatchImpl<_Stream, kStreamMembers>> {
public:
  // A new stream is open, at position 0 and unchanged, so a Flush before the first edit hands
  // nothing to the owner.
  AdoStream(std::vector<BYTE> bytes, std::shared_ptr<StreamOwner> owner, StreamTypeEnum type,
            std::string_view charset)
      : data_(std::move(bytes)), owner_(std::move(owner)), type_(type),
        charset_(charset) {}

  // Counts bytes in text streams too, including a byte-order mark.
  STDMETHODIMP get_Size(LONG* size) override {
    std::lock_guard lock(mutex_);
    if (!size)
      return E_POINTER;
    if (!open_)
      return adErrObjectClosed;
    *size = static_cast<LONG>(data_.size());
    return S_OK;
  }
  STDMETHODIMP get_EOS(VARIANT_BOOL* atEnd) override {
    std::lock_guard lock(mutex_);
    if (!atEnd)
      return E_POINTER;
    if (!open_)
      return adErrObjectClosed;
    *atEnd = position_ >= data_.size() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_Position(LONG* position) override {
    std::lock_guard lock(mutex_);
    if (!position)
      return E_POINTER;
    if (!open_)
      return adErrObjectClosed;
    *position = static_cast<LONG>(position_);
    return S_OK;
  }
  STDMETHODIMP put_Position(LONG position) override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    // A position equal to the size is allowed, which is how a caller appends. Anything further
    // would break the rule that writeAt and the reads subtract by.
    if (position < 0 || static_cast<size_t>(position) > data_.size())
      return adErrInvalidArgument;
    position_ = static_cast<size_t>(position);
    return S_OK;
  }
  // Works on a closed stream as well, unlike the size and position calls.
  STDMETHODIMP get_Type(StreamTypeEnum* type) override {
    std::lock_guard lock(mutex_);
    if (!type)
      return E_POINTER;
    *type = type_;
    return S_OK;
  }
  STDMETHODIMP put_Type(StreamTypeEnum type) override {
    std::lock_guard lock(mutex_);
    if (type != adTypeBinary && type != adTypeText)
      return adErrInvalidArgument;
    // The position matters only while the stream is open; a closed one can be switched freely.
    // Changing the type leaves the bytes alone and only decides which calls are accepted.
    if (open_ && position_ != 0)
      return adErrIllegalOperation;
    type_ = type;
    return S_OK;
  }
  STDMETHODIMP get_State(ObjectStateEnum* state) override {
    std::lock_guard lock(mutex_);
    if (!state)
      return E_POINTER;
    *state = open_ ? adStateOpen : adStateClosed;
    return S_OK;
  }
  STDMETHODIMP get_Charset(BSTR* charset) override {
    std::lock_guard lock(mutex_);
    return putBstr(platform::com::utf8ToWide(charset_), charset);
  }
  // Changes how later text calls interpret the bytes; content already in the stream is not
  // converted.
  STDMETHODIMP put_Charset(BSTR charset) override {
    std::lock_guard lock(mutex_);
    std::string name = platform::com::wideToUtf8(platform::com::bstrView(charset));
    if (open_ && position_ != 0)
      return adErrIllegalOperation;
    // A name iconv does not know is refused here, at the call that sets it, rather than at the
    // next read or write.
    if (name.empty() || !isKnownCharset(name))
      return adErrInvalidArgument;
    charset_ = name;
    return S_OK;
  }

  STDMETHODIMP Read(LONG numBytes, VARIANT* bytes) override {
    std::lock_guard lock(mutex_);
    if (!bytes)
      return E_POINTER;
    if (HRESULT hr = usable(adTypeBinary); FAILED(hr))
      return hr;
    if (numBytes < 0 && numBytes != adReadAll)
      return adErrInvalidArgument;
    // Cannot wrap around, because the position is at most the size. With 10 bytes and position 7,
    // Read(5) returns 3 bytes and moves to 10; the next call returns an empty array.
    size_t left = data_.size() - position_;
    size_t count = numBytes == adReadAll ? left : std::min(left, static_cast<size_t>(numBytes));
    Variant out = Variant::fromBytes(std::span<const BYTE>(data_.data() + position_, count));
    // Even an empty array has an array type, so VT_EMPTY can only mean that the allocation failed.
    // The position has not moved yet, and the caller can try again.
    if (out.vt == VT_EMPTY)
      return E_OUTOFMEMORY;
    position_ += count;
    // The result variant is treated as uninitialised: whatever it held is overwritten, not
    // released.
    VariantInit(bytes);
    return out.detach(bytes);
  }
  STDMETHODIMP Open(VARIANT source, ConnectModeEnum, StreamOpenOptionsEnum, BSTR, BSTR) override {
    std::lock_guard lock(mutex_);
    // Automation passes an omitted optional argument as an error variant with
    // DISP_E_PARAMNOTFOUND, so that counts as no source, like empty and null.
    bool noSource = source.vt == VT_EMPTY || source.vt == VT_NULL ||
                    (source.vt == VT_ERROR && source.scode == DISP_E_PARAMNOTFOUND);
    if (!noSource)
      return adErrFeatureNotAvailable;
    if (open_)
      return adErrIllegalOperation;
    // Starts from nothing but keeps type, charset and owner. Clearing the changed mark means that
    // a Flush right after Open does not replace the owner's content with an empty one.
    data_.clear();
    position_ = 0;
    dirty_ = false;
    open_ = true;
    return S_OK;
  }
  // Does not flush. Changes reach the owner only through Flush, which has to come before Close
  // because it refuses a closed stream.
  STDMETHODIMP Close() override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    open_ = false;
    return S_OK;
  }
  STDMETHODIMP Write(VARIANT bytes) override {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = usable(adTypeBinary); FAILED(hr))
      return hr;
    // The view gives access to the variant's bytes; a variant that does not hold bytes is reported
    // as a bad argument before the stream is touched.
    platform::com::VariantBytesView data(bytes);
    if (FAILED(data.result()))
      return adErrInvalidArgument;
    writeAt(data.bytes());
    return S_OK;
  }
  STDMETHODIMP SetEOS() override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    // At the end of the data there is nothing to cut, and the content does not count as changed.
    if (position_ < data_.size()) {
      data_.resize(position_);
      dirty_ = true;
    }
    return S_OK;
  }
  // Works in two steps: the bytes are copied out and the position moved under the lock, then the
  // copy is written to the destination through its interface.
  STDMETHODIMP CopyTo(_Stream* destination, LONG count) override {
    if (!destination)
      return adErrInvalidArgument;
    std::vector<BYTE> chunk;
    {
      // This lock ends with the block. If it were held during the write, two threads copying
      // between two streams in opposite directions would wait for each other forever.
      std::lock_guard lock(mutex_);
      if (!open_)
        return adErrObjectClosed;
      if (count < -1)
        return adErrInvalidArgument;
      size_t left = data_.size() - position_;
      size_t take = count == -1 ? left : std::min(left, static_cast<size_t>(count));
      // In a text stream count means characters, so the matching number of bytes is found by
      // decoding, cutting and encoding again. For "été" in UTF-8 with count 2, the prefix "ét"
      // takes 3 bytes, and take goes from 2 to 3.
      if (type_ == adTypeText && count != -1) {
        auto text = decodeText(std::span<const BYTE>(data_).subspan(position_), charset_);
        if (!text)
          return text.code();
        auto prefix = encodeText(std::u16string_view(*text).substr(0, take), charset_);
        if (!prefix)
          return prefix.code();
        take = std::min(left, prefix->size());
      }
      chunk.assign(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                   data_.begin() + static_cast<std::ptrdiff_t>(position_ + take));
      position_ += take;
    }
    // The destination is written outside this stream's lock (it may be this stream).
    StreamTypeEnum destinationType = adTypeBinary;
    // Asked through the interface, as the destination need not be this class.
    if (HRESULT hr = destination->get_Type(&destinationType); FAILED(hr))
      return hr;
    if (destinationType == adTypeText)
      return adErrIllegalOperation; // bytes go to binary streams only
    Variant bytes = Variant::fromBytes(chunk);
    if (bytes.vt == VT_EMPTY)
      return E_OUTOFMEMORY;
    return destination->Write(bytes);
  }
  STDMETHODIMP Flush() override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    if (!owner_ || !dirty_)
      return S_OK;
    // The owner is called with the lock held, so its takeContent must not call back into this
    // stream. If it fails, the changed mark stays set and the next Flush tries again.
    HRESULT hr = owner_->takeContent(data_);
    if (SUCCEEDED(hr))
      dirty_ = false;
    return hr;
  }
  STDMETHODIMP SaveToFile(BSTR fileName, SaveOptionsEnum options) override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    if (options != adSaveCreateNotExist && options != adSaveCreateOverWrite)
      return adErrInvalidArgument;
    auto path = resolvedPath(fileName);
    if (!path)
      return adErrWriteFile;
    // Saves from the first byte whatever the position is, and leaves both the position and the
    // changed mark as they were: a file copy does not replace handing the data to the owner.
    auto written = detail::writeWholeFile(*path, data_, options == adSaveCreateOverWrite);
    return written ? S_OK : adErrWriteFile;
  }
  STDMETHODIMP LoadFromFile(BSTR fileName) override {
    std::lock_guard lock(mutex_);
    if (!open_)
      return adErrObjectClosed;
    auto path = resolvedPath(fileName);
    if (!path)
      return adErrOpeningFile;
    // Read into a separate value first, so a file that cannot be read leaves the old content and
    // position in place.
    auto bytes = detail::readWholeFile(*path);
    if (!bytes)
      return adErrOpeningFile;
    data_ = std::move(bytes).value();
    position_ = 0;
    // Loaded bytes count as an edit, so the next Flush passes them to the owner.
    dirty_ = true;
    return S_OK;
  }
  STDMETHODIMP ReadText(LONG numChars, BSTR* text) override {
    std::lock_guard lock(mutex_);
    if (!text)
      return E_POINTER;
    *text = nullptr;
    if (HRESULT hr = usable(adTypeText); FAILED(hr))
      return hr;
    if (numChars < 0 && numChars != adReadAll && numChars != adReadLine)
      return adErrInvalidArgument;
    // The byte-order mark is not part of the text. It is skipped only at the very start; the same
    // two bytes later on are read as a character.
    if (position_ == 0 && isUnicode(charset_) && startsWithMark())
      position_ = sizeof kUnicodeMark;
    // Decodes everything that is left, since the bytes needed for a number of characters or for a
    // line are not known beforehand.
    auto rest = decodeText(std::span<const BYTE>(data_).subspan(position_), charset_);
    if (!rest)
      return rest.code();
    std::u16string_view all(*rest);
    std::u16string_view taken = all;
    size_t skip = 0; // the line break after a line read with adReadLine
    if (numChars == adReadLine) {
      // Without a line break find returns npos, so substr takes all the rest and nothing is
      // skipped: the last line needs no CRLF.
      size_t end = all.find(u"\r\n");
      taken = all.substr(0, end);
      skip = end == std::u16string_view::npos ? 0 : 2;
    } else if (numChars != adReadAll) {
      taken = all.substr(0, static_cast<size_t>(numChars));
    }
    // Encodes the consumed text again to learn its length in bytes. Reading a line from "ab\r\ncd"
    // in Unicode returns "ab" but consumes 2 + 2 units, so the position moves on by 8 bytes.
    auto consumed = encodeText(all.substr(0, taken.size() + skip), charset_);
    if (!consumed)
      return consumed.code();
    // The limit keeps the position inside the data whatever length the new encoding has.
    position_ = std::min(data_.size(), position_ + consumed->size());
    return putBstr(taken, text);
  }
  STDMETHODIMP WriteText(BSTR text, StreamWriteEnum options) override {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = usable(adTypeText); FAILED(hr))
      return hr;
    if (options != adWriteChar && options != adWriteLine)
      return adErrInvalidArgument;
    std::u16string value(platform::com::bstrView(text));
    if (options == adWriteLine)
      value += u"\r\n";
    // Converted before anything is written, so text that fails to convert leaves the stream
    // unchanged.
    auto bytes = encodeText(value, charset_);
    if (!bytes)
      return bytes.code();
    // Only an empty Unicode stream gets the mark: writing "a" to one gives FF FE 61 00 and
    // position 4. Overwriting existing text from position 0 adds none.
    if (position_ == 0 && data_.empty() && isUnicode(charset_))
      writeAt(kUnicodeMark);
    writeAt(*bytes);
    return S_OK;
  }

private:
  // A closed stream is reported as closed even when its type is wrong too.
  HRESULT usable(StreamTypeEnum type) const {
    if (!open_)
      return adErrObjectClosed;
    return type_ == type ? S_OK : adErrIllegalOperation;
  }
  bool startsWithMark() const {
    return data_.size() >= 2 && data_[0] == kUnicodeMark[0] && data_[1] == kUnicodeMark[1];
  }
  // Overwrites from the position and grows the data where the new bytes run past the end. With 5
  // bytes and position 3, writing 4 bytes replaces 2, appends 2 and ends at position 7.
  void writeAt(std::span<const BYTE> bytes) {
    size_t end = position_ + bytes.size();
    size_t over = std::min(bytes.size(), data_.size() - position_); // what is written over
    std::copy_n(bytes.begin(), over, data_.begin() + static_cast<std::ptrdiff_t>(position_));
    data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(over), bytes.end());
    position_ = end;
    dirty_ = true;
  }

  std::mutex mutex_; // guards every member below
  std::vector<BYTE> data_;
  // A byte offset in text streams too, and never greater than data_.size().
  size_t position_ = 0;
  // Shared ownership keeps the receiver of Flush alive as long as the stream. It may be null, in
  // which case Flush succeeds without doing anything.
  std::shared_ptr<StreamOwner> owner_;
  StreamTypeEnum type_;
  std::string charset_;
  bool open_ = true;
  // Set by every edit, cleared by Open and by a Flush that the owner accepted.
  bool dirty_ = false;
};

} // namespace

// Copies the caller's bytes, so the span need not outlive the call.
ComPtr<_Stream> createAdoStream(std::span<const BYTE> bytes, std::shared_ptr<StreamOwner> owner,
                                StreamTypeEnum type, std::string_view charset) {
  return createAdoStreamHolding(std::vector<BYTE>(bytes.begin(), bytes.end()), std::move(owner),
                                type, charset);
}

// The vector is moved all the way into the object, so a caller that moves large content in pays
// for no copy.
ComPtr<_Stream> createAdoStreamHolding(std::vector<BYTE> bytes, std::shared_ptr<StreamOwner> owner,
                                       StreamTypeEnum type, std::string_view charset) {
  return platform::com::makeObject<AdoStream, _Stream>(std::move(bytes), std::move(owner), type,
                                                       charset);
}

} // namespace platform::smtp

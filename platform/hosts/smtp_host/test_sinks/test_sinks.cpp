// platform/hosts/smtp_host/test_sinks/test_sinks.cpp - transport sinks that test the SMTP host
//
// An in-process server library with three sinks of the pre-categorisation event, each
// configured through its binding's sink properties:
//   SmtpTest.PassThroughSink  opens the message with CDO on a stream over its content
//                             (as a sink that copies nothing does), reads its sender and
//                             attachments and changes nothing ("Cacheable" = "0" makes
//                             it answer IsCacheable with S_FALSE);
//   SmtpTest.ReplaceSink      replaces attachment "Index" (from 1) with a part named
//                             "NewName" of type "NewType" holding "NewContent", through
//                             CDO, and saves the message back; with "AddFile" set it
//                             attaches that file instead (AddAttachment); with "DelayMs"
//                             set it first waits that long;
//   SmtpTest.FailingSink      spoils the content, then fails as "Failure" says: "error"
//                             (E_FAIL), "throw" (a C++ exception), "crash" (SIGSEGV),
//                             "hang" (a call stuck for a minute, then E_FAIL) or "stop"
//                             (SIGSTOP: the whole worker stops, its link unread);
//                             with "When" set, only on messages holding that text (the
//                             others it leaves alone); with "TempFile" set it first
//                             leaves a folder in the temp path holding a file "pid"
//                             with its process id, as a sink's work folder.

#include "platform/com/bstr.h"
#include "platform/com/module.h"
#include "platform/com/property_bag.h"
#include "platform/com/stream.h"
#include "platform/smtp/cdo.h"
#include "platform/smtp/mail_msg.h"
#include "platform/win/temp.h"

#include "test_sink_scripts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using platform::Result;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// Each class id is used twice below, as the sink's template argument (answered by GetClassID) and
// as its key in kObjectMap; the two must agree.
DEFINE_GUID(CLSID_PassThroughSink, 0xEDECBC17, 0xD59B, 0x4000, 0x90, 0xDA, 0xDC, 0x1A, 0xDB, 0x4A,
            0x5C, 0x85);
DEFINE_GUID(CLSID_ReplaceSink, 0x589165A2, 0x07D2, 0x4EF8, 0xA8, 0x97, 0xC0, 0x02, 0x61, 0xCC, 0x7A,
            0xAA);
DEFINE_GUID(CLSID_FailingSink, 0xBBFFF69F, 0x0D1D, 0x42E8, 0x9E, 0xD8, 0x96, 0xA8, 0xDC, 0x77, 0x9C,
            0xF2);

// Reads the whole content into memory. The result is as long as what ReadContent reported, and an
// empty message gives an empty vector without a read.
Result<std::vector<BYTE>> readContent(IMailMsgProperties* message) {
  DWORD size = 0;
  if (HRESULT hr = message->GetContentSize(&size, nullptr); FAILED(hr))
    return platform::fail(hr);
  std::vector<BYTE> bytes(size);
  DWORD read = 0;
  if (size > 0)
    if (HRESULT hr = message->ReadContent(0, size, &read, bytes.data(), nullptr); FAILED(hr))
      return platform::fail(hr);
  bytes.resize(read);
  return bytes;
}

// Overwrites from offset 0, then sets the size, which cuts off what is left of a longer old
// content: 31 bytes written over 1000 would otherwise be followed by 969 old ones.
HRESULT writeContent(IMailMsgProperties* message, std::vector<BYTE> bytes) {
  DWORD written = 0;
  if (HRESULT hr = message->WriteContent(0, static_cast<DWORD>(bytes.size()), &written,
                                         bytes.data(), nullptr);
      FAILED(hr))
    return hr;
  return message->SetContentSize(static_cast<DWORD>(bytes.size()), nullptr);
}

// A read-only stream over the message's content, read at its position.
class ContentStream final : public platform::com::ComObject<ContentStream, IStream> {
public:
  explicit ContentStream(IMailMsgProperties* message) : message_(message) {}

  // Asks the message for its size on each call and clamps the count to what is left: at position
  // 90 of 100, a request for 64 bytes reads 10. At the end it gives S_OK with 0 bytes read, which
  // is how a stream reports its end.
  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
    ULONG ignored = 0;
    // The caller may pass no counter; the reference then binds to a local, so the rest needs no
    // null test.
    ULONG& got = read ? *read : ignored;
    got = 0;
    DWORD size = 0;
    if (HRESULT hr = message_->GetContentSize(&size, nullptr); FAILED(hr))
      return hr;
    // Also keeps `size - position_` below from wrapping round, since both are unsigned and Seek
    // accepts a position past the end.
    if (position_ >= size || count == 0)
      return S_OK;
    DWORD done = 0;
    HRESULT hr = message_->ReadContent(position_, std::min<DWORD>(count, size - position_), &done,
                                       static_cast<BYTE*>(buffer), nullptr);
    if (FAILED(hr))
      return hr;
    // Moves on by the bytes really read, and only after success, so a failed read can be repeated
    // from the same place.
    position_ += done;
    got = done;
    return S_OK;
  }
  // Only absolute moves are taken, and only up to 0xFFFFFFFF, the largest value position_ can
  // hold. A position past the end is accepted; Read then returns nothing.
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    if (origin != STREAM_SEEK_SET || move.QuadPart < 0 || move.QuadPart > 0xFFFFFFFF)
      return E_NOTIMPL;
    position_ = static_cast<DWORD>(move.QuadPart);
    if (newPosition)
      newPosition->QuadPart = position_;
    return S_OK;
  }
  // Writes are refused, so nothing can change the message through this stream. Commit below
  // succeeds because there is never anything to flush.
  STDMETHODIMP Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
  const ComPtr<IMailMsgProperties> message_;
  DWORD position_ = 0;
};

// What an open CDO message needs until it is saved: saveBack calls Save on the source and then
// reads the result from the stream, so the three are kept together.
struct OpenMessage {
  ComPtr<IMessage> message;
  ComPtr<IDataSource> source;
  ComPtr<IStream> stream;
};

// Opens a new CDO message on the stream. Callers may pass the result of creating a stream
// unchecked, as a null one gives E_OUTOFMEMORY here. After a failure `out` may be partly filled,
// and its pointers are released when the caller's OpenMessage goes.
HRESULT openOn(ComPtr<IStream> stream, OpenMessage* out) {
  if (HRESULT hr = CoCreateInstance(CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, IID_IMessage,
                                    out->message.putVoid());
      FAILED(hr))
    return hr;
  if (HRESULT hr = out->message->get_DataSource(out->source.put()); FAILED(hr))
    return hr;
  out->stream = std::move(stream);
  if (!out->stream)
    return E_OUTOFMEMORY;
  return out->source->OpenObject(out->stream.get(), Bstr(u"IStream"));
}

// Unlike ContentStream, the memory stream can be written, which Save needs. The edited message
// lands there, and the mail message itself changes only when saveBack copies it over.
HRESULT openWithCdo(const std::vector<BYTE>& bytes, OpenMessage* out) {
  return openOn(platform::com::createMemoryStream(bytes), out);
}

// The part the three sinks share: identity, configuration and the cacheable answer. A derived
// class adds only the event method and reads its settings through property(). The host calls Load
// before IsCacheable and before the first message.
template <typename Derived, const CLSID& Clsid>
class TestSink : public platform::com::ComObject<Derived, IMailTransportOnPreCategorize,
                                                 IEventIsCacheable, IPersistPropertyBag> {
public:
  // Cacheable unless told otherwise: a missing property reads as an empty text, which is not "0".
  STDMETHODIMP IsCacheable() override { return property("Cacheable") == "0" ? S_FALSE : S_OK; }
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid)
      return E_POINTER;
    *clsid = Clsid;
    return S_OK;
  }
  STDMETHODIMP InitNew() override { return S_OK; }
  STDMETHODIMP Save(IPropertyBag*, BOOL, BOOL) override { return S_OK; }
  // Copies the listed properties as UTF-8 texts. A name absent from the bag, or a value with no
  // text form, is left out and later reads as empty. A new setting must be added to this list, or
  // property() will not find it.
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog*) override {
    if (!bag)
      return S_OK;
    for (const char16_t* name :
         {u"Cacheable", u"Index", u"NewName", u"NewType", u"NewContent", u"Failure", u"When",
          u"AddFile", u"DelayMs", u"TempFile"}) {
      Variant value;
      if (SUCCEEDED(bag->Read(name, &value, nullptr))) {
        auto text = platform::com::textOfVariant(value);
        if (text)
          properties_[platform::com::wideToUtf8(name)] = *text;
      }
    }
    return S_OK;
  }

protected:
  // Uses find because a cached sink is called from several threads at once: operator[] would
  // insert missing names into the shared map.
  std::string property(const std::string& name) const {
    auto found = properties_.find(name);
    return found == properties_.end() ? std::string() : found->second;
  }

private:
  std::map<std::string, std::string> properties_; // written by Load only, before any call
};

class PassThroughSink final : public TestSink<PassThroughSink, CLSID_PassThroughSink> {
public:
  // Each failing step returns its own HRESULT, so the host's log line shows the code CDO gave.
  // Nothing here writes to the message, and contentChanged should stay false.
  STDMETHODIMP OnSyncMessagePreCategorize(IMailMsgProperties* message, IMailMsgNotify*,
                                          PVOID) override {
    if (!message)
      return E_POINTER;
    OpenMessage open;
    if (HRESULT hr = openOn(platform::com::makeObject<ContentStream, IStream>(message), &open);
        FAILED(hr))
      return hr;
    Bstr from;
    if (HRESULT hr = open.message->get_From(from.put()); FAILED(hr))
      return hr;
    ComPtr<IBodyParts> parts;
    if (HRESULT hr = open.message->get_Attachments(parts.put()); FAILED(hr))
      return hr;
    LONG count = 0;
    // The count itself is not used; what matters is whether CDO could list the attachments.
    return parts->get_Count(&count);
  }
};

class ReplaceSink final : public TestSink<ReplaceSink, CLSID_ReplaceSink> {
public:
  // Edits a copy in memory and writes it back as the last step, so a failure before that leaves
  // the message as it came.
  STDMETHODIMP OnSyncMessagePreCategorize(IMailMsgProperties* message, IMailMsgNotify*,
                                          PVOID) override {
    // A missing or non-numeric "DelayMs" converts to 0, which means no wait.
    if (int delay = std::atoi(property("DelayMs").c_str()); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto bytes = readContent(message);
    if (!bytes)
      return bytes.code();
    OpenMessage open;
    if (HRESULT hr = openWithCdo(*bytes, &open); FAILED(hr))
      return hr;
    // "AddFile" takes precedence: when it is set, "Index" and the "New..." properties are not
    // looked at.
    if (std::string file = property("AddFile"); !file.empty()) {
      if (HRESULT hr = open.message->AddAttachment(Bstr::fromUtf8(file), nullptr, nullptr,
                                                   nullptr);
          FAILED(hr))
        return hr;
      return saveBack(open, message);
    }
    ComPtr<IBodyParts> parts;
    if (HRESULT hr = open.message->get_Attachments(parts.put()); FAILED(hr))
      return hr;
    LONG count = 0;
    if (HRESULT hr = parts->get_Count(&count); FAILED(hr))
      return hr;
    // A missing, non-numeric or negative "Index" ends up as 1, the first attachment.
    LONG index = std::atoi(property("Index").c_str());
    if (index < 1)
      index = 1;
    if (index > count)
      return S_OK; // nothing to replace
    ComPtr<IBodyPart> part;
    // The new part goes in at the old one's place and pushes it back by one. With three
    // attachments and Index 2, the new part becomes 2, the old one 3 and the last one 4; deleting
    // 3 then leaves three, in their former order.
    if (HRESULT hr = parts->Add(index, part.put()); FAILED(hr))
      return hr;
    ComPtr<Fields> fields;
    if (HRESULT hr = part->get_Fields(fields.put()); FAILED(hr))
      return hr;
    std::string name = property("NewName");
    if (HRESULT hr = setField(fields.get(), cdoContentType,
                              property("NewType") + ";name=\"" + name + "\"");
        FAILED(hr))
      return hr;
    if (HRESULT hr = setField(fields.get(), cdoContentDisposition,
                              "attachment;filename=\"" + name + "\"");
        FAILED(hr))
      return hr;
    // setField only changes the collection; Update is what puts the new headers into the part.
    if (HRESULT hr = fields->Update(); FAILED(hr))
      return hr;
    ComPtr<_Stream> content;
    if (HRESULT hr = part->GetDecodedContentStream(content.put()); FAILED(hr))
      return hr;
    if (HRESULT hr = content->put_Type(adTypeBinary); FAILED(hr)) // a text part reads as text
      return hr;
    std::string data = property("NewContent");
    // A binary stream takes a byte array and not a text, so "NewContent" is stored byte for byte
    // as UTF-8.
    if (HRESULT hr = content->Write(Variant::fromBytes(
            std::span<const BYTE>(reinterpret_cast<const BYTE*>(data.data()), data.size())));
        FAILED(hr))
      return hr;
    // Without the flush the written bytes would stay in the stream and not reach the body part.
    if (HRESULT hr = content->Flush(); FAILED(hr))
      return hr;
    // The old attachment now stands one after the new one, hence index + 1. Deleting at `index`
    // would remove the part just built.
    if (HRESULT hr = parts->Delete(Variant(LONG(index + 1))); FAILED(hr))
      return hr;
    return saveBack(open, message);
  }

private:
  // Save writes the edited message into the stream it was opened from and may leave the position
  // anywhere, so the stream is rewound before it is read whole. Only then is the mail message
  // overwritten.
  static HRESULT saveBack(OpenMessage& open, IMailMsgProperties* message) {
    if (HRESULT hr = open.source->Save(); FAILED(hr))
      return hr;
    if (!platform::com::seekStream(open.stream.get(), 0, STREAM_SEEK_SET))
      return E_FAIL;
    auto saved = platform::com::readToEnd(open.stream.get());
    if (!saved)
      return saved.code();
    return writeContent(message, std::move(saved).value());
  }

  static HRESULT setField(Fields* fields, const char* name, const std::string& value) {
    ComPtr<Field> field;
    if (HRESULT hr = fields->get_Item(Variant::fromUtf8(name), field.put()); FAILED(hr))
      return hr;
    return field->put_Value(Variant::fromUtf8(value));
  }
};

class FailingSink final : public TestSink<FailingSink, CLSID_FailingSink> {
public:
  // The order matters: the "When" filter comes first, so that messages it leaves alone are neither
  // spoiled nor given a work folder. The content is overwritten before the failure, so the host
  // has a change to drop when the call fails.
  STDMETHODIMP OnSyncMessagePreCategorize(IMailMsgProperties* message, IMailMsgNotify*,
                                          PVOID) override {
    std::string when = property("When");
    // An empty "When" selects all messages. Otherwise the raw bytes are searched, so a text that
    // appears only inside a base64 part is not found.
    if (!when.empty()) {
      auto bytes = readContent(message);
      if (!bytes)
        return bytes.code();
      if (std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
              .find(when) == std::string_view::npos)
        return S_OK;
    }
    if (!property("TempFile").empty())
      leaveWorkFolder();
    std::string spoiled = "spoiled by the failing sink\r\n\r\n";
    // The result is not looked at: the sink goes on to fail whether or not the spoiled text was
    // stored.
    writeContent(message, std::vector<BYTE>(spoiled.begin(), spoiled.end()));
    // "error" has no branch of its own: it falls through to E_FAIL at the end, as do a missing
    // value and an unknown one.
    std::string failure = property("Failure");
    if (failure == "throw")
      throw std::runtime_error("the failing test sink throws");
    if (failure == "crash")
      std::raise(SIGSEGV);
    if (failure == "hang")
      std::this_thread::sleep_for(std::chrono::minutes(1));
    // SIGSTOP cannot be caught and halts all threads of the process. If the process is continued
    // later, the call goes on and returns E_FAIL.
    if (failure == "stop")
      std::raise(SIGSTOP);
    return E_FAIL;
  }

private:
  // Does its work silently: if the temp path or the folder cannot be had, the sink fails in its
  // chosen way all the same. The folder is never removed here.
  static void leaveWorkFolder() {
    char temp[MAX_PATH] = {};
    if (GetTempPathA(MAX_PATH, temp) == 0)
      return;
    // GetTempPathA gives a path that ends in a separator, so the name is appended directly.
    // mkdtemp then replaces the six X in place, so `folder` holds the real name afterwards.
    std::string folder = std::string(temp) + "held.XXXXXX";
    if (!::mkdtemp(folder.data()))
      return;
    // The temporary stream is closed at the end of this statement, so the process id is in the
    // file before a crash or stop that follows.
    std::ofstream(folder + "/pid") << ::getpid();
  }
};

// Pairs each class id with the class that carries the same id as its template argument; with a
// mismatch, GetClassID would answer with a class other than the one asked for. A new sink needs
// its own entry here.
const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_PassThroughSink, &platform::com::createWithoutAggregation<PassThroughSink>, 101},
    {&CLSID_ReplaceSink, &platform::com::createWithoutAggregation<ReplaceSink>, 102},
    {&CLSID_FailingSink, &platform::com::createWithoutAggregation<FailingSink>, 103},
};

} // namespace

PLIM_INPROC_SERVER(kObjectMap, kRegistryScripts)

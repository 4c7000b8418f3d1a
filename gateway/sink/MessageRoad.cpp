// gateway/sink/MessageRoad.cpp - one message: direction, action, rewrite of its attachments
//
// Divisions: trace texts and helpers; settings and direction (CEventSink); the road of
// one call (MessageRoad): recipients, the walk over the attachments, compressing and
// decompressing a part, writing the new message.
//
// The CDO message reads the content through a stream over the message, a block at a
// time (the road never holds the whole message); its Save writes the new message back
// the same way. Before that write the content is copied aside (in memory for a small
// message, else into a spool file) and put back from there when the write fails. So
// every abort leaves the message as it came, and is not counted.

#include "gateway/sink/EventSink.h"

#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/MailMsgStream.h"
#include "gateway/sink/MetabaseSettings.h"
#include "gateway/sink/ZipUtils.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/com/bstr.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/smtp/mail_message.h"
#include "platform/smtp/mail_spool.h"
#include "platform/smtp/mime_field_value.h"
#include "platform/smtp/mime_message.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"
#include "platform/zipkit/zipkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

namespace {

// ---------------------------------------------------------------------------------------
// Trace texts and helpers

constexpr char kTraceCalled[] = "OnSyncMessagePreCategorize called, instance %s";
constexpr char kTraceNoInstance[] = "OnSyncMessagePreCategorize: no SMTP virtual-server number; "
                                    "the message passes untouched";
constexpr char kTraceReadUSNFailed[] = "ReadUSN() failed %x";
constexpr char kTraceReadConfigFailed[] = "ReadADConfigurationData() failed %x";
constexpr char kTraceInvalidConfig[] =
    "Invalid configuration data. The program will terminate now.";
constexpr char kTraceAbortProcessing[] =
    "Abort message processing. Valid configuration data = %d%%, Process Message String = %s";
constexpr char kTraceEmptyDomains[] =
    "The list of internal domains is empty. The program will terminate now";
constexpr char kTraceDirection[] = "Envelope sender '%s' (domain '%s'), trusted origin %u: %s";
constexpr char kTraceFromHeader[] = "From header: '%s'";
constexpr char kTraceFirstOutbound[] = "Aborting this message as it's the first outgoing message";
constexpr char kTraceFirstInbound[] = "Aborting this message as it's the first incoming message";
constexpr char kTraceHeaderProperty[] = "%s: '%s'";
constexpr char kTraceHeaderTooLong[] = "%s is longer than the read buffer; not traced";
constexpr char kTraceHeaderMissing[] = "%s could not be read %x";
constexpr char kTraceNoRecipients[] = "QueryInterface(IID_IMailMsgRecipients) failed %x";
constexpr char kTraceRecipientsCount[] = "GetRecipientsCount returned %x";
constexpr char kTraceRecipientFailed[] = "GetStringA() for recipient %u returned %x";
constexpr char kTraceRecipientLocal[] =
    "The error is expected for messages sent from the server that hosts the gateway";
constexpr char kTraceRecipient[] = "Recipient '%s': action %d";
constexpr char kTraceWhatToDo[] = "WhatToDo = %d";
constexpr char kTraceContentFailed[] = "Reading the message content failed %x";
constexpr char kTraceSigned[] = "The message is %s: signed or encrypted, passed untouched";
constexpr char kTraceNothingToDo[] = "No action for this message (WhatToDo %d)";
constexpr char kTraceCdoFailed[] = "Creating the CDO message failed %x";
constexpr char kTraceOpenFailed[] = "%s failed %x";
constexpr char kTraceAttachmentsFailed[] = "get_Attachments()/get_Count() failed %x";
constexpr char kTraceItemFailed[] = "get_Item(%ld) failed %x";
constexpr char kTraceFileNameFailed[] = "get_FileName() of part %ld failed %x";
constexpr char kTraceSkipName[] =
    "Part %ld skipped: its name is empty or holds ? * \" or a control "
    "character";
constexpr char kTracePart[] = "Part %ld '%s': content type '%s', disposition '%s'";
constexpr char kTraceAlreadyZip[] = "Abort compressing this attachment as it's already a .zip file";
constexpr char kTraceNotCompressed[] = "Abort compression attempt of %s because of size/extension";
constexpr char kTraceDecodedFailed[] = "GetDecodedContentStream()/get_Size() of part %ld failed %x";
constexpr char kTraceCreateDirectory[] =
    "CreateDirectory failed to create directory '%s', error %x";
constexpr char kTraceZipFailed[] = "ZUZipFile() returned error %d";
constexpr char kTraceUnzipFailed[] = "ZUUnzipFile returned error %d";
constexpr char kTraceGetNameFailed[] = "ZUGetName() returned %d";
constexpr char kTraceEntryRefused[] = "Part %ld: the archive's member '%s' is %s; left as it is";
constexpr char kTraceSaveToFileFailed[] = "SaveToFile() of part %ld failed %x";
constexpr char kTraceAddFailed[] = "BodyParts::Add() failed %x";
constexpr char kTraceFieldsFailed[] = "Setting the fields of the new part failed %x";
constexpr char kTraceFlushFailed[] = "Flush() of the new part failed %x";
constexpr char kTraceDeleteFailed[] = "BodyParts::Delete(%ld) failed %x";
constexpr char kTraceAddAttachmentFailed[] = "AddAttachment('%s') failed %x";
constexpr char kTraceSaveFailed[] = "IDataSource::Save() failed %x";
constexpr char kTraceKeepFailed[] = "Copying the message aside before the rewrite failed %x";
constexpr char kTraceRestoreFailed[] = "Putting the message back failed %x";
constexpr char kTraceDone[] = "Message done: WhatToDo %d, %u bytes before, %u after";

constexpr DWORD kReadBuffer = 1000;
constexpr size_t kHeaderStep = 4096;
constexpr char kZipExtension[] = "zip";
constexpr char kStreamInterface[] = "IStream";
constexpr char kDecompressedType[] = "application/octet-stream";
constexpr char kDispositionAttachment[] = "attachment";

// Cleanup contexts, for the trace only.
constexpr int kContextCompressed = 2;
constexpr int kContextDecompress = 3;

// Null means the linked CDO class. The creator can be changed while messages run on other threads,
// hence the atomic; Run loads it once for a message, so the test for null and the call use the
// same value.
std::atomic<CdoMessageCreator> g_cdoCreator{nullptr};

// The layer's CDO class is linked into the sink, so it is there whatever is registered.
HRESULT createLinkedCdoMessage(IMessage **message) {
  return platform::smtp::createCdoMessage(IID_IMessage, reinterpret_cast<void **>(message));
}

// The calling thread's own trace for the length of one message.
class ThreadTrace {
public:
  ThreadTrace() {
    char name[16];
    std::snprintf(name, sizeof name, "%x", static_cast<unsigned>(GetCurrentThreadId()));
    TraceStartThread(name);
  }
  ~ThreadTrace() { TraceEndThread(); }
  ThreadTrace(const ThreadTrace &) = delete;
  ThreadTrace &operator=(const ThreadTrace &) = delete;
};

// A work folder and its file, removed (or recorded for a retry) at the end of its scope.
class WorkFolder {
public:
  // file_ is built from folder_, not from the moved-from parameter, and relies on folder_ being
  // declared before file_, since members are initialized in the order of their declaration.
  WorkFolder(QarvTempDirectories &directories, std::string folder, int context)
      : directories_(&directories), folder_(std::move(folder)), file_(folder_ + "/" + kWorkZipName),
        context_(context) {}
  // Leaves the source with an empty folder_, which its destructor takes as nothing to remove. So a
  // folder can move into zipped_ or decompressed_, and again when a vector grows, and still be
  // cleaned up by one owner.
  WorkFolder(WorkFolder &&other) noexcept
      : directories_(other.directories_), folder_(std::exchange(other.folder_, {})),
        file_(std::move(other.file_)), context_(other.context_) {}
  WorkFolder &operator=(WorkFolder &&) = delete;
  ~WorkFolder() {
    if (!folder_.empty())
      directories_->PerformCleanUp(file_, folder_, context_);
  }

  const std::string &file() const { return file_; }

private:
  QarvTempDirectories *directories_;
  std::string folder_;
  std::string file_;
  int context_;
};

// The text after the last dot, without the dot: "archive.tar.gz" gives "gz". "README" and "name."
// both give an empty string, which is why the callers ask hasExtension as well.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

bool hasExtension(std::string_view name) { return name.rfind('.') != std::string_view::npos; }

// Walks a comma-separated list without copying it: for "jpg,png" the first turn compares "jpg" and
// leaves "png", the next finds no comma, compares "png" and ends. Items are compared as they
// stand, without trimming, and an empty list excludes nothing.
bool isExcludedExtension(std::string_view extension, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (platform::iequals(list.substr(0, comma), extension))
      return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// A name the walk does not touch: empty, or holding ? * " or a control character.
bool isUsableAttachmentName(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '?' || c == '*' || c == '"' || (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F)
      return false;
  }
  return true;
}

// The base name of an archive's member, its control characters dropped; empty when
// nothing usable is left.
std::string safeMemberName(std::string_view stored) {
  std::string base = platform::smtp::baseFileName(stored);
  std::string clean;
  for (char c : base) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are kept; as a signed char they would be negative
    // and fall below 0x20.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F)
      clean += c;
  }
  // Checked after the control characters are gone, since dropping them can produce such a name: a
  // dot, a 0x01 and a dot become "..". A quote is refused because nameThePart puts the name
  // between quotes.
  if (clean == "." || clean == ".." || clean.find('"') != std::string::npos)
    return {};
  return clean;
}

// Replaces the last extension instead of adding to it: "report.doc" becomes "report.zip",
// "data.tar.gz" becomes "data.tar.zip" and "README" becomes "README.zip".
std::string zipNameFor(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot)) + "." +
         kZipExtension;
}

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos)
    return {};
  std::string_view domain = address.substr(at + 1);
  while (!domain.empty() && domain.back() == '>')
    domain.remove_suffix(1);
  return std::string(domain);
}

// Whole names are compared, so "mail.corp.example" does not match the entry "corp.example". The
// empty domain is turned away first because an empty item in the list, as in
// "a.example,,b.example", would match it.
bool isInternalDomain(std::string_view domain, std::string_view list) {
  if (domain.empty())
    return false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (platform::iequals(list.substr(0, comma), domain))
      return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// Media types whose content a rewrite would break.
bool isSignedOrEncrypted(std::string_view mediaType) {
  // A signature is computed over the exact bytes of the content, and an encrypted body shows its
  // parts only after decryption, so replacing an attachment would spoil either.
  static constexpr std::string_view kProtected[] = {"multipart/signed", "multipart/encrypted",
                                                    "application/pkcs7-mime",
                                                    "application/x-pkcs7-mime"};
  for (std::string_view type : kProtected)
    if (platform::iequals(mediaType, type))
      return true;
  return false;
}

std::string bstrText(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }

// A field's value as text (empty when it cannot be read).
std::string fieldText(Fields *fields, const char *name) {
  ComPtr<Field> field;
  Variant index = Variant::fromUtf8(name);
  if (FAILED(fields->get_Item(index, field.put())) || !field)
    return {};
  Variant value;
  if (FAILED(field->get_Value(&value)) || V_VT(&value) != VT_BSTR)
    return {};
  return bstrText(V_BSTR(&value));
}

// Sets one field in the collection; nameThePart calls Update once both fields are set, to carry
// them into the part.
HRESULT putField(Fields *fields, const char *name, const std::string &value) {
  ComPtr<Field> field;
  Variant index = Variant::fromUtf8(name);
  HRESULT hr = fields->get_Item(index, field.put());
  if (FAILED(hr))
    return hr;
  Variant text = Variant::fromUtf8(value);
  return field->put_Value(text);
}

// Names a part: Content-Type "<type>;name" and Content-Disposition "attachment;filename".
// `name` holds no quote or control character (the callers make sure), so the values the
// MIME layer reads back are exactly these. S_FALSE for a part without fields.
HRESULT nameThePart(IBodyPart *part, const std::string &mediaType, const std::string &name) {
  ComPtr<Fields> fields;
  HRESULT hr = part->get_Fields(fields.put());
  if (FAILED(hr))
    return hr;
  LONG count = 0;
  hr = fields->get_Count(&count);
  if (FAILED(hr))
    return hr;
  // S_FALSE is a success code, so callers that test with FAILED carry on with the part unnamed.
  if (count < 1)
    return S_FALSE;
  hr = putField(fields, cdoContentType, mediaType + ";name=\"" + name + "\"");
  if (SUCCEEDED(hr))
    hr = putField(fields, cdoContentDisposition,
                  std::string(kDispositionAttachment) + ";filename=\"" + name + "\"");
  if (SUCCEEDED(hr))
    hr = fields->Update();
  return hr;
}

ComPtr<IStream> contentStream(IMailMsgProperties *message) {
  ComPtr<IStream> stream;
  // The stream starts with a count of 0 and its destructor is protected, so the plain pointer goes
  // straight into the ComPtr, whose Release later deletes it. When the allocation fails the result
  // is empty, and Run reports E_OUTOFMEMORY.
  auto *raw = new (std::nothrow) CMailMsgStream(message);
  if (raw)
    stream = raw; // takes the first reference
  return stream;
}

// The top-level header block (up to and including its blank line; everything when there
// is none), read a block at a time.
platform::Result<std::vector<BYTE>> headerBlockOf(IMailMsgProperties *message) {
  DWORD size = 0;
  if (HRESULT hr = message->GetContentSize(&size, nullptr); FAILED(hr))
    return platform::fail(hr);
  std::vector<BYTE> block;
  // Each turn adds at most kHeaderStep bytes: for 10000 bytes without a blank line the reads end
  // at 4096, 8192 and 10000. The last block is not trimmed, so some of the body can follow the
  // blank line.
  while (block.size() < size) {
    size_t before = block.size();
    block.resize(std::min<size_t>(size, before + kHeaderStep));
    DWORD got = 0;
    HRESULT hr = message->ReadContent(static_cast<DWORD>(before),
                                      static_cast<DWORD>(block.size() - before), &got,
                                      block.data() + before, nullptr);
    if (FAILED(hr))
      return platform::fail(hr);
    // Shrinks to what was really read, so a short read leaves no zero bytes between this block and
    // the next.
    block.resize(before + got);
    if (got == 0)
      break;
    std::string_view text(reinterpret_cast<const char *>(block.data()), block.size());
    // Steps back so that a blank line split between two blocks is found: if "\n\r" fills bytes
    // 4094 and 4095 and "\n" is byte 4096, a search from 4096 would miss it.
    size_t from = before > 3 ? before - 3 : 0;
    if (text.find("\n\n", from) != text.npos || text.find("\n\r\n", from) != text.npos)
      break;
  }
  return block;
}

// The message's content as it came, kept aside while Save writes over it: in memory for
// a message up to kGatewayArchivesInMemoryUpTo, else in a spool of its own.
class KeptContent {
public:
  std::uint64_t size() const { return spool_ ? spool_->size() : bytes_.size(); }
  platform::Result<size_t> readAt(std::uint64_t at, std::span<BYTE> into) const {
    if (spool_)
      return spool_->readAt(at, into);
    // At the end n is 0, which putBack takes as its signal to stop; otherwise the copy is cut to
    // what remains, for example 100 bytes at 900 of 1000.
    size_t n = at >= bytes_.size() ? 0 : std::min<size_t>(into.size(), bytes_.size() - at);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    return n;
  }

  // Read straight into memory, or a block at a time into the spool.
  static platform::Result<KeptContent> copyOf(IMailMsgProperties *message) {
    DWORD size = 0;
    if (HRESULT hr = message->GetContentSize(&size, nullptr); FAILED(hr))
      return platform::fail(hr);
    KeptContent kept;
    // Run sets inMemory_ by the same threshold, so with an unchanged size the message's copy and
    // its archives are held the same way.
    if (size > kGatewayArchivesInMemoryUpTo) {
      auto spool = platform::smtp::SpoolFile::create();
      if (!spool)
        return spool.failure();
      kept.spool_.emplace(std::move(spool).value());
    }
    // Needed for the spool only; in memory the message is read directly into bytes_, which gets
    // its full size first so that the reads land inside it.
    std::vector<BYTE> block(kept.spool_ ? platform::smtp::SpoolFile::kBlock : 0);
    if (!kept.spool_)
      kept.bytes_.resize(size);
    DWORD at = 0;
    while (at < size) {
      DWORD got = 0;
      BYTE *into = kept.spool_ ? block.data() : kept.bytes_.data() + at;
      DWORD want = kept.spool_ ? std::min<DWORD>(size - at, static_cast<DWORD>(block.size()))
                               : size - at;
      if (HRESULT hr = message->ReadContent(at, want, &got, into, nullptr); FAILED(hr))
        return platform::fail(hr);
      if (got == 0)
        break;
      if (kept.spool_)
        if (auto put = kept.spool_->append(std::span<const BYTE>(block.data(), got)); !put)
          return put.failure();
      at += got;
    }
    // Cut to the bytes read, so that size(), and with it the length putBack restores, matches what
    // was copied and not the stated size.
    if (!kept.spool_)
      kept.bytes_.resize(at);
    return kept;
  }

private:
  std::optional<platform::smtp::SpoolFile> spool_;
  std::vector<BYTE> bytes_;
};

// Writes the kept bytes over the message's content, cut to their length.
HRESULT putBack(IMailMsgProperties *message, const KeptContent &kept) {
  std::vector<BYTE> block(platform::smtp::SpoolFile::kBlock);
  for (std::uint64_t at = 0; at < kept.size();) {
    auto got = kept.readAt(at, block);
    if (!got)
      return got.code();
    if (*got == 0)
      break;
    DWORD written = 0;
    if (HRESULT hr = message->WriteContent(static_cast<DWORD>(at), static_cast<DWORD>(*got),
                                           &written, block.data(), nullptr);
        FAILED(hr))
      return hr;
    at += *got;
  }
  // A failed Save can leave the content longer than it was, so the length is set as well before
  // the commit. If 1000 bytes were kept and Save had written 1500, the last 500 go here.
  if (HRESULT hr = message->SetContentSize(static_cast<DWORD>(kept.size()), nullptr); FAILED(hr))
    return hr;
  return message->Commit(nullptr);
}

// ---------------------------------------------------------------------------------------
// The road of one call

// An archive made for part `index`: in its work folder's file, or (folder empty) in memory.
struct ZippedPart {
  std::optional<WorkFolder> folder;
  std::vector<BYTE> archive;
  std::string zipName;
  // The original part's 1-based position. Compressing leaves the collection alone until
  // replaceZippedParts, so the position stays valid throughout the walk.
  LONG index = 0;
};

// The whole decoded content of a part, as bytes.
HRESULT decodedBytesOf(IBodyPart *part, std::vector<BYTE> &bytes) {
  ComPtr<_Stream> data;
  HRESULT hr = part->GetDecodedContentStream(data.put());
  if (FAILED(hr))
    return hr;
  // A text stream would give characters in place of raw bytes, so it is switched to binary before
  // reading. When get_Type fails, the read is tried on the stream as it is.
  StreamTypeEnum type = adTypeBinary;
  if (SUCCEEDED(data->get_Type(&type)) && type != adTypeBinary)
    if (hr = data->put_Type(adTypeBinary); FAILED(hr))
      return hr;
  Variant all;
  if (hr = data->Read(adReadAll, &all); FAILED(hr))
    return hr;
  auto read = platform::com::bytesOfVariant(all);
  if (!read)
    return read.code();
  bytes.assign(read->begin(), read->end());
  return S_OK;
}

// A new attachment at the end holding `archive`, named `zipName`.
HRESULT addArchivePart(IBodyParts *parts, const std::string &mediaType, const std::string &zipName,
                       std::span<const BYTE> archive) {
  ComPtr<IBodyPart> added;
  HRESULT hr = parts->Add(-1, added.put());
  if (FAILED(hr))
    return hr;
  if (!added)
    return E_POINTER;
  if (hr = nameThePart(added, mediaType, zipName); FAILED(hr))
    return hr;
  ComPtr<_Stream> content;
  if (hr = added->GetDecodedContentStream(content.put()); FAILED(hr))
    return hr;
  Variant bytes = Variant::fromBytes(archive);
  if (V_VT(&bytes) != (VT_ARRAY | VT_UI1))
    return E_OUTOFMEMORY;
  if (hr = content->Write(bytes); FAILED(hr))
    return hr;
  return content->Flush();
}

} // namespace

void SetCdoMessageCreator(CdoMessageCreator creator) { g_cdoCreator.store(creator); }

// Carries one message from direction to rewrite and holds what its steps pass on: readRecipients
// sets whatToDo_, Run the limits, walkAttachments changes the CDO object and sets modified_, and
// writeBack puts the result into the message. A false from a step ends the run without a count; up
// to writeBack only the CDO object has changed, not the content. The flags are not reset, so one
// object serves one Run.
class MessageRoad {
public:
  // Keeps plain references and takes no count on the message: sink, message and settings must
  // outlive the road, as they do in ProcessMessage.
  MessageRoad(CEventSink &sink, IMailMsgProperties *message, const GatewaySettings &settings)
      : sink_(sink), message_(message), settings_(settings) {}

  void Run();

private:
  bool readRecipients(const DirectionConfig &config);
  bool walkAttachments(IMessage *cdo, const DirectionConfig &config);
  // False aborts the message; a skipped part returns true.
  bool compressPart(IBodyPart *part, LONG j, const std::string &name,
                    const DirectionConfig &config);
  bool decompressPart(IBodyParts *parts, IBodyPart *part, LONG &j, const std::string &name);
  // A new work folder in `into`; false (traced) when none can be made.
  bool makeWorkFolder(std::optional<WorkFolder> &into, int context);
  bool replaceZippedParts(IMessage *cdo, IBodyParts *parts);
  bool writeBack(IDataSource *source, DWORD sizeBefore);
  void count(DWORD before, DWORD after);
  void traceHeaderProperty(DWORD id, const char *label);

  CEventSink &sink_;
  IMailMsgProperties *message_;
  const GatewaySettings &settings_;
  bool outbound_ = false;
  int whatToDo_ = kActionUndetermined;
  // Set once a part has been zipped or unpacked; while it is false Run counts the message and
  // skips Save, so the content is not rewritten for nothing.
  bool modified_ = false;
  ULONGLONG decompressionLimit_ = 0; // for the whole message: what is left of it
  bool limitReached_ = false;        // once an archive did not fit, the rest stay too
  bool inMemory_ = false;            // archives in memory, not in work folders
  std::vector<ZippedPart> zipped_;
  // Holds the work folders of unpacked archives until the road ends, which is after Save; a folder
  // left in decompressPart is removed as soon as that returns.
  std::vector<WorkFolder> decompressed_;
};

// Serves the trace alone: a value too long or not readable is noted and the message goes on.
// Values pass through withoutControls because the sender chooses them and a line break would split
// the trace line.
void MessageRoad::traceHeaderProperty(DWORD id, const char *label) {
  char buffer[kReadBuffer] = {};
  HRESULT hr = message_->GetStringA(id, kReadBuffer, buffer);
  if (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER))
    Trace(2, kTraceHeaderTooLong, label);
  else if (FAILED(hr))
    Trace(2, kTraceHeaderMissing, label, static_cast<unsigned>(hr));
  else
    Trace(1, kTraceHeaderProperty, label, platform::smtp::withoutControls(buffer).c_str());
}

// Settles whatToDo_ for the whole message, since its recipients share one content. The first
// recipient's action is taken; as soon as another differs, mixedMode replaces it and the rest are
// not asked. Compress, compress, decompress ends in mixedMode at the third. With no recipients the
// value stays undetermined and the attachments are left alone. A failed read returns false, which
// ends the road.
bool MessageRoad::readRecipients(const DirectionConfig &config) {
  ComPtr<IMailMsgRecipients> recipients;
  HRESULT hr = message_->QueryInterface(IID_IMailMsgRecipients, recipients.putVoid());
  if (FAILED(hr)) {
    Trace(1, kTraceNoRecipients, static_cast<unsigned>(hr));
    return false;
  }
  DWORD total = 0;
  hr = recipients->Count(&total);
  if (FAILED(hr)) {
    Trace(1, kTraceRecipientsCount, static_cast<unsigned>(hr));
    return false;
  }
  whatToDo_ = kActionUndetermined;
  for (DWORD i = 0; i < total; ++i) {
    char address[kReadBuffer] = {};
    hr = recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, kReadBuffer, address);
    if (FAILED(hr)) {
      Trace(1, kTraceRecipientFailed, static_cast<unsigned>(i), static_cast<unsigned>(hr));
      if (hr == MAILMSG_E_PROPNOTFOUND)
        Trace(1, kTraceRecipientLocal);
      return false;
    }
    std::string_view text(address);
    // An address without '@' has no domain to look up in the rules and keeps the direction's
    // default.
    int action = config.defaultMode;
    size_t at = text.rfind('@');
    if (at != std::string_view::npos)
      action = DetermineActionForThisRecipient(text.substr(at + 1), text, config);
    Trace(2, kTraceRecipient, platform::smtp::withoutControls(address).c_str(), action);
    if (whatToDo_ == kActionUndetermined || whatToDo_ == action) {
      whatToDo_ = action;
      continue;
    }
    whatToDo_ = config.mixedMode;
    break;
  }
  Trace(1, kTraceWhatToDo, whatToDo_);
  return true;
}

// Zips one part aside, in a work folder or in memory, without touching the collection; the
// exchange waits for replaceZippedParts. A .zip, an excluded or too small part and one that fails
// to zip are left alone and the walk goes on; failing to read the part or to make a folder aborts
// the message.
bool MessageRoad::compressPart(IBodyPart *part, LONG j, const std::string &name,
                               const DirectionConfig &config) {
  ComPtr<_Stream> data;
  HRESULT hr = part->GetDecodedContentStream(data.put());
  LONG size = 0;
  if (SUCCEEDED(hr))
    hr = data->get_Size(&size);
  if (FAILED(hr)) {
    Trace(1, kTraceDecodedFailed, static_cast<long>(j), static_cast<unsigned>(hr));
    return false;
  }
  std::string extension = extensionOf(name);
  if (hasExtension(name) && platform::iequals(extension, kZipExtension)) {
    Trace(2, kTraceAlreadyZip);
    return true;
  }
  bool excluded = hasExtension(name) && isExcludedExtension(extension, config.excludedExtensions);
  // The size is that of the decoded content, not of its transfer encoding. With a minimum of 10240
  // a part of 10239 bytes is passed over and one of 10240 is compressed.
  if (excluded || static_cast<LONGLONG>(size) < config.minimumBytes()) {
    Trace(2, kTraceNotCompressed, name.c_str());
    return true;
  }
  ZippedPart zipped{std::nullopt, {}, zipNameFor(name), j};
  int code = 0;
  if (inMemory_) {
    code = ZUZipFile(data, name, zipped.archive);
  } else {
    if (!makeWorkFolder(zipped.folder, kContextCompressed))
      return false;
    code = ZUZipFile(data, name, zipped.folder->file());
  }
  if (code != 0) {
    Trace(1, kTraceZipFailed, code);
    return true; // a work folder goes with `zipped`
  }
  zipped_.push_back(std::move(zipped));
  modified_ = true;
  return true;
}

bool MessageRoad::makeWorkFolder(std::optional<WorkFolder> &into, int context) {
  auto folder = QarvTempDirectories::CreateWorkFolder({});
  if (!folder) {
    Trace(1, kTraceCreateDirectory, folder.detail().c_str(), static_cast<unsigned>(folder.code()));
    return false;
  }
  into.emplace(sink_.TempDirectories(), std::move(folder).value(), context);
  return true;
}

// Unpacks an archive with a single member into a new part at the end, then deletes the archive
// part. True also covers parts left as they are: no .zip name, not one member, a refused member,
// or a failed unpacking undone by dropAdded. On success j goes down by one; walkAttachments tells
// success from a skip by that change alone.
bool MessageRoad::decompressPart(IBodyParts *parts, IBodyPart *part, LONG &j,
                                 const std::string &name) {
  if (!hasExtension(name) || !platform::iequals(extensionOf(name), kZipExtension))
    return true;
  // The archive: read once into memory, or saved into a work folder's file.
  std::optional<WorkFolder> work;
  std::vector<BYTE> bytes;
  platform::zipkit::MemoryArchive memory;
  HRESULT hr = S_OK;
  int code = 0;
  if (inMemory_) {
    hr = decodedBytesOf(part, bytes);
    if (FAILED(hr)) {
      Trace(1, kTraceDecodedFailed, static_cast<long>(j), static_cast<unsigned>(hr));
      return false;
    }
    code = memory.open(bytes);
  } else {
    if (!makeWorkFolder(work, kContextDecompress))
      return false;
    hr = part->SaveToFile(Bstr::fromUtf8(work->file()));
    if (FAILED(hr)) {
      Trace(1, kTraceSaveToFileFailed, static_cast<long>(j), static_cast<unsigned>(hr));
      return false;
    }
  }
  std::string stored;
  if (code == 0)
    code = work ? ZUGetName(work->file(), stored) : ZUGetName(memory, stored);
  if (code != 0) {
    Trace(1, kTraceGetNameFailed, code); // more or fewer than one member, or no archive
    return true;
  }
  platform::zipkit::MemberInfo info;
  // Member 0 is the only one, since ZUGetName has failed for other counts.
  code = work ? platform::zipkit::unzipMemberInfo(work->file(), 0, &info)
              : memory.memberInfo(0, &info);
  if (code != 0) {
    Trace(1, kTraceGetNameFailed, code);
    return true;
  }
  std::string entry = safeMemberName(stored);
  const char *refusal = nullptr;
  if ((info.flags & platform::zipkit::kMemberEncrypted) != 0)
    refusal = "encrypted";
  else if (info.kind != platform::zipkit::MemberKind::File)
    refusal = "no plain file";
  else if (entry.empty())
    refusal = "not a usable name";
  // Tested last, so a member refused for another reason does not set limitReached_. With 100 MB
  // allowed and members of 60, 50 and 10 MB, the first leaves 40, the second is refused and sets
  // the flag, and the third stays packed too although 10 would fit. A member of exactly the
  // remaining size is unpacked.
  if (!refusal && (limitReached_ || info.size > decompressionLimit_)) {
    limitReached_ = true;
    refusal = "beyond the message's decompression limit";
  }
  if (refusal) {
    Trace(1, kTraceEntryRefused, static_cast<long>(j),
          platform::smtp::withoutControls(stored).c_str(), refusal);
    return true;
  }

  ComPtr<IBodyPart> added;
  hr = parts->Add(-1, added.put());
  if (FAILED(hr) || !added) {
    Trace(1, kTraceAddFailed, static_cast<unsigned>(hr));
    return false;
  }
  // The part was appended, so the count is also its 1-based position, the one dropAdded deletes.
  LONG addedIndex = 0;
  if (FAILED(parts->get_Count(&addedIndex)))
    return false;
  // Takes the new part out again; false (abort) when even that fails.
  auto dropAdded = [&] {
    Variant index(addedIndex);
    HRESULT dropped = parts->Delete(index);
    if (FAILED(dropped))
      Trace(1, kTraceDeleteFailed, static_cast<long>(addedIndex), static_cast<unsigned>(dropped));
    return SUCCEEDED(dropped);
  };
  hr = nameThePart(added, kDecompressedType, entry);
  if (FAILED(hr)) {
    Trace(1, kTraceFieldsFailed, static_cast<unsigned>(hr));
    // The half-made part is not taken out: false ends the road before Save, so the CDO object is
    // simply dropped.
    return false;
  }
  ComPtr<_Stream> target;
  hr = added->GetDecodedContentStream(target.put());
  if (FAILED(hr)) {
    Trace(1, kTraceDecodedFailed, static_cast<long>(addedIndex), static_cast<unsigned>(hr));
    return false;
  }
  // The limit goes along although info.size was checked above, since that size is only what the
  // archive declares.
  code = work ? ZUUnzipFile(target, work->file(), decompressionLimit_)
              : ZUUnzipFile(target, memory, decompressionLimit_);
  if (code != 0) {
    Trace(1, kTraceUnzipFailed, code);
    limitReached_ = limitReached_ || code == platform::zipkit::kKitTooLarge;
    // With the new part gone the archive stays as it was and the walk goes on; if it cannot be
    // removed, the message is aborted, for otherwise it would carry a broken extra part.
    return dropAdded();
  }
  // The kit wrote exactly the declared size, no more than was left.
  decompressionLimit_ -= info.size;
  hr = target->Flush();
  if (FAILED(hr)) {
    Trace(1, kTraceFlushFailed, static_cast<unsigned>(hr));
    return false;
  }
  // The archive is deleted only after its content has been written and flushed. Deleting position
  // j moves the new part down by one, so addedIndex holds only as long as this delete has not
  // succeeded.
  Variant zipIndex(j);
  hr = parts->Delete(zipIndex);
  if (FAILED(hr)) {
    // The archive stays, so its unpacked copy must go again.
    Trace(1, kTraceDeleteFailed, static_cast<long>(j), static_cast<unsigned>(hr));
    return dropAdded();
  }
  --j; // the part that moved into position j is looked at next
  if (work)
    decompressed_.push_back(std::move(*work));
  modified_ = true;
  return true;
}

// Visits the parts by 1-based position up to n, the count at the start. Compressing leaves
// positions alone during the loop; unpacking appends one part and deletes one, so the count stays
// n while later parts move down. Unpacked parts thus land inside the range and can be visited too.
// Compressed archives are swapped in after the loop.
bool MessageRoad::walkAttachments(IMessage *cdo, const DirectionConfig &config) {
  ComPtr<IBodyParts> parts;
  HRESULT hr = cdo->get_Attachments(parts.put());
  LONG n = 0;
  if (SUCCEEDED(hr))
    hr = parts->get_Count(&n);
  if (FAILED(hr)) {
    Trace(1, kTraceAttachmentsFailed, static_cast<unsigned>(hr));
    return false;
  }
  // One more than the number of archives unpacked, so the loop stops after n of them. With a
  // single attachment, a zip holding a zip, the first unpacking makes k 2, above n = 1, and the
  // inner zip stays. Without the bound, nested archives would go on being unpacked at the same
  // position.
  LONG k = 1;
  for (LONG j = 1; j <= n; ++j) {
    if (k > n && whatToDo_ == kActionDecompress)
      break;
    ComPtr<IBodyPart> part;
    hr = parts->get_Item(j, part.put());
    if (FAILED(hr)) {
      Trace(1, kTraceItemFailed, static_cast<long>(j), static_cast<unsigned>(hr));
      return false;
    }
    Bstr fileName;
    hr = part->get_FileName(fileName.put());
    if (FAILED(hr)) {
      Trace(1, kTraceFileNameFailed, static_cast<long>(j), static_cast<unsigned>(hr));
      return false;
    }
    std::string name = fileName.toUtf8();
    // Compressing hands the name on to nameThePart, which sets it between quotes, so a name with a
    // quote has to stop here.
    if (!isUsableAttachmentName(name)) {
      Trace(2, kTraceSkipName, static_cast<long>(j));
      continue;
    }
    ComPtr<Fields> fields;
    if (SUCCEEDED(part->get_Fields(fields.put())) && fields)
      Trace(3, kTracePart, static_cast<long>(j), name.c_str(),
            fieldText(fields, cdoContentType).c_str(),
            fieldText(fields, cdoContentDisposition).c_str());
    if (whatToDo_ == kActionCompress) {
      if (!compressPart(part, j, name, config))
        return false;
    } else if (whatToDo_ == kActionDecompress) {
      LONG before = j;
      if (!decompressPart(parts, part, j, name))
        return false;
      // A lower j means an archive was unpacked; the loop's ++j then returns to the same position,
      // where the next part now is.
      if (j != before)
        ++k;
    }
  }
  if (whatToDo_ == kActionCompress)
    return replaceZippedParts(cdo, parts);
  return true;
}

// Adds the archives first and deletes the originals afterwards, from the highest position down.
// New parts go to the end, so recorded positions stay valid, and a delete shifts only the parts
// behind it. With 3 parts of which 1 and 3 were zipped, the count goes to 5, then position 3 is
// deleted, then 1; the other way round, 3 would already be 2.
bool MessageRoad::replaceZippedParts(IMessage *cdo, IBodyParts *parts) {
  std::string zipType = platform::smtp::mediaTypeOfExtension(kZipExtension);
  for (ZippedPart &zip : zipped_) {
    HRESULT hr = S_OK;
    if (zip.folder) {
      ComPtr<IBodyPart> added;
      hr = cdo->AddAttachment(Bstr::fromUtf8(zip.folder->file()), nullptr, nullptr, added.put());
      // The work file has the same fixed name in each folder, so the part is named after the
      // original here.
      if (SUCCEEDED(hr) && added)
        hr = nameThePart(added, zipType, zip.zipName);
    } else {
      hr = addArchivePart(parts, zipType, zip.zipName, zip.archive);
    }
    if (FAILED(hr)) {
      Trace(1, kTraceAddAttachmentFailed, zip.zipName.c_str(), static_cast<unsigned>(hr));
      return false;
    }
  }
  for (auto it = zipped_.rbegin(); it != zipped_.rend(); ++it) {
    Variant index(it->index);
    HRESULT hr = parts->Delete(index);
    if (FAILED(hr)) {
      Trace(1, kTraceDeleteFailed, static_cast<long>(it->index), static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

// Counts the message only when Save succeeds. The CDO object writes through its stream onto the
// same message it was read from, so the copy must be complete before Save starts; without one
// nothing is written.
bool MessageRoad::writeBack(IDataSource *source, DWORD sizeBefore) {
  // Save writes over the content as it goes: what it replaces waits aside until it is done.
  auto kept = KeptContent::copyOf(message_);
  if (!kept) {
    Trace(1, kTraceKeepFailed, static_cast<unsigned>(kept.code()));
    return false;
  }
  HRESULT hr = source->Save();
  if (FAILED(hr)) {
    Trace(1, kTraceSaveFailed, static_cast<unsigned>(hr));
    if (HRESULT restored = putBack(message_, *kept); FAILED(restored))
      Trace(1, kTraceRestoreFailed, static_cast<unsigned>(restored));
    return false;
  }
  DWORD sizeAfter = 0;
  // The new content is already saved, so an unknown size does not undo it; it is counted as 0.
  if (FAILED(message_->GetContentSize(&sizeAfter, nullptr)))
    sizeAfter = 0;
  count(sizeBefore, sizeAfter);
  return true;
}

void MessageRoad::count(DWORD before, DWORD after) {
  // A message without recipients, or with an action outside the table, counts as no action.
  int action =
      whatToDo_ >= kActionCompress && whatToDo_ <= kActionNoAction ? whatToDo_ : kActionNoAction;
  sink_.Statistics().Count(outbound_ ? kDirectionOutbound : kDirectionInbound, action, before,
                           after);
  Trace(1, kTraceDone, whatToDo_, static_cast<unsigned>(before), static_cast<unsigned>(after));
}

// Opens the CDO object only when settings, recipients and the top-level type leave something to
// do. The returns before the content is read leave the message uncounted; after that, a message
// passed on purpose is counted with equal sizes, while a failure is traced and not counted.
void MessageRoad::Run() {
  // Direction: the envelope decides, never the From header a sender may forge.
  char sender[kReadBuffer] = {};
  // A sender that cannot be read becomes empty and so has no domain, which makes the message
  // inbound.
  if (FAILED(message_->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, kReadBuffer, sender)))
    sender[0] = '\0';
  DWORD trusted = 0;
  if (FAILED(message_->GetDWORD(IMMPID_MP_TRUSTED_ORIGIN, &trusted)))
    trusted = 0;
  if (settings_.internalDomains.empty()) {
    Trace(1, kTraceEmptyDomains);
    return;
  }
  std::string senderDomain = domainOf(sender);
  // Both are needed: an internal address without trusted origin is inbound, since a sender address
  // alone proves nothing, and a trusted message from an outside domain is inbound as well.
  outbound_ = trusted != 0 && isInternalDomain(senderDomain, settings_.internalDomains);
  Trace(1, kTraceDirection, platform::smtp::withoutControls(sender).c_str(),
        platform::smtp::withoutControls(senderDomain).c_str(), static_cast<unsigned>(trusted),
        outbound_ ? "outbound" : "inbound");

  if (sink_.TakeFirstMessage(outbound_)) {
    Trace(1, outbound_ ? kTraceFirstOutbound : kTraceFirstInbound);
    return;
  }
  const DirectionConfig &config = outbound_ ? settings_.outbound : settings_.inbound;
  if (!config.isProcessing()) {
    Trace(1, kTraceAbortProcessing, 1, config.processing.c_str());
    return;
  }
  traceHeaderProperty(IMMPID_MP_RFC822_MSG_SUBJECT, "Subject");
  traceHeaderProperty(IMMPID_MP_RFC822_MSG_ID, "Message-ID");
  if (!readRecipients(config))
    return;

  DWORD size = 0;
  HRESULT hr = message_->GetContentSize(&size, nullptr);
  auto header = SUCCEEDED(hr) ? headerBlockOf(message_)
                              : platform::Result<std::vector<BYTE>>(platform::fail(hr));
  if (!header) {
    Trace(1, kTraceContentFailed, static_cast<unsigned>(header.code()));
    return;
  }
  std::string topType =
      platform::smtp::parseFieldValue(platform::smtp::topLevelHeader(*header, "Content-Type"))
          .token;
  if (isSignedOrEncrypted(topType)) {
    Trace(1, kTraceSigned, topType.c_str());
    // Set so that the count and its trace show no action, whatever the recipients' rules gave.
    whatToDo_ = kActionNoAction;
    count(size, size);
    return;
  }
  if (whatToDo_ != kActionCompress && whatToDo_ != kActionDecompress) {
    Trace(2, kTraceNothingToDo, whatToDo_);
    count(size, size);
    return;
  }
  // Read once for each message and used up by decompressPart, so several archives share one
  // allowance.
  decompressionLimit_ = ReadDecompressionLimit();
  inMemory_ = size <= kGatewayArchivesInMemoryUpTo;

  CdoMessageCreator creator = g_cdoCreator.load();
  ComPtr<IMessage> cdo;
  hr = (creator ? creator : &createLinkedCdoMessage)(cdo.put());
  if (FAILED(hr) || !cdo) {
    Trace(1, kTraceCdoFailed, static_cast<unsigned>(hr));
    return;
  }
  sink_.TempDirectories().RetryForThisThread();
  ComPtr<IStream> content = contentStream(message_);
  ComPtr<IDataSource> source;
  hr = content ? cdo->get_DataSource(source.put()) : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    Trace(1, kTraceOpenFailed, "get_DataSource()", static_cast<unsigned>(hr));
    return;
  }
  hr = source->OpenObject(content.get(), Bstr::fromUtf8(kStreamInterface));
  if (FAILED(hr)) {
    Trace(1, kTraceOpenFailed, "IDataSource::OpenObject()", static_cast<unsigned>(hr));
    return;
  }
  Bstr from;
  if (SUCCEEDED(cdo->get_From(from.put())))
    Trace(2, kTraceFromHeader, platform::smtp::withoutControls(from.toUtf8()).c_str());

  if (!walkAttachments(cdo, config))
    return;
  if (!modified_) {
    count(size, size);
    return;
  }
  (void)writeBack(source, size);
}

// ---------------------------------------------------------------------------------------
// The message call (CEventSink)

STDMETHODIMP CEventSink::OnSyncMessagePreCategorize(IMailMsgProperties *message, IMailMsgNotify *,
                                                    PVOID) {
  // Whatever happens inside, the service goes on with the message.
  (void)platform::guardEntry("CEventSink::OnSyncMessagePreCategorize", [&] {
    ProcessMessage(message);
    return S_OK;
  });
  return S_OK;
}

void CEventSink::ProcessMessage(IMailMsgProperties *message) {
  // Declared first, so it is destroyed last and the traces below fall within the thread's own
  // trace.
  ThreadTrace threadTrace;
  std::string instance = InstanceNumber();
  Trace(1, kTraceCalled, instance.c_str());
  ReadTraceSetting();
  if (!message)
    return;
  // The number becomes part of the metabase path, so nothing but digits may go on to ReadUSN.
  if (!IsValidInstanceNumber(instance)) {
    Trace(1, kTraceNoInstance);
    return;
  }
  std::string machine = platform::win::computerName();
  // A shared snapshot: another thread may publish newer settings meanwhile, and this message goes
  // on with the set it holds.
  std::shared_ptr<const GatewaySettings> settings = PublishedSettings();
  std::string stamp;
  HRESULT hr = ReadUSN(machine, instance, stamp);
  if (FAILED(hr)) {
    Trace(1, kTraceReadUSNFailed, static_cast<unsigned>(hr));
    return;
  }
  if (stamp != settings->stamp) {
    auto fresh = std::make_shared<GatewaySettings>();
    // A copy, because ReadADConfigurationData may change it through the reference; stamp itself
    // must stay as read for the warning below.
    std::string stampReset = stamp;
    int invalid = 0;
    // Outbound comes before inbound here; both are of type DirectionConfig, so the compiler would
    // accept them swapped.
    hr = ReadADConfigurationData(machine, instance, invalid, fresh->outbound, fresh->inbound,
                                 fresh->internalDomains, stampReset);
    if (FAILED(hr)) {
      Trace(1, kTraceReadConfigFailed, static_cast<unsigned>(hr));
      return; // the published settings stay; the next message reads again
    }
    // A node that could not be read makes the next message read again.
    fresh->stamp = stampReset;
    fresh->valid = invalid == 0;
    if (!fresh->valid) {
      // One state for the whole stamp: nothing of a half-read configuration is used.
      fresh->outbound = DirectionConfig{};
      fresh->inbound = DirectionConfig{};
      fresh->internalDomains.clear();
    }
    // settings takes a share before fresh is moved away, so the road's reference stays good
    // through Run even if another thread publishes next. An invalid set is published too; if its
    // stamp was kept, later messages with that stamp stop at the test below without reading
    // everything again.
    settings = fresh;
    Publish(std::move(fresh));
  }
  if (!settings->valid) {
    if (ShouldWarnInvalid(stamp))
      Trace(1, kTraceInvalidConfig);
    Trace(2, kTraceAbortProcessing, 0, "");
    return;
  }
  MessageRoad road(*this, message, *settings);
  road.Run();
}

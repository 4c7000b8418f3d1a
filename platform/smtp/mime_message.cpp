// platform/smtp/mime_message.cpp - a parsed MIME message, its parts and its attachment list
//
// See the header for the rules. GMime keeps every parsed header's raw text and every
// body as a window on the parsed bytes, so what is not changed is written back as it
// came. Three GMime habits are met here: it writes LF unless told to write CRLF; with
// CRLF it leaves a multipart epilogue with bare LFs, so CRLF output passes through a
// filter that puts a CR before every bare LF; and it always ends a close delimiter with a line
// break of its own, so a nested multipart whose close delimiter was directly followed
// by the parent's delimiter (no epilogue at all, which GMime records as a null
// epilogue) would gain a blank line. For those the writer lends the multipart a marker
// epilogue and takes the marker out again with the line break that follows it (the
// same filter, one pass). New base64 bodies of a size the layer keeps in memory are
// encoded once, when they are set, in the message's line ending, and kept as GMime's
// already-encoded content; when the message is written each lends GMime a marker in its
// place and the same pass puts the body's text where the marker was, so no GMime filter
// touches it. Base64 bodies whose text is in memory are decoded by our own decoder
// straight from that text, not through GMime's filter stream (which copies the text
// through its buffers a few KB at a time). Large writes go through a spool file, never
// a whole buffer; a message parsed from a small source, whose new bodies keep it small,
// is written into a buffer kept per thread.
// Beneath: GMime 3, initialised once per process; file streams over spools.

#include "platform/smtp/mime_message.h"

#include "platform/base/base64.h"
#include "platform/base/hresult.h"
#include "platform/base/string_util.h"
#include "platform/smtp/mime_field_value.h"
#include "platform/smtp/smtp_file_impl.h"

#include <gmime/gmime.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace platform::smtp {
namespace detail {

struct MimeObjectRef {
  explicit MimeObjectRef(GMimeObject* o) : object(o) { g_object_ref(o); }
  MimeObjectRef(const MimeObjectRef&) = delete;
  MimeObjectRef& operator=(const MimeObjectRef&) = delete;
  ~MimeObjectRef() { g_object_unref(object); }
  GMimeObject* const object;
};

struct MimeDocument {
  MimeDocument(GMimeMessage* m, bool dos, std::shared_ptr<const SpoolFile> from = nullptr)
      : message(m), dosNewlines(dos), source(std::move(from)) {}
  MimeDocument(const MimeDocument&) = delete;
  MimeDocument& operator=(const MimeDocument&) = delete;
  ~MimeDocument();

  std::mutex mutex;            // guards message and every object reached from it; a leaf lock
  GMimeMessage* const message; // owned reference
  const bool dosNewlines;
  // The spool the bodies are windows on; outlives the message (members go after the
  // destructor's body).
  const std::shared_ptr<const SpoolFile> source;
  // The copy of a small spool that the parser read (the streams over it do not own it).
  GByteArray* sourceCopy = nullptr;
  // Decoded bytes given to parts since parsing (guarded by mutex).
  std::uint64_t addedBytes = 0;
  // Leaves whose content this layer encoded itself: the part, the content it was given
  // (both referenced) and that content's text (guarded by mutex).
  struct EncodedBody {
    GMimePart* part;
    GMimeDataWrapper* content;
    GByteArray* text;
  };
  std::vector<EncodedBody> encodedBodies;
  // Every such text, in copy buffers that the document gives back when it goes (the
  // streams over them do not own them).
  std::vector<GByteArray*> encodedTexts;

  // What writing the message is thought to take: the source, and the new bodies once
  // encoded (base64 with its line breaks is at most 1.4 times as long); 0 when unknown.
  std::uint64_t expectedOutput() const {
    std::uint64_t from = sourceCopy ? sourceCopy->len : source ? source->size() : 0;
    return from == 0 ? 0 : from + addedBytes / 5 * 7 + 64 * 1024;
  }
};

} // namespace detail

namespace {

using detail::MimeDocument;
using detail::MimeObjectRef;

// Owner of one GObject reference that this code took (transfer full).
template <typename T> class Owned {
public:
  explicit Owned(T* p = nullptr) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~Owned() {
    if (p_)
      g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_;
};

class FormatOptions {
public:
  explicit FormatOptions(bool dos) : options_(g_mime_format_options_new()) {
    g_mime_format_options_set_newline_format(options_, dos ? GMIME_NEWLINE_FORMAT_DOS
                                                           : GMIME_NEWLINE_FORMAT_UNIX);
  }
  FormatOptions(const FormatOptions&) = delete;
  FormatOptions& operator=(const FormatOptions&) = delete;
  ~FormatOptions() { g_mime_format_options_free(options_); }
  GMimeFormatOptions* get() const { return options_; }

private:
  GMimeFormatOptions* options_;
};

void initialiseGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

GMimeObject* rootOf(const MimeDocument& doc) { return g_mime_message_get_mime_part(doc.message); }

std::string mediaTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type)
    return "text/plain";
  return toLowerAscii(text(g_mime_content_type_get_media_type(type)) + "/" +
                      text(g_mime_content_type_get_media_subtype(type)));
}

bool isMultipartOf(GMimeObject* object, std::string_view subtype) {
  if (!GMIME_IS_MULTIPART(object))
    return false;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type && iequals(text(g_mime_content_type_get_media_subtype(type)), subtype);
}

bool isCryptoPayload(std::string_view mediaType) {
  static constexpr std::string_view kTypes[] = {
      "application/pkcs7-mime",      "application/x-pkcs7-mime", "application/pkcs7-signature",
      "application/x-pkcs7-signature", "application/pgp-encrypted", "application/pgp-signature"};
  for (std::string_view t : kTypes)
    if (mediaType == t)
      return true;
  return false;
}

bool hasAttachmentDisposition(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  return d && iequals(text(g_mime_content_disposition_get_disposition(d)), "attachment");
}

std::string rawFileName(GMimeObject* object) {
  if (GMIME_IS_PART(object))
    return text(g_mime_part_get_filename(GMIME_PART(object)));
  std::string name = text(g_mime_object_get_content_disposition_parameter(object, "filename"));
  return name.empty() ? text(g_mime_object_get_content_type_parameter(object, "name")) : name;
}

// Where one leaf sits: each step is a multipart and the child index taken in it.
struct Location {
  GMimeObject* leaf = nullptr;
  std::vector<std::pair<GMimeMultipart*, int>> path;
};

struct Walk {
  bool inBodyGroup = false; // below multipart/alternative or multipart/related
  bool isRoot = true;
};

bool countsAsAttachment(GMimeObject* leaf, const Walk& walk) {
  if (isCryptoPayload(mediaTypeOf(leaf)))
    return false;
  if (hasAttachmentDisposition(leaf))
    return true;
  if (walk.inBodyGroup)
    return false;
  if (!baseFileName(rawFileName(leaf)).empty())
    return true;
  return GMIME_IS_MESSAGE_PART(leaf) && !walk.isRoot;
}

void collect(GMimeObject* object, Walk walk, Location& here, std::vector<Location>& out) {
  if (!GMIME_IS_MULTIPART(object)) {
    if (countsAsAttachment(object, walk)) {
      Location found = here;
      found.leaf = object;
      out.push_back(std::move(found));
    }
    return;
  }
  if (isMultipartOf(object, "signed") || isMultipartOf(object, "encrypted"))
    return;
  Walk inner{walk.inBodyGroup || isMultipartOf(object, "alternative") ||
                 isMultipartOf(object, "related"),
             false};
  auto* multipart = GMIME_MULTIPART(object);
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    here.path.emplace_back(multipart, i);
    collect(g_mime_multipart_get_part(multipart, i), inner, here, out);
    here.path.pop_back();
  }
}

std::vector<Location> attachmentsOf(const MimeDocument& doc) {
  std::vector<Location> out;
  if (GMimeObject* root = rootOf(doc)) {
    Location here;
    collect(root, Walk{}, here, out);
  }
  return out;
}

// Finds `target` anywhere in the tree; the path is empty for the root.
bool locate(GMimeObject* object, GMimeObject* target, Location& here) {
  if (object == target) {
    here.leaf = object;
    return true;
  }
  if (!GMIME_IS_MULTIPART(object))
    return false;
  auto* multipart = GMIME_MULTIPART(object);
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    here.path.emplace_back(multipart, i);
    if (locate(g_mime_multipart_get_part(multipart, i), target, here))
      return true;
    here.path.pop_back();
  }
  return false;
}

bool isInTree(const MimeDocument& doc, GMimeObject* target) {
  Location here;
  GMimeObject* root = rootOf(doc);
  return root && locate(root, target, here);
}

// The transfer encoding for new text: 7bit when every line is short printable ASCII,
// quoted-printable when at most one byte in six needs quoting, else base64.
GMimeContentEncoding textEncodingFor(std::span<const BYTE> bytes) {
  size_t outside = 0;
  size_t lineLength = 0;
  bool longLine = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    BYTE c = bytes[i];
    if (c == '\n') {
      lineLength = 0;
      continue;
    }
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
      continue;
    longLine = longLine || ++lineLength > 998;
    if (c >= 0x7F || (c < 0x20 && c != '\t'))
      ++outside;
  }
  if (outside == 0 && !longLine)
    return GMIME_CONTENT_ENCODING_7BIT;
  if (outside * 6 <= bytes.size())
    return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  return GMIME_CONTENT_ENCODING_BASE64;
}

// What every marker the writer lends starts with: made once per process from the random
// source, so no message can be written to hold it. An epilogue marker follows it with
// "e", a body's with "b" and the body's number; each ends with \x01.
const std::string& markerPrefix() {
  static const std::string prefix = [] {
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "\x01plim-%08x%08x%08x-", random(), random(), random());
    return std::string(text);
  }();
  return prefix;
}

const std::string& epilogueMarker() {
  static const std::string marker = markerPrefix() + "e\x01";
  return marker;
}

std::string bodyMarker(size_t number) {
  return markerPrefix() + "b" + std::to_string(number) + "\x01";
}

// Nested multiparts (below `object`, embedded messages included) that end with a close
// delimiter and no epilogue at all.
void collectOpenEnded(GMimeObject* object, bool top, std::vector<GMimeMultipart*>& out) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (GMimeObject* root = inner ? g_mime_message_get_mime_part(inner) : nullptr)
      collectOpenEnded(root, false, out);
    return;
  }
  if (!GMIME_IS_MULTIPART(object))
    return;
  auto* multipart = GMIME_MULTIPART(object);
  // write_end_boundary is GMime's own record of whether a close delimiter was read.
  if (!top && multipart->write_end_boundary && !g_mime_multipart_get_epilogue(multipart))
    out.push_back(multipart);
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i)
    collectOpenEnded(g_mime_multipart_get_part(multipart, i), false, out);
}

// Takes GMime's output in pieces and hands it on with each marker and the one line
// break written after it taken out (a body's marker gives way to the body's text) and,
// for CRLF output, a CR put before every bare LF, in one pass. A marker may be cut
// between two pieces: the tail that could start one waits for the next piece.
class OutputFixer {
public:
  OutputFixer(bool dos, size_t markers, const ByteSink& sink,
              std::span<const std::span<const BYTE>> bodies = {})
      : dos_(dos), markers_(markers), sink_(sink), bodies_(bodies) {}

  Result<void> feed(std::span<const BYTE> bytes, bool last) {
    // Once every marker is out nothing waits: the piece goes on as it is.
    if (markers_ == 0 && pending_.empty())
      return emit(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string& prefix = markerPrefix();
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t pos = 0;
    size_t keepFrom = std::string::npos;
    while (markers_ > 0) {
      size_t at = pending_.find(prefix, pos);
      if (at == std::string::npos)
        break;
      size_t close = pending_.find('\x01', at + prefix.size());
      if (!last && (close == std::string::npos || pending_.size() - close - 1 < 2)) {
        keepFrom = at; // the rest of the marker or its line break may be on its way
        break;
      }
      if (close == std::string::npos)
        break; // no marker of ours after all: the rest is text
      std::string_view kind = std::string_view(pending_).substr(at + prefix.size(),
                                                                 close - at - prefix.size());
      const std::span<const BYTE>* body = bodyOf(kind);
      if (kind != "e" && !body) { // not ours (the prefix is random): text
        if (auto sent = emit(std::string_view(pending_).substr(pos, close + 1 - pos)); !sent)
          return sent;
        pos = close + 1;
        continue;
      }
      if (auto sent = emit(std::string_view(pending_).substr(pos, at - pos)); !sent)
        return sent;
      if (body) {
        if (auto sent = sink_(*body); !sent)
          return sent;
        lastWasCr_ = !body->empty() && body->back() == '\r';
      }
      pos = close + 1;
      if (pending_.compare(pos, 2, "\r\n") == 0)
        pos += 2;
      else if (pending_.compare(pos, 1, "\n") == 0)
        pos += 1;
      --markers_;
    }
    if (keepFrom == std::string::npos)
      keepFrom = markers_ > 0 && !last
                     ? pending_.size() - std::min(pending_.size() - pos, prefix.size() - 1)
                     : pending_.size();
    if (auto sent = emit(std::string_view(pending_).substr(pos, keepFrom - pos)); !sent)
      return sent;
    pending_.erase(0, keepFrom);
    return {};
  }

private:
  // The body a marker's kind ("b" and its number) names; null for any other kind.
  const std::span<const BYTE>* bodyOf(std::string_view kind) const {
    if (kind.size() < 2 || kind[0] != 'b')
      return nullptr;
    size_t number = 0;
    for (char c : kind.substr(1)) {
      if (c < '0' || c > '9' || number > bodies_.size())
        return nullptr;
      number = number * 10 + static_cast<size_t>(c - '0');
    }
    return number < bodies_.size() ? &bodies_[number] : nullptr;
  }

  // CRLF output is mostly CRLF already: text whose line breaks all have their CR goes
  // on untouched; only a bare LF makes a copy, which then takes runs up to each one.
  Result<void> emit(std::string_view text) {
    if (text.empty())
      return {};
    auto asBytes = [](std::string_view t) {
      return std::span<const BYTE>(reinterpret_cast<const BYTE*>(t.data()), t.size());
    };
    if (!dos_)
      return sink_(asBytes(text));
    bool crBefore = lastWasCr_;
    lastWasCr_ = text.back() == '\r';
    out_.clear();
    size_t from = 0;
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      if (at > 0 ? text[at - 1] == '\r' : crBefore)
        continue;
      std::span<const BYTE> run = asBytes(text.substr(from, at - from));
      out_.insert(out_.end(), run.begin(), run.end());
      out_.push_back('\r');
      from = at; // the LF starts the next run
    }
    if (from == 0 && out_.empty())
      return sink_(asBytes(text));
    std::span<const BYTE> rest = asBytes(text.substr(from));
    out_.insert(out_.end(), rest.begin(), rest.end());
    return sink_(out_);
  }

  const bool dos_;
  size_t markers_;
  const ByteSink& sink_;
  const std::span<const std::span<const BYTE>> bodies_;
  std::string pending_;
  std::vector<BYTE> out_;
  bool lastWasCr_ = false;
};

// Spools up to this size are parsed from a copy in memory: the parser and every later
// read of a body take 4 KB at a time, and through the descriptor each of those is a
// seek and a read. A heap copy rather than a memory map: unmapping a map makes the
// kernel flush the TLB of every CPU the process's threads ran on, which cost a busy
// multi-threaded host more than the whole copy. Larger spools are read through the
// descriptor, so that a big message never becomes resident.
constexpr std::uint64_t kMappedSpoolMax = MimeMessage::kParsedInMemoryMax;

// Spare copy buffers per thread, so that messages one after another reuse the same
// memory: a fresh one each time would be faulted in anew, and freeing it trims the heap.
// Four: a message being saved holds its source's copy, a new body's text, the copy of
// what GMime writes and the message as it is handed on.
struct SpareCopy {
  GByteArray* arrays[4] = {nullptr, nullptr, nullptr, nullptr};
  ~SpareCopy() {
    for (GByteArray* array : arrays)
      if (array)
        g_byte_array_free(array, TRUE);
  }
};

SpareCopy& spareCopy() {
  thread_local SpareCopy spare;
  return spare;
}

// The spare that fits best (the smallest that last held `size` bytes, else the largest),
// so that a small spare is not grown while a large one waits.
GByteArray* takeCopyBuffer(std::uint64_t size) {
  GByteArray** best = nullptr;
  for (GByteArray*& spare : spareCopy().arrays) {
    if (!spare)
      continue;
    bool fits = spare->len >= size;
    if (!best || (fits && ((*best)->len < size || spare->len < (*best)->len)) ||
        (!fits && (*best)->len < size && spare->len > (*best)->len))
      best = &spare;
  }
  GByteArray* array = best ? std::exchange(*best, nullptr) : nullptr;
  if (!array)
    array = g_byte_array_sized_new(static_cast<guint>(size));
  g_byte_array_set_size(array, static_cast<guint>(size));
  return array;
}

void giveBackCopyBuffer(GByteArray* array) {
  if (!array)
    return;
  for (GByteArray*& spare : spareCopy().arrays)
    if (!spare) {
      spare = array;
      return;
    }
  g_byte_array_free(array, TRUE);
}

// A GMime stream over a spool's bytes; the spool's descriptor stays the spool's. A small
// spool is read into `*copy`, which the caller owns and gives back when the stream and
// everything parsed from it are gone.
Owned<GMimeStream> streamOver(const SpoolFile& spool, GByteArray** copy) {
  if (spool.size() <= kMappedSpoolMax) {
    GByteArray* bytes = takeCopyBuffer(spool.size());
    auto got = spool.readAt(0, std::span<BYTE>(bytes->data, bytes->len));
    if (got && *got == bytes->len) {
      Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));
      g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
      *copy = bytes;
      return stream;
    }
    giveBackCopyBuffer(bytes);
  }
  Owned<GMimeStream> stream(
      g_mime_stream_fs_new_with_bounds(spool.descriptor(), 0, static_cast<gint64>(spool.size())));
  if (stream)
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(stream.get()), FALSE);
  return stream;
}

// Hands the spool's bytes to `feed` a block at a time; the last call says so.
Result<void> readBack(const SpoolFile& spool,
                      const std::function<Result<void>(std::span<const BYTE>, bool)>& feed) {
  std::vector<BYTE> block(SpoolFile::kBlock);
  std::uint64_t at = 0;
  for (;;) {
    auto got = spool.readAt(at, block);
    if (!got)
      return got.failure();
    at += *got;
    bool last = *got == 0 || at >= spool.size();
    if (auto fed = feed(std::span<const BYTE>(block.data(), *got), last); !fed)
      return fed;
    if (last)
      return {};
  }
}

// Writes `write`'s output into a new spool through a GMime file stream (block-buffered)
// and hands it back a block at a time.
Result<void> throughSpool(const std::function<bool(GMimeStream*)>& write,
                          const std::function<Result<void>(std::span<const BYTE>, bool)>& feed) {
  auto spool = SpoolFile::create();
  if (!spool)
    return spool.failure();
  {
    // A pipe stream writes with write(2) like the file stream, but its flush does not
    // fsync: a spool lives for one call and is never read after a crash, and a sync per
    // message costs more than all the rest of its work.
    Owned<GMimeStream> file(g_mime_stream_pipe_new(spool->descriptor()));
    if (!file)
      return fail(E_OUTOFMEMORY, "mime: no file stream");
    g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(file.get()), FALSE);
    Owned<GMimeStream> out(g_mime_stream_buffer_new(file.get(), GMIME_STREAM_BUFFER_BLOCK_WRITE));
    if (!out)
      return fail(E_OUTOFMEMORY, "mime: no buffered stream");
    if (!write(out.get()) || g_mime_stream_flush(out.get()) != 0)
      return fail(E_FAIL, "mime: writing to " + spool->path() + " failed");
  }
  if (auto sized = spool->refreshSize(); !sized)
    return sized;
  return readBack(*spool, feed);
}

// Writes `object` to `out` with the marker epilogues lent and, when `doc` is given, a
// marker in place of each of its encoded bodies below `object` (see the file comment);
// `bodies` receives those bodies' text by number. Returns how many markers were lent, or
// -1 when GMime failed.
long writeWithMarkers(GMimeObject* object, bool dos, GMimeStream* out, const MimeDocument* doc,
                      std::vector<std::span<const BYTE>>* bodies) {
  FormatOptions options(dos);
  GMimeObject* top = GMIME_IS_MESSAGE(object) ? g_mime_message_get_mime_part(GMIME_MESSAGE(object))
                                              : object;
  std::vector<GMimeMultipart*> openEnded;
  if (top)
    collectOpenEnded(top, true, openEnded);
  for (GMimeMultipart* multipart : openEnded)
    g_mime_multipart_set_epilogue(multipart, epilogueMarker().c_str());
  std::vector<const MimeDocument::EncodedBody*> lent;
  if (doc && top && bodies)
    for (const MimeDocument::EncodedBody& body : doc->encodedBodies) {
      Location here;
      if (g_mime_part_get_content(body.part) != body.content ||
          !locate(top, GMIME_OBJECT(body.part), here))
        continue;
      std::string marker = bodyMarker(lent.size()) + "\n";
      Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(marker.data(), marker.size()));
      Owned<GMimeDataWrapper> stand(
          g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_BASE64));
      g_mime_part_set_content(body.part, stand.get());
      bodies->emplace_back(body.text->data, body.text->len);
      lent.push_back(&body);
    }
  ssize_t written = g_mime_object_write_to_stream(object, options.get(), out);
  for (const MimeDocument::EncodedBody* body : lent)
    g_mime_part_set_content(body->part, body->content);
  for (GMimeMultipart* multipart : openEnded)
    g_mime_multipart_set_epilogue(multipart, nullptr);
  return written < 0 ? -1 : static_cast<long>(openEnded.size() + lent.size());
}

Result<std::vector<BYTE>> writeObject(GMimeObject* object, bool dos,
                                      const MimeDocument* doc = nullptr) {
  Owned<GMimeStream> out(g_mime_stream_mem_new());
  if (!out)
    return fail(E_OUTOFMEMORY, "mime: no memory stream");
  std::vector<std::span<const BYTE>> bodies;
  long markers = writeWithMarkers(object, dos, out.get(), doc, &bodies);
  if (markers < 0)
    return fail(E_FAIL, "mime: writing the message failed");
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  size_t bodyBytes = 0;
  for (const auto& body : bodies)
    bodyBytes += body.size();
  std::vector<BYTE> plain;
  plain.reserve(bytes->len + bodyBytes + (dos ? bytes->len / 50 : 0));
  ByteSink collect = [&](std::span<const BYTE> piece) -> Result<void> {
    plain.insert(plain.end(), piece.begin(), piece.end());
    return {};
  };
  OutputFixer fixer(dos, static_cast<size_t>(markers), collect, bodies);
  if (auto fed = fixer.feed(std::span<const BYTE>(bytes->data, bytes->len), true); !fed)
    return fed.failure();
  return plain;
}

// Writes `write`'s output into a copy buffer kept per thread and hands it on in one piece.
Result<void> throughMemory(const std::function<bool(GMimeStream*)>& write,
                           const std::function<Result<void>(std::span<const BYTE>, bool)>& feed) {
  GByteArray* buffer = takeCopyBuffer(0);
  bool written = false;
  {
    Owned<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(buffer));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(out.get()), FALSE);
    written = write(out.get());
  }
  Result<void> fed = written ? feed(std::span<const BYTE>(buffer->data, buffer->len), true)
                             : fail(E_FAIL, "mime: writing the message failed");
  giveBackCopyBuffer(buffer);
  return fed;
}

// `expected` is what the output is thought to take; above kMappedSpoolMax (or unknown,
// 0) it goes through a spool, so that a big message never becomes resident.
Result<void> writeObjectTo(GMimeObject* object, bool dos, const ByteSink& sink,
                           std::uint64_t expected = 0, const MimeDocument* doc = nullptr) {
  long markers = 0;
  std::vector<std::span<const BYTE>> bodies;
  std::optional<OutputFixer> fixer;
  bool inMemory = expected > 0 && expected <= kMappedSpoolMax;
  // In memory the message is handed on in one piece, as it came from GMime, and not in
  // the pieces around its bodies: its reader then grows its copy once.
  GByteArray* whole = nullptr;
  ByteSink gather = [&](std::span<const BYTE> piece) -> Result<void> {
    if (!whole)
      whole = takeCopyBuffer(0);
    g_byte_array_append(whole, piece.data(), static_cast<guint>(piece.size()));
    return {};
  };
  const ByteSink& to = inMemory && doc && !doc->encodedBodies.empty() ? gather : sink;
  Result<void> done = (inMemory ? &throughMemory : &throughSpool)(
      [&](GMimeStream* out) {
        markers = writeWithMarkers(object, dos, out, doc, &bodies);
        return markers >= 0;
      },
      [&](std::span<const BYTE> piece, bool last) -> Result<void> {
        if (!fixer)
          fixer.emplace(dos, static_cast<size_t>(markers), to, bodies);
        return fixer->feed(piece, last);
      });
  if (whole) {
    if (done)
      done = sink(std::span<const BYTE>(whole->data, whole->len));
    giveBackCopyBuffer(whole);
  }
  return done;
}

// The undecoded text of a base64 leaf whose content lies in memory (the parsed copy of
// a small source, or a body this layer encoded); nullopt for any other content, which
// GMime's filters decode as before.
std::optional<std::string_view> base64TextInMemory(GMimeDataWrapper* content) {
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64)
    return std::nullopt;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream || !GMIME_IS_STREAM_MEM(stream))
    return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!bytes)
    return std::nullopt;
  // The stream's bounds are its window on the bytes; an open end runs to their end.
  gint64 end = stream->bound_end < 0 ? gint64(bytes->len)
                                     : std::min<gint64>(stream->bound_end, bytes->len);
  gint64 start = std::clamp<gint64>(stream->bound_start, 0, end);
  return std::string_view(reinterpret_cast<const char*>(bytes->data) + start,
                          static_cast<size_t>(end - start));
}

Result<std::vector<BYTE>> decodeLeaf(GMimeObject* object, bool dos) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner)
      return std::vector<BYTE>();
    return writeObject(GMIME_OBJECT(inner), dos);
  }
  if (!GMIME_IS_PART(object))
    return fail(E_INVALIDARG, "mime: a multipart has no content of its own");
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content)
    return std::vector<BYTE>();
  if (auto text = base64TextInMemory(content)) {
    std::vector<BYTE> decoded(base64DecodedMax(text->size()));
    decoded.resize(base64DecodeMime(*text, decoded.data()));
    return decoded;
  }
  Owned<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0)
    return fail(E_FAIL, "mime: decoding the part failed");
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::vector<BYTE>(bytes->data, bytes->data + bytes->len);
}

Result<void> decodeLeafTo(GMimeObject* object, bool dos, const ByteSink& sink) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner)
      return {};
    return writeObjectTo(GMIME_OBJECT(inner), dos, sink);
  }
  if (!GMIME_IS_PART(object))
    return fail(E_INVALIDARG, "mime: a multipart has no content of its own");
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content)
    return {};
  if (auto text = base64TextInMemory(content)) {
    // The text is in memory already, so its bytes (three quarters of it) may be too.
    GByteArray* decoded = takeCopyBuffer(base64DecodedMax(text->size()));
    g_byte_array_set_size(decoded, static_cast<guint>(base64DecodeMime(*text, decoded->data)));
    Result<void> sent =
        decoded->len == 0 ? Result<void>() : sink(std::span<const BYTE>(decoded->data, decoded->len));
    giveBackCopyBuffer(decoded);
    return sent;
  }
  return throughSpool(
      [&](GMimeStream* out) { return g_mime_data_wrapper_write_to_stream(content, out) >= 0; },
      [&](std::span<const BYTE> piece, bool) { return sink(piece); });
}

void setContent(GMimePart* part, std::span<const BYTE> bytes) {
  // GMime takes no buffer for no bytes.
  Owned<GMimeStream> stream(bytes.empty() ? g_mime_stream_mem_new()
                                          : g_mime_stream_mem_new_with_buffer(
                                                reinterpret_cast<const char*>(bytes.data()),
                                                bytes.size()));
  Owned<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// Gives `part` the base64 text of `bytes` in the document's line ending as content that
// is already encoded, and records it among the document's encoded bodies.
void setEncodedContent(MimeDocument& doc, GMimePart* part, std::span<const BYTE> bytes) {
  std::string_view newline = doc.dosNewlines ? "\r\n" : "\n";
  size_t length = base64LinesLength(bytes.size(), newline.size());
  GByteArray* text = takeCopyBuffer(length);
  doc.encodedTexts.push_back(text);
  base64LinesInto(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  newline, reinterpret_cast<char*>(text->data));
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(text));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  Owned<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_BASE64));
  g_mime_part_set_content(part, content.get());
  auto same = [&](const MimeDocument::EncodedBody& body) { return body.part == part; };
  auto known = std::find_if(doc.encodedBodies.begin(), doc.encodedBodies.end(), same);
  if (known == doc.encodedBodies.end()) {
    g_object_ref(part);
    known = doc.encodedBodies.insert(known, {part, nullptr, nullptr});
  } else {
    g_object_unref(known->content);
  }
  g_object_ref(content.get());
  known->content = content.get();
  known->text = text;
}

// A header name is printable ASCII without blanks or ':'.
bool isHeaderName(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name)
    if (c <= ' ' || c >= 0x7F || c == ':')
      return false;
  return true;
}

// An RFC 2045 token: no blanks, controls or tspecials.
bool isToken(std::string_view word) {
  if (word.empty())
    return false;
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) !=
                                           std::string_view::npos)
      return false;
  }
  return true;
}

// Parameter names are tokens; a trailing '*' (an RFC 2231 form typed by hand) is not
// ours to interpret, so such a name is dropped with the rest of the unusable ones.
bool isParameterName(std::string_view name) { return isToken(name); }

Result<void> setContentType(GMimeObject* object, std::string_view value) {
  if (GMIME_IS_MULTIPART(object))
    return fail(E_INVALIDARG, "mime: the content type of a multipart is its structure");
  FieldValue field = parseFieldValue(value);
  size_t slash = field.token.find('/');
  if (slash == std::string::npos)
    return fail(E_INVALIDARG, "mime: content type without type/subtype");
  std::string type = field.token.substr(0, slash);
  std::string subtype = field.token.substr(slash + 1);
  if (!isToken(type) || !isToken(subtype))
    return fail(E_INVALIDARG, "mime: content type '" + field.token + "' is malformed");
  Owned<GMimeContentType> contentType(g_mime_content_type_new(type.c_str(), subtype.c_str()));
  for (const FieldParameter& p : field.parameters)
    if (isParameterName(p.name))
      g_mime_content_type_set_parameter(contentType.get(), p.name.c_str(), p.value.c_str());
  g_mime_object_set_content_type(object, contentType.get());
  return {};
}

Result<void> setContentDisposition(GMimeObject* object, std::string_view value) {
  FieldValue field = parseFieldValue(value);
  if (field.token.empty() && field.parameters.empty()) {
    g_mime_object_remove_header(object, "Content-Disposition");
    return {};
  }
  if (!field.token.empty() && !isToken(field.token))
    return fail(E_INVALIDARG, "mime: disposition '" + field.token + "' is malformed");
  Owned<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(
      disposition.get(), field.token.empty() ? GMIME_DISPOSITION_ATTACHMENT : field.token.c_str());
  for (const FieldParameter& p : field.parameters)
    if (isParameterName(p.name))
      g_mime_content_disposition_set_parameter(disposition.get(), p.name.c_str(),
                                               p.value.c_str());
  g_mime_object_set_content_disposition(object, disposition.get());
  return {};
}

Result<void> setTransferEncoding(GMimeObject* object, std::string_view value) {
  if (!GMIME_IS_PART(object))
    return fail(E_INVALIDARG, "mime: only a leaf has a transfer encoding");
  std::string token = parseFieldValue(value).token;
  GMimeContentEncoding encoding = g_mime_content_encoding_from_string(token.c_str());
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT && !token.empty())
    return fail(E_INVALIDARG, "mime: unknown transfer encoding '" + token + "'");
  g_mime_part_set_content_encoding(GMIME_PART(object), encoding);
  return {};
}

// Makes the root a multipart/mixed, wrapping the old root as its first part.
GMimeMultipart* mixedRoot(MimeDocument& doc) {
  GMimeObject* root = rootOf(doc);
  if (root && isMultipartOf(root, "mixed"))
    return GMIME_MULTIPART(root);
  Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  if (root)
    g_mime_multipart_add(mixed.get(), root);
  g_mime_message_set_mime_part(doc.message, GMIME_OBJECT(mixed.get()));
  return mixed.get();
}

// Removes the object at `where` and then every multipart this leaves empty, up to but
// not including the root; a removed root leaf gives way to an empty text/plain part.
void removeAt(MimeDocument& doc, Location where) {
  if (where.path.empty()) {
    Owned<GMimePart> empty(g_mime_part_new_with_type("text", "plain"));
    g_mime_message_set_mime_part(doc.message, GMIME_OBJECT(empty.get()));
    return;
  }
  while (!where.path.empty()) {
    auto [parent, index] = where.path.back();
    Owned<GMimeObject> removed(g_mime_multipart_remove_at(parent, index));
    where.path.pop_back();
    if (where.path.empty() || g_mime_multipart_get_count(parent) > 0)
      return;
  }
}

std::shared_ptr<MimeObjectRef> refTo(GMimeObject* object) {
  return std::make_shared<MimeObjectRef>(object);
}

} // namespace

detail::MimeDocument::~MimeDocument() {
  for (const EncodedBody& body : encodedBodies) {
    g_object_unref(body.content);
    g_object_unref(body.part);
  }
  g_object_unref(message); // and with it every stream over the source's copy
  giveBackCopyBuffer(sourceCopy);
  for (GByteArray* text : encodedTexts)
    giveBackCopyBuffer(text);
}

// ---------------------------------------------------------------------------------
// Free helpers

std::string baseFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (base == "." || base == "..")
    return {};
  return std::string(base);
}

std::string mediaTypeOfExtension(std::string_view extension) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {"zip", "application/x-zip-compressed"},
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"xml", "text/xml"},
      {"pdf", "application/pdf"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"png", "image/png"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
  };
  for (const Entry& e : kTypes)
    if (iequals(e.extension, extension))
      return std::string(e.type);
  return "application/octet-stream";
}

// ---------------------------------------------------------------------------------
// MimePart

std::string MimePart::mediaType() const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return mediaTypeOf(object_->object);
}

std::string MimePart::charset() const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return text(g_mime_object_get_content_type_parameter(object_->object, "charset"));
}

std::string MimePart::fileName() const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return baseFileName(rawFileName(object_->object));
}

bool MimePart::isMultipart() const { return valid() && GMIME_IS_MULTIPART(object_->object); }

bool MimePart::isAttached() const {
  if (!valid())
    return false;
  std::lock_guard lock(doc_->mutex);
  return isInTree(*doc_, object_->object);
}

std::vector<std::pair<std::string, std::string>> MimePart::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!valid())
    return out;
  std::lock_guard lock(doc_->mutex);
  GMimeHeaderList* list = g_mime_object_get_header_list(object_->object);
  int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    out.emplace_back(text(g_mime_header_get_name(h)), text(g_mime_header_get_value(h)));
  }
  return out;
}

std::string MimePart::header(std::string_view name) const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return text(g_mime_object_get_header(object_->object, std::string(name).c_str()));
}

Result<void> MimePart::setHeader(std::string_view name, std::string_view value) {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no part");
  if (!isHeaderName(name))
    return fail(E_INVALIDARG, "mime: '" + withoutControls(name) + "' is no header name");
  std::lock_guard lock(doc_->mutex);
  GMimeObject* object = object_->object;
  if (iequals(name, "Content-Type"))
    return setContentType(object, value);
  if (iequals(name, "Content-Disposition"))
    return setContentDisposition(object, value);
  if (iequals(name, "Content-Transfer-Encoding"))
    return setTransferEncoding(object, value);
  std::string key(name);
  std::string clean = withoutControls(value);
  if (clean.empty())
    g_mime_object_remove_header(object, key.c_str());
  else
    g_mime_object_set_header(object, key.c_str(), clean.c_str(), "utf-8");
  return {};
}

Result<std::vector<BYTE>> MimePart::decodedContent() const {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no part");
  std::lock_guard lock(doc_->mutex);
  return decodeLeaf(object_->object, doc_->dosNewlines);
}

Result<void> MimePart::writeDecodedContent(const ByteSink& sink) const {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no part");
  std::lock_guard lock(doc_->mutex);
  return decodeLeafTo(object_->object, doc_->dosNewlines, sink);
}

Result<void> MimePart::setDecodedContent(std::span<const BYTE> bytes) {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no part");
  std::lock_guard lock(doc_->mutex);
  if (!GMIME_IS_PART(object_->object))
    return fail(E_INVALIDARG, "mime: only a leaf takes new content");
  auto* part = GMIME_PART(object_->object);
  doc_->addedBytes += bytes.size();
  bool isText = mediaTypeOf(object_->object).starts_with("text/");
  GMimeContentEncoding encoding = isText ? textEncodingFor(bytes) : GMIME_CONTENT_ENCODING_BASE64;
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 && bytes.size() <= kMappedSpoolMax)
    setEncodedContent(*doc_, part, bytes);
  else
    setContent(part, bytes);
  g_mime_part_set_content_encoding(part, encoding);
  return {};
}

Result<std::vector<BYTE>> MimePart::serialize() const {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no part");
  std::lock_guard lock(doc_->mutex);
  return writeObject(object_->object, doc_->dosNewlines, doc_.get());
}

// ---------------------------------------------------------------------------------
// MimeMessage

Result<MimeMessage> MimeMessage::parse(std::span<const BYTE> bytes) {
  if (bytes.empty())
    return fail(E_INVALIDARG, "mime: empty message");
  initialiseGMime();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
      reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (!message)
    return fail(E_FAIL, "mime: the bytes hold no message");
  auto firstNewline = std::find(bytes.begin(), bytes.end(), BYTE('\n'));
  bool dos = firstNewline == bytes.end() ||
             (firstNewline != bytes.begin() && *(firstNewline - 1) == '\r');
  auto doc = std::make_shared<MimeDocument>(message, dos);
  if (!rootOf(*doc)) {
    Owned<GMimePart> empty(g_mime_part_new_with_type("text", "plain"));
    g_mime_message_set_mime_part(message, GMIME_OBJECT(empty.get()));
  }
  return MimeMessage(std::move(doc));
}

namespace {

// CRLF when the first line ends with CR LF, or when there is no line break at all;
// read a block at a time until the first LF.
Result<bool> endsLinesWithCrlf(const SpoolFile& spool) {
  std::vector<BYTE> block(SpoolFile::kBlock);
  BYTE previous = 0;
  for (std::uint64_t at = 0;;) {
    auto got = spool.readAt(at, block);
    if (!got)
      return got.failure();
    if (*got == 0)
      return true;
    auto end = block.begin() + static_cast<std::ptrdiff_t>(*got);
    auto newline = std::find(block.begin(), end, BYTE('\n'));
    if (newline != end)
      return at + static_cast<std::uint64_t>(newline - block.begin()) > 0 &&
             (newline == block.begin() ? previous : *(newline - 1)) == '\r';
    previous = *(end - 1);
    at += *got;
  }
}

} // namespace

namespace {

// Parses from `stream` (a spool's descriptor, or `copy`, which the document then owns).
Result<std::shared_ptr<MimeDocument>> parseStream(Owned<GMimeStream> stream, GByteArray* copy,
                                                  bool dos,
                                                  std::shared_ptr<const SpoolFile> spool) {
  GMimeMessage* message = nullptr;
  {
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE); // bodies stay on the source
    message = g_mime_parser_construct_message(parser.get(), nullptr);
    Owned<GMimeStream> gone(std::move(stream));
  }
  if (!message) {
    giveBackCopyBuffer(copy); // the stream and the parser are gone
    return fail(E_FAIL, "mime: the bytes hold no message");
  }
  auto doc = std::make_shared<MimeDocument>(message, dos, std::move(spool));
  doc->sourceCopy = copy;
  if (!rootOf(*doc)) {
    Owned<GMimePart> empty(g_mime_part_new_with_type("text", "plain"));
    g_mime_message_set_mime_part(message, GMIME_OBJECT(empty.get()));
  }
  return doc;
}

} // namespace

Result<MimeMessage> MimeMessage::parseSpooled(std::shared_ptr<const SpoolFile> spool) {
  if (!spool || spool->size() == 0)
    return fail(E_INVALIDARG, "mime: empty message");
  initialiseGMime();
  auto dos = endsLinesWithCrlf(*spool);
  if (!dos)
    return dos.failure();
  GByteArray* copy = nullptr;
  Owned<GMimeStream> stream = streamOver(*spool, &copy);
  if (!stream)
    return fail(E_OUTOFMEMORY, "mime: no file stream");
  auto doc = parseStream(std::move(stream), copy, *dos, std::move(spool));
  if (!doc)
    return doc.failure();
  return MimeMessage(std::move(doc).value());
}

Result<MimeMessage> MimeMessage::parseFilled(std::uint64_t size, const BufferFiller& fill) {
  if (size == 0)
    return fail(E_INVALIDARG, "mime: empty message");
  if (size > kMappedSpoolMax)
    return fail(E_INVALIDARG, "mime: too large to parse from memory");
  initialiseGMime();
  GByteArray* copy = takeCopyBuffer(size);
  if (auto filled = fill(std::span<BYTE>(copy->data, copy->len)); !filled) {
    giveBackCopyBuffer(copy);
    return filled.failure();
  }
  std::span<const BYTE> bytes(copy->data, copy->len);
  auto newline = std::find(bytes.begin(), bytes.end(), BYTE('\n'));
  bool dos = newline == bytes.end() || (newline != bytes.begin() && *(newline - 1) == '\r');
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(copy));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  auto doc = parseStream(std::move(stream), copy, dos, nullptr);
  if (!doc)
    return doc.failure();
  return MimeMessage(std::move(doc).value());
}

Result<MimeMessage> MimeMessage::create() {
  initialiseGMime();
  GMimeMessage* message = g_mime_message_new(FALSE);
  if (!message)
    return fail(E_OUTOFMEMORY, "mime: no message");
  auto doc = std::make_shared<MimeDocument>(message, true);
  Owned<GMimePart> body(g_mime_part_new_with_type("text", "plain"));
  g_mime_message_set_mime_part(message, GMIME_OBJECT(body.get()));
  return MimeMessage(std::move(doc));
}

Result<std::vector<BYTE>> MimeMessage::serialize() const {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no message");
  std::lock_guard lock(doc_->mutex);
  return writeObject(GMIME_OBJECT(doc_->message), doc_->dosNewlines, doc_.get());
}

Result<void> MimeMessage::writeTo(const ByteSink& sink) const {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no message");
  std::lock_guard lock(doc_->mutex);
  return writeObjectTo(GMIME_OBJECT(doc_->message), doc_->dosNewlines, sink,
                       doc_->expectedOutput(), doc_.get());
}

std::string MimeMessage::header(std::string_view name) const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return text(g_mime_object_get_header(GMIME_OBJECT(doc_->message), std::string(name).c_str()));
}

MimePart MimeMessage::root() const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  return MimePart(doc_, refTo(rootOf(*doc_)));
}

size_t MimeMessage::attachmentCount() const {
  if (!valid())
    return 0;
  std::lock_guard lock(doc_->mutex);
  return attachmentsOf(*doc_).size();
}

MimePart MimeMessage::attachment(size_t number) const {
  if (!valid())
    return {};
  std::lock_guard lock(doc_->mutex);
  std::vector<Location> list = attachmentsOf(*doc_);
  if (number < 1 || number > list.size())
    return {};
  return MimePart(doc_, refTo(list[number - 1].leaf));
}

Result<MimePart> MimeMessage::insertPart(size_t number) {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no message");
  std::lock_guard lock(doc_->mutex);
  GMimeMultipart* root = mixedRoot(*doc_);
  Owned<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
  Owned<GMimeContentDisposition> attachment(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(attachment.get(), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), attachment.get());
  std::vector<Location> list = attachmentsOf(*doc_);
  if (number < 1 || number > list.size()) {
    g_mime_multipart_add(root, GMIME_OBJECT(part.get()));
  } else {
    const Location& before = list[number - 1];
    auto [parent, index] = before.path.back();
    if (isMultipartOf(GMIME_OBJECT(parent), "mixed"))
      g_mime_multipart_insert(parent, index, GMIME_OBJECT(part.get()));
    else
      g_mime_multipart_insert(root, before.path.front().second, GMIME_OBJECT(part.get()));
  }
  return MimePart(doc_, refTo(GMIME_OBJECT(part.get())));
}

Result<MimePart> MimeMessage::addAttachmentFile(const std::string& path) {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no message");
  auto bytes = detail::readWholeFile(path);
  if (!bytes)
    return bytes.failure();
  std::string name = withoutControls(baseFileName(path));
  size_t dot = name.find_last_of('.');
  std::string type =
      mediaTypeOfExtension(dot == std::string::npos ? std::string_view() : name.substr(dot + 1));
  size_t slash = type.find('/');
  std::lock_guard lock(doc_->mutex);
  Owned<GMimePart> part(
      g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str()));
  setContent(part.get(), *bytes);
  doc_->addedBytes += bytes->size();
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  if (!name.empty())
    g_mime_part_set_filename(part.get(), name.c_str()); // disposition filename and type name
  g_mime_multipart_add(mixedRoot(*doc_), GMIME_OBJECT(part.get()));
  return MimePart(doc_, refTo(GMIME_OBJECT(part.get())));
}

Result<void> MimeMessage::removeAttachment(size_t number) {
  if (!valid())
    return fail(E_INVALIDARG, "mime: no message");
  std::lock_guard lock(doc_->mutex);
  std::vector<Location> list = attachmentsOf(*doc_);
  if (number < 1 || number > list.size())
    return fail(E_INVALIDARG, "mime: no attachment " + std::to_string(number));
  removeAt(*doc_, list[number - 1]);
  return {};
}

Result<void> MimeMessage::removePart(const MimePart& part) {
  if (!valid() || !part.valid() || part.doc_ != doc_)
    return fail(E_INVALIDARG, "mime: the part is not of this message");
  std::lock_guard lock(doc_->mutex);
  GMimeObject* root = rootOf(*doc_);
  Location where;
  if (!root || !locate(root, part.object_->object, where))
    return fail(E_INVALIDARG, "mime: the part was removed already");
  if (where.path.empty() && GMIME_IS_MULTIPART(root))
    return fail(E_INVALIDARG, "mime: the root multipart stays");
  removeAt(*doc_, where);
  return {};
}

} // namespace platform::smtp

// platform/smtp/mime_message.h - a parsed MIME message, its parts and its attachment list
//
// The MIME model beneath the CDO objects. A message is parsed from its bytes and
// written back whole; parts nobody touched are written back byte for byte as they
// came (headers with their folding, bodies in their transfer encoding, boundaries,
// preambles), in the line ending the message came with (CRLF or LF).
//
// Attachments. The layer's attachment list holds the message's leaves in document
// order (depth first), numbered from 1, that satisfy these rules in turn:
//   1. nothing inside multipart/signed or multipart/encrypted, and no S/MIME or PGP
//      payload (application/pkcs7-mime, -signature, their x- forms, pgp-encrypted,
//      pgp-signature) counts: changing them would break the signature or the message;
//   2. a leaf whose Content-Disposition is "attachment" counts;
//   3. otherwise a leaf inside multipart/alternative or multipart/related does not
//      (those are the bodies of the message and their inline pictures);
//   4. otherwise a leaf with a file name counts;
//   5. otherwise an embedded message (message/rfc822) counts, unless it is the root.
// A file name is the Content-Disposition "filename" parameter, else the Content-Type
// "name" parameter, with RFC 2231 (charsets, continuations) and RFC 2047 encoded
// words decoded to UTF-8, and reduced to its last path component (after the last "/"
// or "\"; "." and ".." give an empty name), since callers build file paths from it.
//
// Changing the list. A new part (insertPart, addAttachmentFile) goes into a
// multipart/mixed: when the root is not one, a new multipart/mixed root is made that
// holds the old root as its first part (so a single-part message gains multipart/mixed).
// A removed part leaves its multipart; a multipart left empty goes too (the root
// stays, and a removed root leaf is replaced by an empty text/plain part).
// Beneath: GMime 3 (parser, objects, parameter lists, format options; file streams over
//   spools).
// Failures: Result codes: E_INVALIDARG (an empty input, a number outside the list, a
//   part of another message or already removed, a header value without "type/subtype",
//   setting the content of a multipart), E_FAIL when GMime builds or writes nothing
//   (with detail), file errors as HRESULT_FROM_WIN32 of the errno's Win32 code (one
//   diagnostic "smtp: <path>: <call>: <error>" where the call failed).
// Security: messages come from the network. Header values set through setHeader are
//   read with parseFieldValue and written by GMime: control characters never reach a
//   header, parameters are quoted or RFC 2231-encoded by GMime. File names are reduced
//   to base names. Sizes are whatever the caller let in (the host caps messages).
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"
#include "platform/smtp/mail_spool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::smtp {

// Takes written bytes in order; a failure stops the write and is returned by it.
using ByteSink = std::function<Result<void>(std::span<const BYTE>)>;

namespace detail {
struct MimeDocument;
struct MimeObjectRef;
} // namespace detail

// One part of a message (a leaf or a multipart). Copies name the same part; the part
// keeps its message alive. Calls lock the message, so parts of one message may be used
// from several threads, one call at a time.
class MimePart {
public:
  MimePart() = default;
  bool valid() const { return object_ != nullptr; }

  // "type/subtype" in lower case ("text/plain" when the part has no Content-Type).
  std::string mediaType() const;
  // The Content-Type "charset" parameter, empty when absent.
  std::string charset() const;
  // The part's file name (see the file comment), empty when it has none.
  std::string fileName() const;
  bool isMultipart() const;
  // Still inside its message (false once removed).
  bool isAttached() const;

  // The part's headers in their order: names as written, values unfolded and with
  // RFC 2047 words decoded.
  std::vector<std::pair<std::string, std::string>> headers() const;
  // The first header of that name (any case), unfolded and decoded; empty when absent.
  std::string header(std::string_view name) const;
  // Sets (or with an empty value removes) a header. Content-Type and
  // Content-Disposition values are read with parseFieldValue and rebuilt through
  // GMime's objects, each parameter set on its own; other values lose their control
  // characters. Content-Type of a multipart cannot be set (E_INVALIDARG).
  Result<void> setHeader(std::string_view name, std::string_view value);

  // The body with its transfer encoding undone (a multipart: E_INVALIDARG; an embedded
  // message: the message's bytes). A base64 body held in memory is decoded by
  // base64DecodeMime (platform/base/base64.h) to the bytes GMime would give.
  Result<std::vector<BYTE>> decodedContent() const;
  // The same, a block at a time to `sink`, through a private spool (mail_spool.h) so
  // that no copy of the content is held; a base64 body held in memory goes in one piece
  // from a buffer kept per thread instead.
  Result<void> writeDecodedContent(const ByteSink& sink) const;
  // Replaces a leaf's body. The transfer encoding becomes base64 for any type but text;
  // for text, 7bit when every line is short printable ASCII, quoted-printable when at
  // most one byte in six needs quoting, else base64.
  Result<void> setDecodedContent(std::span<const BYTE> bytes);

  // The part's own bytes (headers and body) as they would be written now.
  Result<std::vector<BYTE>> serialize() const;

  bool operator==(const MimePart& other) const { return object_ == other.object_; }

private:
  friend class MimeMessage;
  MimePart(std::shared_ptr<detail::MimeDocument> doc, std::shared_ptr<detail::MimeObjectRef> obj)
      : doc_(std::move(doc)), object_(std::move(obj)) {}

  std::shared_ptr<detail::MimeDocument> doc_;
  std::shared_ptr<detail::MimeObjectRef> object_;
};

class MimeMessage {
public:
  MimeMessage() = default;
  // Parses the whole message. Any byte sequence gives a message (GMime forgives); only
  // an empty input fails (E_INVALIDARG).
  static Result<MimeMessage> parse(std::span<const BYTE> bytes);
  // Parses from a spool that the message shares and keeps open: bodies stay windows on
  // the file and are read from it when written or decoded, so the message holds its
  // headers and structure only. The spool serves this message alone (its reads move the
  // descriptor's offset) and must not change while the message lives.
  static Result<MimeMessage> parseSpooled(std::shared_ptr<const SpoolFile> spool);
  // Parses a message of `size` bytes (up to kParsedInMemoryMax) that `fill` writes whole
  // into the buffer it is handed: a buffer kept per thread, which the message holds
  // until it goes; no file. `fill`'s failure is returned; E_INVALIDARG for 0 bytes or
  // more than kParsedInMemoryMax.
  using BufferFiller = std::function<Result<void>(std::span<BYTE>)>;
  static constexpr std::uint64_t kParsedInMemoryMax = 4 * 1024 * 1024;
  static Result<MimeMessage> parseFilled(std::uint64_t size, const BufferFiller& fill);
  // An empty message (no headers, an empty text/plain body), written with CRLF.
  static Result<MimeMessage> create();
  bool valid() const { return doc_ != nullptr; }

  // The whole message as it would be written now.
  Result<std::vector<BYTE>> serialize() const;
  // The same bytes to `sink`, written through a private spool first (a block at a time),
  // so that memory stays small whatever the message's size; a message parsed from up to
  // kParsedInMemoryMax bytes whose output is thought to stay within that goes through a
  // buffer kept per thread instead, in one piece.
  Result<void> writeTo(const ByteSink& sink) const;

  // The first top-level header of that name, unfolded, RFC 2047 words decoded to UTF-8.
  std::string header(std::string_view name) const;

  MimePart root() const;

  size_t attachmentCount() const;
  // Attachment `number` (1-based); an invalid part outside 1..count.
  MimePart attachment(size_t number) const;
  // A new empty leaf (application/octet-stream, "Content-Disposition: attachment", so it
  // counts in the list before it has a name) that becomes
  // attachment `number`: it goes before the attachment that now has that number (into
  // that attachment's multipart/mixed, else before its top-level branch); 0 or a number
  // past the end appends.
  Result<MimePart> insertPart(size_t number);
  // A new attachment at the end holding the file's bytes, in base64, named by the
  // file's base name in Content-Type "name" and Content-Disposition "attachment;
  // filename" (GMime encodes non-ASCII names by RFC 2231), of the media type its
  // extension gives (application/octet-stream when unknown). `path` is a POSIX path.
  Result<MimePart> addAttachmentFile(const std::string& path);
  Result<void> removeAttachment(size_t number);
  // Removes `part` (any part but the root multipart) from this message.
  Result<void> removePart(const MimePart& part);

private:
  explicit MimeMessage(std::shared_ptr<detail::MimeDocument> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<detail::MimeDocument> doc_;
};

// The media type the layer gives a file by its extension (any case), e.g. "zip" ->
// "application/x-zip-compressed"; "application/octet-stream" when unknown.
std::string mediaTypeOfExtension(std::string_view extension);

// A name reduced to its last path component as described above.
std::string baseFileName(std::string_view name);

} // namespace platform::smtp

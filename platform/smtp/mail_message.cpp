// platform/smtp/mail_message.cpp - a message in the SMTP transport: envelope, properties, content
//
// See mail_message.h. Strings are kept as their bytes and a NUL, as the transport keeps
// them; DWORDs as four bytes in little-endian order.

#include "platform/smtp/mail_message.h"

#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cstring>

namespace platform::smtp {
namespace {

// Builds a message from its envelope and header block, then answers property and content calls on
// it. Message and recipient properties are byte vectors in maps keyed by id, so the same static
// copy helpers serve both. Content takes one of two forms, fixed at creation: content_ beside
// original_ in memory, or originalFile_ with a workingFile_ added by the first write or resize.
// Property and content calls lock mutex_, which is not recursive, so the private helpers they use
// must not lock it again. At the end the host fetches the content and compares it with the
// original.
const HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// The NUL counts as part of the value: "ab" is stored as three bytes, and an empty string as one,
// which keeps it apart from a property that is missing.
std::vector<BYTE> stringBytes(std::string_view text) {
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Shifts fix the byte order whatever the machine: 1 is stored as 01 00 00 00. copyDword reverses
// this.
std::vector<BYTE> dwordBytes(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

} // namespace

// Walks the lines and, once the name matches, gathers continuation lines until another header or
// the blank line: "Subject: a", then " b", gives "a b".
std::string topLevelHeader(std::span<const BYTE> content, std::string_view name) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  size_t pos = 0;
  std::string found;
  bool inHeader = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Accepts both "\r\n" and "\n" line ends. With the '\r' left on, a blank line would not look
    // empty and the scan would run on into the body.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      break; // the end of the header block
    // Has to come before the inHeader test below, or the first folded line would end the header it
    // belongs to. Continuations of other headers are skipped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (inHeader)
        found += line;
      continue;
    }
    if (inHeader)
      break; // the header ended with its continuation lines
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      inHeader = true;
      found = std::string(line.substr(colon + 1));
    }
  }
  // A value of blanks alone gives npos, which substr would answer with an exception; it reads as
  // empty, like an absent header.
  size_t first = found.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : found.substr(first);
}

// Called by both create functions before the message is handed out, hence without the lock. It
// appends to recipients_, so a second call would list the recipients twice.
void MailMessage::setEnvelope(const MailEnvelope& envelope, std::span<const BYTE> headerBlock) {
  Properties& p = properties_;
  p[IMMPID_MP_SENDER_ADDRESS_SMTP] = stringBytes(envelope.sender);
  p[IMMPID_MP_CONNECTION_IP_ADDRESS] = stringBytes(envelope.clientAddress);
  p[IMMPID_MP_HELO_DOMAIN] = stringBytes(envelope.heloDomain);
  // Left out rather than stored empty, so asking for it on an unauthenticated message gives
  // MAILMSG_E_PROPNOTFOUND.
  if (!envelope.authenticatedUser.empty())
    p[IMMPID_MP_AUTHENTICATED_USER_NAME] = stringBytes(envelope.authenticatedUser);
  p[IMMPID_MP_TRUSTED_ORIGIN] = dwordBytes(envelope.trustedOrigin ? 1 : 0);
  // An absent Message-ID or Subject is stored as an empty string, so these lookups succeed where
  // the user name's would not.
  p[IMMPID_MP_RFC822_MSG_ID] = stringBytes(topLevelHeader(headerBlock, "Message-ID"));
  p[IMMPID_MP_RFC822_MSG_SUBJECT] = stringBytes(topLevelHeader(headerBlock, "Subject"));
  // Envelope order becomes the index that the recipient calls take; duplicate addresses keep
  // separate entries.
  for (const std::string& address : envelope.recipients)
    recipients_.push_back(Properties{{IMMPID_RP_ADDRESS_SMTP, stringBytes(address)}});
}

platform::com::ComPtr<MailMessage> MailMessage::create(const MailEnvelope& envelope,
                                                       std::vector<BYTE> content) {
  platform::com::ComPtr<MailMessage> message =
      platform::com::makeObject<MailMessage, MailMessage>();
  if (!message)
    return message;
  message->setEnvelope(envelope, content);
  // Cut before both copies are made, so the cut itself does not show up as a change in
  // contentChanged.
  if (content.size() > kMaxMailContent)
    content.resize(kMaxMailContent);
  message->original_ = content;
  message->content_ = std::move(content);
  return message;
}

namespace {

// The spool's bytes up to and including the blank line that ends the top-level header
// block (all of them when there is none), read a block at a time.
Result<std::vector<BYTE>> headerBlockOf(const SpoolFile& spool) {
  std::vector<BYTE> block;
  for (;;) {
    size_t before = block.size();
    block.resize(before + SpoolFile::kBlock);
    // `before` is both the file offset to read from and the place in the block to read to, as the
    // block mirrors the file from its start.
    auto got = spool.readAt(before, std::span<BYTE>(block).subspan(before));
    if (!got)
      return got.failure();
    block.resize(before + *got);
    if (*got == 0)
      return block;
    std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
    // Steps back so that a blank line split between two reads is found, such as "\n\r" ending one
    // block and "\n" starting the next, without searching the earlier blocks again.
    size_t from = before > 3 ? before - 3 : 0;
    if (text.find("\n\n", from) != text.npos || text.find("\n\r\n", from) != text.npos)
      return block;
  }
}

} // namespace

platform::com::ComPtr<MailMessage> MailMessage::create(const MailEnvelope& envelope,
                                                       std::shared_ptr<const SpoolFile> content) {
  // Oversized content is refused here, not cut as in the in-memory form, because the spool is
  // shared and must not be altered.
  if (!content || content->size() > kMaxMailContent)
    return nullptr;
  auto headers = headerBlockOf(*content);
  if (!headers)
    return nullptr;
  platform::com::ComPtr<MailMessage> message =
      platform::com::makeObject<MailMessage, MailMessage>();
  if (!message)
    return message;
  message->setEnvelope(envelope, *headers);
  // A non-null originalFile_ is what marks the message as spooled; content_ and original_ stay
  // empty.
  message->originalFile_ = std::move(content);
  return message;
}

// *needed is set before the length test, so a caller can ask for the size first: for a stored
// "ab", length 0 gives needed = 3 and kInsufficientBuffer, and a second call with 3 bytes copies
// them.
HRESULT MailMessage::copyOut(const Properties& bag, DWORD propertyId, DWORD length, DWORD* needed,
                             BYTE* value) {
  auto found = bag.find(propertyId);
  if (found == bag.end())
    return MAILMSG_E_PROPNOTFOUND;
  const std::vector<BYTE>& bytes = found->second;
  if (needed)
    *needed = static_cast<DWORD>(bytes.size());
  if (length < bytes.size())
    return kInsufficientBuffer;
  if (!value && !bytes.empty())
    return E_POINTER;
  std::copy(bytes.begin(), bytes.end(), value);
  return S_OK;
}

HRESULT MailMessage::copyString(const Properties& bag, DWORD propertyId, DWORD cch, LPSTR value) {
  auto found = bag.find(propertyId);
  if (found == bag.end())
    return MAILMSG_E_PROPNOTFOUND;
  const std::vector<BYTE>& bytes = found->second;
  // A string is kept with its NUL; other bytes are given a NUL here.
  size_t length = bytes.size();
  // Drops all trailing NULs, so the bytes 'a' 'b' 0 0 count as length 2 and need cch of at least
  // 3. NULs further in are copied as they are.
  while (length > 0 && bytes[length - 1] == 0)
    --length;
  if (!value)
    return E_POINTER;
  if (cch < length + 1)
    return kInsufficientBuffer;
  std::memcpy(value, bytes.data(), length);
  value[length] = '\0';
  return S_OK;
}

HRESULT MailMessage::copyDword(const Properties& bag, DWORD propertyId, DWORD* value) {
  if (!value)
    return E_POINTER;
  auto found = bag.find(propertyId);
  if (found == bag.end())
    return MAILMSG_E_PROPNOTFOUND;
  const std::vector<BYTE>& b = found->second;
  // The kind of a property is not recorded, only its bytes: the string "abc" with its NUL is also
  // four bytes and would be read as a number.
  if (b.size() != 4)
    return E_INVALIDARG;
  *value = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
  return S_OK;
}

// Replaces any earlier value and stores the bytes as given, with no NUL added. A null value with
// length 0 stores an empty property.
STDMETHODIMP MailMessage::PutProperty(DWORD propertyId, DWORD length, BYTE* value) {
  if (!value && length > 0)
    return E_POINTER;
  std::lock_guard lock(mutex_);
  properties_[propertyId] = std::vector<BYTE>(value, value + length);
  return S_OK;
}

STDMETHODIMP MailMessage::GetProperty(DWORD propertyId, DWORD length, DWORD* needed, BYTE* value) {
  std::lock_guard lock(mutex_);
  return copyOut(properties_, propertyId, length, needed, value);
}

// Nothing is pending here, since each put or write takes effect at once; notify is not called and
// later writes are still accepted.
STDMETHODIMP MailMessage::Commit(IMailMsgNotify*) { return S_OK; }

size_t MailMessage::sizeNow() const {
  if (workingFile_)
    return static_cast<size_t>(workingFile_->size());
  if (originalFile_)
    return static_cast<size_t>(originalFile_->size());
  return content_.size();
}

// Does nothing for in-memory content or once a copy exists, so each write can call it. After S_OK,
// a null workingFile_ tells the caller that the content is in memory. On failure the original goes
// on being read.
HRESULT MailMessage::makeWorkingCopy() {
  if (workingFile_ || !originalFile_)
    return S_OK;
  auto copy = originalFile_->copy();
  if (!copy)
    return copy.code();
  workingFile_ = std::make_shared<SpoolFile>(std::move(copy).value());
  return S_OK;
}

STDMETHODIMP MailMessage::GetContentSize(DWORD* size, IMailMsgNotify*) {
  if (!size)
    return E_POINTER;
  std::lock_guard lock(mutex_);
  *size = static_cast<DWORD>(sizeNow());
  return S_OK;
}

STDMETHODIMP MailMessage::SetContentSize(DWORD size, IMailMsgNotify*) {
  if (size > kMaxMailContent)
    return E_OUTOFMEMORY;
  std::lock_guard lock(mutex_);
  if (HRESULT hr = makeWorkingCopy(); FAILED(hr))
    return hr;
  if (workingFile_) {
    if (auto cut = workingFile_->resize(size); !cut)
      return cut.code();
  } else {
    content_.resize(size);
  }
  // Set even when the size stays the same; contentChanged settles the matter by comparing bytes.
  written_ = true;
  return S_OK;
}

STDMETHODIMP MailMessage::ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* block,
                                      IMailMsgNotify*) {
  if (!read || (!block && length > 0))
    return E_POINTER;
  *read = 0;
  std::lock_guard lock(mutex_);
  // An offset equal to the size passes and reads 0 bytes with S_OK, so a caller can read on until
  // nothing comes.
  if (offset > sizeNow())
    return E_INVALIDARG;
  // The check above keeps the subtraction from wrapping. With size 10, offset 8 and length 5,
  // count is 2.
  size_t count = std::min<size_t>(length, sizeNow() - offset);
  if (const SpoolFile* file = workingFile_ ? workingFile_.get() : originalFile_.get()) {
    auto got = file->readAt(offset, std::span<BYTE>(block, count));
    if (!got)
      return got.code();
    count = *got;
  } else {
    std::copy_n(content_.begin() + offset, count, block);
  }
  *read = static_cast<DWORD>(count);
  return S_OK;
}

STDMETHODIMP MailMessage::WriteContent(DWORD offset, DWORD length, DWORD* written, BYTE* block,
                                       IMailMsgNotify*) {
  if (!written || (!block && length > 0))
    return E_POINTER;
  *written = 0;
  std::lock_guard lock(mutex_);
  // Allows appending at exactly the end but no gap beyond it.
  if (offset > sizeNow())
    return E_INVALIDARG;
  // Summed in 64 bits because 0x10 + 0xFFFFFFF8 would wrap to 8 in a DWORD. Once this passes, the
  // plain sums below fit. It also comes before the working copy, so a refused write costs no
  // copying.
  if (static_cast<std::uint64_t>(offset) + length > kMaxMailContent)
    return E_OUTOFMEMORY;
  if (HRESULT hr = makeWorkingCopy(); FAILED(hr))
    return hr;
  if (workingFile_) {
    if (auto put = workingFile_->writeAt(offset, std::span<const BYTE>(block, length)); !put)
      return put.code();
    *written = length;
    written_ = true;
    return S_OK;
  }
  if (offset + length > content_.size())
    content_.resize(offset + length);
  std::copy_n(block, length, content_.begin() + offset);
  *written = length;
  written_ = true;
  return S_OK;
}

STDMETHODIMP MailMessage::PutStringA(DWORD propertyId, LPCSTR value) {
  if (!value)
    return E_POINTER;
  std::lock_guard lock(mutex_);
  properties_[propertyId] = stringBytes(value);
  return S_OK;
}

STDMETHODIMP MailMessage::GetStringA(DWORD propertyId, DWORD cch, LPSTR value) {
  std::lock_guard lock(mutex_);
  return copyString(properties_, propertyId, cch, value);
}

STDMETHODIMP MailMessage::PutDWORD(DWORD propertyId, DWORD value) {
  std::lock_guard lock(mutex_);
  properties_[propertyId] = dwordBytes(value);
  return S_OK;
}

STDMETHODIMP MailMessage::GetDWORD(DWORD propertyId, DWORD* value) {
  std::lock_guard lock(mutex_);
  return copyDword(properties_, propertyId, value);
}

STDMETHODIMP MailMessage::Count(DWORD* count) {
  if (!count)
    return E_POINTER;
  std::lock_guard lock(mutex_);
  *count = static_cast<DWORD>(recipients_.size());
  return S_OK;
}

STDMETHODIMP MailMessage::GetProperty(DWORD index, DWORD propertyId, DWORD length, DWORD* needed,
                                      BYTE* value) {
  std::lock_guard lock(mutex_);
  // Also refuses every index when there are no recipients.
  if (index >= recipients_.size())
    return E_INVALIDARG;
  return copyOut(recipients_[index], propertyId, length, needed, value);
}

STDMETHODIMP MailMessage::GetStringA(DWORD index, DWORD propertyId, DWORD cch, LPSTR value) {
  std::lock_guard lock(mutex_);
  if (index >= recipients_.size())
    return E_INVALIDARG;
  return copyString(recipients_[index], propertyId, cch, value);
}

STDMETHODIMP MailMessage::GetDWORD(DWORD index, DWORD propertyId, DWORD* value) {
  std::lock_guard lock(mutex_);
  if (index >= recipients_.size())
    return E_INVALIDARG;
  return copyDword(recipients_[index], propertyId, value);
}

std::vector<BYTE> MailMessage::content() const {
  std::lock_guard lock(mutex_);
  const SpoolFile* file = workingFile_ ? workingFile_.get() : originalFile_.get();
  if (!file)
    return content_;
  std::vector<BYTE> bytes(static_cast<size_t>(file->size()));
  auto got = file->readAt(0, bytes);
  // Trims to what was read; a failed read gives an empty vector.
  bytes.resize(got ? *got : 0);
  return bytes;
}

// written_ only spares the comparison when nothing was written. A sink that writes back the same
// bytes leaves the content unchanged.
bool MailMessage::contentChanged() const {
  std::lock_guard lock(mutex_);
  if (!written_)
    return false;
  // originalFile_ may be dereferenced below because makeWorkingCopy sets workingFile_ only when
  // there is an original.
  if (!workingFile_)
    return content_ != original_;
  auto same = workingFile_->sameBytes(*originalFile_);
  return !same || !*same;
}

// Hands out the live file, not a snapshot: later writes through the message show up in a working
// copy returned here.
std::shared_ptr<const SpoolFile> MailMessage::contentFile() const {
  std::lock_guard lock(mutex_);
  if (workingFile_)
    return workingFile_;
  return originalFile_;
}

} // namespace platform::smtp

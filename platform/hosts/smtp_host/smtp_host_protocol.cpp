// platform/hosts/smtp_host/smtp_host_protocol.cpp - what the milter front and the sink worker exchange
//
// See the header.
// Beneath: sendmsg with MSG_NOSIGNAL (and MSG_DONTWAIT with poll under a deadline), read
//   on a stream socket.

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/entry_guard.h"
#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::hosts::smtp {
namespace {

// Encodes and decodes the requests and responses that cross the link, and moves them over the
// stream as frames: a 4-byte little-endian length, then that many bytes. Writer and Reader handle
// the fields; in both messages the content is the last block and runs to the frame's end, so a
// head can be built or decoded without it. That lets content travel from memory or straight
// between a spool file and the socket. The stream has no marker to find the next frame by, so a
// reader must consume each frame whole before the next one.
class Writer {
public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
      out_.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      out_.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
  void bytes(std::span<const BYTE> b) {
    // Lengths are 32 bits on the wire, so a block has to be shorter than 4 GiB.
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // The length of a byte block whose bytes are sent apart.
  void length(size_t size) { u32(static_cast<std::uint32_t>(size)); }
  void text(std::string_view t) {
    bytes(std::span<const BYTE>(reinterpret_cast<const BYTE*>(t.data()), t.size()));
  }
  // Gives the buffer away without a copy, so a Writer serves for one frame.
  std::vector<BYTE> take() { return std::move(out_); }

private:
  std::vector<BYTE> out_;
};

class Reader {
public:
  explicit Reader(std::span<const BYTE> in) : in_(in) {}
  bool u8(std::uint8_t* v) {
    // `pos_` never passes the end of the input, so this subtraction can't wrap. The other readers
    // rely on the same rule.
    if (in_.size() - pos_ < 1)
      return false;
    *v = in_[pos_++];
    return true;
  }
  bool u32(std::uint32_t* v) {
    if (in_.size() - pos_ < 4)
      return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
      *v |= std::uint32_t(in_[pos_++]) << (8 * i);
    return true;
  }
  bool u64(std::uint64_t* v) {
    if (in_.size() - pos_ < 8)
      return false;
    *v = 0;
    for (int i = 0; i < 8; ++i)
      *v |= std::uint64_t(in_[pos_++]) << (8 * i);
    return true;
  }
  bool bytes(std::vector<BYTE>* b) {
    std::uint32_t size = 0;
    // The claimed length is held against what is left before anything is allocated, so a false
    // length can't cause a large allocation or a read past the end.
    if (!u32(&size) || in_.size() - pos_ < size)
      return false;
    b->assign(in_.begin() + pos_, in_.begin() + pos_ + size);
    pos_ += size;
    return true;
  }
  bool text(std::string* t) {
    std::vector<BYTE> b;
    if (!bytes(&b))
      return false;
    // The bytes are taken as they are, embedded zeros included; no character set is checked.
    t->assign(b.begin(), b.end());
    return true;
  }
  // The length of a byte block that runs to the end of a frame of `frameSize` bytes
  // whose start this input is.
  bool lastBlockOf(size_t frameSize, size_t* offset) {
    std::uint32_t size = 0;
    // Compares with the whole frame's size, not with the input, which may stop anywhere after the
    // length. With a frame of 1000 bytes and the length ending at 200, only a length of 800 is
    // accepted. The first test keeps the subtraction from wrapping.
    if (!u32(&size) || frameSize < pos_ || frameSize - pos_ != size)
      return false;
    *offset = pos_;
    return true;
  }
  // A byte block that runs to the end of the input: its offset.
  bool lastBlock(size_t* offset) {
    std::uint32_t size = 0;
    // Here the input has to be the complete frame: a shorter or longer block is refused, so no
    // stray bytes can follow the content.
    if (!u32(&size) || in_.size() - pos_ != size)
      return false;
    *offset = pos_;
    pos_ = in_.size();
    return true;
  }
  bool atEnd() const { return pos_ == in_.size(); }
  size_t left() const { return in_.size() - pos_; }

private:
  std::span<const BYTE> in_;
  size_t pos_ = 0;
};

constexpr std::uint8_t kRequestTag = 'Q';
constexpr std::uint8_t kResponseTag = 'A';
// Bounds the count read from the wire before the recipients vector is resized to it.
constexpr std::uint32_t kMaxRecipients = 100000;

Failure malformed(const char* what) { return fail(E_INVALIDARG, std::string("smtp_host: ") + what); }

} // namespace

// The id is a parameter, so the caller can send a request under another id than `request.id`
// without changing it. The head ends with the content's length; the content bytes have to follow
// in the same frame.
std::vector<BYTE> encodeRequestHead(const SinkRequest& request, std::uint64_t id) {
  Writer w;
  w.u8(kRequestTag);
  w.u64(id);
  w.text(request.queueId);
  const auto& e = request.envelope;
  w.text(e.sender);
  w.u32(static_cast<std::uint32_t>(e.recipients.size()));
  for (const std::string& r : e.recipients)
    w.text(r);
  w.text(e.clientAddress);
  w.text(e.heloDomain);
  w.text(e.authenticatedUser);
  w.u8(e.trustedOrigin ? 1 : 0);
  w.length(contentSize(request));
  return w.take();
}

// For content held in memory: only `request.content` is appended, while the length in the head
// counts the content file if one is set.
std::vector<BYTE> encodeRequest(const SinkRequest& request) {
  std::vector<BYTE> frame = encodeRequestHead(request, request.id);
  frame.insert(frame.end(), request.content.begin(), request.content.end());
  return frame;
}

namespace {

// Drops the frame's head in place, leaving the content.
std::vector<BYTE> contentOf(std::vector<BYTE>&& frame, size_t offset) {
  // Moves the content to the front of the same buffer, so a large message isn't held twice.
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
  return std::move(frame);
}

} // namespace

// The file wins over the memory buffer when both are there. The encoded length comes from here, so
// the sender must send the content from the same source.
size_t contentSize(const SinkRequest& request) {
  return request.contentFile ? static_cast<size_t>(request.contentFile->size())
                             : request.content.size();
}

size_t contentSize(const SinkResponse& response) {
  return response.contentFile ? static_cast<size_t>(response.contentFile->size())
                              : response.content.size();
}

namespace {

// The request up to its content, from the start of a frame of `frameSize` bytes; the
// content's offset in the frame. False when `r` runs out first or the head is malformed
// (`*malformed` says which).
bool decodeHead(Reader& r, size_t frameSize, SinkRequest& request, size_t* content,
                bool* malformedHead) {
  std::uint8_t tag = 0, trusted = 0;
  std::uint32_t count = 0;
  auto& e = request.envelope;
  *malformedHead = false;
  if (!r.u8(&tag) || tag != kRequestTag || !r.u64(&request.id) || !r.text(&request.queueId) ||
      !r.text(&e.sender) || !r.u32(&count))
    return false;
  if (count > kMaxRecipients) {
    *malformedHead = true;
    return false;
  }
  e.recipients.resize(count);
  for (std::string& recipient : e.recipients)
    if (!r.text(&recipient))
      return false;
  if (!r.text(&e.clientAddress) || !r.text(&e.heloDomain) || !r.text(&e.authenticatedUser) ||
      !r.u8(&trusted))
    return false;
  // Fewer than four bytes left means that the length is cut off, and the caller may try again with
  // more. A flag above 1 can't be mended by more input, so it falls through to the malformed case.
  if (r.left() < 4 && trusted <= 1)
    return false; // the content's length has not all come yet
  if (trusted > 1 || !r.lastBlockOf(frameSize, content)) {
    *malformedHead = true;
    return false;
  }
  e.trustedOrigin = trusted == 1;
  return true;
}

} // namespace

// Has three results: a decoded head, an empty optional when more bytes are needed, and a failure.
// Each call decodes from the start into a fresh RequestHead, so nothing half-filled from an
// earlier try remains.
Result<std::optional<RequestHead>> decodeRequestHead(std::span<const BYTE> start, size_t frameSize) {
  if (start.size() > frameSize)
    return malformed("a request is longer than its frame");
  Reader r(start);
  RequestHead head;
  bool malformedHead = false;
  if (decodeHead(r, frameSize, head.request, &head.contentOffset, &malformedHead))
    return std::optional<RequestHead>(std::move(head));
  // With the whole frame at hand there is nothing more to wait for, so running out now counts as
  // malformed. This also ends the read loop in readRequest.
  if (malformedHead || start.size() == frameSize)
    return malformed("a request is malformed");
  return std::optional<RequestHead>();
}

// The head's strings are copies, so the frame can be cut down and moved into `content` after the
// head is decoded.
Result<SinkRequest> decodeRequest(std::vector<BYTE>&& frame) {
  auto head = decodeRequestHead(frame, frame.size());
  if (!head || !*head)
    return malformed("a request is malformed");
  SinkRequest request = std::move((*head)->request);
  request.content = contentOf(std::move(frame), (*head)->contentOffset);
  return request;
}

Result<SinkRequest> decodeRequest(std::span<const BYTE> frame) {
  return decodeRequest(std::vector<BYTE>(frame.begin(), frame.end()));
}

// Always 14 bytes: tag 1, id 8, outcome 1, content length 4.
std::vector<BYTE> encodeResponseHead(const SinkResponse& response) {
  Writer w;
  w.u8(kResponseTag);
  w.u64(response.id);
  w.u8(static_cast<std::uint8_t>(response.outcome));
  w.length(contentSize(response));
  return w.take();
}

std::vector<BYTE> encodeResponse(const SinkResponse& response) {
  std::vector<BYTE> frame = encodeResponseHead(response);
  frame.insert(frame.end(), response.content.begin(), response.content.end());
  return frame;
}

Result<SinkResponse> decodeResponse(std::vector<BYTE>&& frame) {
  Reader r(frame);
  SinkResponse response;
  std::uint8_t tag = 0, outcome = 0;
  size_t content = 0;
  // The outcome is checked against the last accepted value before it is cast to the enum.
  if (!r.u8(&tag) || tag != kResponseTag || !r.u64(&response.id) || !r.u8(&outcome) ||
      outcome > static_cast<std::uint8_t>(SinkOutcome::Changed) || !r.lastBlock(&content))
    return malformed("a response is malformed");
  response.outcome = static_cast<SinkOutcome>(outcome);
  response.content = contentOf(std::move(frame), content);
  return response;
}

Result<SinkResponse> decodeResponse(std::span<const BYTE> frame) {
  return decodeResponse(std::vector<BYTE>(frame.begin(), frame.end()));
}

// Sends length, payload and tail as one frame without joining them in memory. Without a deadline
// it blocks until all is written. A failure may come after part of the frame has gone out, and
// then the stream can't carry another frame.
Result<void> writeFrame(int fd, std::span<const BYTE> payload, std::span<const BYTE> tail,
                        std::optional<Deadline> deadline) {
  size_t total = payload.size() + tail.size();
  if (total > 0xFFFFFFFFu)
    return malformed("a frame is too long");
  BYTE header[4];
  for (int i = 0; i < 4; ++i)
    header[i] = static_cast<BYTE>(total >> (8 * i));
  std::span<const BYTE> parts[] = {std::span<const BYTE>(header), payload, tail};
  size_t part = 0, done = 0;
  // With a deadline the send must not block, or the time limit couldn't be checked; the waiting is
  // done in poll instead.
  int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (part < std::size(parts)) {
    // Steps over a finished or empty part, and ends the loop after the last one.
    if (done == parts[part].size()) {
      ++part;
      done = 0;
      continue;
    }
    iovec vectors[3];
    size_t count = 0;
    // The rest of the current part and all later parts go in one call, so a small frame normally
    // needs a single sendmsg.
    vectors[count++] = {const_cast<BYTE*>(parts[part].data() + done), parts[part].size() - done};
    for (size_t next = part + 1; next < std::size(parts); ++next)
      vectors[count++] = {const_cast<BYTE*>(parts[next].data()), parts[next].size()};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, flags);
    if (sent < 0 && errno == EINTR)
      continue;
    // The deadline is looked at only when the socket has no room, so a write that finds room goes
    // on even after it has passed.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), "smtp_host: writing to the link timed out");
      // The added millisecond makes up for the fraction cut off by duration_cast, which would
      // otherwise wake poll slightly early. The wait is capped at a minute to fit poll's int; the
      // loop then tries again and checks the deadline anew.
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
      continue;
    }
    if (sent < 0)
      return fail(HRESULT_FROM_WIN32(platform::win32ErrorFromErrno(errno)),
                  "smtp_host: writing to the link failed");
    auto left = static_cast<size_t>(sent);
    // Spreads the sent count over the parts. With parts of 4, 10 and 100 bytes and 20 sent, 4 and
    // 10 finish the first two and `done` becomes 6 in the third.
    while (left > 0) {
      size_t step = std::min(left, parts[part].size() - done);
      done += step;
      left -= step;
      if (done == parts[part].size() && part + 1 < std::size(parts)) {
        ++part;
        done = 0;
      }
    }
  }
  return {};
}

namespace {

// Loops because a stream read may return less than was asked for. The end of the stream is a
// failure even before the first byte, so a link closed between frames also comes back as
// ERROR_BROKEN_PIPE.
Result<void> readExactly(int fd, BYTE* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, into + done, size - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(HRESULT_FROM_WIN32(platform::win32ErrorFromErrno(errno)),
                  "smtp_host: reading the link failed");
    if (got == 0)
      return fail(HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE), "smtp_host: the link ended");
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<size_t> readFrameSize(int fd, size_t maxSize) {
  BYTE header[4];
  if (auto got = readExactly(fd, header, sizeof header); !got)
    return got.failure();
  // Each byte is widened first: shifting a plain int by 24 could run into its sign bit.
  size_t size = size_t(header[0]) | size_t(header[1]) << 8 | size_t(header[2]) << 16 |
                size_t(header[3]) << 24;
  // Refused before the callers allocate for the payload. The payload stays unread, so the link
  // can't be used for further frames.
  if (size > maxSize)
    return malformed("a frame is over the cap");
  return size;
}

Failure linkWriteFailure(int err) {
  return fail(HRESULT_FROM_WIN32(platform::win32ErrorFromErrno(err)),
              "smtp_host: writing to the link failed");
}

} // namespace

// The same frame as the other writeFrame makes, with the tail sent from the spool file. It has no
// deadline and waits as long as the socket makes it wait.
Result<void> writeFrame(int fd, std::span<const BYTE> payload,
                        const platform::smtp::SpoolFile& tail) {
  size_t total = payload.size() + static_cast<size_t>(tail.size());
  if (total > 0xFFFFFFFFu)
    return malformed("a frame is too long");
  std::vector<BYTE> head(4);
  for (int i = 0; i < 4; ++i)
    head[i] = static_cast<BYTE>(total >> (8 * i));
  head.insert(head.end(), payload.begin(), payload.end());
  for (size_t done = 0; done < head.size();) {
    ssize_t sent = ::send(fd, head.data() + done, head.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0)
      return linkWriteFailure(errno);
    done += static_cast<size_t>(sent);
  }
  // On a closed link sendfile raises SIGPIPE, which the host ignores: EPIPE comes back.
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < tail.size()) {
    // sendfile moves `offset` on by what it sent and leaves the descriptor's own file position
    // alone, so a partial send just goes round again.
    ssize_t sent = ::sendfile(fd, tail.descriptor(), &offset,
                              static_cast<size_t>(tail.size() - static_cast<std::uint64_t>(offset)));
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0)
      return linkWriteFailure(errno);
    // Zero means that the file ended before its recorded size; without this check the loop would
    // never finish.
    if (sent == 0)
      return fail(E_FAIL, "smtp_host: the answer's spool is shorter than its length");
  }
  return {};
}

// Holds the whole frame in memory, up to `maxSize`. A frame of length zero gives an empty vector.
Result<std::vector<BYTE>> readFrame(int fd, size_t maxSize) {
  auto size = readFrameSize(fd, maxSize);
  if (!size)
    return size.failure();
  std::vector<BYTE> payload(*size);
  if (auto got = readExactly(fd, payload.data(), payload.size()); !got)
    return got.failure();
  return payload;
}

Result<SinkRequest> readRequest(int fd, size_t maxSize, std::string_view spoolParent) {
  auto size = readFrameSize(fd, maxSize);
  if (!size)
    return size.failure();
  // The head is read a block at a time until it decodes; what came with it of the
  // content goes first into the spool.
  std::vector<BYTE> buffered;
  SinkRequest request;
  size_t content = 0;
  for (;;) {
    size_t before = buffered.size();
    // Reads one block, then as much again as is already there, so the buffer grows 1, 2, 4, 8
    // blocks. Since every try decodes from the start, doubling keeps the repeated work small when
    // there are many recipients. The frame's size limits the step, so bytes of the next frame are
    // never taken.
    size_t step = std::min(*size - before, std::max(before, platform::smtp::SpoolFile::kBlock));
    buffered.resize(before + step);
    if (auto got = readExactly(fd, buffered.data() + before, step); !got)
      return got.failure();
    auto head = decodeRequestHead(buffered, *size);
    if (!head)
      return head.failure();
    if (*head) {
      request = std::move((*head)->request);
      content = (*head)->contentOffset;
      break;
    }
  }
  auto spool = platform::smtp::SpoolFile::create(spoolParent);
  // A failure to create the spool is kept in `spooled` rather than returned, because the rest of
  // the frame still has to be read.
  Result<void> spooled = spool ? spool->append(std::span<const BYTE>(buffered).subspan(content))
                               : Result<void>(spool.failure());
  // This is the frame's size less what is buffered: for a frame of 1000 with 600 buffered and the
  // content at 200, 1000 - 400 - 200 leaves 400 to read.
  size_t left = *size - (buffered.size() - content) - content;
  // Swapping with an empty vector gives the memory back, which clear() would not do. It has to
  // come after the two uses of `buffered` above.
  std::vector<BYTE>().swap(buffered);
  std::vector<BYTE> block(platform::smtp::SpoolFile::kBlock);
  while (left > 0) {
    size_t step = std::min(left, block.size());
    // Unlike a spool failure, a failed read ends the call, since the link itself can no longer be
    // followed.
    if (auto got = readExactly(fd, block.data(), step); !got)
      return got.failure();
    if (spooled) // after a failure the rest is read all the same, keeping the link in step
      spooled = spool->append(std::span<const BYTE>(block.data(), step));
    left -= step;
  }
  // A spool failure is logged and the request still returned as a success, with its id and
  // envelope but with `contentFile` unset and `content` empty. The caller has to check for that
  // before using the content.
  if (!spooled) {
    platform::diagnostic("smtp_host: " + request.queueId + ": " + spooled.detail());
    return request;
  }
  request.contentFile = std::make_shared<platform::smtp::SpoolFile>(std::move(spool).value());
  return request;
}

} // namespace platform::hosts::smtp

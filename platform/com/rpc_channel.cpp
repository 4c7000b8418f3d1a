// platform/com/rpc_channel.cpp - framed sockets with MACs or sealing, keys and the handshakes
//
// Beneath: POSIX sockets (Unix-domain and TCP), poll for time-outs, SO_PEERCRED,
//   getpwuid_r; the crypto of rpc_crypto.cpp.
// Security: everything read before the handshake ends is capped at kMaxHandshakeBytes
//   and waited for at most the handshake time-out; MACs are compared in constant
//   time; the key file must belong to this user (or root) and be closed to others.

#include "platform/com/rpc_channel_impl.h"

#include "platform/com/security_audit.h"
#include "platform/com/security_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/com/com_error.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::com::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A send that cannot move for this long fails with EAGAIN, which writeVector reports as
// RPC_E_DISCONNECTED. A peer that stops reading therefore cannot hold a sending thread, and the
// write lock it keeps, indefinitely.
constexpr int kSendTimeoutSeconds = 30;
// A blocking receive gives up after this long and looks at its deadline again: a
// wait with more time left than this needs no poll first.
constexpr auto kReceiveSlice = std::chrono::seconds(1);
// What one receive asks for: a small frame and its header come in one piece.
constexpr size_t kInboxBytes = 16u << 10;
// A sealing buffer grown past this is let go after its frame rather than kept.
constexpr size_t kMaxKeptSealBytes = 2u << 20;
// At most this many pieces go to one sendmsg (IOV_MAX is 1024).
constexpr size_t kMaxSendPieces = 1024;
constexpr size_t kMaxPrincipal = 512;
// Starts with a slash because deploymentKeyPath appends it directly to the machine root: "/srv/m"
// gives "/srv/m/com/rpc.key".
const char kKeyFileName[] = "/com/rpc.key";
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// A view, not a copy: the text must outlive the span. A literal passed as string_view is covered
// without its terminating zero.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The caller passes errno in as a value saved beforehand, since building the message or closing a
// descriptor may change errno.
void reportSocketFailure(const std::string &what, int err) {
  diagnostic("com: rpc: " + what + " failed: " + std::strerror(err));
}

// Both time-outs belong to the socket, so they hold for every later send and receive without a
// poll before each. receiveSome relies on the receive slice to wake and compare its deadline with
// the clock.
void configureSocket(int fd, bool tcp) {
  timeval timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  timeval slice{std::chrono::duration_cast<std::chrono::seconds>(kReceiveSlice).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  if (tcp) {
    // TCP_NODELAY sends a small call frame at once instead of holding it until earlier data is
    // acknowledged. Keep-alive lets the kernel notice a machine that vanished without closing.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
}

// Waits until fd is readable or the deadline passes (no deadline: waits on).
HRESULT waitReadable(int fd, const Clock::time_point *deadline) {
  // The time left is worked out afresh on each turn, so signals that interrupt poll do not
  // lengthen the wait. Less than one millisecond left rounds down to 0 and counts as passed.
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0)
        return RPC_E_TIMEOUT;
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    // Also taken when poll reports an error or a hang-up rather than data; the receive that
    // follows finds out which it was.
    if (n > 0)
      return S_OK;
    if (n == 0)
      return RPC_E_TIMEOUT;
    if (errno != EINTR)
      return RPC_E_DISCONNECTED;
  }
}

// Sends all the pieces in order, however many calls it takes. The iovec array is used up on the
// way: entries are advanced in place, so the caller cannot use it again. On failure part of a
// frame may already be out, and the stream cannot be continued from there.
HRESULT writeVector(int fd, iovec *parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min(count, kMaxSendPieces);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return RPC_E_DISCONNECTED; // closed, reset, or the peer stopped reading
    }
    auto sent = static_cast<size_t>(n);
    // Steps over what the kernel took. With pieces of 9 and 100 bytes and 50 sent, the first is
    // dropped, 41 remain to be taken from the second, and its base moves on by 41 to leave 59.
    // Empty pieces are passed over by the same test.
    while (count > 0 && sent >= parts->iov_len) {
      sent -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<std::uint8_t *>(parts->iov_base) + sent;
      parts->iov_len -= sent;
    }
  }
  return S_OK;
}

// Demands exactly one backslash with text on both sides, so serverHandshake can split the name at
// the first one it finds. "PC\ann" passes; "ann", "\ann", "PC\" and "A\B\c" do not. Control
// characters are refused too, which keeps a line break out of the diagnostics that print the name.
bool isPrincipalText(const std::string &principal) {
  size_t slash = principal.find('\\');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= principal.size() ||
      principal.find('\\', slash + 1) != std::string::npos)
    return false;
  for (unsigned char c : principal)
    if (c < 0x20 || c == 0x7F)
      return false;
  return true;
}

} // namespace

// Takes over the descriptor: the destructor closes it, so the caller must not. The socket starts
// in plain mode, without MAC or sealing, which is how the handshake frames travel.
FrameSocket::FrameSocket(int fd, bool tcp, bool serverSide)
    : fd_(fd), tcp_(tcp), serverSide_(serverSide) {
  configureSocket(fd_, tcp_);
}

FrameSocket::~FrameSocket() {
  if (!sessionKey_.empty())
    OPENSSL_cleanse(sessionKey_.data(), sessionKey_.size());
  ::close(fd_);
}

// From here on frames in both directions carry a MAC. Both ends must switch at the same point in
// the stream, directly after the Welcome frame, or the next frame's length and trailer are
// misread. Handshake frames do not advance the sequence counters, so they do not count here.
void FrameSocket::startSession(const Key &sessionKey) {
  std::lock_guard lock(writeMutex_);
  sessionKey_ = sessionKey;
}

// Loads the two ciphers but leaves frames plain until beginPrivateSession. The split lets the
// server find a crypto failure while it can still answer with an unsealed refusal.
HRESULT FrameSocket::preparePrivateSession(std::span<const std::uint8_t> send,
                                           std::span<const std::uint8_t> receive) {
  std::lock_guard lock(writeMutex_);
  HRESULT hr = sendCipher_.init(send);
  return SUCCEEDED(hr) ? receiveCipher_.init(receive) : hr;
}

void FrameSocket::beginPrivateSession() {
  std::lock_guard lock(writeMutex_);
  assert(sendCipher_.ready() && receiveCipher_.ready() && "prepared before it begins");
  private_ = true;
}

// Ends both directions without closing the descriptor. A thread blocked in a receive wakes and
// sees the end of the stream, while the descriptor number stays reserved until the destructor, so
// it cannot be reused under that thread.
void FrameSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// Asks without waiting and without consuming anything. A peer that only ended its sending side
// counts as closed once no unread byte is left: the peek returns 0 only at the end of the stream.
bool FrameSocket::peerClosed() const {
  if (hasBuffered())
    return false; // a frame (or part of one) is still to be read
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0)
    return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
    return true;
  // Half closed with bytes still waiting: those are read (or refused) first.
  int waiting = 0;
  return (p.revents & POLLRDHUP) && ::recv(fd_, &waiting, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Returns as soon as at least one byte has come, perhaps fewer than room. With a second or more
// left it goes straight to recv, saving a poll per call; closer to the deadline it polls for the
// exact time left, then receives without blocking.
HRESULT FrameSocket::receiveSome(std::uint8_t *out, size_t room, const Clock::time_point *deadline,
                                 size_t *got) {
  for (;;) {
    int flags = 0;
    // Short of time: a blocking receive would wait out its whole slice.
    if (deadline && *deadline - Clock::now() < kReceiveSlice) {
      HRESULT hr = waitReadable(fd_, deadline);
      if (FAILED(hr))
        return hr;
      // Readiness from poll is no promise that recv finds data. Without this flag such a case
      // would block for a whole slice past the deadline; with it, recv gives EAGAIN and the loop
      // looks at the deadline again.
      flags = MSG_DONTWAIT;
    }
    ssize_t n = ::recv(fd_, out, room, flags);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return S_OK;
    }
    if (n == 0)
      return RPC_E_DISCONNECTED;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return RPC_E_DISCONNECTED;
    // With no deadline this wait has no end, so an idle connection wakes once after its first
    // slice and then sleeps in poll until something comes.
    if (!flags) { // a slice went by, or the descriptor does not block
      HRESULT hr = waitReadable(fd_, deadline);
      if (FAILED(hr))
        return hr;
    }
  }
}

// Adds the result of one receive behind the unread bytes, which lie between inStart_ and inEnd_.
// readFrame calls it only while less than a header is buffered, so after the move to the front
// there is room to receive into. On failure got stays 0 and the buffered bytes are kept.
HRESULT FrameSocket::fillInbox(const Clock::time_point *deadline) {
  if (inbox_.size() < kInboxBytes)
    inbox_.resize(kInboxBytes);
  if (inStart_ > 0) { // what is left of an earlier receive moves to the front
    std::memmove(inbox_.data(), inbox_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  size_t got = 0;
  HRESULT hr = receiveSome(inbox_.data() + inEnd_, inbox_.size() - inEnd_, deadline, &got);
  inEnd_ += got;
  return hr;
}

// Reads one whole frame: header through the inbox, then the body, then its check. Waiting for the
// first byte is bounded by idleMs (negative: without end), and the rest by frameMs counted from
// that byte. The inbox and the receive counter are used without a lock, so one thread at a time
// may read. After RPC_E_INVALID_DATA the position in the stream is not dependable and the
// connection must be given up.
HRESULT FrameSocket::readFrame(Frame *frame, int idleMs, int frameMs, std::uint32_t limit) {
  auto idleDeadline = Clock::now() + std::chrono::milliseconds(idleMs);
  // Bytes left by an earlier receive already belong to this frame, so its frame time runs from now
  // and the idle time does not apply.
  bool begun = hasBuffered();
  auto deadline = Clock::now() + std::chrono::milliseconds(frameMs);
  while (inEnd_ - inStart_ < kFrameHeaderBytes) {
    HRESULT hr = fillInbox(begun ? &deadline : idleMs < 0 ? nullptr : &idleDeadline);
    if (FAILED(hr))
      return begun && hr == RPC_E_TIMEOUT ? RPC_E_INVALID_DATA : hr; // a frame begun must end
    if (!begun) {
      begun = true;
      deadline = Clock::now() + std::chrono::milliseconds(frameMs);
    }
  }
  std::uint8_t header[kFrameHeaderBytes];
  std::memcpy(header, inbox_.data() + inStart_, sizeof header);
  inStart_ += sizeof header;
  // The length counts what follows it: type (1), call id (4), payload and trailer. A plain frame
  // with 100 payload bytes says 105. It is copied in this machine's byte order, as writeSegments
  // put it there.
  std::uint32_t length;
  std::memcpy(&length, header, 4);
  bool withMac = !sessionKey_.empty();
  size_t trailer = private_ ? kTagBytes : withMac ? kMacBytes : 0;
  size_t minimum = 1 + 4 + trailer;
  // Checked before anything is allocated, so a false length cannot claim memory beyond the limit.
  // The lower bound keeps the later subtractions of 5 and of the trailer from wrapping below zero.
  if (length < minimum || length > limit)
    return RPC_E_INVALID_DATA;
  frame->type = static_cast<FrameType>(header[4]);
  std::memcpy(&frame->callId, header + 5, 4);
  size_t rest = length - 5;
  FrameBytes &body = frame->payload;
  body.resize(rest);
  // Takes what the inbox holds of this body, but no more: bytes past it are the start of the next
  // frame. If 16,000 of 40,000 bytes came with the header, the loop below receives the other
  // 24,000 directly into the payload.
  size_t have = std::min(rest, inEnd_ - inStart_);
  if (have > 0)
    std::memcpy(body.data(), inbox_.data() + inStart_, have);
  inStart_ += have;
  if (inStart_ == inEnd_)
    inStart_ = inEnd_ = 0;
  // The rest of a large frame goes straight where it belongs.
  while (have < rest) {
    size_t got = 0;
    HRESULT hr = receiveSome(body.data() + have, rest - have, &deadline, &got);
    if (FAILED(hr))
      return hr == RPC_E_TIMEOUT ? RPC_E_INVALID_DATA : hr;
    have += got;
  }
  size_t payloadSize = rest - trailer;
  if (private_) {
    // The header is authenticated along with the sealed bytes, so a changed type or call id fails
    // as a changed payload does. The data is opened in place, with the tag read from just behind
    // it.
    HRESULT hr = receiveCipher_.open(receiveSequence_++, {header, sizeof header},
                                     {body.data(), payloadSize}, body.data() + payloadSize);
    if (FAILED(hr))
      return RPC_E_INVALID_DATA;
    body.resize(payloadSize);
  } else if (withMac) {
    // The direction byte and sequence number are not sent; each end supplies its own. A frame sent
    // back to its author, repeated, dropped or moved in order therefore gives a different MAC,
    // though its bytes are intact.
    std::uint8_t direction = serverSide_ ? 0 : 1; // what the peer sent with
    std::uint64_t sequence = receiveSequence_++;
    auto want = hmac(sessionKey_, {{&direction, 1},
                                   {reinterpret_cast<const std::uint8_t *>(&sequence), 8},
                                   {header, sizeof header},
                                   {body.data(), payloadSize}});
    if (!want || !equalMacs(*want, {body.data() + payloadSize, kMacBytes}))
      return RPC_E_INVALID_DATA;
    body.resize(payloadSize);
  }
  return S_OK;
}

// Sends one frame whose payload is the segments joined in order; they must stay alive and
// unchanged until it returns. The lock is held from taking the sequence number to the last byte
// sent: if two threads could interleave, frames would mix, or leave in another order than they
// were numbered and fail at the peer.
HRESULT FrameSocket::writeSegments(FrameType type, std::uint32_t callId,
                                   std::span<const std::span<const std::uint8_t>> segments) {
  std::lock_guard lock(writeMutex_);
  bool withMac = !sessionKey_.empty();
  size_t trailer = private_ ? kTagBytes : withMac ? kMacBytes : 0;
  size_t payloadSize = 0;
  for (const auto &segment : segments)
    payloadSize += segment.size();
  size_t length = 1 + 4 + payloadSize + trailer;
  // Tested before a sequence number is taken or a byte is sent, so an oversized payload fails this
  // one call and leaves the connection usable.
  if (length > kMaxFrameBytes)
    return RPC_E_SERVER_CANTMARSHAL_DATA;
  std::uint8_t header[kFrameHeaderBytes];
  auto length32 = static_cast<std::uint32_t>(length);
  std::memcpy(header, &length32, 4);
  header[4] = static_cast<std::uint8_t>(type);
  std::memcpy(header + 5, &callId, 4);
  Mac mac{};
  if (private_) {
    // Sealing needs one buffer for the whole ciphertext, kept between frames to avoid an
    // allocation each time. An empty payload is allowed: its piece has length 0 and writeVector
    // steps over it.
    sealed_.resize(payloadSize);
    HRESULT hr = sendCipher_.seal(sendSequence_++, {header, sizeof header}, segments,
                                  sealed_.data(), mac.data());
    if (FAILED(hr))
      return RPC_E_DISCONNECTED; // nothing unsealed ever leaves
    iovec parts[3] = {
        {header, sizeof header}, {sealed_.data(), sealed_.size()}, {mac.data(), kTagBytes}};
    hr = writeVector(fd_, parts, 3);
    if (sealed_.capacity() > kMaxKeptSealBytes)
      FrameBytes().swap(sealed_);
    return hr;
  }
  if (withMac) {
    std::uint8_t direction = serverSide_ ? 1 : 0;
    std::uint64_t sequence = sendSequence_++;
    // Must list the same fields in the same order as the check in readFrame: direction, sequence,
    // header, payload. The header already holds the final length, trailer included.
    std::vector<std::span<const std::uint8_t>> covered;
    covered.reserve(segments.size() + 3);
    covered.emplace_back(&direction, 1);
    covered.emplace_back(reinterpret_cast<const std::uint8_t *>(&sequence), 8);
    covered.emplace_back(header, sizeof header);
    covered.insert(covered.end(), segments.begin(), segments.end());
    auto made = hmac(sessionKey_, covered);
    if (!made)
      return RPC_E_DISCONNECTED;
    mac = *made;
  }
  // The plain and MAC modes send the payload from where it lies, without joining it first. The
  // const_cast only satisfies iovec, as sendmsg reads the data and does not change it.
  std::vector<iovec> parts;
  parts.reserve(segments.size() + 2);
  parts.push_back({header, sizeof header});
  for (const auto &segment : segments)
    if (!segment.empty())
      parts.push_back({const_cast<std::uint8_t *>(segment.data()), segment.size()});
  if (withMac)
    parts.push_back({mac.data(), mac.size()});
  return writeVector(fd_, parts.data(), parts.size());
}

// The returned descriptor belongs to the caller, normally to hand to a FrameSocket. A path must
// leave room for its terminating zero, so one as long as sun_path is already refused.
Result<int> connectUnix(const std::string &path, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return fail(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "rpc: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(RPC_E_OUT_OF_RESOURCES, "rpc: socket");
  (void)timeoutMs; // a local connect does not wait: it succeeds or fails at once
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // Saved before close, which may overwrite errno. EACCES means a socket is there but this user
    // may not open it, and is told apart from having no server.
    int err = errno;
    ::close(fd);
    return fail(err == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE),
                "rpc: " + path + ": connect: " + std::strerror(err));
  }
  return fd;
}

Result<int> connectTcp(const std::string &host, int port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return fail(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "rpc: " + host + ": unknown host");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> holder(found, &::freeaddrinfo);
  // Made non-blocking so the connect can be bounded by timeoutMs through poll instead of the
  // kernel's much longer limit.
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return fail(RPC_E_OUT_OF_RESOURCES, "rpc: socket");
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // poll only says that the attempt has ended; SO_ERROR holds how. A refused connection also
    // wakes poll, so without this look it would pass for a connected one.
    int error = 0;
    socklen_t size = sizeof error;
    if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return fail(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE),
                  "rpc: " + host + ":" + service + ": " +
                      (n == 0 ? "connect timed out" : "refused"));
    }
  } else if (rc != 0) {
    ::close(fd);
    return fail(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "rpc: " + host + ": connect");
  }
  // Back to blocking mode, on which FrameSocket depends: its receive slice and send time-out have
  // no effect on a non-blocking socket, and a full send buffer would fail at once.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Mode 0666 lets every local user connect, since connecting needs write permission on the socket
// file; who they are is settled afterwards in serverHandshake. The mode is set between bind and
// listen, so no connection is accepted under the mode bind gave the file. An existing path would
// make bind fail, so it is removed first.
Result<int> listenUnix(const std::string &path, bool openToAll) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return fail(RPC_E_SYS_CALL_FAILED, "rpc: socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(RPC_E_OUT_OF_RESOURCES, "rpc: socket");
  ::unlink(path.c_str()); // a socket left by an ended process of the same pid
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), openToAll ? 0666 : 0600) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    reportSocketFailure("listen on " + path, err);
    ::close(fd);
    return fail(RPC_E_SYS_CALL_FAILED, "rpc: listen on " + path);
  }
  return fd;
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back in network order. The
// address must be dotted IPv4, as host names are not looked up here. *port is written only on
// success.
Result<int> listenTcp(const std::string &address, int *port) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = 0;
  if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1)
    return fail(RPC_E_SYS_CALL_FAILED, "rpc: bad listen address " + address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(RPC_E_OUT_OF_RESOURCES, "rpc: socket");
  socklen_t size = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
      ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size) != 0) {
    int err = errno;
    reportSocketFailure("listen on " + address, err);
    ::close(fd);
    return fail(RPC_E_SYS_CALL_FAILED, "rpc: listen on " + address);
  }
  *port = ntohs(bound.sin_port);
  return fd;
}

std::string deploymentKeyPath(const std::string &machineRoot) { return machineRoot + kKeyFileName; }

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// An account a key may claim: "user", or "MACHINE\user" for that machine only.
bool isClaimText(std::string_view claim) {
  if (claim.empty() || claim.front() == '\\' || claim.back() == '\\')
    return false;
  size_t slash = claim.find('\\');
  if (slash != std::string_view::npos && claim.find('\\', slash + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : claim)
    if (c <= 0x20 || c == 0x7F)
      return false;
  return true;
}

// The carriage return is dropped only at the end, so a key file with CRLF line ends reads the same
// as one with LF. The result points into the given text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

} // namespace

// The first line that is neither blank nor a '#' comment must be the key; each later one is an
// account. One bad line refuses the whole file rather than being skipped. A file with a key and no
// accounts is valid, but then keyClaims matches nobody and no TCP caller is let in.
Result<DeploymentKey> parseDeploymentKey(std::string_view text) {
  DeploymentKey file;
  bool haveKey = false;
  bool sane = true;
  std::string_view rest = text;
  while (!rest.empty() && sane) {
    size_t end = rest.find('\n');
    std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#')
      continue;
    if (haveKey) {
      sane = isClaimText(line);
      file.claims.emplace_back(line);
      continue;
    }
    // 64 hex digits make 32 bytes, two digits each: "aF" is 10 * 16 + 15 = 175. The length test
    // comes first, so line[i + 1] stays inside the line. A bad digit still adds a byte, but it
    // ends both loops and the key is wiped below.
    sane = line.size() == 64;
    for (size_t i = 0; sane && i < line.size(); i += 2) {
      int high = hexDigit(line[i]);
      int low = hexDigit(line[i + 1]);
      sane = high >= 0 && low >= 0;
      file.key.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    haveKey = sane;
  }
  if (!haveKey || !sane) {
    OPENSSL_cleanse(file.key.data(), file.key.size());
    return fail(E_ACCESSDENIED, "not a key, with one account a line");
  }
  return file;
}

// The checks use fstat on the open descriptor, so they concern the very file that is read, even if
// the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link as the last part of the path.
// Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
Result<DeploymentKey> readDeploymentKeyFile(const std::string &machineRoot) {
  std::string path = deploymentKeyPath(machineRoot);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(E_ACCESSDENIED, "rpc: " + path + ": no deployment key");
  struct stat info;
  bool sound = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0 &&
               (info.st_uid == ::geteuid() || info.st_uid == 0) &&
               info.st_size < static_cast<off_t>(kMaxKeyFileBytes);
  std::string text(sound ? static_cast<size_t>(info.st_size) : 0, '\0');
  ssize_t got = sound ? ::read(fd, text.data(), text.size()) : -1;
  ::close(fd);
  if (!sound) {
    diagnostic("com: rpc: " + path +
               ": refused: the key file must be this user's and closed to others");
    return fail(E_ACCESSDENIED, "rpc: " + path + ": unsafe key file");
  }
  // A failed read leaves an empty text, which parseDeploymentKey then refuses as no key. The text
  // holds the key in hex, so it is wiped once parsed.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  auto file = parseDeploymentKey(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!file)
    return fail(file.code(), "rpc: " + path + ": " + file.detail());
  return file;
}

// For callers that need the key without the accounts; the checks are those of
// readDeploymentKeyFile.
Result<Key> readDeploymentKey(const std::string &machineRoot) {
  auto file = readDeploymentKeyFile(machineRoot);
  if (!file)
    return file.failure();
  return std::move(file->key);
}

// A claim without a machine matches that user on any machine: "ann" admits "PC1\ann" and
// "PC2\ann". "PC1\ann" admits "pc1\ann" but not "PC1\Ann", because machine names are compared
// without case and user names exactly.
bool keyClaims(const std::vector<std::string> &claims, const std::string &principal) {
  size_t slash = principal.find('\\');
  if (slash == std::string::npos)
    return false;
  std::string_view machine = std::string_view(principal).substr(0, slash);
  std::string_view user = std::string_view(principal).substr(slash + 1);
  for (const std::string &claim : claims) {
    size_t at = claim.find('\\');
    if (at == std::string::npos ? claim == user
                                : claim.compare(at + 1, std::string::npos, user) == 0 &&
                                      platform::iequals(std::string_view(claim).substr(0, at),
                                                             machine))
      return true;
  }
  return false;
}

// The kernel supplies these values for a Unix-domain connection, so the peer cannot choose them.
// *credentials is left untouched on failure.
bool peerCredentials(int fd, PeerCredentials *credentials) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return false;
  credentials->pid = peer.pid;
  credentials->uid = peer.uid;
  credentials->gid = peer.gid;
  return true;
}

// An account that cannot be looked up still gets a usable name made from its number, such as
// "uid1234", so a caller's principal is not left without a user part.
std::string userNameOf(long uid) {
  passwd entry{};
  passwd *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return "uid" + std::to_string(uid);
}

std::string ownPrincipal() {
  return platform::win::computerName() + "\\" + userNameOf(static_cast<long>(::geteuid()));
}

namespace {

constexpr char kClientFrames[] = "rpc frames from the client";
constexpr char kServerFrames[] = "rpc frames from the server";
constexpr size_t kCipherMaterialBytes = kCipherKeyBytes + kCipherIvBytes;

// Views the word's own bytes, so it must outlive the span. They are in this machine's order, and
// both ends must share it for their MACs to agree.
std::span<const std::uint8_t> bytesOfWord(const std::uint32_t &word) {
  return {reinterpret_cast<const std::uint8_t *>(&word), sizeof word};
}

// Every level up to integrity is given as integrity; privacy as itself.
DWORD effectiveLevel(DWORD level) {
  return level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY
                                                : RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
}

// The stronger wish wins: a client at integrity and a server at privacy get privacy. This depends
// on RPC_C_AUTHN_LEVEL_PKT_PRIVACY being the larger number. Both ends compute it from the same two
// levels, so the client can check the level it is given.
DWORD levelGiven(DWORD clientLevel, DWORD serverLevel) {
  return std::max(effectiveLevel(clientLevel), effectiveLevel(serverLevel));
}

// Covers everything both sides have said so far. If a level or public key were changed on the way,
// the two ends would compute different MACs and the server would refuse, so a connection cannot be
// talked down to a lower level unnoticed. The leading word keeps this MAC from serving as a
// welcome or session value.
Result<Mac> helloMac(const Key &key, const Nonce &serverNonce, const Nonce &clientNonce,
                     const std::string &principal, std::uint32_t clientLevel,
                     std::uint32_t serverLevel, std::span<const std::uint8_t> serverPublic,
                     std::span<const std::uint8_t> clientPublic) {
  return hmac(key,
              {bytesOf("hello"), serverNonce, clientNonce, bytesOf(principal),
               bytesOfWord(clientLevel), bytesOfWord(serverLevel), serverPublic, clientPublic});
}

// Shows the client that the server holds the same key and is answering this very exchange, since
// both fresh nonces are in it. The result code, level and idle time are covered so that none can
// be altered in transit.
Result<Mac> welcomeMac(const Key &key, const Nonce &clientNonce, const Nonce &serverNonce,
                       std::uint32_t code, std::uint32_t level, std::uint32_t idle) {
  return hmac(key, {bytesOf("welcome"), clientNonce, serverNonce, bytesOfWord(code),
                    bytesOfWord(level), bytesOfWord(idle)});
}

// Each end computes this from the deployment key and both nonces, so the session key itself is not
// sent, and new nonces give each connection its own.
Result<Mac> sessionKey(const Key &key, const Nonce &serverNonce, const Nonce &clientNonce) {
  return hmac(key, {bytesOf("session"), serverNonce, clientNonce});
}

void startMacSession(FrameSocket &socket, Mac &session) {
  socket.startSession(Key(session.begin(), session.end()));
  OPENSSL_cleanse(session.data(), session.size());
}

// Readies the connection's ciphers with keys from the exchange (and, on TCP, the
// deployment key); FrameSocket::beginPrivateSession then turns them on.
HRESULT preparePrivacy(FrameSocket &socket, bool serverSide, const KeyExchange &own,
                       std::span<const std::uint8_t> peerPublic, const Key *key,
                       const Nonce &serverNonce, const Nonce &clientNonce) {
  auto secret = own.sharedSecret(peerPublic);
  if (!secret)
    return secret.code();
  Key material = std::move(*secret);
  // On TCP the deployment key joins the shared secret, so an exchange with someone who lacks that
  // key yields different ciphers. On a Unix-domain socket key is null and the secret stands alone.
  if (key)
    material.insert(material.end(), key->begin(), key->end());
  std::array<std::uint8_t, 2 * kNonceBytes> salt{};
  std::copy(serverNonce.begin(), serverNonce.end(), salt.begin());
  std::copy(clientNonce.begin(), clientNonce.end(), salt.begin() + kNonceBytes);
  // Each direction gets its own key and IV from its own label. Both ends number their frames
  // independently, and with one shared pair the same number would be used for two different
  // frames, which AES-GCM does not allow.
  auto fromClient = deriveKey(material, salt, kClientFrames, kCipherMaterialBytes);
  auto fromServer = deriveKey(material, salt, kServerFrames, kCipherMaterialBytes);
  OPENSSL_cleanse(material.data(), material.size());
  if (!fromClient)
    return fromClient.code();
  if (!fromServer)
    return fromServer.code();
  // Mirrored on purpose: what the server sends with is what the client receives with. Swapping one
  // side makes the first sealed frame fail to open.
  HRESULT hr = serverSide ? socket.preparePrivateSession(*fromServer, *fromClient)
                          : socket.preparePrivateSession(*fromClient, *fromServer);
  OPENSSL_cleanse(fromClient->data(), fromClient->size());
  OPENSSL_cleanse(fromServer->data(), fromServer->size());
  return hr;
}

// A refusal carries no MAC: it ends the connection either way.
HRESULT sendRefusal(FrameSocket &socket, HRESULT verdict) {
  Writer out;
  out.u32(static_cast<std::uint32_t>(verdict));
  out.u32(0);
  out.u32(0);
  out.blob(nullptr, 0);
  socket.writeFrame(FrameType::Welcome, 0, out.bytes());
  return verdict;
}

} // namespace

// Runs the client's side: read Challenge, send Hello, read Welcome, then switch the socket to its
// session. It must come before any other frame on the socket. *session may be null and is filled
// only on success; after a failure the socket is of no further use.
HRESULT clientHandshake(FrameSocket &socket, const ClientHello &hello, int timeoutMs,
                        ClientSession *session) {
  Frame challenge;
  HRESULT hr = socket.readFrame(&challenge, timeoutMs, timeoutMs, kMaxHandshakeBytes);
  if (FAILED(hr))
    return hr == RPC_E_TIMEOUT ? RPC_E_TIMEOUT : HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  Reader in(challenge.payload);
  std::uint16_t version = in.u16();
  Nonce serverNonce{};
  in.raw(serverNonce.data(), serverNonce.size());
  std::uint8_t tcp = in.u8();
  std::uint32_t serverLevel = in.u32();
  PublicKey serverPublic{};
  in.raw(serverPublic.data(), serverPublic.size());
  // Another protocol version may lay out its challenge differently and fail to parse, so a
  // differing version is reported as the cause before bad data is.
  if (challenge.type != FrameType::Challenge || !in.ok() || !in.atEnd())
    return version != kProtocolVersion ? RPC_E_VERSION_MISMATCH : RPC_E_INVALID_DATA;
  if (version != kProtocolVersion)
    return RPC_E_VERSION_MISMATCH;
  if ((tcp != 0) != socket.isTcp())
    return RPC_E_INVALID_DATA;
  // Before anything about this client is sent, the process behind a local socket must run as the
  // expected user. A negative expectedServerUid skips the check.
  if (!socket.isTcp() && hello.expectedServerUid >= 0) {
    PeerCredentials server;
    if (!peerCredentials(socket.fd(), &server) || server.uid != hello.expectedServerUid)
      return RPC_E_ACCESS_DENIED; // not the server the endpoint's owner started
  }
  if (socket.isTcp() && !hello.key)
    return E_ACCESSDENIED;
  std::uint32_t clientLevel = effectiveLevel(hello.authnLevel);
  DWORD level = levelGiven(clientLevel, serverLevel);
  bool privacy = level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
  auto clientNonce = newNonce();
  if (!clientNonce)
    return clientNonce.code();
  KeyExchange exchange;
  std::span<const std::uint8_t> clientPublic;
  // A key pair is made only when privacy was agreed; otherwise the public key goes as an empty
  // blob, which the server accepts at integrity level.
  if (privacy) {
    auto made = KeyExchange::create();
    if (!made)
      return made.code();
    exchange = std::move(*made);
    clientPublic = exchange.publicKey();
  }
  Writer out;
  out.u16(kProtocolVersion);
  out.raw(clientNonce->data(), clientNonce->size());
  // Over TCP the server takes this name as the caller's claim, under the MAC. On a local socket it
  // is read but not used: the server asks the kernel who is calling.
  out.text(hello.principal);
  out.u32(clientLevel);
  out.blob(clientPublic.data(), clientPublic.size());
  if (socket.isTcp()) {
    auto mac = helloMac(*hello.key, serverNonce, *clientNonce, hello.principal, clientLevel,
                        serverLevel, serverPublic, clientPublic);
    if (!mac)
      return mac.code();
    out.blob(mac->data(), mac->size());
  } else {
    out.blob(nullptr, 0);
  }
  hr = socket.writeFrame(FrameType::Hello, 0, out.bytes());
  if (FAILED(hr))
    return hr;
  Frame welcome;
  hr = socket.readFrame(&welcome, timeoutMs, timeoutMs, kMaxHandshakeBytes);
  if (FAILED(hr))
    return hr == RPC_E_TIMEOUT ? RPC_E_TIMEOUT : E_ACCESSDENIED; // refused and closed
  Reader answer(welcome.payload);
  auto verdict = static_cast<HRESULT>(answer.u32());
  std::uint32_t given = answer.u32();
  std::uint32_t idle = answer.u32();
  auto serverMac = answer.blob(kMacBytes);
  if (welcome.type != FrameType::Welcome || !answer.ok() || !answer.atEnd())
    return RPC_E_INVALID_DATA;
  if (FAILED(verdict))
    return verdict;
  // Both ends work the level out from the same two values, so any difference means the answer does
  // not fit this exchange.
  if (given != level)
    return RPC_E_INVALID_DATA; // less than asked for is never accepted
  if (socket.isTcp()) {
    auto want = welcomeMac(*hello.key, *clientNonce, serverNonce,
                           static_cast<std::uint32_t>(verdict), given, idle);
    if (!want)
      return want.code();
    if (!equalMacs(*want, serverMac))
      return RPC_E_ACCESS_DENIED; // the server does not hold the deployment key
  }
  // Switched on only now because the Welcome itself came as a plain frame. A local connection
  // without privacy gets neither MAC nor cipher and stays plain.
  if (privacy) {
    hr = preparePrivacy(socket, false, exchange, serverPublic, socket.isTcp() ? hello.key : nullptr,
                        serverNonce, *clientNonce);
    if (SUCCEEDED(hr))
      socket.beginPrivateSession();
  } else if (socket.isTcp()) {
    auto session = sessionKey(*hello.key, serverNonce, *clientNonce);
    if (!session)
      return session.code();
    startMacSession(socket, *session);
  }
  if (FAILED(hr))
    return hr;
  if (session) {
    session->authnLevel = given;
    session->idleTimeoutMs = idle;
  }
  return verdict;
}

// Runs the server's side. Most refusals are sent to the client with their code, but a malformed
// Hello or a failed read ends without an answer. *caller is written only at the very end, so it
// cannot name a caller who was not admitted.
HRESULT serverHandshake(FrameSocket &socket, const ServerOffer &offer, CallerIdentity *caller,
                        int timeoutMs) {
  auto serverNonce = newNonce();
  if (!serverNonce)
    return serverNonce.code();
  // Made before the client's level is known, because the challenge must already carry the public
  // key in case the client asks for privacy.
  auto exchange = KeyExchange::create();
  if (!exchange)
    return exchange.code();
  std::uint32_t serverLevel = effectiveLevel(offer.authnLevel);
  Writer challenge;
  challenge.u16(kProtocolVersion);
  challenge.raw(serverNonce->data(), serverNonce->size());
  challenge.u8(socket.isTcp() ? 1 : 0);
  challenge.u32(serverLevel);
  challenge.raw(exchange->publicKey().data(), kPublicKeyBytes);
  HRESULT hr = socket.writeFrame(FrameType::Challenge, 0, challenge.bytes());
  if (FAILED(hr))
    return hr;
  Frame hello;
  hr = socket.readFrame(&hello, timeoutMs, timeoutMs, kMaxHandshakeBytes);
  if (FAILED(hr))
    return hr;
  Reader in(hello.payload);
  std::uint16_t version = in.u16();
  Nonce clientNonce{};
  in.raw(clientNonce.data(), clientNonce.size());
  std::string principal = in.text(kMaxPrincipal);
  std::uint32_t clientLevel = in.u32();
  auto clientPublic = in.blob(kPublicKeyBytes);
  auto clientMac = in.blob(kMacBytes);
  // Tested before in.ok(), so a client of another version whose Hello does not parse still learns
  // the real reason.
  if (hello.type == FrameType::Hello && version != kProtocolVersion)
    return sendRefusal(socket, RPC_E_VERSION_MISMATCH);
  if (hello.type != FrameType::Hello || !in.ok() || !in.atEnd())
    return RPC_E_INVALID_DATA;
  DWORD level = levelGiven(clientLevel, serverLevel);
  bool privacy = level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
  if (privacy && clientPublic.size() != kPublicKeyBytes)
    return sendRefusal(socket, RPC_E_INVALID_DATA);
  CallerIdentity who;
  if (socket.isTcp()) {
    // A server without a deployment key has nothing to check a TCP caller against, so it becomes a
    // failed result and is refused below.
    auto want = offer.key ? helloMac(*offer.key, *serverNonce, clientNonce, principal, clientLevel,
                                     serverLevel, exchange->publicKey(), clientPublic)
                          : Result<Mac>(fail(E_ACCESSDENIED));
    if (!want)
      return sendRefusal(socket, want.code());
    // The MAC is checked first, and the name's form before it is looked up, split or printed. From
    // here on the principal holds exactly one backslash.
    if (!equalMacs(*want, clientMac) || !isPrincipalText(principal))
      return sendRefusal(socket, E_ACCESSDENIED);
    // A holder of the deployment key names itself, as one of the accounts the key file
    // lets it claim; nothing more is known of it.
    if (!offer.claims || !keyClaims(*offer.claims, principal)) {
      diagnostic("com: rpc: " + principal + ": refused: the deployment key claims no such account");
      return sendRefusal(socket, E_ACCESSDENIED);
    }
    size_t slash = principal.find('\\');
    who.machine = principal.substr(0, slash);
    who.user = principal.substr(slash + 1);
    who.remote = true;
  } else {
    // The name in the Hello is ignored here; user, group and process come from the kernel, and the
    // machine is this one.
    PeerCredentials peer;
    if (!peerCredentials(socket.fd(), &peer))
      return sendRefusal(socket, E_ACCESSDENIED);
    who.machine = platform::win::computerName();
    who.user = userNameOf(peer.uid);
    who.uid = peer.uid;
    who.gid = peer.gid;
    who.pid = peer.pid;
  }
  who.principal = who.machine + "\\" + who.user;
  who.authnLevel = level;
  // General admission comes first, then the optional admit callback of the offer, which sees the
  // complete identity and whose failure code goes to the client as it is.
  if (!admitsCaller(who)) {
    reportRefusal(who);
    return sendRefusal(socket, E_ACCESSDENIED);
  }
  if (offer.admit) {
    HRESULT verdict = offer.admit(who);
    if (FAILED(verdict))
      return sendRefusal(socket, verdict);
  }
  // The ciphers are ready before the welcome goes: once it is sent, the client seals.
  if (privacy) {
    hr = preparePrivacy(socket, true, *exchange, clientPublic, socket.isTcp() ? offer.key : nullptr,
                        *serverNonce, clientNonce);
    if (FAILED(hr))
      return sendRefusal(socket, hr);
  }
  Writer out;
  out.u32(static_cast<std::uint32_t>(S_OK));
  out.u32(level);
  out.u32(offer.idleTimeoutMs);
  if (socket.isTcp()) {
    auto mac = welcomeMac(*offer.key, clientNonce, *serverNonce, static_cast<std::uint32_t>(S_OK),
                          level, offer.idleTimeoutMs);
    if (!mac)
      return sendRefusal(socket, mac.code());
    out.blob(mac->data(), mac->size());
  } else {
    out.blob(nullptr, 0);
  }
  // Stays a failure unless a MAC session is wanted. The key is made before the Welcome is sent, so
  // an error can still be refused; after a successful Welcome the client would already expect
  // protected frames.
  Result<Mac> session = fail(E_UNEXPECTED);
  if (!privacy && socket.isTcp()) {
    session = sessionKey(*offer.key, *serverNonce, clientNonce);
    if (!session)
      return sendRefusal(socket, session.code());
  }
  // The last plain frame. Switching the socket before it would protect the Welcome with a session
  // the client has not started yet, and the client could not read it.
  hr = socket.writeFrame(FrameType::Welcome, 0, out.bytes());
  if (FAILED(hr))
    return hr;
  if (privacy)
    socket.beginPrivateSession();
  else if (socket.isTcp())
    startMacSession(socket, *session);
  *caller = std::move(who);
  return S_OK;
}

} // namespace platform::com::detail

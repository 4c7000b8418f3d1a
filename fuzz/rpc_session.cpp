// fuzz/rpc_session.cpp - an RPC connection's handshake and frames from a peer
//
// The first byte of each input picks a side; the rest is what the peer sends.
// - Even: a client of this process's own RPC server. The server serves one class
//   (three members: an echo of any value, a swap of two [in,out] arguments, a child
//   object) on its Unix socket; the bytes are written to a new connection, which is
//   then half closed, and whatever the server answers is read until it closes. Over
//   a local socket the kernel vouches for the caller, so the bytes may hold a whole
//   hello and the calls after it.
// - Odd: a server, as a client's handshake and frame reader meet it over a socket
//   pair: the bytes are the challenge, the welcome and the frames after them.
// Failures: a server that does not close a connection whose peer has finished
//   sending, within the handshake and frame time-outs, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/publication_impl.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

DEFINE_GUID(IID_IFuzzEcho, 0x3C5E7A91, 0x2B4D, 0x4E6F, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7,
            0x01);
DEFINE_GUID(CLSID_FuzzEcho, 0x3C5E7A91, 0x2B4D, 0x4E6F, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7,
            0x02);

struct IFuzzEcho : public IDispatch {
  PLIM_INTERFACE(IFuzzEcho, IDispatch, IID_IFuzzEcho)
  STDMETHOD(Echo)(VARIANT value, VARIANT *result) = 0;
  STDMETHOD(Swap)(VARIANT *first, VARIANT *second) = 0;
  STDMETHOD(get_Child)(IDispatch **child) = 0;
};

namespace {

using platform::com::detail::FrameSocket;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "rpc_session", what, detail);
}

using EchoDispatch = platform::com::Dispatch<IFuzzEcho>;
inline constexpr EchoDispatch::Member kEchoMembers[] = {
    EchoDispatch::methodRetval<&IFuzzEcho::Echo>("Echo", 1),
    EchoDispatch::method<&IFuzzEcho::Swap>("Swap", 2),
    EchoDispatch::get<&IFuzzEcho::get_Child>("Child", 3),
};

class EchoObject final
    : public platform::com::ComObject<EchoObject,
                                      platform::com::DispatchImpl<IFuzzEcho, kEchoMembers>> {
public:
  STDMETHODIMP Echo(VARIANT value, VARIANT *result) override {
    return VariantCopy(result, &value);
  }
  STDMETHODIMP Swap(VARIANT *first, VARIANT *second) override {
    std::swap(*first, *second);
    return S_OK;
  }
  STDMETHODIMP get_Child(IDispatch **child) override {
    auto made = platform::com::makeObject<EchoObject, IDispatch>();
    if (!made)
      return E_OUTOFMEMORY;
    *child = made.detach();
    return S_OK;
  }
};

// Longer than the server may take to give up on a peer that went quiet.
constexpr auto kServerEnds = std::chrono::milliseconds(platform::com::detail::kHandshakeTimeoutMs +
                                                       platform::com::detail::kFrameTimeoutMs);

// The class served from this process, and where its server listens.
std::string serveClass() {
  fuzzing::scratchMachine();
  check(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), "no apartment");
  auto factory = platform::com::makeClassFactory(
      &platform::com::createWithoutAggregation<EchoObject>);
  DWORD cookie = 0;
  check(CoRegisterClassObject(CLSID_FuzzEcho, factory.get(), CLSCTX_LOCAL_SERVER,
                              REGCLS_MULTIPLEUSE, &cookie) == S_OK,
        "the class does not register");
  auto publication =
      platform::com::detail::readPublication(fuzzing::scratchMachine().root(), CLSID_FuzzEcho);
  check(publication.ok(), "the class is not published");
  return publication->unixPath;
}

const std::string &serverSocket() {
  static std::string path = serveClass();
  return path;
}

void writeAll(int fd, const std::uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return; // the other end closed: what is left is not read
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends the bytes while reading the answers (a server blocked on a full socket reads
// no more), half closes, and reads on until the server closes.
void asServerPeer(const std::uint8_t *data, size_t size) {
  auto fd = platform::com::detail::connectUnix(serverSocket(), 1000);
  check(fd.ok(), "no connection:", fd.ok() ? std::string() : fd.detail());
  const auto deadline = std::chrono::steady_clock::now() + kServerEnds;
  char sink[16384];
  bool sending = true;
  if (size == 0) {
    ::shutdown(*fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    check(left.count() > 0, "the server kept a finished connection open");
    pollfd p{*fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(*fd, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t sent = ::send(*fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EINTR)
        break;
      if (sent > 0) {
        data += sent;
        size -= static_cast<size_t>(sent);
      }
      if (size == 0) {
        ::shutdown(*fd, SHUT_WR);
        sending = false;
      }
    }
  }
  ::close(*fd);
}

void asClient(const std::uint8_t *data, size_t size) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
  writeAll(fds[1], data, size);
  ::shutdown(fds[1], SHUT_WR);
  {
    FrameSocket socket(fds[0], false, false);
    platform::com::detail::ClientHello hello;
    hello.principal = "FUZZ\\client";
    if (SUCCEEDED(platform::com::detail::clientHandshake(socket, hello, 1000))) {
      platform::com::detail::Frame frame;
      while (SUCCEEDED(socket.readFrame(&frame, 1000, 1000, platform::com::detail::kMaxFrameBytes)))
        ;
    }
  }
  ::close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  serverSocket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0)
    asServerPeer(data + 1, size - 1);
  else
    asClient(data + 1, size - 1);
  return 0;
}

// platform/inet/tests/wininet_test.cpp - the WinINet calls against a recording loopback server

#include "platform/inet/wininet.h"

#include "platform/inet/inet_impl.h"
#include "platform/inet/testing/http_recorder.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using platform::inet::testing::HttpRecorder;

using platform::inet::InternetHandle;

// Drives the WinINet calls from end to end: plain HTTP against the recording loopback server, TLS
// against a real openssl server process. A test plans the recorder's answers, opens handles, sends
// and reads through the API, and then compares both what the caller got and the raw request the
// recorder kept. The cookie store and the trusted certificates belong to the process, not to a
// session handle, so what one test or case adds is still there for the next. The last test checks
// the error table without any network.
DWORD statusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                      nullptr))
    return 0;
  return status;
}

// Reads until a call succeeds with 0 bytes, which is the end of the body. A failed read ends the
// loop too and returns what had come by then, so callers compare the whole text.
std::string readAll(HINTERNET request) {
  std::string body;
  char buffer[10000];
  DWORD got = 0;
  while (InternetReadFile(request, buffer, sizeof buffer, &got) && got > 0)
    body.append(buffer, got);
  return body;
}

class WinInetTest : public ::testing::Test {
protected:
  // Declared before `session` because members are destroyed in reverse order: the server outlives
  // the session that talks to it.
  HttpRecorder recorder;
  InternetHandle session{InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};

  std::unique_ptr<InternetHandle> connection() {
    return std::make_unique<InternetHandle>(
        InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(recorder.port()), "",
                         "", INTERNET_SERVICE_HTTP, 0, 0));
  }

  // One POST of `body` in writes of `piece` bytes; the status, or 0 with `error` set.
  DWORD post(HINTERNET request, const std::string &body, size_t piece, DWORD *error) {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    // The total must be known before the first write; it becomes the request's Content-Length.
    buffers.dwBufferTotal = static_cast<DWORD>(body.size());
    *error = 0;
    if (!HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0)) {
      *error = GetLastError();
      return 0;
    }
    // An empty body makes no write at all and goes straight to HttpEndRequestA. A body of 3145728
    // bytes in pieces of 70000 takes 45 writes, the last one of 65728 bytes, because substr stops
    // at the end of the body.
    for (size_t at = 0; at < body.size(); at += piece) {
      DWORD written = 0;
      std::string part = body.substr(at, piece);
      if (!InternetWriteFile(request, part.data(), static_cast<DWORD>(part.size()), &written)) {
        *error = GetLastError();
        return 0;
      }
    }
    if (!HttpEndRequestA(request, nullptr, 0, 0)) {
      *error = GetLastError();
      return 0;
    }
    return statusOf(request);
  }
};

// An HTTP error status is still a successful call: 404 and 500 must come back as statuses with
// readable bodies. The 3 MiB body is larger than the 1 MiB send buffer, so writes have to wait for
// the transfer to take data.
TEST_F(WinInetTest, PostSendsTheDeclaredBodyAndReadsAnyStatus) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, "a little"}, {404, ""}, {500, std::string(3 << 20, 'x')}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    recorder.plan({{c.status, "answer " + std::to_string(c.status)}});
    auto connected = connection();
    LPCSTR accept[] = {"*/*", nullptr};
    InternetHandle request(HttpOpenRequestA(*connected, "POST", "/take?x=1", "HTTP/1.0", "",
                                            accept, INTERNET_FLAG_RELOAD, 0));
    ASSERT_NE(request.get(), nullptr);
    // A length of -1 says that the header text ends at its terminating null.
    ASSERT_TRUE(HttpAddRequestHeadersA(request, "Content-Type: multipart/form-data, boundary=b\r\n",
                                       static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    DWORD error = 0;
    EXPECT_EQ(post(request, c.body, 70000, &error), static_cast<DWORD>(c.status)) << error;
    EXPECT_EQ(readAll(request), "answer " + std::to_string(c.status));
    ASSERT_TRUE(recorder.waitForRequests(1));
    // The recorder keeps the requests of all cases so far, so the current one is the last. It was
    // stored before its answer was sent, and the answer has been read by now.
    const std::string seen = recorder.requests().back();
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /take?x=1 HTTP/1.0");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Content-Type"), "multipart/form-data, boundary=b");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(HttpRecorder::headerOf(seen, "User-Agent"), "Test Agent");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Accept"), "*/*");
    EXPECT_EQ(HttpRecorder::bodyOf(seen), c.body);
  }
}

// The recorder takes the whole first request and closes without a reply, which HttpEndRequestA
// reports as a request to send again. The second post() uses the same request handle, so this also
// covers replacing a finished transfer with a new one.
TEST_F(WinInetTest, DroppedConnectionAsksForTheRequestAgain) {
  recorder.plan({{0, "", true}, {201, "second"}});
  auto connected = connection();
  InternetHandle request(
      HttpOpenRequestA(*connected, "POST", "/again", "HTTP/1.0", nullptr, nullptr, 0, 0));
  DWORD error = 0;
  EXPECT_EQ(post(request, "body", 4, &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY));
  EXPECT_EQ(post(request, "body", 4, &error), 201u) << error;
  ASSERT_TRUE(recorder.waitForRequests(2));
  EXPECT_EQ(HttpRecorder::bodyOf(recorder.requests()[1]), "body");
}

// Covers both sides of a declared length of 10. The write of 12 is refused whole and counts
// nothing, so the write of 5 is still accepted; ending at 5 of 10 is then refused as well.
TEST_F(WinInetTest, WritesMustGiveTheDeclaredLength) {
  auto connected = connection();
  InternetHandle request(
      HttpOpenRequestA(*connected, "POST", "/short", "HTTP/1.0", nullptr, nullptr, 0, 0));
  INTERNET_BUFFERSA buffers{};
  buffers.dwStructSize = sizeof buffers;
  buffers.dwBufferTotal = 10;
  ASSERT_TRUE(HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0));
  DWORD written = 0;
  EXPECT_FALSE(InternetWriteFile(request, "0123456789AB", 12, &written)); // past the length
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
  ASSERT_TRUE(InternetWriteFile(request, "01234", 5, &written));
  EXPECT_FALSE(HttpEndRequestA(request, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
}

TEST_F(WinInetTest, OpenUrlStreamsALargeBodyAndItsStatus) {
  std::string large(5 << 20, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and i / 4096 adds one per 4096-byte block: byte
  // 0 is 0, byte 1 is 7 and byte 4096 is 1. Neighbouring blocks therefore differ, and swapped ones
  // show.
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 4096);
  recorder.plan({{200, large}, {404, "not here"}});
  const std::string url = "http://" + recorder.hostAndPort() + "/file?n=1";
  {
    InternetHandle opened(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
    ASSERT_NE(opened.get(), nullptr);
    EXPECT_EQ(statusOf(opened), 200u);
    // EXPECT_TRUE on the comparison keeps 5 MiB of binary data out of a failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(readAll(opened) == large);
  }
  InternetHandle missing(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
  ASSERT_NE(missing.get(), nullptr);
  EXPECT_EQ(statusOf(missing), 404u);
  EXPECT_EQ(readAll(missing), "not here");
  ASSERT_TRUE(recorder.waitForRequests(2));
  const std::string seen = recorder.requests()[0];
  // InternetOpenUrlA takes no version argument, so the request goes out as HTTP/1.1.
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "GET /file?n=1 HTTP/1.1");
}

// The first three addresses are refused by checks on the text before a transfer starts. Port 1
// passes those checks and fails in libcurl's connect, so it needs a machine where nothing listens
// there.
TEST_F(WinInetTest, RefusedAddressesAndConnections) {
  struct Case {
    std::string url;
    DWORD error;
  } cases[] = {
      {"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"ftp://127.0.0.1/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"http://127.0.0.1/a b", ERROR_INTERNET_INVALID_URL},
      {"http://127.0.0.1:1/", ERROR_INTERNET_CANNOT_CONNECT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(InternetOpenUrlA(session, c.url.c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    DWORD error = 1;
    char text[200];
    DWORD length = sizeof text;
    ASSERT_TRUE(InternetGetLastResponseInfoA(&error, text, &length));
    EXPECT_GT(length, 0u);
  }
  // A slash or question mark in the host would move the rest of the built URL into its path or
  // query.
  EXPECT_EQ(InternetConnectA(session, "evil.example/x?", 80, "", "", INTERNET_SERVICE_HTTP, 0, 0),
            nullptr);
  auto connected = connection();
  // A line break in the path would end the request line and start a header of the caller's
  // choosing.
  EXPECT_EQ(HttpOpenRequestA(*connected, "POST", "/a\r\nX: y", nullptr, nullptr, nullptr, 0, 0),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_URL));
}

// The cookies are set without a session handle and still reach a request made through one, because
// the store is shared by the process. The cookie was set for a URL without a port, yet it goes to
// the recorder's port: cookies are matched by host, not by port.
TEST_F(WinInetTest, CookiesOfTheProcessGoToTheirHost) {
  const std::string plain = "http://127.0.0.1/";
  ASSERT_TRUE(InternetSetCookieA(plain.c_str(), "plain", "one"));
  ASSERT_TRUE(InternetSetCookieA("http://other.example/", "other", "two"));
  const std::string url = "http://" + recorder.hostAndPort() + "/";
  InternetHandle opened(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
  ASSERT_NE(opened.get(), nullptr);
  ASSERT_TRUE(recorder.waitForRequests(1));
  // Another host's cookie stays with that host.
  EXPECT_EQ(HttpRecorder::headerOf(recorder.requests()[0], "Cookie"), "plain=one");
}

// The TLS test needs this program at this path; without it makeCertificate() returns false and the
// test fails rather than being skipped.
constexpr char kOpenssl[] = "/usr/bin/openssl";

// A loopback port nothing listens on just now.
int freePort() {
  // Binding to port 0 makes the kernel choose, and closing the socket frees the number for the
  // server to come. The result is 0 when a step failed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd);
  return connected;
}

// A self-signed certificate and its key, made out to `altName` ("IP:127.0.0.1" or
// "DNS:other.example"), in `folder` as <stem>.pem and <stem>.key.
bool makeCertificate(const std::string &folder, const std::string &stem,
                     const std::string &altName) {
  platform::win::ProcessStart start;
  // The "-nodes" option leaves the key unencrypted, so the server can start without asking for a
  // passphrase. The certificate signs itself, so trusting this one file is enough to verify it.
  start.arguments = {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                     "/CN=" + stem, "-addext", "subjectAltName=" + altName, "-keyout",
                     folder + "/" + stem + ".key", "-out", folder + "/" + stem + ".pem"};
  auto ran = platform::win::runProcess(start, 30000);
  return ran && ran.value().exitCode == 0;
}

// A real TLS server on loopback, openssl's s_server, which answers a request with a
// page of its own; stopped when it goes.
class TlsServer {
public:
  TlsServer(const std::string &folder, const std::string &stem) : port_(freePort()) {
    platform::win::ProcessStart start;
    start.arguments = {kOpenssl, "s_server", "-quiet", "-www", "-accept",
                       "127.0.0.1:" + std::to_string(port_), "-cert",
                       folder + "/" + stem + ".pem", "-key", folder + "/" + stem + ".key"};
    start.newProcessGroup = true;
    auto started = platform::win::startProcess(start);
    if (!started)
      return;
    process_.reset(started.value());
    // A started process is not yet listening, so the constructor tries to connect every 20 ms
    // until it succeeds or about 10 s have been waited. A process that could not be started leaves
    // ready_ false.
    for (int waited = 0; waited < 10000 && !ready_; waited += 20) {
      ready_ = accepts(port_);
      if (!ready_)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TlsServer() {
    if (!process_)
      return;
    TerminateProcess(process_.get(), 1);
    // Waits so that the process has gone, or 5 s have passed, before the next case starts its own
    // server.
    WaitForSingleObject(process_.get(), 5000);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  int port_;
  platform::win::UniqueHandle process_;
  bool ready_ = false;
};

// Verification stays on: a server whose certificate no trusted authority signed, or
// one made out to another name, is refused before anything is sent or read; the same
// server is read once its own certificate is trusted.
TEST(WinInetTls, ServersThatCannotBeVerifiedAreRefused) {
  auto made = platform::win::TempDirectory::create({}, "wininet-tls");
  ASSERT_TRUE(made.ok()) << made.detail();
  const std::string folder = made->path();
  ASSERT_TRUE(makeCertificate(folder, "self", "IP:127.0.0.1"));
  ASSERT_TRUE(makeCertificate(folder, "other", "DNS:other.example"));
  InternetHandle session(InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  struct Case {
    const char *what;
    const char *served;
    const char *trustedBefore; // added to the trusted certificates first, or nullptr
    DWORD error;               // 0: read
  } cases[] = {
      {"self-signed, not trusted", "self", nullptr, ERROR_INTERNET_INVALID_CA},
      {"trusted, another name", "other", "other", ERROR_INTERNET_INVALID_CA},
      {"its own certificate trusted", "self", "self", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the open, since a transfer copies the trusted list when it is set up.
    if (c.trustedBefore)
      platform::inet::addTrustedCertificates(folder + "/" + c.trustedBefore + ".pem");
    TlsServer server(folder, c.served);
    ASSERT_TRUE(server.ready());
    InternetHandle opened(InternetOpenUrlA(session, server.url().c_str(), nullptr, 0, 0, 0));
    if (c.error != 0) {
      EXPECT_EQ(opened.get(), nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(opened.get(), nullptr) << GetLastError();
    EXPECT_EQ(statusOf(opened), 200u);
    EXPECT_FALSE(readAll(opened).empty());
  }
}

// CURLE_OUT_OF_MEMORY has no entry of its own in the table and stands for the codes that take its
// default.
TEST(InternetErrorTable, LibcurlCodesAsWinInetCodes) {
  struct Case {
    CURLcode code;
    DWORD error;
  } cases[] = {
      {CURLE_OK, 0},
      {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
      {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
      {CURLE_PEER_FAILED_VERIFICATION, ERROR_INTERNET_INVALID_CA},
      {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
      {CURLE_GOT_NOTHING, ERROR_INTERNET_CONNECTION_ABORTED},
      {CURLE_UNSUPPORTED_PROTOCOL, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {CURLE_OUT_OF_MEMORY, ERROR_INTERNET_INTERNAL_ERROR},
  };
  for (const Case &c : cases)
    EXPECT_EQ(platform::inet::internetErrorFromCurl(c.code), c.error) << c.code;
}

} // namespace

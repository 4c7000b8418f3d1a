// platform/inet/tests/wininet_test.cpp - the WinINet calls against a recording loopback server

#include "platform/inet/wininet.h"

#include "platform/inet/inet_impl.h"
#include "platform/inet/testing/http_recorder.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using platform::inet::testing::HttpRecorder;

using platform::inet::InternetHandle;

DWORD statusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                      nullptr))
    return 0;
  return status;
}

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
    buffers.dwBufferTotal = static_cast<DWORD>(body.size());
    *error = 0;
    if (!HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0)) {
      *error = GetLastError();
      return 0;
    }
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
    ASSERT_TRUE(HttpAddRequestHeadersA(request, "Content-Type: multipart/form-data, boundary=b\r\n",
                                       static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    DWORD error = 0;
    EXPECT_EQ(post(request, c.body, 70000, &error), static_cast<DWORD>(c.status)) << error;
    EXPECT_EQ(readAll(request), "answer " + std::to_string(c.status));
    ASSERT_TRUE(recorder.waitForRequests(1));
    const std::string seen = recorder.requests().back();
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /take?x=1 HTTP/1.0");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Content-Type"), "multipart/form-data, boundary=b");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(HttpRecorder::headerOf(seen, "User-Agent"), "Test Agent");
    EXPECT_EQ(HttpRecorder::headerOf(seen, "Accept"), "*/*");
    EXPECT_EQ(HttpRecorder::bodyOf(seen), c.body);
  }
}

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
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 4096);
  recorder.plan({{200, large}, {404, "not here"}});
  const std::string url = "http://" + recorder.hostAndPort() + "/file?n=1";
  {
    InternetHandle opened(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
    ASSERT_NE(opened.get(), nullptr);
    EXPECT_EQ(statusOf(opened), 200u);
    EXPECT_TRUE(readAll(opened) == large);
  }
  InternetHandle missing(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
  ASSERT_NE(missing.get(), nullptr);
  EXPECT_EQ(statusOf(missing), 404u);
  EXPECT_EQ(readAll(missing), "not here");
  ASSERT_TRUE(recorder.waitForRequests(2));
  const std::string seen = recorder.requests()[0];
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "GET /file?n=1 HTTP/1.1");
}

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
  EXPECT_EQ(InternetConnectA(session, "evil.example/x?", 80, "", "", INTERNET_SERVICE_HTTP, 0, 0),
            nullptr);
  auto connected = connection();
  EXPECT_EQ(HttpOpenRequestA(*connected, "POST", "/a\r\nX: y", nullptr, nullptr, nullptr, 0, 0),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_URL));
}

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

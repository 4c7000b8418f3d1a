// platform/hosts/webmail_host/tests/webmail_host_http_test.cpp - bodies read while they are sent
//
// The host's HTTPS server in this process, with a handler whose answer is read piece by
// piece as it goes out, fetched with curl: the whole body arrives in order, and a body
// whose reading fails part way ends the connection short, so that the client sees the
// failure and never takes what it got for the whole.

#include "platform/hosts/webmail_host/tests/webmail_host_fixture.h"

#include "platform/hosts/webmail_host/webmail_host_http.h"

#include "platform/mapi/store_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using webmail_host::HttpRequest;
using webmail_host::HttpResponse;

constexpr std::uint64_t kFailsNever = ~0ull;

class PiecesHandler final : public webmail_host::HttpHandler {
public:
  std::optional<HttpResponse> beforeBody(const HttpRequest&, std::string* folder) override {
    folder->clear();
    return std::nullopt;
  }
  HttpResponse handle(HttpRequest&) override {
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.bodySize = data.size();
    response.reader = [this](std::uint64_t offset, char* buffer, std::size_t size) -> long {
      if (offset >= failAt)
        return -1;
      size = std::min<std::size_t>(size, data.size() - offset);
      std::memcpy(buffer, data.data() + offset, size);
      return static_cast<long>(size);
    };
    return response;
  }
  std::string data;
  std::uint64_t failAt = kFailsNever;
};

TEST(HostServer, ABodyReadAsItIsSentArrivesWholeOrVisiblyShort) {
  auto dir = platform::win::TempDirectory::create("/tmp", "webhttp");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  ASSERT_TRUE(webtest::makeCertificates(dir->path()));
  PiecesHandler handler;
  handler.data = platform::mapi::patternBytes(3, 900001);
  webmail_host::HttpsServerOptions options;
  options.certificatePem = webtest::readFileBytes(dir->path() + "/server.pem");
  options.keyPem = webtest::readFileBytes(dir->path() + "/server.key");
  auto server = webmail_host::HttpsServer::start(options, handler);
  ASSERT_TRUE(server) << server.detail();
  const std::string body = dir->path() + "/body.bin";
  struct Case {
    std::uint64_t failAt;
    bool whole;
  } cases[] = {{kFailsNever, true}, {0, false}, {300000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    handler.failAt = c.failAt;
    ::unlink(body.c_str());
    auto run = webtest::runTool({"timeout", "60", "curl", "-sS", "--cacert", dir->path() + "/ca.pem",
                                 "-o", body,
                                 "https://127.0.0.1:" + std::to_string(server.value()->port()) +
                                     "/data"});
    const std::string got = webtest::readFileBytes(body);
    if (c.whole) {
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_TRUE(got == handler.data) << got.size() << " bytes";
    } else {
      EXPECT_NE(run.exitCode, 0) << "curl took a short body for the whole";
      EXPECT_LT(got.size(), handler.data.size());
      EXPECT_TRUE(got == handler.data.substr(0, got.size())) << "only the bytes before the failure";
    }
  }
  server.value()->stop();
}

} // namespace

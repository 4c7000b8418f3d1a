// platform/hosts/webmail_host/webmail_host_http.h - the web-mail host's HTTPS server
//
// A small HTTPS server over libmicrohttpd (GnuTLS beneath) on one address of this
// machine: each connection has a thread of its own, so a page may block on the store
// or the back end. A request reaches the handler twice: once with its line and
// headers before any of its body is read (the handler may answer at once, and says
// where the file parts of a multipart body may be written), then whole, with the
// query, the cookies, the form fields of a url-encoded or multipart body and the files
// of its file parts. Multipart bodies are read by MultipartReader and streamed to
// files; the files are removed when the request ends.
// Limits: url-encoded bodies and each text field up to maxFormBytes, the file parts of a
//   request together up to maxUploadBytes; a body past them is not read further and
//   the request is answered 413. Other bodies are refused (415).
// Answers: a body held whole, a file, or a body read piece by piece while it is sent.
// Failures: start gives the library's reason; a request the handler cannot answer gets
//   500; a piece that cannot be read ends the connection with the body short.
// Security: only the certificate and key given are used; the handler decides every
//   answer; nothing of a request is logged here.
#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace webmail_host {

struct UploadedFile {
  std::string field;    // the part's form field name
  std::string fileName; // the part's filename parameter, as sent
  std::string path;     // where its bytes are (removed when the request ends)
  std::uint64_t size = 0;
};

struct HttpRequest {
  std::string method;
  std::string path; // without the query, percent-decoded
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers; // names in lower case
  std::map<std::string, std::string> cookies;
  std::map<std::string, std::string> form;
  std::vector<UploadedFile> files;

  std::string header(const std::string& lowerName) const;
  std::string cookie(const std::string& name) const;
  std::string field(const std::string& name) const; // form field, else query
  const UploadedFile* file(const std::string& field) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  platform::UniqueFd file; // a file body instead of `body`, from its start
  // A body read as it is sent instead of `body`: up to `size` bytes from `offset` into
  // `buffer`; answers how many (at least one), or -1 when they cannot be read. Called on
  // the request's own thread, one piece after the other, after handle() returned.
  std::function<long(std::uint64_t offset, char* buffer, std::size_t size)> reader;
  std::uint64_t bodySize = 0; // of `file` or `reader`

  static HttpResponse page(int status, std::string html);
  static HttpResponse text(int status, std::string text);
  static HttpResponse redirect(const std::string& location);
};

class HttpHandler {
public:
  virtual ~HttpHandler() = default;
  // Before the body: an answer that ends the request now, or nothing to read the body.
  // `uploadFolder` receives the folder for the file parts (empty: a multipart body is
  // refused).
  virtual std::optional<HttpResponse> beforeBody(const HttpRequest& request,
                                                 std::string* uploadFolder) = 0;
  virtual HttpResponse handle(HttpRequest& request) = 0;
};

struct HttpsServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0; // 0: a free port
  std::string certificatePem;
  std::string keyPem;
  std::size_t maxFormBytes = 64 * 1024;
  std::uint64_t maxUploadBytes = 64ull << 20;
  unsigned connectionTimeoutSeconds = 120;
  unsigned connectionLimit = 512;
};

class HttpsServer {
public:
  static platform::Result<std::unique_ptr<HttpsServer>> start(const HttpsServerOptions& options,
                                                               HttpHandler& handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting and ends the connections (waits for their threads).
  void stop();

  struct Context; // one request's state (internal)

private:
  HttpsServer() = default;
  HttpsServerOptions options_;
  HttpHandler* handler_ = nullptr;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;

  friend struct Callbacks;
};

// %XX and "+" decoding of one query or form value.
std::string percentDecode(const std::string& text, bool plusIsSpace);
// The fields of an application/x-www-form-urlencoded text.
std::map<std::string, std::string> parseUrlEncoded(const std::string& text);
// The cookies of a Cookie header.
std::map<std::string, std::string> parseCookies(const std::string& header);

} // namespace webmail_host

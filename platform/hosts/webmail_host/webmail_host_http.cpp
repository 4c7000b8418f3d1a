// platform/hosts/webmail_host/webmail_host_http.cpp - the web-mail host's HTTPS server

#include "platform/hosts/webmail_host/webmail_host_http.h"

#include "platform/hosts/webmail_host/webmail_host_multipart.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace webmail_host {

namespace {

// The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be where
// char is signed.
std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives -1 for anything but a hex digit; percentDecode tests for that before it does arithmetic
// with the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// One write may take fewer bytes than asked, so this goes on from where it stopped and repeats a
// call a signal interrupted. On false, part of the data may already be in the file.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Twelve random bytes become 24 hex digits after the prefix: a byte 0x3F adds "3f". An empty
// result means there was no randomness, and the caller must then not create a file.
std::string randomName() {
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string name = "upload-";
  for (unsigned char b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

// Writes the file parts of a multipart body into files of the upload folder and keeps
// the text fields; counts the bytes against the limits.
class FormSink final : public MultipartSink {
public:
  // Keeps a reference to the request, so the request must outlive the sink; both are members of
  // one Context.
  FormSink(HttpRequest& request, std::string folder, std::size_t maxField,
           std::uint64_t maxUpload)
      : request_(request), folder_(std::move(folder)), maxField_(maxField),
        maxUpload_(maxUpload) {}
  // Closes the file of a part that was cut off. The file itself stays on disk until the Context
  // unlinks it.
  ~FormSink() override { closeFile(); }

  // Decides where the part's bytes go: an open fd_ sends them to a file, otherwise they gather in
  // text_. False stops the reading of the body.
  bool beginPart(const MultipartHead& head) override {
    field_ = head.name;
    text_.clear();
    if (!head.hasFileName)
      return true;
    // With no folder, a file part ends the parse; tooLarge stays false, so the client gets 400,
    // not 413.
    if (folder_.empty())
      return false;
    std::string name = randomName();
    if (name.empty())
      return false;
    std::string path = folder_ + "/" + name;
    // O_EXCL makes the open fail when the name already exists, so no existing file is overwritten;
    // mode 0600 keeps the file to this process's user.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
      return false;
    // Listed as soon as it exists, before any data arrives, so the Context removes it even when a
    // later write fails.
    request_.files.push_back(UploadedFile{head.name, head.fileName, path, 0});
    return true;
  }

  bool partData(std::string_view bytes) override {
    if (fd_ >= 0) {
      // Counts over all files of the request and is not reset by beginPart: with a limit of 10 MB,
      // two files of 6 MB are refused during the second.
      uploaded_ += bytes.size();
      if (uploaded_ > maxUpload_) {
        tooLarge = true;
        return false;
      }
      request_.files.back().size += bytes.size();
      return writeAll(fd_, bytes.data(), bytes.size());
    }
    // This limit is for each text field separately, as beginPart clears text_.
    if (text_.size() + bytes.size() > maxField_) {
      tooLarge = true;
      return false;
    }
    text_.append(bytes);
    return true;
  }

  bool endPart() override {
    if (fd_ >= 0)
      return closeFile();
    // emplace keeps the first value when a field name comes twice.
    request_.form.emplace(field_, text_);
    return true;
  }

  // Set before false is returned for size, so that onRequest can tell a 413 from a 400.
  bool tooLarge = false;

private:
  bool closeFile() {
    if (fd_ < 0)
      return true;
    int result = ::close(fd_);
    // Cleared even when close fails, so the destructor can't close a number that may by then
    // belong to another file. The failure is still reported, since close can be where a write
    // error first shows.
    fd_ = -1;
    return result == 0;
  }

  HttpRequest& request_;
  std::string folder_;
  std::size_t maxField_;
  std::uint64_t maxUpload_;
  std::string field_;
  std::string text_;
  int fd_ = -1;
  std::uint64_t uploaded_ = 0;
};

// Names are stored in lower case because HttpRequest::header looks them up that way. Of a repeated
// header the first value stays.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  if (key)
    into->emplace(lower(key), value ? value : "");
  return MHD_YES;
}

// Query names keep their case. An argument without a value arrives as null and is stored as empty.
MHD_Result collectExact(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  if (key)
    into->emplace(key, value ? value : "");
  return MHD_YES;
}

} // namespace

// ---------------------------------------------------------------------------------

std::string HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::cookie(const std::string& name) const {
  auto it = cookies.find(name);
  return it == cookies.end() ? std::string() : it->second;
}

// The body's form wins over the query, even with an empty value. An absent field and an empty one
// look the same to the caller.
std::string HttpRequest::field(const std::string& name) const {
  auto it = form.find(name);
  if (it != form.end())
    return it->second;
  auto q = query.find(name);
  return q == query.end() ? std::string() : q->second;
}

// The pointer goes into the files vector, so it holds only while that vector is unchanged. Null
// when no part had this name.
const UploadedFile* HttpRequest::file(const std::string& fieldName) const {
  for (const UploadedFile& f : files)
    if (f.field == fieldName)
      return &f;
  return nullptr;
}

HttpResponse HttpResponse::page(int status, std::string html) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(html);
  return response;
}

HttpResponse HttpResponse::text(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(text);
  return response;
}

HttpResponse HttpResponse::redirect(const std::string& location) {
  HttpResponse response;
  // 303 makes the browser fetch the location with GET, so reloading the page it lands on does not
  // repeat a post.
  response.status = 303;
  response.headers.emplace_back("Location", location);
  return response;
}

// With plusIsSpace, "%41+b" becomes "A b". A broken escape is no error and stays as written:
// "100%" and "%zz" come back unchanged.
std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b&a=2" gives a = "1" and b = "": the first of two equal names stays, and a name without "="
// has an empty value.
std::map<std::string, std::string> parseUrlEncoded(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string pair = text.substr(pos, end - pos);
    if (!pair.empty()) {
      std::size_t equals = pair.find('=');
      // Splitting comes before decoding, so an escaped "&" or "=" (%26, %3D) stays part of the
      // name or value.
      std::string name = percentDecode(pair.substr(0, equals), true);
      std::string value =
          equals == std::string::npos ? std::string() : percentDecode(pair.substr(equals + 1), true);
      fields.emplace(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
  return fields;
}

// Splits at the first "=" only and decodes nothing: "a=1; b=x=y" gives b = "x=y". Pieces without
// "=" are dropped.
std::map<std::string, std::string> parseCookies(const std::string& header) {
  std::map<std::string, std::string> cookies;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos)
      end = header.size();
    std::string pair = header.substr(pos, end - pos);
    std::size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) {
      pair = pair.substr(first);
      std::size_t equals = pair.find('=');
      if (equals != std::string::npos)
        cookies.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    pos = end + 1;
  }
  return cookies;
}

// ---------------------------------------------------------------------------------

struct HttpsServer::Context {
  enum class Body { None, UrlEncoded, Multipart };
  HttpRequest request;
  Body body = Body::None;
  bool answered = false;
  bool tooLarge = false;
  bool malformed = false;
  std::string urlEncoded;
  std::unique_ptr<FormSink> sink;
  std::unique_ptr<MultipartReader> reader;

  // The order matters: the reader works on the sink, so it goes first; the sink then closes any
  // open file, and last the files are unlinked. Uploads thus live only as long as their request,
  // and a handler must finish with them before it returns.
  ~Context() {
    reader.reset();
    sink.reset();
    for (const UploadedFile& file : request.files)
      ::unlink(file.path.c_str());
  }
};

// The library calls onRequest first with the headers alone, then for each piece of body, and once
// more with no data; the Context in *state carries the request between these calls. onCompleted
// frees it.
struct Callbacks {
  using BodyReader = std::function<long(std::uint64_t, char*, std::size_t)>;
  // Bodies go out in large pieces: the library's own file responses read 4 KB at a
  // time, each costing a read, a send and a wait. The store keeps large values in
  // 64 KB chunks, four to a piece.
  static constexpr std::size_t kReadPiece = 256 * 1024;

  // Exceptions must not pass into the C library. The library stops by itself at bodySize, so a
  // reader with nothing to give before that is an error, which breaks the connection off instead
  // of passing a short body as whole.
  static ssize_t readPiece(void* cls, std::uint64_t offset, char* buffer, std::size_t size) {
    long got = -1;
    try {
      got = (*static_cast<BodyReader*>(cls))(offset, buffer, size);
    } catch (...) {
      got = -1;
    }
    return got > 0 ? static_cast<ssize_t>(got) : MHD_CONTENT_READER_END_WITH_ERROR;
  }

  static void endReader(void* cls) { delete static_cast<BodyReader*>(cls); }

  // A reader of the file from its start; the reader owns it.
  static BodyReader fileReader(platform::UniqueFd file) {
    // std::function needs a callable that can be copied; through the shared pointer all copies use
    // one descriptor.
    auto held = std::make_shared<platform::UniqueFd>(std::move(file));
    return [held](std::uint64_t offset, char* buffer, std::size_t size) -> long {
      for (;;) {
        ssize_t n = ::pread(held->get(), buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
          continue;
        return n > 0 ? static_cast<long>(n) : -1;
      }
    };
  }

  // Picks the body's source in order: an open file, then a reader, then the body string. The first
  // two need bodySize to be set by whoever made the answer.
  static MHD_Result queue(MHD_Connection* connection, HttpResponse&& answer) {
    MHD_Response* response = nullptr;
    if (answer.file.get() >= 0)
      answer.reader = fileReader(std::move(answer.file));
    if (answer.reader) {
      auto reader = std::make_unique<BodyReader>(std::move(answer.reader));
      // The buffer is no larger than the body needs: 1001 bytes for a body of 1000, 256 KB for one
      // of 1 MB. The added 1 keeps it above zero for an empty body.
      response = MHD_create_response_from_callback(
          answer.bodySize, std::min<std::size_t>(kReadPiece, answer.bodySize + 1), &readPiece,
          reader.get(), &endReader);
      if (response)
        reader.release(); // the library ends it with the response
    } else {
      // The copy is needed because the answer is gone before the library has sent the body.
      response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                 MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
      return MHD_NO;
    MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    // "same-origin": a browser then names this site as the origin of its own forms
    // (with "no-referrer" it sends "null").
    MHD_add_response_header(response, "Referrer-Policy", "same-origin");
    MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
    // The handler's own Cache-Control, in whatever case, takes the place of the default; adding
    // both would send two.
    bool cacheSet = false;
    for (const auto& [name, value] : answer.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
      if (lower(name) == "cache-control")
        cacheSet = true;
    }
    if (!cacheSet)
      MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Drops only our reference; a queued response is kept by the library until it is sent.
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char* /*version*/,
                              const char* uploadData, size_t* uploadSize, void** state) {
    auto* server = static_cast<HttpsServer*>(cls);
    auto* context = static_cast<HttpsServer::Context*>(*state);
    if (!context) {
      context = new HttpsServer::Context();
      *state = context;
      return begin(*server, connection, url, method, *context);
    }
    if (*uploadSize > 0) {
      std::string_view data(uploadData, *uploadSize);
      *uploadSize = 0;
      // After a refusal the rest of the body is taken and thrown away, since an answer can't be
      // queued in the middle of an upload; the last call gives it.
      if (context->answered || context->tooLarge || context->malformed)
        return MHD_YES;
      if (context->body == HttpsServer::Context::Body::UrlEncoded) {
        if (context->urlEncoded.size() + data.size() > server->options_.maxFormBytes)
          context->tooLarge = true;
        else
          context->urlEncoded.append(data);
      } else if (context->body == HttpsServer::Context::Body::Multipart) {
        // A false from feed can come from the sink or from the form's syntax; the sink's flag
        // tells which.
        if (!context->reader->feed(data)) {
          if (context->sink->tooLarge)
            context->tooLarge = true;
          else
            context->malformed = true;
        }
      }
      return MHD_YES;
    }
    // begin has already queued an answer, and a request may have only one.
    if (context->answered)
      return MHD_YES;
    context->answered = true;
    if (context->tooLarge)
      return queue(connection, HttpResponse::text(413, "The request is too large.\n"));
    // finish() has the last word: its false gives 400 even when every feed() succeeded.
    if (context->body == HttpsServer::Context::Body::Multipart && !context->reader->finish())
      context->malformed = true;
    if (context->malformed)
      return queue(connection, HttpResponse::text(400, "The form data is not readable.\n"));
    if (context->body == HttpsServer::Context::Body::UrlEncoded)
      context->request.form = parseUrlEncoded(context->urlEncoded);
    HttpResponse answer;
    try {
      answer = server->handler_->handle(context->request);
    } catch (...) {
      answer = HttpResponse::text(500, "The page failed.\n");
    }
    return queue(connection, std::move(answer));
  }

  // Runs before the body is read, so the handler can refuse a request without its upload being
  // stored. Returning MHD_YES with nothing queued asks the library to go on with the body.
  static MHD_Result begin(HttpsServer& server, MHD_Connection* connection, const char* url,
                          const char* method, HttpsServer::Context& context) {
    HttpRequest& request = context.request;
    request.method = method ? method : "";
    request.path = url ? url : "/";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectExact, &request.query);
    request.cookies = parseCookies(request.header("cookie"));

    const std::string type = request.header("content-type");
    const std::string length = request.header("content-length");
    // A chunked body has no Content-Length, so Transfer-Encoding counts as a sign of a body too.
    const bool hasBody = (!length.empty() && length != "0") ||
                         !request.header("transfer-encoding").empty();
    std::string folder;
    std::optional<HttpResponse> early;
    try {
      // At this point the request has its headers, query and cookies, but no form or files. The
      // handler may answer now or name the upload folder.
      early = server.handler_->beforeBody(request, &folder);
    } catch (...) {
      early = HttpResponse::text(500, "The page failed.\n");
    }
    if (!early && hasBody) {
      char* end = nullptr;
      unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
      // Refuses by the declared length before anything is read. A chunked body skips this test and
      // is caught by the counts kept while it arrives.
      if (!length.empty() &&
          declared > server.options_.maxUploadBytes + server.options_.maxFormBytes)
        early = HttpResponse::text(413, "The request is too large.\n");
      else if (lower(type).rfind("application/x-www-form-urlencoded", 0) == 0)
        context.body = HttpsServer::Context::Body::UrlEncoded;
      else if (auto boundary = MultipartReader::boundaryOf(type)) {
        context.body = HttpsServer::Context::Body::Multipart;
        context.sink = std::make_unique<FormSink>(request, folder, server.options_.maxFormBytes,
                                                  server.options_.maxUploadBytes);
        context.reader = std::make_unique<MultipartReader>(*boundary, *context.sink);
      } else
        early = HttpResponse::text(415, "This kind of request body is not taken.\n");
    }
    if (early) {
      context.answered = true;
      return queue(connection, std::move(*early));
    }
    return MHD_YES;
  }

  // Runs however the request ended, a lost connection included, so uploads are removed in that
  // case too.
  static void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<HttpsServer::Context*>(*state);
    *state = nullptr;
  }
};

// The options are copied, but the handler is kept by address and must outlive the server.
platform::Result<std::unique_ptr<HttpsServer>> HttpsServer::start(const HttpsServerOptions& options,
                                                                  HttpHandler& handler) {
  std::unique_ptr<HttpsServer> server(new HttpsServer());
  // Both are set before the daemon starts, as its threads may call onRequest at once.
  server->options_ = options;
  server->handler_ = &handler;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1)
    return platform::fail(E_INVALIDARG, "not an IPv4 address: '" + options.address + "'");
  if (options.certificatePem.empty() || options.keyPem.empty())
    return platform::fail(E_INVALIDARG, "HTTPS needs a certificate and its key");
  // Each connection has its own thread, so the handler can be called from several at a time. The
  // port argument of 0 is not used: MHD_OPTION_SOCK_ADDR gives address and port.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_TLS, 0, nullptr,
      nullptr, &Callbacks::onRequest, server.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_HTTPS_MEM_KEY, options.keyPem.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, options.certificatePem.c_str(), MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::onCompleted, server.get(), MHD_OPTION_CONNECTION_TIMEOUT,
      options.connectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(256 * 1024), MHD_OPTION_END);
  if (!server->daemon_)
    return platform::fail(E_FAIL, "the HTTPS server did not start on " + options.address + ":" +
                                      std::to_string(options.port) +
                                      " (address in use, or an unreadable certificate or key)");
  // With port 0 in the options the system picks a free one, so the real port is asked of the
  // daemon.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info ? info->port : options.port;
  return server;
}

HttpsServer::~HttpsServer() { stop(); }

// MHD_stop_daemon waits for the connection threads, so no callback uses this object afterwards.
// Clearing daemon_ lets the destructor follow an explicit stop.
void HttpsServer::stop() {
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

} // namespace webmail_host

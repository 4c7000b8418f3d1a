// platform/inet/wininet.cpp - WinINet sessions, connections and requests over libcurl
//
// Handles are numbers in a table of objects (session, connection, request). A sent
// request owns a Transfer: a thread running curl_easy_perform whose callbacks take
// the body from, and give the response to, two bounded buffers that the calling
// thread fills (InternetWriteFile) and drains (InternetReadFile) under one lock.

#include "platform/inet/wininet.h"

#include "platform/inet/inet_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include "platform/win/process_shared.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Carries out WinINet calls with libcurl, giving the caller blocking calls while a worker thread
// runs the transfer. Opening a session, connection or request only records settings, each object
// holding copies of its parent's. HttpSendRequestExA or InternetOpenUrlA builds a Transfer from
// them and launches its worker. For a POST the order is send, write exactly the declared bytes,
// end, then query and read; a resend starts again with a new Transfer. The two sides meet under
// Transfer::lock and wake one another through `changed`, while cookies, TLS sessions, DNS results
// and added certificates are shared by the process.
constexpr long kConnectTimeoutSeconds = 30;
// Serves both as libcurl's limit for a silent connection and as the time one side waits for the
// other at a buffer.
constexpr long kStallSeconds = 60;
constexpr auto kStallWait = std::chrono::seconds(kStallSeconds);
// Bytes either buffer holds before its producer waits.
constexpr size_t kBufferLimit = 1u << 20;
// Set along with the added certificates: a certificate blob takes the place of libcurl's default
// bundle file, so without this directory the system's authorities would no longer count.
constexpr char kSystemCertificates[] = "/etc/ssl/certs";

// ---- process-wide libcurl state: the share handle and the trusted certificates ----

struct Shared {
  // One mutex per kind of shared data, indexed by the value libcurl passes, so a cookie access
  // does not wait for a DNS lookup's lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CURLSH *share = nullptr;
  std::mutex trustLock;
  std::string trusted; // PEM text added by addTrustedCertificates, guarded by trustLock
};

// libcurl also says whether it wants shared or exclusive access; that argument is ignored and both
// get the mutex exclusively.
void lockShared(CURL *, curl_lock_data data, curl_lock_access, void *user) {
  static_cast<Shared *>(user)->locks[data].lock();
}
void unlockShared(CURL *, curl_lock_data data, void *user) {
  static_cast<Shared *>(user)->locks[data].unlock();
}

struct SharedState {
  Shared *state = nullptr;
  SharedState() {
    // Has to run before the other libcurl calls, and the constructor of this process-wide object
    // is the place where that order is kept.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    state = new Shared; // lives for the process: transfers may outlive statics
    state->share = curl_share_init();
    // The lock functions are installed before a transfer can use the share, since transfers on
    // several threads reach it at once.
    curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &lockShared);
    curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &unlockShared);
    curl_share_setopt(state->share, CURLSHOPT_USERDATA, state);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
};

// One cookie store and trust list per process, whichever copy of the layer asks (a
// control library sends with the cookies its browser host set).
Shared &shared() {
  return *platform::win::processShared<SharedState>("platform.inet.shared/1").state;
}

// ---- the calling thread's last failure text ----

thread_local std::string t_lastResponseText;

// Returns FALSE so that BOOL functions can end with `return fail(...)`; those returning a handle
// call it and then return nullptr. Without a text the thread's earlier text stays. The code is set
// last, so nothing done here can overwrite it.
BOOL fail(DWORD code, std::string text = {}) {
  if (!text.empty())
    t_lastResponseText = std::move(text);
  SetLastError(code);
  return FALSE;
}

// ---- objects behind the handles ----

struct Session {
  std::string agent;
  std::string proxy; // empty: none
};

// Declared ahead because Request holds a shared_ptr to it, for which an incomplete type is enough.
struct Transfer;

struct Request {
  // A copy, so the request still works after its session and connection handles are closed.
  Session session;
  std::string host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::string verb;
  std::string object; // path and query, or the whole URL of InternetOpenUrlA
  bool http10 = false;
  std::vector<std::string> headers;
  // Null until the request is sent. A resend replaces it, so calls take their own shared_ptr copy
  // and keep the transfer they began with alive.
  std::shared_ptr<Transfer> transfer;
};

struct Connection {
  // Holds settings alone: no socket is opened for a connection handle, and a host or port that
  // cannot be reached shows up when a request is sent.
  Session session;
  std::string host;
  INTERNET_PORT port = 0;
};

using Object = std::variant<Session, Connection, std::shared_ptr<Request>>;

std::mutex g_handleLock;
// Made on first use and not deleted, so the table is still there while static objects are being
// destroyed.
std::map<std::uintptr_t, Object> *g_handles = nullptr; // guarded by g_handleLock
// Counts up without giving a closed number out again, so a stale handle is not found instead of
// naming a newer object. Starting above zero keeps a handle from looking like nullptr.
std::uintptr_t g_nextHandle = 0x100;                     // guarded by g_handleLock

HINTERNET addHandle(Object object) {
  std::lock_guard guard(g_handleLock);
  if (!g_handles)
    g_handles = new std::map<std::uintptr_t, Object>;
  std::uintptr_t id = g_nextHandle++;
  g_handles->emplace(id, std::move(object));
  return reinterpret_cast<HINTERNET>(id);
}

// Copies the object out under the lock, so the caller can go on without it. For a request the copy
// is a shared_ptr, which keeps it alive when another thread closes the handle. A handle of another
// type counts as not found. The last error is left for the caller to set.
template <typename T> bool findHandle(HINTERNET handle, T &out) {
  std::lock_guard guard(g_handleLock);
  if (!g_handles)
    return false;
  auto found = g_handles->find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == g_handles->end() || !std::holds_alternative<T>(found->second))
    return false;
  out = std::get<T>(found->second);
  return true;
}

std::shared_ptr<Request> findRequest(HINTERNET handle) {
  std::shared_ptr<Request> request;
  if (!findHandle(handle, request))
    SetLastError(ERROR_INVALID_HANDLE);
  return request;
}

// ---- a transfer: one curl_easy_perform on a thread of its own ----

struct Transfer {
  std::mutex lock;
  // One condition variable serves the waits of both sides, each with its own predicate, which is
  // why changes are announced with notify_all.
  std::condition_variable changed;
  // The body to send (guarded by lock).
  std::string out;
  // Bytes before this offset were already given to libcurl. Moving the offset saves shifting the
  // rest of the text at each callback; both are reset once everything is taken.
  size_t outTaken = 0;
  bool outEnded = false;
  // Set before the worker starts. `written` may not pass it, and has to equal it before the body
  // can be ended.
  std::uint64_t declared = 0;
  std::uint64_t written = 0;
  // The response (guarded by lock).
  std::string in;
  size_t inTaken = 0;
  bool connected = false;
  bool headersDone = false;
  long status = 0;
  std::string statusText;
  bool done = false;
  // Meaningful once `done` is true; run() sets the two together under the lock.
  CURLcode result = CURLE_OK;
  bool stop = false;

  CURL *easy = nullptr;
  curl_slist *headerList = nullptr;
  // libcurl writes here during the transfer, so the buffer lives beside the handle. It is read
  // after the transfer is done.
  char errorText[CURL_ERROR_SIZE] = {};
  std::thread worker;

  // The worker has to be joined first, because curl_easy_perform still uses the handle and the
  // header list until it returns.
  ~Transfer() {
    halt();
    curl_slist_free_all(headerList);
    if (easy)
      curl_easy_cleanup(easy);
  }

  // Stops the transfer and waits for its thread. The flag wakes a callback waiting at a buffer and
  // makes progress() abort libcurl's own waits. The lock must not be held by the caller: it is
  // taken here, and the worker needs it to finish. A second call finds nothing to join.
  void halt() {
    {
      std::lock_guard guard(lock);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable())
      worker.join();
  }

  std::string failureText() {
    return errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
  }

  // Runs on the worker and blocks libcurl until the caller has written something. With the body
  // ended and nothing left it returns 0, which libcurl takes as the end. A wait of 60 s without
  // data aborts the transfer.
  static size_t readBody(char *buffer, size_t size, size_t count, void *user) {
    auto *self = static_cast<Transfer *>(user);
    std::unique_lock guard(self->lock);
    bool ready = self->changed.wait_for(guard, kStallWait, [&] {
      return self->stop || self->outEnded || self->out.size() > self->outTaken;
    });
    if (!ready || self->stop)
      return CURL_READFUNC_ABORT;
    // With 20000 bytes waiting and room for 16384, the first call takes 16384 and the next one the
    // remaining 3616.
    size_t take = std::min(size * count, self->out.size() - self->outTaken);
    std::memcpy(buffer, self->out.data() + self->outTaken, take);
    self->outTaken += take;
    if (self->outTaken == self->out.size()) {
      self->out.clear();
      self->outTaken = 0;
    }
    guard.unlock();
    self->changed.notify_all();
    return take;
  }

  // Holds libcurl back while the caller is slow to read, which in turn holds back the server.
  static size_t writeBody(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Transfer *>(user);
    std::unique_lock guard(self->lock);
    bool room = self->changed.wait_for(guard, kStallWait, [&] {
      return self->stop || self->in.size() - self->inTaken < kBufferLimit;
    });
    if (!room || self->stop)
      return 0; // libcurl ends the transfer with CURLE_WRITE_ERROR
    // The piece is taken whole even if it passes the limit, because libcurl treats a smaller
    // return value as an error. With 1048575 bytes waiting there is still room, and a piece of
    // 16384 goes in entirely.
    self->in.append(data, size * count);
    guard.unlock();
    self->changed.notify_all();
    return size * count;
  }

  static size_t header(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Transfer *>(user);
    std::string line(data, size * count);
    std::lock_guard guard(self->lock);
    if (line.rfind("HTTP/", 0) == 0) {
      // A status line: an interim 1xx one is followed by the real one.
      size_t blank = line.find(' ');
      if (blank != std::string::npos) {
        // For "HTTP/1.1 404 Not Found" the first blank is at 8 and the second at 12, giving status
        // 404 and the text "Not Found". A line without a second blank leaves the text empty.
        self->status = std::strtol(line.c_str() + blank + 1, nullptr, 10);
        size_t text = line.find(' ', blank + 1);
        self->statusText =
            text == std::string::npos ? std::string() : line.substr(text + 1);
        while (!self->statusText.empty() &&
               (self->statusText.back() == '\r' || self->statusText.back() == '\n'))
          self->statusText.pop_back();
      }
    } else if ((line == "\r\n" || line == "\n") && self->status >= 200) {
      self->headersDone = true;
      self->changed.notify_all();
    }
    return size * count;
  }

  // libcurl calls this once the connection, with its TLS handshake and verification, is ready and
  // before the request is sent. HttpSendRequestExA waits for it, so a refused certificate fails
  // there.
  static int connectedNow(void *user, char *, char *, int, int) {
    auto *self = static_cast<Transfer *>(user);
    {
      std::lock_guard guard(self->lock);
      self->connected = true;
    }
    self->changed.notify_all();
    return CURL_PREREQFUNC_OK;
  }

  static int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *self = static_cast<Transfer *>(user);
    std::lock_guard guard(self->lock);
    // A value other than 0 makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which is how halt()
    // gets through a wait that has nothing to do with the buffers.
    return self->stop ? 1 : 0;
  }

  void run() {
    // Performed without the lock, since the callbacks it runs take the lock themselves.
    CURLcode code = curl_easy_perform(easy);
    {
      std::lock_guard guard(lock);
      done = true;
      result = code;
    }
    changed.notify_all();
  }
};

std::string urlOf(const Request &request) {
  if (request.host.empty())
    return request.object; // InternetOpenUrlA's whole URL
  std::string url = request.secure ? "https://" : "http://";
  url += request.host;
  url += ":" + std::to_string(request.port);
  url += request.object;
  return url;
}

// Prepares the handle but starts nothing, so that the caller can still set the body's length
// before launch(). Null means that libcurl gave no handle.
std::shared_ptr<Transfer> startTransfer(const Request &request) {
  auto transfer = std::make_shared<Transfer>();
  CURL *easy = curl_easy_init();
  if (!easy)
    return nullptr;
  transfer->easy = easy;
  Shared &state = shared();
  curl_easy_setopt(easy, CURLOPT_SHARE, state.share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine, on the shared store
  // libcurl copies string options, so the temporary text may go at the end of the statement.
  curl_easy_setopt(easy, CURLOPT_URL, urlOf(request).c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed to the caller as its 3xx status instead of being followed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, request.session.agent.c_str());
  // An empty proxy turns off the environment's proxy variables too.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.session.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host, on top of the check that a trusted
  // authority signed it.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard guard(state.trustLock);
    if (!state.trusted.empty()) {
      // Copied into the handle, because the text can grow and move as soon as trustLock is
      // released.
      curl_blob blob{state.trusted.data(), state.trusted.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_CAPATH, kSystemCertificates);
    }
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option this ends a transfer that stays below 1 byte per second for 60
  // s.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   request.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  Transfer *raw = transfer.get();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::connectedNow);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, raw);
  // libcurl calls the progress function only when this is 0; without it a halt would have to wait
  // for the connection's own time limits.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw);
  if (request.verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::readBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, raw);
    // A starting value; HttpSendRequestExA puts the declared length in its place.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  for (const std::string &line : request.headers)
    transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
  // No "Expect: 100-continue" round: the body follows the headers at once.
  transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
  // The list is not copied by libcurl, so the transfer owns it until the worker has ended.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
  return transfer;
}

void launch(const std::shared_ptr<Transfer> &transfer) {
  // Captures a raw pointer on purpose: a shared_ptr here could make the worker the last owner, and
  // the destructor would then try to join its own thread. The destructor's join keeps the pointer
  // valid.
  transfer->worker = std::thread([raw = transfer.get()] { raw->run(); });
}

// Waits (bounded by libcurl's own time limits) until `ready` or the transfer ended.
template <typename Ready> void waitFor(Transfer &transfer, std::unique_lock<std::mutex> &guard,
                                      Ready ready) {
  // Returns with the lock held, and the end of the transfer also satisfies it, so callers check
  // afterwards which of the two happened.
  transfer.changed.wait(guard, [&] { return transfer.done || ready(); });
}

// Call it with the lock held and after the transfer is done, since it reads the result and
// libcurl's error text.
BOOL failedTransfer(Transfer &transfer) {
  DWORD code = platform::inet::internetErrorFromCurl(transfer.result);
  if (code == 0)
    code = ERROR_INTERNET_CONNECTION_ABORTED; // the server answered before the body was taken
  return fail(code, transfer.failureText());
}

// Letters, digits, dots, hyphens and underscores. A colon, slash or @ would change which part of
// the built URL libcurl takes for the host.
bool isPlainHost(const std::string &host) {
  if (host.empty())
    return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

// The leading slash is required because the text is put directly after the port. The cast matters:
// where char is signed, bytes from 0x80 up would otherwise be negative and be refused as control
// characters.
bool isPlainObject(const std::string &object) {
  if (object.empty() || object[0] != '/')
    return false;
  return std::none_of(object.begin(), object.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
}

// "A: 1\r\nB: 2\r\n" gives two lines; empty ones are skipped. A line without a colon, or with a
// lone CR or LF inside, fails the call. Lines found before that stay in `lines`, so callers have
// to drop the vector on failure.
bool splitHeaderLines(const char *headers, DWORD length, std::vector<std::string> &lines) {
  std::string text = length == static_cast<DWORD>(-1) ? std::string(headers)
                                                      : std::string(headers, length);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    if (line.empty())
      continue;
    if (line.find(':') == std::string::npos || line.find_first_of("\r\n") != std::string::npos)
      return false;
    lines.push_back(line);
  }
  return true;
}

std::string headerName(const std::string &line) {
  return platform::toLowerAscii(line.substr(0, line.find(':')));
}

} // namespace

// ---- sessions and connections ----

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR, DWORD) {
  Session session;
  session.agent = agent ? agent : "";
  // INTERNET_OPEN_TYPE_PRECONFIG is accepted but handled like a direct connection: the session's
  // proxy stays empty.
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    if (!proxy || !*proxy) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    session.proxy = proxy;
  } else if (accessType != INTERNET_OPEN_TYPE_DIRECT &&
             accessType != INTERNET_OPEN_TYPE_PRECONFIG) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Sets up the process-wide libcurl state before a handle exists that could need it.
  shared();
  return addHandle(std::move(session));
}

HINTERNET InternetConnectA(HINTERNET sessionHandle, LPCSTR serverName, INTERNET_PORT port, LPCSTR,
                           LPCSTR, DWORD service, DWORD, DWORD_PTR) {
  Session session;
  if (!findHandle(sessionHandle, session)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (service != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string host = serverName ? serverName : "";
  // Checked here because the host is later joined into a URL as it stands.
  if (!isPlainHost(host)) {
    fail(ERROR_INTERNET_INVALID_URL, "not a host name: " + host);
    return nullptr;
  }
  return addHandle(Connection{std::move(session), std::move(host), port});
}

// ---- requests ----

HINTERNET HttpOpenRequestA(HINTERNET connectionHandle, LPCSTR verb, LPCSTR objectName,
                           LPCSTR version, LPCSTR referrer, LPCSTR *acceptTypes, DWORD flags,
                           DWORD_PTR) {
  Connection connection;
  if (!findHandle(connectionHandle, connection)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto request = std::make_shared<Request>();
  request->session = connection.session;
  request->host = connection.host;
  request->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  // Port 0 asks for the scheme's default, 443 with INTERNET_FLAG_SECURE and 80 without. The port
  // does not decide the scheme: 443 without the flag is plain HTTP.
  request->port = connection.port != 0 || connection.host.empty()
                      ? connection.port
                      : (request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  request->verb = verb && *verb ? verb : "GET";
  if (request->verb != "GET" && request->verb != "POST") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  request->object = objectName && *objectName ? objectName : "/";
  if (!isPlainObject(request->object)) {
    fail(ERROR_INTERNET_INVALID_URL, "not a request path: " + request->object);
    return nullptr;
  }
  // A missing or empty version means HTTP/1.1.
  std::string versionText = version ? version : "";
  if (!versionText.empty() && versionText != "HTTP/1.0" && versionText != "HTTP/1.1") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  request->http10 = versionText == "HTTP/1.0";
  if (referrer && *referrer)
    request->headers.push_back(std::string("Referer: ") + referrer);
  if (acceptTypes && *acceptTypes) {
    std::string accept = "Accept: ";
    // The types "text/html" and "image/png" become "Accept: text/html, image/png"; a null pointer
    // ends the array.
    for (LPCSTR *type = acceptTypes; *type; ++type)
      accept += (type == acceptTypes ? "" : ", ") + std::string(*type);
    request->headers.push_back(accept);
  }
  return addHandle(std::move(request));
}

BOOL HttpAddRequestHeadersA(HINTERNET requestHandle, LPCSTR headers, DWORD headersLength,
                            DWORD modifiers) {
  auto request = findRequest(requestHandle);
  if (!request)
    return FALSE;
  std::vector<std::string> lines;
  // All lines are checked before the request changes, so a bad line leaves its headers as they
  // were.
  if (!headers || !splitHeaderLines(headers, headersLength, lines))
    return fail(ERROR_INVALID_PARAMETER);
  for (std::string &line : lines) {
    // Replacing removes the kept headers of that name, whatever their case. Without the flag a
    // line is added even when its name is there already. The headers are read when a transfer is
    // set up, so later changes count for the next send.
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      const std::string name = headerName(line);
      std::erase_if(request->headers,
                    [&](const std::string &kept) { return headerName(kept) == name; });
    }
    request->headers.push_back(std::move(line));
  }
  return TRUE;
}

BOOL HttpSendRequestExA(HINTERNET requestHandle, LPINTERNET_BUFFERSA buffersIn,
                        LPINTERNET_BUFFERSA, DWORD, DWORD_PTR) {
  auto request = findRequest(requestHandle);
  if (!request)
    return FALSE;
  // The request is being sent again, so the earlier worker is stopped and joined and its unread
  // response goes with it.
  if (request->transfer) {
    request->transfer->halt();
    request->transfer.reset();
  }
  auto transfer = startTransfer(*request);
  if (!transfer)
    return fail(ERROR_INTERNET_INTERNAL_ERROR, "no transfer could be made");
  // Has to happen before launch(): from then on the worker uses the handle.
  transfer->declared = buffersIn ? buffersIn->dwBufferTotal : 0;
  if (request->verb == "POST")
    curl_easy_setopt(transfer->easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->declared));
  launch(transfer);
  request->transfer = transfer;
  std::unique_lock guard(transfer->lock);
  // Waits for the connection and not for the response, because the server may answer only after
  // the body that the caller has yet to write.
  waitFor(*transfer, guard, [&] { return transfer->connected; });
  if (!transfer->connected)
    return failedTransfer(*transfer);
  return TRUE;
}

BOOL InternetWriteFile(HINTERNET file, LPCVOID buffer, DWORD length, LPDWORD written) {
  auto request = findRequest(file);
  if (!request)
    return FALSE;
  if (!written || (!buffer && length))
    return fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  std::shared_ptr<Transfer> transfer = request->transfer;
  if (!transfer)
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::unique_lock guard(transfer->lock);
  // A write that would pass the declared length is refused whole and counts nothing: with 10
  // declared and 0 written, 12 bytes fail and a following 5 succeed. The sum is 64 bits wide, so a
  // large length cannot wrap round.
  if (transfer->outEnded || transfer->written + length > transfer->declared)
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  bool room = transfer->changed.wait_for(guard, kStallWait, [&] {
    return transfer->done || transfer->out.size() - transfer->outTaken < kBufferLimit;
  });
  // Looked at before `room`, so a transfer that ended during the wait reports its own error and
  // not a timeout.
  if (transfer->done)
    return failedTransfer(*transfer);
  if (!room)
    return fail(ERROR_INTERNET_TIMEOUT, "the server took no data");
  transfer->out.append(static_cast<const char *>(buffer), length);
  transfer->written += length;
  *written = length;
  guard.unlock();
  transfer->changed.notify_all();
  return TRUE;
}

BOOL HttpEndRequestA(HINTERNET requestHandle, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR) {
  auto request = findRequest(requestHandle);
  if (!request)
    return FALSE;
  std::shared_ptr<Transfer> transfer = request->transfer;
  if (!transfer)
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::unique_lock guard(transfer->lock);
  if (transfer->written < transfer->declared) {
    // halt() takes this lock and joins a worker that may need it, so it has to be released first.
    guard.unlock();
    transfer->halt();
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, "the body was shorter than declared");
  }
  transfer->outEnded = true;
  transfer->changed.notify_all();
  // readBody() can now reach its end, and the next thing to wait for is the response's final
  // header block. The body is left to InternetReadFile.
  waitFor(*transfer, guard, [&] { return transfer->headersDone; });
  if (transfer->headersDone)
    return TRUE;
  // Here the connection was lost before a complete response head arrived. The caller is told to
  // send the whole request again on the same handle; other failures keep their own codes.
  switch (transfer->result) {
  case CURLE_GOT_NOTHING:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR: return fail(ERROR_INTERNET_FORCE_RETRY, transfer->failureText());
  default: return failedTransfer(*transfer);
  }
}

HINTERNET InternetOpenUrlA(HINTERNET sessionHandle, LPCSTR url, LPCSTR headers,
                           DWORD headersLength, DWORD, DWORD_PTR) {
  Session session;
  if (!findHandle(sessionHandle, session)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::string address = url ? url : "";
  std::string lower = platform::toLowerAscii(address.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME, "not an http or https address");
    return nullptr;
  }
  if (std::any_of(address.begin(), address.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    fail(ERROR_INTERNET_INVALID_URL, "not an address");
    return nullptr;
  }
  Request request;
  request.session = std::move(session);
  request.verb = "GET";
  // The host stays empty, which tells urlOf() to use this text as the whole URL.
  request.object = address;
  if (headers && !splitHeaderLines(headers, headersLength, request.headers)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto transfer = startTransfer(request);
  if (!transfer) {
    fail(ERROR_INTERNET_INTERNAL_ERROR, "no transfer could be made");
    return nullptr;
  }
  launch(transfer);
  {
    // The inner scope releases the lock before `transfer` can be destroyed on the failing path,
    // where its destructor takes the lock again.
    std::unique_lock guard(transfer->lock);
    waitFor(*transfer, guard, [&] { return transfer->headersDone; });
    if (!transfer->headersDone) {
      failedTransfer(*transfer);
      return nullptr;
    }
  }
  auto held = std::make_shared<Request>(std::move(request));
  held->transfer = std::move(transfer);
  return addHandle(std::move(held));
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD length, LPDWORD read) {
  auto request = findRequest(file);
  if (!request)
    return FALSE;
  if (!read || (!buffer && length))
    return fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  std::shared_ptr<Transfer> transfer = request->transfer;
  if (!transfer)
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::unique_lock guard(transfer->lock);
  // Any data ends the wait, so a read may return fewer bytes than asked for, and callers repeat
  // until they get 0.
  waitFor(*transfer, guard, [&] { return transfer->in.size() > transfer->inTaken; });
  size_t available = transfer->in.size() - transfer->inTaken;
  // Nothing is left and the transfer is done. Bytes that arrived before a failure are handed out
  // first, and the failure is reported by the read after them.
  if (available == 0) {
    if (transfer->result != CURLE_OK)
      return failedTransfer(*transfer);
    return TRUE; // the end of the body
  }
  size_t take = std::min<size_t>(available, length);
  std::memcpy(buffer, transfer->in.data() + transfer->inTaken, take);
  transfer->inTaken += take;
  if (transfer->inTaken == transfer->in.size()) {
    transfer->in.clear();
    transfer->inTaken = 0;
  }
  *read = static_cast<DWORD>(take);
  guard.unlock();
  // Wakes writeBody(), which may be waiting for room.
  transfer->changed.notify_all();
  return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET requestHandle, DWORD infoLevel, LPVOID buffer, LPDWORD length,
                    LPDWORD) {
  auto request = findRequest(requestHandle);
  if (!request)
    return FALSE;
  if (!length)
    return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Transfer> transfer = request->transfer;
  if (!transfer)
    return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  long status = 0;
  std::string statusText;
  {
    std::lock_guard guard(transfer->lock);
    if (!transfer->headersDone)
      return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    status = transfer->status;
    statusText = transfer->statusText;
  }
  // The low 16 bits name the item asked for and the high bits carry flags.
  const DWORD level = infoLevel & 0xFFFFu;
  const bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  if (level == HTTP_QUERY_STATUS_CODE && number) {
    if (*length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (!buffer)
      return fail(ERROR_INVALID_PARAMETER);
    DWORD value = static_cast<DWORD>(status);
    std::memcpy(buffer, &value, sizeof value);
    *length = sizeof(DWORD);
    return TRUE;
  }
  std::string text;
  if (level == HTTP_QUERY_STATUS_CODE)
    text = std::to_string(status);
  else if (level == HTTP_QUERY_STATUS_TEXT)
    text = statusText;
  else
    return fail(ERROR_INVALID_PARAMETER);
  // Too small a buffer reports the size with the terminating null, while success reports it
  // without: status 404 as text needs 4 bytes and then gives a length of 3.
  if (*length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!buffer)
    return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

BOOL InternetGetLastResponseInfoA(LPDWORD error, LPSTR buffer, LPDWORD length) {
  if (!error || !length)
    return fail(ERROR_INVALID_PARAMETER);
  *error = 0;
  const std::string &text = t_lastResponseText;
  // A length of 0 asks for the size needed. A buffer that is merely too short gets a cut text: 30
  // characters into 10 bytes gives 9 and the null, with 9 as the length.
  if (*length == 0) {
    *length = static_cast<DWORD>(text.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!buffer)
    return fail(ERROR_INVALID_PARAMETER);
  size_t take = std::min<size_t>(text.size(), *length - 1);
  std::memcpy(buffer, text.data(), take);
  buffer[take] = '\0';
  *length = static_cast<DWORD>(take);
  return TRUE;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  Object object;
  {
    std::lock_guard guard(g_handleLock);
    if (!g_handles)
      return fail(ERROR_INVALID_HANDLE);
    auto found = g_handles->find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == g_handles->end())
      return fail(ERROR_INVALID_HANDLE);
    // Moved out so that halt() below runs without the table's lock; joining a worker under it
    // would hold up the handle calls of other threads.
    object = std::move(found->second);
    g_handles->erase(found);
  }
  // Stopping the transfer also wakes another thread that is still waiting in a call on this
  // request; its own shared_ptr keeps the objects alive until it returns.
  if (auto *request = std::get_if<std::shared_ptr<Request>>(&object))
    if ((*request)->transfer)
      (*request)->transfer->halt();
  return TRUE;
}

BOOL InternetSetCookieA(LPCSTR url, LPCSTR cookieName, LPCSTR cookieData) {
  if (!url || !cookieData)
    return fail(ERROR_INVALID_PARAMETER);
  CURLU *parsed = curl_url();
  if (!parsed)
    return fail(ERROR_INTERNET_INTERNAL_ERROR);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> holder(parsed, &curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) != CURLUE_OK)
    return fail(ERROR_INTERNET_INVALID_URL);
  char *scheme = nullptr;
  char *host = nullptr;
  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  // TRUE limits the cookie to https requests, so one set through an https address is not sent over
  // plain HTTP.
  std::string secure = scheme && std::strcmp(scheme, "https") == 0 ? "TRUE" : "FALSE";
  std::string hostName = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  // Without a name the data has to hold "name=value" itself. The first equals sign divides the
  // two, so a value may contain more of them.
  std::string pair = cookieName ? std::string(cookieName) + "=" + cookieData : cookieData;
  size_t equals = pair.find('=');
  // A tab or line break would shift the fields of the tab-separated line built below.
  if (hostName.empty() || equals == std::string::npos ||
      pair.find_first_of("\t\r\n;") != std::string::npos)
    return fail(ERROR_INVALID_PARAMETER);
  // The cookie file form: host, subdomains, path, secure, expiry (0: the session's).
  std::string line = hostName + "\tFALSE\t/\t" + secure + "\t0\t" + pair.substr(0, equals) +
                     "\t" + pair.substr(equals + 1);
  // A short-lived handle, needed because cookies are set through one; the cookie goes to the
  // shared store and outlasts it.
  CURL *easy = curl_easy_init();
  if (!easy)
    return fail(ERROR_INTERNET_INTERNAL_ERROR);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared().share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  CURLcode code = curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  curl_easy_cleanup(easy);
  if (code != CURLE_OK)
    return fail(platform::inet::internetErrorFromCurl(code));
  return TRUE;
}

namespace platform::inet {

// Adds to the list for transfers set up from now on; those already set up keep their copy.
void addTrustedCertificates(const std::string &pemFile) {
  std::ifstream file(pemFile, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  Shared &state = shared();
  std::lock_guard guard(state.trustLock);
  state.trusted += text.str();
  // Makes sure that the next file's first PEM line starts on a line of its own.
  if (!state.trusted.empty() && state.trusted.back() != '\n')
    state.trusted += '\n';
}

} // namespace platform::inet

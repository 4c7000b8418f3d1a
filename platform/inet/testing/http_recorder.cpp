// platform/inet/testing/http_recorder.cpp - the recording loopback server

#include "platform/inet/testing/http_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

namespace platform::inet::testing {

namespace {

// Accepts loopback connections one at a time on its own thread, records what arrives and answers
// from a script. The constructor binds and starts the thread; tests then set answers and read the
// records from their own threads, with lock_ guarding both. For a connection, serve() calls
// handle(), which reads the head, then the body up to Content-Length, stores them and only then
// sends an answer. The destructor raises stopping_ and joins the thread before it closes the
// listening socket.
constexpr int kWaitMs = 10000;

// False stands alike for a timeout, an error and a peer that closed its side; callers stop reading
// on any of them.
bool readMore(int fd, std::string &into) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) <= 0)
    return false;
  char buffer[65536];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0)
    return false;
  into.append(buffer, static_cast<size_t>(got));
  return true;
}

void sendAll(int fd, const std::string &data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return; without it SIGPIPE could end
    // the test process.
    ssize_t sent = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (sent <= 0)
      return;
    at += static_cast<size_t>(sent);
  }
}

} // namespace

HttpRecorder::HttpRecorder() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return;
  // Port 0 was asked for, so the kernel chose a free one and getsockname wrote it into `address`.
  // If a step above failed, port_ stays 0 and no thread runs.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpRecorder::~HttpRecorder() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  if (thread_.joinable())
    thread_.join();
  if (listener_ >= 0)
    ::close(listener_);
}

std::string HttpRecorder::hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpRecorder::plan(std::vector<Answer> answers) {
  std::lock_guard guard(lock_);
  planned_.assign(answers.begin(), answers.end());
}

void HttpRecorder::answerAlways(Answer answer) {
  std::lock_guard guard(lock_);
  always_ = std::move(answer);
}

void HttpRecorder::keepBodyEnds(size_t bytes) {
  std::lock_guard guard(lock_);
  keepEnds_ = bytes;
}

std::vector<std::string> HttpRecorder::requests() const {
  std::lock_guard guard(lock_);
  return seen_;
}

std::vector<std::uint64_t> HttpRecorder::bodyLengths() const {
  std::lock_guard guard(lock_);
  return lengths_;
}

bool HttpRecorder::waitForRequests(size_t count) const {
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    if (requests().size() >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return requests().size() >= count;
}

void HttpRecorder::serve() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopping_)
        return;
    }
    pollfd ready{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again when nobody connects.
    if (::poll(&ready, 1, 50) <= 0)
      continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    handle(client);
    ::close(client);
  }
}

void HttpRecorder::handle(int client) {
  std::string request;
  size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(client, request))
      return;
  // Without a Content-Length header this parses "" as 0, so no body is awaited.
  const std::uint64_t bodyLength =
      std::strtoull(headerOf(request, "Content-Length").c_str(), nullptr, 10);
  const size_t bodyStart = headEnd + 4;
  size_t keep = 0;
  {
    std::lock_guard guard(lock_);
    keep = keepEnds_;
  }
  std::uint64_t dropped = 0; // body bytes between the kept ends
  auto received = [&] { return request.size() - bodyStart + dropped; };
  while (received() < bodyLength) {
    if (!readMore(client, request))
      break;
    // With keep = 100 and 1000 body bytes held, cut is 800: bytes 100 to 899 go and received()
    // still gives 200 + 800 = 1000. Later bytes are appended to the tail, so the first and last
    // 100 held bytes stay the body's real ends.
    if (keep > 0 && request.size() > bodyStart + 4 * keep) {
      const size_t cut = request.size() - bodyStart - 2 * keep;
      request.erase(bodyStart + keep, cut);
      dropped += cut;
    }
  }
  Answer answer;
  {
    std::lock_guard guard(lock_);
    // Stored before the answer goes out, so a client that has its answer already finds its request
    // in requests().
    seen_.push_back(request);
    lengths_.push_back(received());
    if (!planned_.empty()) {
      answer = planned_.front();
      planned_.pop_front();
    } else {
      answer = always_;
    }
  }
  if (answer.drop)
    return;
  sendAll(client, "HTTP/1.0 " + std::to_string(answer.status) + " Status\r\nContent-Length: " +
                      std::to_string(answer.body.size()) +
                      "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                      answer.body);
  ::shutdown(client, SHUT_WR);
}

std::string HttpRecorder::headOf(const std::string &request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? request : request.substr(0, end + 4);
}

std::string HttpRecorder::bodyOf(const std::string &request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::string HttpRecorder::headerOf(const std::string &request, const std::string &name) {
  const std::string head = headOf(request);
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    // The colon must stand exactly at the name's length, so "Content" does not match
    // "Content-Type: x". The first matching line wins.
    if (colon != std::string::npos && colon == name.size() &&
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    at = end;
  }
  return {};
}

} // namespace platform::inet::testing

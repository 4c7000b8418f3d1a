// platform/inet/testing/http_recorder.h - a loopback HTTP server that records requests
//
// Test support: listens on 127.0.0.1 (a free port), takes one request per connection
// (headers up to the blank line, then Content-Length bytes), keeps its raw bytes, and
// answers with the next planned answer (a status and a body) or, planned so, closes the
// connection without answering. Without a plan every request gets 200 "OK". A large
// body can be kept by its two ends only (keepBodyEnds).
// Every wait is bounded (10 s per connection).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::inet::testing {

class HttpRecorder {
public:
  struct Answer {
    int status = 200;
    std::string body = "OK";
    bool drop = false; // close without answering
  };

  HttpRecorder();
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder &) = delete;
  HttpRecorder &operator=(const HttpRecorder &) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostAndPort() const;
  // Answers for the next requests, in order.
  void plan(std::vector<Answer> answers);
  // The same answer for every request from now on (after the planned ones).
  void answerAlways(Answer answer);

  // From now on a body longer than four times `bytes` is kept as its first and last
  // `bytes` bytes (a large upload's head and tail; 0 keeps bodies whole).
  void keepBodyEnds(size_t bytes);

  // The requests received so far, each whole (head and body) unless keepBodyEnds cut it.
  std::vector<std::string> requests() const;
  // The length of each request's body as it came, in the order of requests().
  std::vector<std::uint64_t> bodyLengths() const;
  // Waits until `count` requests came (at most 10 s); false when they did not.
  bool waitForRequests(size_t count) const;

  // Parts of a raw request.
  static std::string headOf(const std::string &request);
  static std::string bodyOf(const std::string &request);
  // The value of header `name` (case-insensitive), "" when absent.
  static std::string headerOf(const std::string &request, const std::string &name);

private:
  void serve();
  void handle(int client);

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::deque<Answer> planned_;    // guarded by lock_
  Answer always_;                 // guarded by lock_
  std::vector<std::string> seen_; // guarded by lock_
  std::vector<std::uint64_t> lengths_; // guarded by lock_
  size_t keepEnds_ = 0;           // guarded by lock_
  bool stopping_ = false;         // guarded by lock_
};

} // namespace platform::inet::testing

// platform/hosts/webmail_host/webmail_host_multipart.h - a multipart/form-data body, as it arrives
//
// Reads a multipart body in pieces of any size and hands each part's head (its field
// name, file name and type) and then its bytes to a sink, without holding a part whole:
// a file part goes to disk as it comes. Both forms of the request's type are read: a
// browser's "multipart/form-data; boundary=..." and the upload control's
// "multipart/form-data, boundary=..." (a comma before the boundary, over HTTP/1.0).
// Limits: a part's head may hold at most 8 KiB.
// Failures: feed and finish answer false for a malformed body (no opening boundary
//   before the data ends, a head too long or without a Content-Disposition name, no
//   closing boundary) or when the sink refuses; nothing more is read after that.
// Security: names are given as sent; the sink decides what a name may do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace webmail_host {

struct MultipartHead {
  std::string name;        // the form field
  std::string fileName;    // the filename parameter as sent (empty for a text field)
  bool hasFileName = false; // a filename parameter was given (it may be empty)
  std::string contentType;
};

class MultipartSink {
public:
  virtual ~MultipartSink() = default;
  virtual bool beginPart(const MultipartHead& head) = 0;
  virtual bool partData(std::string_view bytes) = 0;
  virtual bool endPart() = 0;
};

class MultipartReader {
public:
  // The boundary of a multipart/form-data content type (either separator, quoted or
  // not); nothing for another type or a missing or over-long (70+) boundary.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

  MultipartReader(std::string boundary, MultipartSink& sink);

  bool feed(std::string_view bytes);
  // True when the closing boundary was read and every part ended.
  bool finish();

private:
  enum class State { Preamble, AfterDelimiter, Head, Body, Epilogue, Failed };
  bool run();
  bool parseHead(std::string_view text, MultipartHead* head) const;

  std::string delimiter_; // "\r\n--" boundary
  MultipartSink& sink_;
  std::string pending_;
  State state_ = State::Preamble;
};

} // namespace webmail_host

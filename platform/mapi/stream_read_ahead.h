// platform/mapi/stream_read_ahead.h - a store stream's bytes, read whole on another thread
//
// StreamReadAhead takes the value a read stream of a store property was opened on, so that
// another thread can read it whole later: a committed blob through a read-only connection
// of the reading thread's own (the store's lock stays with its other users), a small value
// from a copy made here. Its first bytes can be read at once and cheaply (a test of the
// data's kind costs one page, not the whole chunk). A blob replaced since the stream was
// opened gives MAPI_E_OBJECT_DELETED, never other data.
// Lifetime: the object the stream was opened on must outlive the reads (it holds the
//   store); the reader itself holds nothing of it.
// Threads: readHead, and readAll not aside, on the thread that has the stream; readAll
//   aside on any one thread at a time.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::mapi {

class StoreDatabase;

class StreamReadAhead {
public:
  // The reader of `stream`'s value; null when it is not a store's read stream of committed
  // data (the caller reads the stream itself).
  static std::unique_ptr<StreamReadAhead> from(IStream *stream);

  std::uint64_t size() const { return size_; }
  // Up to `count` of the first bytes; `done` receives how many.
  HRESULT readHead(void *out, std::size_t count, std::size_t *done);
  // The whole value into `out` (room for size() bytes); `done` receives how many. Through
  // a connection of the reading thread's own, or with `aside` false through the store's
  // (a reader on the stream's own thread: a second connection would only cost it).
  HRESULT readAll(void *out, std::size_t *done, bool aside = true);

  StreamReadAhead(StoreDatabase *database, std::int64_t blob, std::uint64_t size)
      : database_(database), blob_(blob), size_(size) {}
  explicit StreamReadAhead(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

private:
  StoreDatabase *database_ = nullptr;
  std::int64_t blob_ = 0; // 0: the value is bytes_
  std::string bytes_;
  std::uint64_t size_ = 0;
};

} // namespace platform::mapi

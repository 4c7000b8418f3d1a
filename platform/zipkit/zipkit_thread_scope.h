// platform/zipkit/zipkit_thread_scope.h - the kit's per-thread start and end around one use
//
// ZipThreadScope and UnzipThreadScope call the kit's per-thread start of their half on
// construction and, when it succeeded, the matching end on destruction, on the same
// thread: every path out of a caller's scope releases the kit's thread state.
// Failures: ok() is false when the per-thread start failed (nothing to end then).
// Threads: a scope belongs to the thread that made it; it is neither copied nor moved.
#pragma once

#include "platform/zipkit/zipkit.h"

namespace platform::zipkit {

class ZipThreadScope {
public:
  ZipThreadScope() : ok_(zipThreadInit()) {}
  ~ZipThreadScope() {
    if (ok_)
      zipThreadEnd();
  }
  ZipThreadScope(const ZipThreadScope &) = delete;
  ZipThreadScope &operator=(const ZipThreadScope &) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

class UnzipThreadScope {
public:
  UnzipThreadScope() : ok_(unzipThreadInit()) {}
  ~UnzipThreadScope() {
    if (ok_)
      unzipThreadEnd();
  }
  UnzipThreadScope(const UnzipThreadScope &) = delete;
  UnzipThreadScope &operator=(const UnzipThreadScope &) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

} // namespace platform::zipkit

// platform/win/tests/scoped_umask.h - the process's file-creation mask, set for a test
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform::win::testing {

// The process's file-creation mask set for the holder's life, for tests of the modes
// files are made with.
class ScopedUmask {
public:
  explicit ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}
  ScopedUmask(const ScopedUmask &) = delete;
  ScopedUmask &operator=(const ScopedUmask &) = delete;
  ~ScopedUmask() { ::umask(previous_); }

private:
  mode_t previous_;
};

} // namespace platform::win::testing

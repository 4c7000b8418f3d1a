// platform/base/unique_fd.h - a file descriptor closed when its holder ends
//
// UniqueFd owns one descriptor (or none, -1): reset closes the one held and takes
// another; release hands it on without closing it.
// Beneath: close(2).
#pragma once

#include <utility>

#include <unistd.h>

namespace platform {

class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

} // namespace platform

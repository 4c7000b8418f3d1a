// platform/mapi/store_syncer.cpp - the sync thread of a store database

#include "platform/mapi/store_syncer.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/mapi/mapi_fault.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace platform::mapi {

StoreSyncer::StoreSyncer(std::string path) : wal_(std::move(path) + "-wal") {}

int StoreSyncer::TakeFailure(bool wait) {
  // Waits before mutex_ is taken: a failing sync() needs that mutex to record its errno, so
  // waiting with it held could block both threads.
  if (wait)
    thread_.WaitIdle();
  std::lock_guard lock(mutex_);
  // Reads and clears under one lock, so a failure goes to one caller.
  return std::exchange(failure_, 0);
}

void StoreSyncer::sync() {
  int failure = 0;
  if (FAILED(faultFor("store", "", "syncAside"))) {
    failure = EIO;
  } else {
    platform::UniqueFd fd(::open(wal_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT)
      return; // nothing committed through a WAL yet
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0)
      failure = errno;
  }
  if (failure == 0)
    return;
  diagnostic("mapi: " + wal_ + ": sync: " + std::strerror(failure));
  std::lock_guard lock(mutex_);
  // Keeps the earliest errno: EIO followed by ENOSPC, with no TakeFailure between, still gives
  // EIO.
  if (failure_ == 0)
    failure_ = failure;
}

} // namespace platform::mapi

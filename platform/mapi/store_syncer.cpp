// platform/mapi/store_syncer.cpp - the sync thread of a store database

#include "platform/mapi/store_syncer.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/win/thread_starter.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace platform::mapi {

StoreSyncer::StoreSyncer(std::string path) : wal_(std::move(path) + "-wal") {}

StoreSyncer::~StoreSyncer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wanted_.notify_all();
  synced_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool StoreSyncer::Request() {
  {
    std::lock_guard lock(mutex_);
    if (broken_)
      return false;
    if (!thread_.joinable()) {
      // Started with the process's own identity: the writer may act for a caller.
      if (platform::win::startThreadWithOwnIdentity(thread_, [this] { run(); }) != 0) {
        broken_ = true;
        return false;
      }
    }
    requested_ = true;
  }
  wanted_.notify_one();
  return true;
}

int StoreSyncer::TakeFailure(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait)
    synced_.wait(lock, [&] { return ending_ || (!requested_ && !syncing_); });
  return std::exchange(failure_, 0);
}

void StoreSyncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [&] { return ending_ || requested_; });
    if (ending_)
      return;
    requested_ = false;
    syncing_ = true;
    lock.unlock();
    const int failure = syncWal();
    lock.lock();
    syncing_ = false;
    if (failure != 0 && failure_ == 0)
      failure_ = failure;
    synced_.notify_all();
  }
}

int StoreSyncer::syncWal() {
  int failure = 0;
  if (FAILED(faultFor("store", "", "syncAside"))) {
    failure = EIO;
  } else {
    platform::UniqueFd fd(::open(wal_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT)
      return 0; // nothing committed through a WAL yet
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0)
      failure = errno;
  }
  if (failure != 0)
    diagnostic("mapi: " + wal_ + ": sync: " + std::strerror(failure));
  return failure;
}

} // namespace platform::mapi

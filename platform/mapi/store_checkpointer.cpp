// platform/mapi/store_checkpointer.cpp - the checkpoint thread of a store database

#include "platform/mapi/store_checkpointer.h"

#include "platform/sqlite/sqlite_database.h"
#include "platform/win/thread_starter.h"

#include <sqlite3.h>


namespace platform::mapi {

namespace {

// The writer's lock is held only for moments; a checkpoint waits no longer than this.
constexpr int kCheckpointBusyMs = 1000;

} // namespace

StoreCheckpointer::StoreCheckpointer(std::string path) : path_(std::move(path)) {}

StoreCheckpointer::~StoreCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wanted_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool StoreCheckpointer::Request() {
  {
    std::lock_guard lock(mutex_);
    if (broken_)
      return false;
    if (requested_)
      return true; // the thread has it in hand
    requested_ = true;
    if (!thread_.joinable()) {
      // Started with the process's own identity: the writer may act for a caller.
      if (platform::win::startThreadWithOwnIdentity(thread_, [this] { run(); }) != 0) {
        broken_ = true;
        return false;
      }
      return true;
    }
  }
  wanted_.notify_one();
  return true;
}

int StoreCheckpointer::Checkpoints() {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

void StoreCheckpointer::run() {
  platform::sqlite::SqliteDatabase db("mapi", path_);
  platform::sqlite::SqliteOpenOptions options;
  options.busyTimeoutMs = kCheckpointBusyMs;
  options.statementCacheSize = 0;
  const bool opened = db.open(options) == SQLITE_OK;
  std::unique_lock lock(mutex_);
  if (!opened) {
    broken_ = true;
    return;
  }
  for (;;) {
    wanted_.wait(lock, [&] { return ending_ || requested_; });
    if (ending_)
      return;
    requested_ = false;
    lock.unlock();
    const int rc = db.checkpoint();
    lock.lock();
    if (rc == SQLITE_OK)
      ++checkpoints_;
  }
}

} // namespace platform::mapi

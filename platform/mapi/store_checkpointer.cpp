// platform/mapi/store_checkpointer.cpp - the checkpoint thread of a store database

#include "platform/mapi/store_checkpointer.h"

#include <sqlite3.h>

#include <utility>

namespace platform::mapi {

namespace {

// The writer's lock is held only for moments; a checkpoint waits no longer than this.
constexpr int kCheckpointBusyMs = 1000;

} // namespace

StoreCheckpointer::StoreCheckpointer(std::string path) : path_(std::move(path)) {}

bool StoreCheckpointer::open() {
  db_ = std::make_unique<platform::sqlite::SqliteDatabase>("mapi", path_);
  platform::sqlite::SqliteOpenOptions options;
  options.busyTimeoutMs = kCheckpointBusyMs;
  options.statementCacheSize = 0;
  return db_->open(options) == SQLITE_OK;
}

void StoreCheckpointer::checkpoint() {
  if (db_->checkpoint() == SQLITE_OK)
    ++checkpoints_;
}

} // namespace platform::mapi

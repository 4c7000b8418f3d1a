// platform/mapi/store_syncer.h - putting a store database's WAL on the disk aside
//
// A writer whose commits defer their sync (a batch run) puts them on the disk every so
// often; waiting for the disk itself took a sixth of a large run's time. A StoreSyncer is
// a thread that syncs the WAL when asked while the writer goes on: every commit made
// before a request is on the disk once the sync it asked for is made. It syncs through
// a descriptor of its own (one sync of a file puts on the disk what any descriptor wrote
// before it), opened for each sync, so a WAL made again since the last one is the one
// synced. It is not the checkpointer's thread: a sync there held the checkpoints back,
// and the writer copied its WAL itself more often.
// Failures: a sync that fails is written once ("mapi: <WAL>: sync: <reason>") and kept
//   for TakeFailure; a thread that cannot be made makes Request answer false, and the
//   writer syncs itself.
// Threads: Request and TakeFailure from any thread (AsideThread).
#pragma once

#include "platform/mapi/aside_thread.h"

#include <mutex>
#include <string>

namespace platform::mapi {

class StoreSyncer {
public:
  // Syncs the WAL of the database at `path`; the thread starts at the first request.
  explicit StoreSyncer(std::string path);
  StoreSyncer(const StoreSyncer&) = delete;
  StoreSyncer& operator=(const StoreSyncer&) = delete;

  // Asks for the WAL, with every commit made before the call, to be put on the disk soon;
  // does not block. False when the thread cannot be had: the caller syncs itself.
  bool Request() { return thread_.Request(); }
  // The first failure (an errno value; 0: none) of the syncs made since the last call,
  // once `wait` has waited for a sync asked for and not yet made.
  int TakeFailure(bool wait);

private:
  // fdatasync of the WAL, its failure kept for TakeFailure.
  void sync();

  const std::string wal_;
  std::mutex mutex_;
  int failure_ = 0; // guarded by mutex_
  // Last: ends (finishing a sync under way) before what the sync uses goes.
  AsideThread thread_{[] { return true; }, [this] { sync(); }};
};

} // namespace platform::mapi

// platform/mapi/store_checkpointer.h - copying a store database's WAL into its file aside
//
// A writer whose commits defer their sync (a batch run) would otherwise copy its WAL into
// the database file itself every thousand pages, in the middle of its work. The store
// database hands that to a StoreCheckpointer: a thread with a connection of its own that
// runs a passive checkpoint whenever it is asked to, while the writer goes on. A passive
// checkpoint never blocks the writer, syncs the WAL before it copies (so it also puts the
// deferred commits on the disk) and the file after; once it has copied everything, the
// writer's next commit starts the WAL again from its beginning.
// Failures: a checkpoint that cannot be made (the file busy, a disk error) is tried again
//   at the next request; a connection that cannot be opened makes Request answer false
//   from then on, and the writer checkpoints itself as before.
// Threads: Request from any thread; the connection is used on the checkpointer's thread
//   only.
#pragma once

#include "platform/mapi/aside_thread.h"
#include "platform/sqlite/sqlite_database.h"

#include <atomic>
#include <memory>
#include <string>

namespace platform::mapi {

class StoreCheckpointer {
public:
  // Checkpoints the database at `path` (which exists); the thread starts at the first
  // request.
  explicit StoreCheckpointer(std::string path);
  StoreCheckpointer(const StoreCheckpointer&) = delete;
  StoreCheckpointer& operator=(const StoreCheckpointer&) = delete;

  // Asks for a checkpoint soon; does not block. False when the checkpointer cannot work
  // (its thread or connection could not be had): the caller checkpoints itself.
  bool Request() { return thread_.Request(); }
  // Checkpoints made so far (for tests).
  int Checkpoints() const { return checkpoints_.load(); }

private:
  bool open();
  void checkpoint();

  const std::string path_;
  std::unique_ptr<platform::sqlite::SqliteDatabase> db_; // the thread's alone
  std::atomic<int> checkpoints_{0};
  // Last: ends (finishing a checkpoint under way) before the connection goes.
  AsideThread thread_{[this] { return open(); }, [this] { checkpoint(); }};
};

} // namespace platform::mapi

// platform/sqlite/sqlite_frame_writes.h - a commit's WAL frames written together, pages read ahead
//
// SQLite writes every page it commits to the WAL as two writes: the frame's 24-byte
// header, then the page right behind it. A writer that commits many pages (a batch run
// rewriting attachments) spends two system calls on each. The VFS named here is the
// system's own with one change: the frames SQLite writes one behind the other are held
// until the commit's last page arrives and go out in one write (one per 128 KiB, the
// most the system VFS writes in one call).
// Anything else that reaches the file first (a read, a sync, a size, a lock, a write
// elsewhere), or any call of the same thread to another file, sends what is held before
// it, so every call sees the file as SQLite wrote it. Nothing is held past the write of
// a commit's last page: a commit is whole in the file when SQLite publishes it.
// Reads change the same way: SQLite reads a database file a page at a time, and a large
// value's overflow pages, mostly written together, one behind the other; the second of
// two pages read in order reads 64 KiB ahead, and the pages behind come from there while
// the transaction lasts (a lock call, a write or a truncation drops them).
// Failures: the system VFS's codes; held frames that cannot be written fail the call
//   that sends them.
// Threads: one registration per process, made on first use under a once flag.
#pragma once

namespace platform::sqlite {

// The VFS's name, registered with SQLite on first use (never as the default); null when
// it could not be registered (the caller opens with the default VFS).
const char* frameWritesVfsName();

} // namespace platform::sqlite

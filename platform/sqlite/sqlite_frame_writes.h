// platform/sqlite/sqlite_frame_writes.h - a WAL frame written in one system call
//
// SQLite writes every page it commits to the WAL as two writes: the frame's 24-byte
// header, then the page right behind it. A writer that commits many pages (a batch run
// rewriting attachments) spends a system call on each header. The VFS named here is the
// system's own with one change: the header of a WAL frame is held until the page that
// follows it arrives and both go out in one write. Anything else that reaches the file
// first (a read, a sync, a size, a lock, another write) sends the held header on its own
// before it, so every call sees the file as SQLite wrote it. Nothing is held past the
// write of a frame's page: a commit is whole in the file when SQLite publishes it.
// Failures: the system VFS's codes; a held header that cannot be written fails the call
//   that sends it.
// Threads: one registration per process, made on first use under a once flag.
#pragma once

namespace platform::sqlite {

// The VFS's name, registered with SQLite on first use (never as the default); null when
// it could not be registered (the caller opens with the default VFS).
const char* frameWritesVfsName();

} // namespace platform::sqlite

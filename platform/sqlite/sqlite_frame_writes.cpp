// platform/sqlite/sqlite_frame_writes.cpp - the frame-writing VFS over the system's

#include "platform/sqlite/sqlite_frame_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::sqlite {
namespace {

constexpr const char* kVfsName = "plim-frame-writes";
constexpr int kFrameHeaderSize = 24;
// The most the system VFS writes in one call (it takes a write's size modulo 128 KiB):
// frames go out before they would pass it, without waiting for their commit's last one.
constexpr int kHeldLimit = 0x1ffff;
// Pages of the database file read one behind the other (a large value's overflow pages,
// mostly written together) come from one read of this many bytes, not one read each.
constexpr int kReadAheadBytes = 64 * 1024;

// Our file, with the system VFS's file right behind it.
struct FrameFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
  bool mainDb; // the database file itself (read ahead), not a journal or a temporary file
  int heldError; // held frames that could not be sent, for the file's next call to give
  sqlite3_int64 heldAt; // where the held bytes go in the file
  unsigned char* held;  // whole frames, then perhaps one frame's header (sqlite3_malloc'd)
  int heldSize;
  bool pageDue;     // the held bytes end in a header
  bool commitFrame; // that header is a commit's last frame
  // Database file only: bytes [aheadAt, aheadAt + aheadSize) as read ahead in the current
  // transaction (sqlite3_malloc'd), and where the last read ended.
  unsigned char* ahead;
  int aheadSize;
  sqlite3_int64 aheadAt;
  sqlite3_int64 lastReadEnd;
};

sqlite3_vfs* systemVfs = nullptr;
// The file whose frames this thread holds. A connection works on one thread at a time,
// and while SQLite writes a commit's frames its calls on that thread are those writes;
// any other call of that thread, to any of its files (the WAL index published through
// the database file's barrier, a read, a sync), finds the frames in place: every call
// sends them first.
thread_local FrameFile* heldHere = nullptr;

FrameFile* of(sqlite3_file* file) { return reinterpret_cast<FrameFile*>(file); }
const sqlite3_io_methods* realOf(FrameFile* f) { return f->real->pMethods; }

// Sends what `f` holds in one write; the write's code.
int sendFrames(FrameFile* f) {
  if (heldHere == f)
    heldHere = nullptr;
  const int size = f->heldSize;
  f->heldSize = 0;
  f->pageDue = f->commitFrame = false;
  return size ? realOf(f)->xWrite(f->real, f->held, size, f->heldAt) : SQLITE_OK;
}

// Sends the frames this thread holds, if any; a failure is kept for their own file.
void sendHeld() {
  if (FrameFile* f = heldHere)
    if (int rc = sendFrames(f); rc != SQLITE_OK)
      f->heldError = rc;
}

// Before any call reaches a file: nothing held, and the file's own failed frames, if any.
int settle(FrameFile* f) {
  sendHeld();
  int rc = f->heldError;
  f->heldError = SQLITE_OK;
  return rc;
}

// Appends to what `f` holds; false when there is no room to be had.
bool hold(FrameFile* f, const void* buffer, int amount) {
  if (f->heldSize + amount > kHeldLimit)
    return false;
  if (!f->held) {
    f->held = static_cast<unsigned char*>(sqlite3_malloc(kHeldLimit));
    if (!f->held)
      return false;
  }
  std::memcpy(f->held + f->heldSize, buffer, static_cast<size_t>(amount));
  f->heldSize += amount;
  return true;
}

int frameClose(sqlite3_file* file) {
  FrameFile* f = of(file);
  int settled = settle(f);
  int rc = realOf(f)->xClose(f->real);
  sqlite3_free(f->held);
  f->held = nullptr;
  sqlite3_free(f->ahead);
  f->ahead = nullptr;
  return settled != SQLITE_OK ? settled : rc;
}

// What was read ahead is good only while the transaction that read it lasts: within it
// the pages SQLite takes from the database file do not change (a checkpoint copies no
// page this snapshot reads from the file), between transactions they may. Every lock
// call marks those bounds; a write or truncation by this connection (its checkpoint)
// drops it too.
void dropReadAhead(FrameFile* f) {
  f->aheadSize = 0;
  f->lastReadEnd = -1;
}

bool readAheadHas(const FrameFile* f, int amount, sqlite3_int64 offset) {
  return offset >= f->aheadAt && offset + amount <= f->aheadAt + f->aheadSize;
}

// Reads kReadAheadBytes at `offset`; false (nothing held) when that read fails. Past the
// file's end only what the file has is kept.
bool readAhead(FrameFile* f, sqlite3_int64 offset) {
  f->aheadSize = 0;
  if (!f->ahead) {
    f->ahead = static_cast<unsigned char*>(sqlite3_malloc(kReadAheadBytes));
    if (!f->ahead)
      return false;
  }
  int size = kReadAheadBytes;
  int rc = realOf(f)->xRead(f->real, f->ahead, kReadAheadBytes, offset);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 fileSize = 0;
    if (realOf(f)->xFileSize(f->real, &fileSize) != SQLITE_OK || fileSize <= offset)
      return false;
    size = static_cast<int>(std::min<sqlite3_int64>(fileSize - offset, kReadAheadBytes));
  } else if (rc != SQLITE_OK) {
    return false;
  }
  f->aheadAt = offset;
  f->aheadSize = size;
  return true;
}

int frameRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  if (!f->mainDb || amount <= 0 || amount > kReadAheadBytes / 4)
    return realOf(f)->xRead(f->real, buffer, amount, offset);
  const bool inOrder = offset == f->lastReadEnd;
  f->lastReadEnd = offset + amount;
  if (readAheadHas(f, amount, offset) ||
      (inOrder && readAhead(f, offset) && readAheadHas(f, amount, offset))) {
    std::memcpy(buffer, f->ahead + (offset - f->aheadAt), static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  return realOf(f)->xRead(f->real, buffer, amount, offset);
}

// Whether a frame's header is that of a commit's last frame (the database's size after
// the commit, non-zero, in its second word).
bool commitHeader(const void* header) {
  const auto* bytes = static_cast<const unsigned char*>(header);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int frameWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  FrameFile* f = of(file);
  const bool header = f->wal && amount == kFrameHeaderSize;
  // The next piece of the frames held (the page behind a header, or the next header) is
  // held too; a commit's frames go out together once its last page is in.
  if (heldHere == f && offset == f->heldAt + f->heldSize && header != f->pageDue &&
      hold(f, buffer, amount)) {
    f->pageDue = header;
    if (header) {
      f->commitFrame = commitHeader(buffer);
      return SQLITE_OK;
    }
    // Out when the commit is whole, or before the next frame would not fit.
    return f->commitFrame || f->heldSize + kFrameHeaderSize + amount > kHeldLimit ? sendFrames(f)
                                                                                   : SQLITE_OK;
  }
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  dropReadAhead(f);
  if (header) {
    f->heldAt = offset;
    if (hold(f, buffer, amount)) {
      f->pageDue = true;
      f->commitFrame = commitHeader(buffer);
      heldHere = f;
      return SQLITE_OK;
    }
  }
  return realOf(f)->xWrite(f->real, buffer, amount, offset);
}

// The rest pass through once nothing is held.
int frameTruncate(sqlite3_file* file, sqlite3_int64 size) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  dropReadAhead(f);
  return realOf(f)->xTruncate(f->real, size);
}
int frameSync(sqlite3_file* file, int flags) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xSync(f->real, flags);
}
int frameFileSize(sqlite3_file* file, sqlite3_int64* size) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xFileSize(f->real, size);
}
int frameLock(sqlite3_file* file, int level) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  dropReadAhead(f);
  return realOf(f)->xLock(f->real, level);
}
int frameUnlock(sqlite3_file* file, int level) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  dropReadAhead(f);
  return realOf(f)->xUnlock(f->real, level);
}
int frameCheckReserved(sqlite3_file* file, int* out) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xCheckReservedLock(f->real, out);
}
int frameFileControl(sqlite3_file* file, int op, void* arg) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xFileControl(f->real, op, arg);
}
int frameSectorSize(sqlite3_file* file) {
  FrameFile* f = of(file);
  sendHeld();
  return realOf(f)->xSectorSize(f->real);
}
int frameDevice(sqlite3_file* file) {
  FrameFile* f = of(file);
  sendHeld();
  return realOf(f)->xDeviceCharacteristics(f->real);
}
int frameShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xShmMap(f->real, region, size, extend, out);
}
int frameShmLock(sqlite3_file* file, int offset, int n, int flags) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  dropReadAhead(f);
  return realOf(f)->xShmLock(f->real, offset, n, flags);
}
void frameShmBarrier(sqlite3_file* file) {
  FrameFile* f = of(file);
  sendHeld();
  realOf(f)->xShmBarrier(f->real);
}
int frameShmUnmap(sqlite3_file* file, int deleteFlag) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xShmUnmap(f->real, deleteFlag);
}
int frameFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xFetch(f->real, offset, amount, out);
}
int frameUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  FrameFile* f = of(file);
  if (int rc = settle(f); rc != SQLITE_OK)
    return rc;
  return realOf(f)->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,           frameClose,      frameRead,        frameWrite,      frameTruncate,
    frameSync,   frameFileSize,   frameLock,        frameUnlock,     frameCheckReserved,
    frameFileControl, frameSectorSize, frameDevice, frameShmMap,     frameShmLock,
    frameShmBarrier,  frameShmUnmap,   frameFetch,  frameUnfetch,
};

int frameOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  FrameFile* f = of(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = systemVfs->xOpen(systemVfs, name, f->real, flags, outFlags);
  // SQLite closes a file only when its methods are set; a file we cannot serve (a system
  // file of an older method version) is not opened.
  if (!f->real->pMethods)
    return rc;
  if (f->real->pMethods->iVersion < 3) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->lastReadEnd = -1;
  f->base.pMethods = &kMethods;
  return rc;
}

int frameDelete(sqlite3_vfs*, const char* name, int syncDir) {
  sendHeld();
  return systemVfs->xDelete(systemVfs, name, syncDir);
}
int frameAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  sendHeld();
  return systemVfs->xAccess(systemVfs, name, flags, out);
}
int frameFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return systemVfs->xFullPathname(systemVfs, name, size, out);
}
void* frameDlOpen(sqlite3_vfs*, const char* name) { return systemVfs->xDlOpen(systemVfs, name); }
void frameDlError(sqlite3_vfs*, int size, char* out) { systemVfs->xDlError(systemVfs, size, out); }
void (*frameDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return systemVfs->xDlSym(systemVfs, handle, symbol);
}
void frameDlClose(sqlite3_vfs*, void* handle) { systemVfs->xDlClose(systemVfs, handle); }
int frameRandomness(sqlite3_vfs*, int size, char* out) {
  return systemVfs->xRandomness(systemVfs, size, out);
}
int frameSleep(sqlite3_vfs*, int micros) { return systemVfs->xSleep(systemVfs, micros); }
int frameCurrentTime(sqlite3_vfs*, double* out) { return systemVfs->xCurrentTime(systemVfs, out); }
int frameGetLastError(sqlite3_vfs*, int size, char* out) {
  return systemVfs->xGetLastError(systemVfs, size, out);
}
int frameCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return systemVfs->xCurrentTimeInt64(systemVfs, out);
}

sqlite3_vfs frameVfs{};
const char* registered = nullptr;
std::once_flag registration;

} // namespace

const char* frameWritesVfsName() {
  std::call_once(registration, [] {
    systemVfs = sqlite3_vfs_find(nullptr);
    if (!systemVfs || systemVfs->iVersion < 2 || !systemVfs->xCurrentTimeInt64)
      return;
    frameVfs.iVersion = 2;
    frameVfs.szOsFile = static_cast<int>(sizeof(FrameFile)) + systemVfs->szOsFile;
    frameVfs.mxPathname = systemVfs->mxPathname;
    frameVfs.zName = kVfsName;
    frameVfs.xOpen = frameOpen;
    frameVfs.xDelete = frameDelete;
    frameVfs.xAccess = frameAccess;
    frameVfs.xFullPathname = frameFullPathname;
    frameVfs.xDlOpen = frameDlOpen;
    frameVfs.xDlError = frameDlError;
    frameVfs.xDlSym = frameDlSym;
    frameVfs.xDlClose = frameDlClose;
    frameVfs.xRandomness = frameRandomness;
    frameVfs.xSleep = frameSleep;
    frameVfs.xCurrentTime = frameCurrentTime;
    frameVfs.xGetLastError = frameGetLastError;
    frameVfs.xCurrentTimeInt64 = frameCurrentTimeInt64;
    if (sqlite3_vfs_register(&frameVfs, 0) == SQLITE_OK)
      registered = kVfsName;
  });
  return registered;
}

} // namespace platform::sqlite

// platform/zipkit/zipkit.h - the ZIP kit: zip one member, count, inspect and extract members
//
// The kit's operations as the system drives them: process and per-thread start and
// release of its zip and unzip halves, zipping a file or a read callback's data into a
// new archive under a given member name (Deflate at the requested level), counting an
// archive's members, reading one member's information (stored name, encrypted flag,
// kind, sizes), and extracting one member to an exact path, into a folder, or into a
// write callback; an archive can also be written into memory and read from memory.
// Paths and member names are separate literal arguments: nothing is quoted, split or
// expanded as a wildcard.
// Paths may be written as the system writes them (drives, UNC, backslashes): each goes
// through resolvePath.
// Beneath: libzip for the archive format; members of at most kWholeMemberBytes are
// deflated and inflated whole by libdeflate, larger ones streamed through libzip's zlib
// Deflate; extracted data goes to a temp file created exclusively in the target's folder
// and renamed into place.
// Failures: every operation returns a kit code (0 success); kitErrorText gives its text.
// Security: archive data is outside input. A member whose name is empty, absolute, holds
// a ".." part or a control character, or that is a link, folder or device, is refused by
// every extraction; no folder is ever created from a member name; extraction stops at the
// caller's size limit and at the member's declared size, whichever is smaller.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zipkit {

// Members of at most this size are deflated and inflated whole in memory, in buffers
// each thread keeps; larger ones are streamed. 4 MiB is as far as the gateway keeps an
// archive in memory, so what it handles in memory takes the faster road, while a thread
// keeps at most four such buffers (about 16 MiB, faulted in only as far as used).
inline constexpr std::uint64_t kWholeMemberBytes = 4u << 20;

// Kit result codes. The numbers are ours and stable: callers trace them.
enum KitError : int {
  kKitOk = 0,
  kKitBadArgument = 1,
  kKitNotInitialised = 2,
  kKitNoMemory = 3,
  kKitArchiveOpen = 4,
  kKitNotZip = 5,
  kKitCorrupt = 6,
  kKitCrc = 7,
  kKitNoMember = 8,
  kKitEncrypted = 9,
  kKitUnsupported = 10,
  kKitArchiveWrite = 11,
  kKitSourceUnreadable = 12, // the file to add cannot be opened or read
  kKitCallbackFailed = 13,
  kKitUnsafeName = 14,
  kKitNotRegularFile = 15,
  kKitTooLarge = 16,
  kKitArchiveRead = 17,
  kKitMultiDisk = 18,
  kKitInternal = 19,
  kKitOutputWrite = 20,
};

// The text of a kit code; "unknown ZIP kit error" for a number the kit never returns.
const char *kitErrorText(int code);

// --- Process and thread state -------------------------------------------------------

// Reserves the zip (compress) or unzip (extract) half's process state; a second call
// does nothing. Without it, the half's calls return kKitNotInitialised.
bool zipProcessInit(HINSTANCE module);
bool unzipProcessInit(HINSTANCE module);
// Releases the half's process state (after the last call of the process).
void zipProcessEnd();
void unzipProcessEnd();

// Sets up the calling thread's state for the half (nesting counts); false when the
// half's process state is missing. A zip or unzip call that finds no thread state sets
// it up itself and keeps it until the thread ends.
bool zipThreadInit();
bool unzipThreadInit();
// Undoes one successful *ThreadInit of the calling thread.
void zipThreadEnd();
void unzipThreadEnd();

// --- Zipping --------------------------------------------------------------------------

// Message callback: a message number and text for each step; answering anything but 1
// stops the operation with kKitCallbackFailed.
using MessageProc = int (*)(void *user, int messageId, const char *text);
inline constexpr int kMessageAdding = 1; // text: the member name about to be added

// Read callback of a stream source: fill up to *size bytes and set *size to the number
// given; answer kStreamMore (more follows), kStreamLast (this was the last part; *size
// may be 0) or kStreamFailed.
using ReadProc = int (*)(void *user, BYTE *buffer, DWORD *size);
inline constexpr int kStreamLast = 0;
inline constexpr int kStreamFailed = 1;
inline constexpr int kStreamMore = 3;

struct ZipOptions {
  int level = 5; // 0 stores, 1 to 9 Deflate levels
  MessageProc message = nullptr;
  void *messageUser = nullptr;
};

// Writes a new archive at `archivePath` (replacing any file there, atomically) holding
// one member named `memberName` with the bytes of the file `sourcePath`.
// kKitSourceUnreadable when the source cannot be opened or read or is not a regular
// file; kKitUnsafeName when the member name would be refused on extraction. Blocks on
// file I/O; allocates libzip's buffers.
int zipFile(const std::string &archivePath, const std::string &sourcePath,
            const std::string &memberName, const ZipOptions &options = {});

// The same with the member's bytes taken from `read` (called until it answers
// kStreamLast or kStreamFailed; kStreamFailed gives kKitCallbackFailed).
int zipStream(const std::string &archivePath, const std::string &memberName, ReadProc read,
              void *readUser, const ZipOptions &options = {});

// The same into memory: `*archive` receives the whole archive's bytes (emptied first;
// on failure it holds nothing usable). No file is touched. Allocates the archive's size.
int zipStreamToMemory(const std::string &memberName, ReadProc read, void *readUser,
                      std::vector<BYTE> *archive, const ZipOptions &options = {});

// --- Unzipping ------------------------------------------------------------------------

inline constexpr DWORD kMemberEncrypted = 0x1; // MemberInfo::flags bit 0

enum class MemberKind { File, Folder, Link, Other };

struct MemberInfo {
  std::string name; // as stored (UTF-8), folder parts included
  DWORD flags = 0;
  MemberKind kind = MemberKind::File;
  std::uint64_t size = 0;           // declared uncompressed size
  std::uint64_t compressedSize = 0; // declared compressed size
  std::uint32_t crc = 0;
};

// The number of members of the archive.
int unzipCount(const std::string &archivePath, int *count);

// Information on member `index` (0-based); kKitNoMember past the last.
int unzipMemberInfo(const std::string &archivePath, int index, MemberInfo *info);

struct ExtractOptions {
  std::uint64_t maxSize = UINT64_MAX; // larger members give kKitTooLarge
};

// Writes member `index` to exactly `targetPath`: the data goes to a temp file in the
// target's folder, which replaces the target only when the whole member was read and
// its CRC matched; on any failure the target is untouched and no temp file remains.
int unzipToPath(const std::string &archivePath, int index, const std::string &targetPath,
                const ExtractOptions &options = {});

// Writes member `index` into `folder` under the last element of its stored name (see
// checkMemberName), with the same temp-and-rename rule. `extractedPath` (may be null)
// receives the path written.
int unzipToFolder(const std::string &archivePath, int index, const std::string &folder,
                  std::string *extractedPath, const ExtractOptions &options = {});

// Write callback of a stream sink: answer kStreamMore when all bytes were taken,
// kStreamFailed otherwise.
using WriteProc = int (*)(void *user, const BYTE *data, DWORD size);

// Hands member `index` to `write` in pieces; kKitCallbackFailed when it refuses one.
// The callback may have received part of the data when the call fails.
int unzipToCallback(const std::string &archivePath, int index, WriteProc write, void *writeUser,
                    const ExtractOptions &options = {});

// An archive read from bytes in memory, opened once for any number of calls on the
// thread that opened it. The bytes are not copied and must outlive the object. The
// same checks as the file forms: member names, kinds, sizes, CRCs.
class MemoryArchive {
public:
  MemoryArchive();
  ~MemoryArchive();
  MemoryArchive(const MemoryArchive &) = delete;
  MemoryArchive &operator=(const MemoryArchive &) = delete;

  // A kit code (kKitNotZip, kKitCorrupt, ...) when the bytes hold no readable archive;
  // no bytes at all read as an archive without members, as an empty file does.
  int open(std::span<const BYTE> bytes);
  // kKitBadArgument for the calls below before a successful open.
  int count(int *count) const;
  int memberInfo(int index, MemberInfo *info) const;
  // As unzipToCallback.
  int extractToCallback(int index, WriteProc write, void *writeUser,
                        const ExtractOptions &options = {}) const;
  // The same into `*bytes` (replaced; empty on failure). A member extracted whole is
  // inflated straight into it, without the thread's buffer or a copy; the caller bounds
  // the memory through the member's size and options.maxSize.
  int extractToMemory(int index, std::vector<BYTE> *bytes,
                      const ExtractOptions &options = {}) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name an extraction may use for a stored member name: its last element after "/"
// or "\". kKitUnsafeName when the stored name is empty, absolute ("/x", "\x", "C:..."),
// holds a ".." element or a control character, or ends in a separator, "." or "..".
int checkMemberName(std::string_view storedName, std::string *baseName);

} // namespace platform::zipkit

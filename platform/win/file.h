// platform/win/file.h - Windows file, folder and directory-listing calls
//
// CreateFileA and the calls on its HANDLE, the name-based calls (delete, move, copy,
// folders, attributes) and FindFirstFileA listings, with the Windows rules the system
// relies on: creation dispositions and their last-error codes, MoveFile refusing to
// replace, CopyFile's fail-if-exists, RemoveDirectory only when empty, read-only files
// refusing deletion and replacement, "*.*" matching names without a dot, and names
// compared without regard to case. Every path goes through resolvePath.
// Share modes are accepted and not enforced: Linux has no mandatory sharing locks.
// CreateFileA follows symbolic links as Windows follows reparse points; new files are
// 0600 and new folders 0700 unless a caller asks for a mode through the platform calls,
// or their folder has a default access list, which then gives them their rights
// (security.h), as inherited entries do on Windows.
// FILE_ATTRIBUTE_READONLY is the absence of every write bit; such a file refuses write
// access through CreateFileA to every caller, root too, as Windows refuses it.
// Listings leave out "." and "..", and are sorted by name without regard to case.
// Beneath: open(2), pread/pwrite, lseek, ftruncate, fsync, renameat2, link, unlink,
//   mkdir, rmdir, stat/statx, chmod, opendir.
// Failures: INVALID_HANDLE_VALUE, FALSE, INVALID_FILE_ATTRIBUTES, INVALID_FILE_SIZE or
//   INVALID_SET_FILE_POINTER with the last error set from errno (a missing folder on
//   the way reads ERROR_PATH_NOT_FOUND, a missing final name ERROR_FILE_NOT_FOUND) or
//   from resolvePath's code.
#pragma once

#include "platform/base/time.h"
#include "platform/base/types.h"
#include "platform/win/access_rights.h"

#include <string_view>

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFFu))

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFFu))
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFFu))

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// Positioned I/O: with a non-null OVERLAPPED, ReadFile and WriteFile work at Offset
// (and OffsetHigh) synchronously and leave the file pointer alone.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED *;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA *;
using PWIN32_FIND_DATAA = WIN32_FIND_DATAA *;

// CREATE_NEW on an existing file fails with ERROR_FILE_EXISTS; CREATE_ALWAYS and
// OPEN_ALWAYS succeed on an existing file with the last error ERROR_ALREADY_EXISTS (0
// when they created it); TRUNCATE_EXISTING needs GENERIC_WRITE. A folder cannot be
// opened (ERROR_ACCESS_DENIED). FILE_ATTRIBUTE_READONLY on creation makes the file
// read-only. The handle is closed by CloseHandle; O_CLOEXEC.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Reads until `toRead` bytes or the end of the file; *read 0 with TRUE at the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Writes everything or fails (a full disk is ERROR_DISK_FULL with *written the part done).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);

// Without `distanceHigh` the distance is a signed 32-bit value; with it the two halves
// form a signed 64-bit one and *distanceHigh receives the new position's high half.
// A position before the start fails with ERROR_NEGATIVE_SEEK. On success the last error
// is NO_ERROR, since a position's low half may equal INVALID_SET_FILE_POINTER.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod);
// Cuts or extends the file at the current position.
BOOL SetEndOfFile(HANDLE file);
// Low half of the size; the high half in *sizeHigh when given. The last error is
// NO_ERROR on success, for sizes whose low half equals INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL FlushFileBuffers(HANDLE file);
// Any of the three may be null. Creation time is the birth time where the file system
// keeps one, else the last write time.
BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                 LPFILETIME lastWriteTime);

// A folder or a read-only file fails with ERROR_ACCESS_DENIED.
BOOL DeleteFileA(LPCSTR fileName);
// Moves a file or folder; never replaces an existing target (ERROR_ALREADY_EXISTS).
// A file moves to another file system by copying.
BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName);
// MOVEFILE_REPLACE_EXISTING replaces a file target atomically (a folder or read-only
// target: ERROR_ACCESS_DENIED); MOVEFILE_COPY_ALLOWED lets a file move to another file
// system (else ERROR_NOT_SAME_DEVICE); MOVEFILE_WRITE_THROUGH syncs the result.
// MOVEFILE_DELAY_UNTIL_REBOOT is not supported (ERROR_NOT_SUPPORTED).
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
// Copies data and permission bits. An existing target is refused with ERROR_FILE_EXISTS
// when failIfExists is set; else replaced atomically (a read-only target:
// ERROR_ACCESS_DENIED). The copy is made under a temporary name beside the target and
// renamed into place, so a reader never sees half a file.
BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);

// ERROR_ALREADY_EXISTS when the name exists; ERROR_PATH_NOT_FOUND when the parent is
// missing. The DACL of the attributes' descriptor becomes the folder's access lists
// (security.h); a DACL that cannot be set leaves no folder behind and gives its error.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// Only an empty folder (ERROR_DIR_NOT_EMPTY); a file: ERROR_DIRECTORY.
BOOL RemoveDirectoryA(LPCSTR pathName);

// _DIRECTORY for folders; _READONLY for files without write bits; _NORMAL for other files;
// and _HIDDEN for a name beginning with a dot, _SYSTEM for a device, a pipe or a socket.
DWORD GetFileAttributesA(LPCSTR fileName);
// FILE_ATTRIBUTE_READONLY drops every write bit; its absence gives the owner write
// access back. Other attributes are accepted and not kept. Folders keep their bits.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes);

// Lists the entries of the pattern's folder whose names match its last component:
// "*" and "*.*" match every name; '*' any run of characters, '?' one; a pattern ending
// in ".*" also matches names without a dot; a literal name matches itself. Case is
// ignored. The listing is taken at this call. Nothing matching: ERROR_FILE_NOT_FOUND;
// no such folder: ERROR_PATH_NOT_FOUND; wildcards before the last component:
// ERROR_INVALID_NAME. Allocates the listing; the handle is closed by FindClose.
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData);
// The next entry, or FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findData);
BOOL FindClose(HANDLE findFile);

namespace platform::win {

// CreateFileA with the permission bits a created file gets (CreateFileA uses 0600),
// for platform areas that lay out files other accounts must read.
HANDLE createFileWithMode(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition,
                          DWORD flagsAndAttributes, unsigned mode);

// CreateDirectoryA with the permission bits of the new folder (CreateDirectoryA: 0700).
BOOL createDirectoryWithMode(LPCSTR pathName, unsigned mode);

// Whether `name` matches the FindFirstFileA pattern `pattern` (the rules above).
bool matchesFindPattern(std::string_view pattern, std::string_view name);

} // namespace platform::win

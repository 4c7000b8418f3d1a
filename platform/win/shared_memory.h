// platform/win/shared_memory.h - named shared memory: CreateFileMappingA, MapViewOfFile
//
// Page-file mappings (file handle INVALID_HANDLE_VALUE) with a name, shared by the
// processes of one machine. CreateFileMappingA makes the block, zero-filled, owned by
// the calling account, with the access list of the attributes' descriptor (security.h:
// for example Everyone read, the own account all: others may open it for reading
// only); without a descriptor only the owner may open it. A name already in use gives
// a handle to the existing block and ERROR_ALREADY_EXISTS when the caller's account
// made it (or root, with no one else allowed to write it); a block another account
// made first is refused with ERROR_ACCESS_DENIED, as its maker would keep its rights. OpenFileMappingA opens an
// existing block for FILE_MAP_READ or FILE_MAP_WRITE. A view stays valid after its
// handle is closed, until UnmapViewOfFile.
// Lifetime: the name goes when the last handle and view of every process have gone,
// as on Windows; a process that dies holding one leaves the block until another
// holder closes, or a creator takes the name again.
// Names: "Global\" and "Local\" prefixes are accepted and mean the same; a name is
// kept per machine root, so two machines of a test share nothing.
// Beneath: shm_open (/dev/shm), ftruncate, mmap, and a shared flock per holder so the
//   last one can tell that it is last (it then shm_unlinks the name).
// Failures: NULL with the last error: ERROR_INVALID_PARAMETER (no name, size 0 for a
//   new block, a protection other than PAGE_READONLY/PAGE_READWRITE, a file handle),
//   ERROR_FILE_NOT_FOUND (OpenFileMappingA of a name not in use), ERROR_ACCESS_DENIED
//   (the block's list does not let the caller in), ERROR_INVALID_HANDLE.
//   MapViewOfFile: NULL, ERROR_ACCESS_DENIED for write on a block opened for reading.
#pragma once

#include "platform/base/types.h"

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define SEC_COMMIT 0x08000000u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// numberOfBytesToMap 0: the whole block from the offset.
LPVOID MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh,
                     DWORD fileOffsetLow, SIZE_T numberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

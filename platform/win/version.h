// platform/win/version.h - version resources: the product version of a module file
//
// Every program and library that links platform_win carries one version block,
// written at build time from the project version in the top CMakeLists.txt: the
// strings ProductVersion and FileVersion in Windows' "4, 2, 0, 0" form, LegalCopyright
// (the project's copyright line), and one
// translation, US English in code page 1252 (0x0409, 0x04E4). The calls below find
// that block by reading the module's file, so they work for any module path, as on
// Windows.
// Queries (VerQueryValueA, case-insensitive): "\VarFileInfo\Translation" gives the
// translation (a WORD language and a WORD code page, 4 bytes);
// "\StringFileInfo\<lang><cp>\ProductVersion", "...\FileVersion" and "...\LegalCopyright"
// (as "%04x%04x")
// give a NUL-terminated string, its length counted with the NUL.
// Beneath: the file mapped read-only (mmap) and searched for the block's marker.
// Failures: 0/FALSE with ERROR_FILE_NOT_FOUND or another errno mapping (unreadable
// file), ERROR_ACCESS_DENIED (not a regular file), ERROR_RESOURCE_TYPE_NOT_FOUND (a file without a
// block), ERROR_INSUFFICIENT_BUFFER (GetFileVersionInfoA given less than GetFileVersionInfoSizeA
// asked for: Windows would truncate, leaving VerQueryValueA to read past the caller's buffer),
// ERROR_INVALID_DATA (VerQueryValueA given no version data), ERROR_RESOURCE_NAME_NOT_FOUND (no such
// value).
#pragma once

#include "platform/base/types.h"

// Size of the data GetFileVersionInfoA returns for the file; *handle is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
// Fills `data` (of `length` bytes) with the file's version data; `handle` is ignored.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD length, LPVOID data);
// Points *buffer into `block` (data from GetFileVersionInfoA) at the value named by
// `subBlock`; *length receives its size (bytes for Translation, characters with the
// NUL for strings).
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, UINT *length);

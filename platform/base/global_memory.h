// platform/base/global_memory.h - GlobalAlloc and its calls: memory handed between modules
//
// Windows hands data between a program and the libraries it loads (a data object's
// rendering, a clipboard's contents) in global memory: a handle from GlobalAlloc that
// either side locks to reach the bytes, unlocks, and frees. Here a handle is the address
// of a small header in front of the bytes, checked by a mark, so every copy of the
// layer built from these sources (the program's, and a plug-in's own) reads another's
// handles, and all of them free through the one C heap of the process. Blocks never
// move; the lock count is kept as Windows keeps it for moveable blocks.
// Beneath: calloc/malloc/free.
// Failures: GlobalAlloc gives null with ERROR_NOT_ENOUGH_MEMORY; the other calls given a
//   handle that is not a live block give null/0/FALSE with ERROR_INVALID_HANDLE.
#pragma once

#include "platform/base/types.h"

using HGLOBAL = HANDLE;

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L // GlobalUnlock of a block that holds no lock
#endif

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's bytes; each lock counts until its GlobalUnlock.
LPVOID GlobalLock(HGLOBAL memory);
// TRUE while other locks remain; FALSE with NO_ERROR once the count is zero.
BOOL GlobalUnlock(HGLOBAL memory);
// The size asked for at GlobalAlloc.
SIZE_T GlobalSize(HGLOBAL memory);
// Frees the block; null on success, the handle when it is not a block.
HGLOBAL GlobalFree(HGLOBAL memory);

// platform/base/local_memory.h - LocalAlloc/LocalFree, the heap behind allocated buffers
//
// Windows calls that allocate a buffer for their caller (FormatMessageA with
// FORMAT_MESSAGE_ALLOCATE_BUFFER) hand out LocalAlloc blocks, which the caller frees
// with LocalFree. Only fixed blocks exist here: an HLOCAL is the block's address.
// Beneath: malloc/calloc/free.
// Failures: LocalAlloc returns null with ERROR_NOT_ENOUGH_MEMORY.
#pragma once

#include "platform/base/types.h"

using HLOCAL = void *;

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// flags: LMEM_FIXED, optionally LMEM_ZEROINIT. A size of 0 still gives a block.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block from LocalAlloc (null is allowed); returns null.
HLOCAL LocalFree(HLOCAL block);

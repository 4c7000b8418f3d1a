// platform/base/local_memory.cpp - LocalAlloc/LocalFree over the C heap

#include "platform/base/local_memory.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdlib>

// Wraps the C heap; a size of 0 is raised to 1 because malloc(0) may return null, which callers
// would take for a failure.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  const SIZE_T size = bytes == 0 ? 1 : bytes;
  void *block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (!block)
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

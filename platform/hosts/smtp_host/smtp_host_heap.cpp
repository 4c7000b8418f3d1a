// platform/hosts/smtp_host/smtp_host_heap.cpp - large per-message buffers kept in the heap
//
// See the header.
// Beneath: glibc's mallopt.

#include "platform/hosts/smtp_host/smtp_host_heap.h"

#include <malloc.h>

namespace platform::hosts::smtp {

void keepLargeBlocksInHeap() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
}

} // namespace platform::hosts::smtp

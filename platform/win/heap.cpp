// platform/win/heap.cpp - the heap's trim and mapping thresholds

#include "platform/win/heap.h"

#include <malloc.h>

#include <climits>

namespace platform::win {

void keepFreedHeapMemory(std::size_t blockBytes, std::size_t keptBytes) {
  auto clamp = [](std::size_t bytes) {
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
  };
  // Setting either fixes both: glibc no longer moves them with the blocks it sees freed.
  (void)mallopt(M_MMAP_THRESHOLD, clamp(blockBytes));
  (void)mallopt(M_TRIM_THRESHOLD, clamp(keptBytes));
}

} // namespace platform::win

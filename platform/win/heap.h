// platform/win/heap.h - how much freed memory the process's heap keeps for reuse
//
// By default the C heap gives freed memory back to the system as soon as a little has
// gathered at its top, and serves each block above 128 KiB from a mapping of its own
// that goes back when freed. Giving memory back makes the system drop the process's
// address translations on every processor that runs one of its threads, an
// interruption of all of them; a thread that allocates and frees large buffers in a loop
// while other threads work pays it at every turn. keepFreedHeapMemory lets the heap keep
// what is freed, up to a bound, for the next allocations.
// Beneath: glibc's mallopt (M_TRIM_THRESHOLD, M_MMAP_THRESHOLD), process-wide.
// Failures: none (a setting the heap refuses leaves its default).
#pragma once

#include <cstddef>

namespace platform::win {

// Blocks up to `blockBytes` come from the heap, and up to `keptBytes` of freed memory at
// its top stay with the process. Process-wide; any thread; takes the heap's locks.
void keepFreedHeapMemory(std::size_t blockBytes, std::size_t keptBytes);

} // namespace platform::win

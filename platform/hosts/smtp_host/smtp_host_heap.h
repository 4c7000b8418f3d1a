// platform/hosts/smtp_host/smtp_host_heap.h - large per-message buffers kept in the heap
//
// Every message needs buffers of its own size (its content, the sinks' copies,
// archives, the compressor's state) that malloc would map afresh and unmap again per
// message: each fresh page then faults in, and each unmap in a process with several
// threads makes every CPU that runs one of them flush its TLB. Kept in the heaps, the
// same memory serves the next message; the peak stays what the messages held at once
// need. Blocks over kMappedBlockBytes are still mapped (their cost is small beside
// their own work, and what a heap would keep of them would add to the peak of the
// messages that follow), and a heap hands back its free memory once it holds more than
// kKeptFreeBytes.
// For the sink worker, whose threads do the work. The milter front is left as it is:
// it only collects and hands on a message, and what its many session threads' heaps
// kept of a large message's growing buffer would raise its peak.
// Call once, before the process starts its threads.
#pragma once

#include <cstddef>

namespace platform::hosts::smtp {

inline constexpr size_t kMappedBlockBytes = 8u << 20;
inline constexpr size_t kKeptFreeBytes = 16u << 20;

void keepLargeBlocksInHeap();

} // namespace platform::hosts::smtp

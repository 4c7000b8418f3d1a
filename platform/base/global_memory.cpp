// platform/base/global_memory.cpp - global memory blocks over the C heap

#include "platform/base/global_memory.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The layout every copy of the layer shares; change the mark when it changes.
constexpr std::uint64_t kLiveMark = 0x31424C4247494C50ULL; // "PLIGBLB1"
constexpr std::uint64_t kFreedMark = 0;

// The alignment also rounds the header's size up to a multiple of 16, so the bytes behind it keep
// that alignment.
struct alignas(16) GlobalBlock {
  std::uint64_t mark;
  SIZE_T size;
  std::atomic<int> locks;
};

// Sets the last error itself, so callers only return their own failure value.
GlobalBlock *blockOf(HGLOBAL memory) {
  auto *block = static_cast<GlobalBlock *>(memory);
  if (!block || block->mark != kLiveMark) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block;
}

} // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // Without this test the sum below could wrap and allocate too little.
  if (bytes > SIZE_MAX - sizeof(GlobalBlock)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SIZE_T total = sizeof(GlobalBlock) + bytes;
  void *raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, total) : std::malloc(total);
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Constructs the header in place, starting the atomic's lifetime; zeroed bytes behind it stay
  // untouched.
  auto *block = new (raw) GlobalBlock{kLiveMark, bytes, {0}};
  return block;
}

LPVOID GlobalLock(HGLOBAL memory) {
  GlobalBlock *block = blockOf(memory);
  if (!block)
    return nullptr;
  block->locks.fetch_add(1);
  // One whole header further on, where the caller's bytes begin.
  return block + 1;
}

BOOL GlobalUnlock(HGLOBAL memory) {
  GlobalBlock *block = blockOf(memory);
  if (!block)
    return FALSE;
  int before = block->locks.load();
  // A failed exchange reloads before, so the count never drops below zero even when threads unlock
  // together.
  while (before > 0 && !block->locks.compare_exchange_weak(before, before - 1)) {
  }
  // before is the count prior to this call: 2 gives TRUE, 1 gives FALSE with NO_ERROR, 0 gives
  // FALSE with ERROR_NOT_LOCKED.
  if (before > 1)
    return TRUE;
  SetLastError(before == 1 ? NO_ERROR : ERROR_NOT_LOCKED);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  GlobalBlock *block = blockOf(memory);
  return block ? block->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  GlobalBlock *block = blockOf(memory);
  if (!block)
    return memory;
  block->mark = kFreedMark;
  block->~GlobalBlock();
  std::free(block);
  return nullptr;
}

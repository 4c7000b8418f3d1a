// platform/mapi/mapi_alloc.cpp - MAPI buffers: one header per block, more-blocks on a list
//
// Each block is preceded by a 32-byte header (keeping the caller's part 16-byte
// aligned). A root block heads a lock-free list of the blocks made on it; freeing the
// root walks the list.

#include "platform/mapi/mapi_alloc.h"

#include "platform/mapi/mapi_error.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uint32_t kRootMagic = 0x4D415049;  // "MAPI"
constexpr std::uint32_t kMoreMagic = 0x4D4F5245;  // "MORE"
constexpr std::uint32_t kFreedMagic = 0x44454144; // "DEAD"

struct alignas(16) BlockHeader {
  std::uint32_t magic;
  std::uint32_t size;
  BlockHeader* next;                   // more-blocks: the next on the root's list
  std::atomic<BlockHeader*> moreHead; // root: the newest more-block
};
static_assert(sizeof(BlockHeader) == 32, "header keeps 16-byte alignment");

BlockHeader* headerOf(void* buffer) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(buffer) - sizeof(BlockHeader));
}

BlockHeader* allocateBlock(ULONG size, std::uint32_t magic) {
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
  if (!raw)
    return nullptr;
  auto* header = new (raw) BlockHeader{magic, size, nullptr, {nullptr}};
  return header;
}

} // namespace

SCODE MAPIAllocateBuffer(ULONG size, LPVOID* buffer) {
  if (!buffer)
    return MAPI_E_INVALID_PARAMETER;
  *buffer = nullptr;
  BlockHeader* header = allocateBlock(size, kRootMagic);
  if (!header)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *buffer = header + 1;
  return S_OK;
}

SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID* buffer) {
  if (!buffer)
    return MAPI_E_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!parent)
    return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = headerOf(parent);
  if (root->magic != kRootMagic)
    return MAPI_E_INVALID_PARAMETER;
  BlockHeader* header = allocateBlock(size, kMoreMagic);
  if (!header)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  BlockHeader* head = root->moreHead.load(std::memory_order_relaxed);
  do {
    header->next = head;
  } while (!root->moreHead.compare_exchange_weak(head, header, std::memory_order_release,
                                                 std::memory_order_relaxed));
  *buffer = header + 1;
  return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID buffer) {
  if (!buffer)
    return 0;
  BlockHeader* root = headerOf(buffer);
  if (root->magic != kRootMagic)
    return 0;
  root->magic = kFreedMagic;
  BlockHeader* more = root->moreHead.load(std::memory_order_acquire);
  while (more) {
    BlockHeader* next = more->next;
    more->magic = kFreedMagic;
    more->~BlockHeader();
    std::free(more);
    more = next;
  }
  root->~BlockHeader();
  std::free(root);
  return 0;
}

// platform/mapi/tests/mapi_alloc_test.cpp - MAPI buffers and their linked allocations

#include "platform/mapi/mapi_alloc.h"

#include "platform/mapi/mapi_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Checks the buffer allocator's promises (16-byte alignment, zeroed memory, blocks linked to a
// parent, refusal of null arguments, use from several threads) and the lookup of MAPI error names
// and texts.
TEST(MapiAlloc, BuffersAreAlignedZeroedAndFreedWithTheirMoreBlocks) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(40, &root), S_OK);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(root) % 16, 0u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(static_cast<unsigned char*>(root)[i], 0) << "byte " << i;
  std::vector<void*> more;
  for (int i = 0; i < 10; ++i) {
    void* block = nullptr;
    // Sizes run 1, 8, 15 up to 64, so alignment is checked for odd sizes as well as multiples of
    // 16.
    ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>(i * 7 + 1), root, &block), S_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    more.push_back(block);
  }
  // A more-block is freed with its parent, never on its own.
  EXPECT_EQ(MAPIFreeBuffer(more[3]), 0u);
  EXPECT_EQ(MAPIFreeBuffer(root), 0u);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
}

TEST(MapiAlloc, RefusesMissingPointers) {
  EXPECT_EQ(MAPIAllocateBuffer(8, nullptr), MAPI_E_INVALID_PARAMETER);
  // Starts as a non-null dummy, so the check below proves that a failed call clears the output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPIAllocateMore(8, nullptr, &out), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
}

// Four threads link 500 blocks each to one parent, so its list of blocks is changed concurrently.
TEST(MapiAlloc, MoreBlocksFromSeveralThreads) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &root), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([root] {
      for (int i = 0; i < 500; ++i) {
        void* block = nullptr;
        ASSERT_EQ(MAPIAllocateMore(16, root, &block), S_OK);
        static_cast<char*>(block)[0] = 1;
      }
    });
  // Freeing the root releases the linked blocks, so each thread must have finished first.
  for (auto& thread : threads)
    thread.join();
  MAPIFreeBuffer(root);
}

TEST(MapiError, NamesAndTexts) {
  EXPECT_EQ(platform::mapi::mapiErrorName(MAPI_E_NOT_FOUND), "MAPI_E_NOT_FOUND");
  EXPECT_EQ(static_cast<std::uint32_t>(MAPI_E_NOT_FOUND), 0x8004010Fu);
  EXPECT_EQ(static_cast<std::uint32_t>(MAPI_W_ERRORS_RETURNED), 0x00040380u);
  EXPECT_EQ(platform::mapi::mapiErrorName(MAPI_W_ERRORS_RETURNED), "MAPI_W_ERRORS_RETURNED");
  EXPECT_FALSE(platform::mapi::mapiErrorText(MAPI_E_OBJECT_CHANGED).empty());
  // An unknown code gives an empty name, not a made-up one.
  EXPECT_TRUE(platform::mapi::mapiErrorName(0x80041234).empty());
}

} // namespace

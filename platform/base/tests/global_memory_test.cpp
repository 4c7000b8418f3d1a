// platform/base/tests/global_memory_test.cpp - global memory blocks: locks, sizes, bad handles

#include "platform/base/global_memory.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GlobalMemory, ABlockIsLockedUnlockedAndFreed) {
  // GHND combines a movable block with zero-filling, hence the check for zeros below.
  HGLOBAL block = GlobalAlloc(GHND, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 1000u);
  auto *bytes = static_cast<unsigned char *>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  unsigned char zeros[1000] = {};
  EXPECT_EQ(std::memcmp(bytes, zeros, sizeof zeros), 0) << "GMEM_ZEROINIT";
  // This second lock raises the count to two, so the first unlock still reports a lock and the
  // next one releases it.
  EXPECT_EQ(GlobalLock(block), bytes) << "the block never moves";
  EXPECT_TRUE(GlobalUnlock(block)) << "one lock left";
  // Unlocking returns FALSE both when the last lock goes and when there was none; only the last
  // error tells them apart. A stale code is planted first to prove that the call resets it.
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR)) << "the last lock went";
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(GlobalMemory, WhatIsNoBlockIsRefused) {
  int notABlock[16] = {};
  HGLOBAL fake = notABlock;
  EXPECT_EQ(GlobalLock(fake), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalSize(fake), 0u);
  // GlobalFree signals failure by handing the handle back and success by returning null.
  EXPECT_EQ(GlobalFree(fake), fake);
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  HGLOBAL empty = GlobalAlloc(GMEM_FIXED, 0);
  ASSERT_NE(empty, nullptr) << "a block of no bytes is still a block";
  // A size of 0 is also what a bad handle gives, so the null from GlobalFree is what confirms a
  // real block.
  EXPECT_EQ(GlobalSize(empty), 0u);
  EXPECT_EQ(GlobalFree(empty), nullptr);
}

} // namespace

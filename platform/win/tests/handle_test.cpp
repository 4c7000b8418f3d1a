// platform/win/tests/handle_test.cpp - handle table: lookup, typed lookup, close

#include "platform/win/handle.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

namespace {
// Reports its destruction through a flag owned by the test, since the object can't be asked once
// it is gone. The flag must outlive the object.
struct Probe : platform::win::KernelObject {
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }
  bool* destroyed_;
};
// Never registered; it serves as the wrong type, for which a lookup of a valid handle must give
// null.
struct Other : platform::win::KernelObject {};
} // namespace

TEST(Handle, LookupTypedAndClose) {
  bool destroyed = false;
  HANDLE h = platform::win::registerHandle(std::make_shared<Probe>(&destroyed));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_NE(platform::win::lookupHandleAs<Probe>(h), nullptr);
  EXPECT_EQ(platform::win::lookupHandleAs<Other>(h), nullptr);
  {
    // This reference keeps the object alive after the close has ended the handle; the destructor
    // runs at the end of the block.
    auto kept = platform::win::lookupHandle(h);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(destroyed) << "an object in use outlives its handle";
  }
  EXPECT_TRUE(destroyed);
  SetLastError(0);
  // Closing the same value twice must fail, not touch another object.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handle, UniqueHandleClosesAtScopeEnd) {
  bool destroyed = false;
  {
    // No other reference is kept, so closing the handle at the end of the block must destroy the
    // object.
    platform::win::UniqueHandle holder(
        platform::win::registerHandle(std::make_shared<Probe>(&destroyed)));
    EXPECT_TRUE(holder.valid());
  }
  EXPECT_TRUE(destroyed);
}

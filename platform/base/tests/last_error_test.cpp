// platform/base/tests/last_error_test.cpp - per-thread last error and the errno table

#include "platform/base/last_error.h"

#include "platform/base/hresult.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // A value the thread cannot read by default, so finding ERROR_SUCCESS afterwards proves that the
  // thread ran and started with a clean slot of its own.
  DWORD seenByOther = 1234;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  });
  // The join must come before seenByOther is read, since the other thread writes it without a
  // lock.
  other.join();
  EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(LastError, ErrnoTable) {
  struct Case {
    int err;
    DWORD want;
  } cases[] = {
      {0, ERROR_SUCCESS},           {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ERROR_DISK_FULL},     {EINVAL, ERROR_INVALID_PARAMETER},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {EXDEV, ERROR_NOT_SAME_DEVICE},
      {ETXTBSY, ERROR_SHARING_VIOLATION}, {EFBIG, ERROR_FILE_TOO_LARGE},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME}, {12345, ERROR_GEN_FAILURE},
  };
  // The last row, 12345, is no errno value and shows the fallback: an unlisted number becomes
  // ERROR_GEN_FAILURE.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win32ErrorFromErrno(c.err), c.want) << "errno " << c.err;
  }
}

TEST(HResult, FromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  // Zero is mapped to S_OK as it stands; adding the failure bit and facility, as 5 becomes
  // 0x80070005, would turn success into an error.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_TRUE(FAILED(E_FAIL));
  // Success is judged by the sign, so S_FALSE, which is 1, still counts as success.
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

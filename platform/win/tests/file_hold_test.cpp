// platform/win/tests/file_hold_test.cpp - the sharing-denied hold, in one process and across two

#include "platform/win/file_hold.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::win::ExclusiveFileHold;

// Every test runs in a fresh directory that TearDown deletes with all its content, so a lock file
// left by one test can't decide the outcome of another.
class FileHoldTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array; dir_ can be
    // set only after the call, when the final name is known.
    char pattern[] = "/tmp/plim_file_hold_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileHoldTest, ASecondHoldIsRefusedUntilTheFirstGoes) {
  // The second argument decides what happens when the file is absent: with false the call fails,
  // with true, as below, it creates the file.
  auto missing = ExclusiveFileHold::take(path("lock"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.code(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  auto first = ExclusiveFileHold::take(path("lock"), true);
  ASSERT_TRUE(first) << first.detail();
  EXPECT_TRUE(first->held());
  // Both holds belong to one process here, so the refusal can't rest on a lock that conflicts only
  // between processes.
  auto second = ExclusiveFileHold::take(path("lock"), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.code(), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  ExclusiveFileHold moved = std::move(*first);
  EXPECT_FALSE(ExclusiveFileHold::take(path("lock"), false)); // the hold moved, not ended
  // Releasing frees the file but doesn't delete it, which is why the third take succeeds with
  // false.
  moved.release();
  EXPECT_TRUE(std::filesystem::exists(path("lock")));
  auto third = ExclusiveFileHold::take(path("lock"), false);
  EXPECT_TRUE(third);
}

TEST_F(FileHoldTest, AnotherProcessesHoldEndsWithThatProcess) {
  // The pipe orders the two processes: the parent goes on only after the child has tried to take
  // the hold and reported the result.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto hold = ExclusiveFileHold::take(path("complock"), true);
    char byte = hold ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    // The child never returns into the test framework, and SIGKILL runs no destructors, so the
    // hold can end only through the kernel's cleanup of the process.
    pause(); // killed by the test
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes read return 0 instead of
  // blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, '1');
  auto whileHeld = ExclusiveFileHold::take(path("complock"), false);
  EXPECT_FALSE(whileHeld);
  EXPECT_EQ(whileHeld.code(), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  // Killed, not closed: the file stays behind, free.
  kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; waiting until the child is gone keeps the take below from racing
  // with its exit.
  waitpid(child, &status, 0);
  EXPECT_TRUE(std::filesystem::exists(path("complock")));
  EXPECT_TRUE(ExclusiveFileHold::take(path("complock"), false));
}

} // namespace

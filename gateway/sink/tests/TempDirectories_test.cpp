// gateway/sink/tests/TempDirectories_test.cpp - work folders, failed removals and their retry

#include "gateway/sink/TempDirectories.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Exercises the removal of work folders: a file left inside makes a deletion fail, and the tests
// then check what is recorded under a thread's id and what a later retry or sweep removes. A
// GatewayMachine comes first in each test, since the work folder is expected directly under that
// machine's temp folder. A failed creation is reported here and gives an empty string.
std::string newFolder() {
  auto folder = QarvTempDirectories::CreateWorkFolder({});
  EXPECT_TRUE(folder) << folder.detail();
  return folder ? folder.value() : std::string();
}

TEST(TempDirectories, WorkFolderIsPrivateAndCleanedUp) {
  gwtest::GatewayMachine machine;
  QarvTempDirectories directories;
  std::string folder = newFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(machine.tempFolder()));
  std::string file = folder + "/" + kWorkZipName;
  std::ofstream(file) << "zip";
  // The folder still holds the zip at this point, so it can only vanish if the file is deleted
  // too.
  directories.PerformCleanUp(file, folder, 1);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(directories.RecordedFor(GetCurrentThreadId()).empty());
}

TEST(TempDirectories, FailedRemovalIsRetriedOnceByItsThread) {
  gwtest::GatewayMachine machine;
  QarvTempDirectories directories;
  DWORD thread = GetCurrentThreadId();
  std::string busy = newFolder();
  std::string stubborn = newFolder();
  std::ofstream(busy + "/left") << "x";
  std::ofstream(stubborn + "/left") << "x";

  directories.DeleteQarvDirectory(busy, 2);
  ASSERT_EQ(directories.RecordedFor(thread), std::vector<std::string>{busy})
      << "the first failure makes the thread's entry";
  directories.DeleteQarvDirectory(stubborn, 3);
  ASSERT_EQ(directories.RecordedFor(thread), (std::vector<std::string>{busy, stubborn}));

  // Another thread's retry leaves this thread's record alone.
  std::thread([&] { directories.RetryForThisThread(); }).join();
  EXPECT_EQ(directories.RecordedFor(thread).size(), 2u);

  // Only `busy` is emptied, so a single retry shows both outcomes: `busy` goes, while `stubborn`
  // fails again and still leaves the record.
  fs::remove(busy + "/left");
  directories.RetryForThisThread();
  EXPECT_FALSE(fs::exists(busy)) << "removed at the retry";
  EXPECT_TRUE(fs::exists(stubborn));
  EXPECT_TRUE(directories.RecordedFor(thread).empty()) << "each folder is tried once more only";
}

TEST(TempDirectories, SweepTriesEveryThreadsFolders) {
  gwtest::GatewayMachine machine;
  QarvTempDirectories directories;
  std::string mine = newFolder();
  std::string theirs = newFolder();
  std::ofstream(mine + "/left") << "x";
  std::ofstream(theirs + "/left") << "x";
  directories.DeleteQarvDirectory(mine, 4);
  DWORD other = 0;
  std::thread([&] {
    other = GetCurrentThreadId();
    // Recorded under the worker's id, which is kept in `other` because the thread has ended by the
    // time its record is read.
    directories.DeleteQarvDirectory(theirs, 5);
  }).join();
  ASSERT_EQ(directories.RecordedFor(other), std::vector<std::string>{theirs});
  fs::remove(mine + "/left");
  fs::remove(theirs + "/left");
  // Runs on the main thread, yet must also remove the folder recorded by the finished worker.
  directories.SweepAll();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(directories.RecordedFor(other).empty());
}

} // namespace

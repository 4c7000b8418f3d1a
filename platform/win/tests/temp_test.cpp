// platform/win/tests/temp_test.cpp - temp path rules, exclusive temp names, temp holders

#include "platform/win/temp.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::win::TempDirectory;
using platform::win::TempFile;

// Tests the temp path and temp name calls and the two holders, TempDirectory and TempFile, inside
// the folders that the scratch fixture provides. A test prepares a share or folder, makes the
// Windows-style call, then inspects the result with plain POSIX calls, so that mode bits, links
// and leftovers are seen directly. The holders are tested through scope: a block ends, the
// destructor runs, and the test checks what is left on disk. One test does this in a forked child
// under another account, because root would pass permission checks that matter there.
class TempTest : public platform::win::test::ScratchMachines {
protected:
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  static bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(TempTest, TempPathEndsWithSeparatorAndFollowsBufferRules) {
  std::string want = alpha_ + "/temp/";
  char buffer[MAX_PATH];
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  // The returned length leaves out the NUL but counts the trailing slash.
  EXPECT_EQ(length, want.size());
  EXPECT_EQ(std::string(buffer), want);
  struct stat st {};
  ASSERT_EQ(::stat((alpha_ + "/temp").c_str(), &st), 0) << "created when missing";
  EXPECT_EQ(st.st_mode & 0077, 0u) << "private to its owner";

  struct Case {
    DWORD size;
    DWORD wantReturn;
    bool wantCopied;
  };
  const DWORD n = static_cast<DWORD>(want.size());
  // For a path of n characters, sizes 0 and n cannot hold it with its NUL, so the call returns n +
  // 1, the size needed. Size n + 1 fits and returns n, the length without the NUL.
  const Case cases[] = {{0, n + 1, false}, {n, n + 1, false}, {n + 1, n, true}};
  for (const Case &c : cases) {
    // One byte more than the call is told about, so that there is a byte to look at even for size
    // 0. The fill of x means that a leading slash can only come from a copy.
    std::vector<char> small(c.size + 1, 'x');
    EXPECT_EQ(GetTempPathA(c.size, small.data()), c.wantReturn) << "size " << c.size;
    EXPECT_EQ(small[0] == '/', c.wantCopied) << "size " << c.size << ": copies nothing when small";
  }
}

TEST_F(TempTest, TempFileNameForms) {
  char name[MAX_PATH];
  struct Case {
    const char *dir;
    const char *prefix;
    UINT unique;
    const char *want;
  };
  // The prefix is cut to three characters and the number is written in upper-case hex without
  // padding. 0x12345 keeps 0x2345 in the name, yet the call returns the whole 0x12345. A separator
  // is added only where the folder does not end in one.
  const Case cases[] = {
      {"C:\\work", "prefix", 0x1A2B, "C:\\work\\pre1A2B.tmp"},
      {"C:\\work\\", "ab", 0x12345, "C:\\work\\ab2345.tmp"}, // low 16 bits only
      {"/tmp/x", "", 7, "/tmp/x/7.tmp"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GetTempFileNameA(c.dir, c.prefix, c.unique, name), c.unique) << c.want;
    EXPECT_STREQ(name, c.want);
  }
  EXPECT_FALSE(exists(alpha_ + "/drives/c/work/pre1A2B.tmp")) << "a given number creates nothing";

  // The finished name would take (MAX_PATH - 10) + 1 + 3 + 5 characters plus the NUL, exactly
  // MAX_PATH, and is still refused, so the limit is stricter than whether this one name fits.
  std::string longDir(MAX_PATH - 10, 'd');
  EXPECT_EQ(GetTempFileNameA(longDir.c_str(), "abc", 1, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  // Number 0 asks the call to choose a number and create the file, so here the folder has to
  // exist.
  EXPECT_EQ(GetTempFileNameA("C:\\missing", "abc", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(TempTest, TempFileNamesAreExclusiveAcrossThreads) {
  char tempPath[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof tempPath, tempPath), 0u);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // Sized before the threads start: each thread appends only to its own inner list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char name[MAX_PATH];
        // A failed call just leaves its name out; the count check after the joins reports it.
        if (GetTempFileNameA(tempPath, "thr", 0, name) != 0)
          names[t].push_back(name);
      }
    });
  for (std::thread &t : threads)
    t.join();
  std::set<std::string> unique;
  for (const auto &list : names) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kPerThread));
    unique.insert(list.begin(), list.end());
  }
  // A name given twice would collapse into one set entry, leaving fewer than 8 * 50 = 400.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread))
      << "no name handed out twice";
  for (const std::string &name : unique) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name << " exists";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    ASSERT_EQ(name.rfind(std::string(tempPath) + "thr", 0), 0u) << name;
  }

  // A name already taken (here by a planted link) is skipped, never opened.
  char first[MAX_PATH];
  UINT number = GetTempFileNameA(tempPath, "lnk", 0, first);
  ASSERT_NE(number, 0u);
  std::string target = top_ + "/victim";
  writeFile(target, "keep");
  char next[MAX_PATH];
  // Steps to the following 16-bit number and wraps from 0xFFFF to 1, so it never yields 0, which
  // would create a file. With a nonzero number the call only builds the name, which leaves the
  // path free for the link.
  GetTempFileNameA(tempPath, "lnk", number % 0xFFFF + 1, next); // the number tried next
  ASSERT_EQ(::symlink(target.c_str(), next), 0);
  // Had one of these calls opened the link and truncated it, the victim's text would be lost.
  for (int i = 0; i < 3; ++i)
    GetTempFileNameA(tempPath, "lnk", 0, first);
  EXPECT_EQ(readFile(target), "keep");
}

TEST_F(TempTest, TempDirectoryRemovedUnlessReleased) {
  std::string kept;
  std::string removed;
  {
    auto dir = TempDirectory::create();
    ASSERT_TRUE(dir.ok()) << dir.detail();
    removed = dir->path();
    EXPECT_EQ(removed.rfind(alpha_ + "/temp/tmp", 0), 0u) << removed;
    struct stat st {};
    ASSERT_EQ(::stat(removed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The folder b is set to mode 0500 below, which denies its owner the right to delete c.txt
    // unless the owner is root, so the removal has to cope with read-only folders as well as
    // nesting.
    writeFile(removed + "/a/b/c.txt", "x");
    std::string outside = top_ + "/outside";
    writeFile(outside + "/precious", "keep");
    // A removal that descended through this link would delete the precious file, which is read
    // back after the block.
    ASSERT_EQ(::symlink(outside.c_str(), (removed + "/a/link").c_str()), 0);
    ::chmod((removed + "/a/b").c_str(), 0500);

    auto other = TempDirectory::create("\\\\alpha\\files", "job");
    EXPECT_FALSE(other.ok()) << "no such share";
    // The folder is called Files while the calls ask for files, so this also tests that share
    // names ignore case.
    std::filesystem::create_directories(alpha_ + "/shares/Files");
    auto second = TempDirectory::create("\\\\alpha\\files", "job");
    ASSERT_TRUE(second.ok()) << second.detail();
    // release() hands the path to the caller and empties the holder, so its destructor leaves the
    // folder alone.
    kept = second->release();
    EXPECT_FALSE(second->valid());
    EXPECT_FALSE(TempDirectory::create({}, "a/b").ok());
  }
  EXPECT_FALSE(exists(removed)) << "removed with everything in it";
  EXPECT_EQ(readFile(top_ + "/outside/precious"), "keep") << "links are not followed";
  EXPECT_TRUE(exists(kept)) << "released folders stay";
}

// An account that may add to a folder and remove its own entries but not list it (the
// web-mail uploads folder, sticky) removes its own work folder from there whole.
TEST_F(TempTest, TempDirectoryInAFolderItCannotListIsRemoved) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the check as another account";
  const std::string uploads = top_ + "/uploads";
  ASSERT_EQ(::mkdir(uploads.c_str(), 0700), 0);
  // A separate chmod, because the umask would trim the mode given to mkdir. 01733 lets others add
  // entries and pass through but not list, and the sticky bit limits them to removing their own.
  ASSERT_EQ(::chmod(uploads.c_str(), 01733), 0);
  ::chmod(top_.c_str(), 0755);
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    // Declared outside the inner block so that the path outlives the holder, whose destructor runs
    // before the lstat below. The child leaves through _exit, so it never returns into the test
    // runner copied by the fork.
    std::string made;
    {
      auto dir = TempDirectory::create(uploads, "apply");
      if (!dir.ok())
        ::_exit(3);
      made = dir->path();
      FILE* file = std::fopen((made + "/report.txt").c_str(), "w");
      if (!file)
        ::_exit(4);
      std::fputs("the user's file", file);
      std::fclose(file);
    }
    struct stat st {};
    ::_exit(::lstat(made.c_str(), &st) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal killed the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the folder was left; 2-4: the child could not start";
  std::filesystem::remove_all(uploads);
}

TEST_F(TempTest, TempFileCommitOrRemove) {
  std::filesystem::create_directories(alpha_ + "/shares/Files");
  std::string target = alpha_ + "/shares/Files/result.txt";
  writeFile(target, "old");
  std::string abandoned;
  {
    auto file = TempFile::create("\\\\alpha\\files");
    ASSERT_TRUE(file.ok()) << file.detail();
    abandoned = file->path();
    struct stat st {};
    ASSERT_EQ(::stat(abandoned.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    DWORD written = 0;
    // The handle is still open when the holder goes out of scope, so the removal has to work on a
    // file in use.
    EXPECT_TRUE(WriteFile(file->handle(), "half", 4, &written, nullptr));
  }
  EXPECT_FALSE(exists(abandoned)) << "an uncommitted file is removed";
  EXPECT_EQ(readFile(target), "old");

  auto file = TempFile::create("\\\\alpha\\files", "res");
  ASSERT_TRUE(file.ok());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file->handle(), "new", 3, &written, nullptr));
  std::string path = file->path();
  // The share does not exist, so this commit fails; the holder must keep the file so that the
  // second commit can use it.
  auto bad = file->commit("\\\\alpha\\nosuch\\x");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(exists(path)) << "a failed commit keeps the file held";
  // RESULT.TXT has to find the existing result.txt and replace it, not create a second file beside
  // it.
  auto good = file->commit("\\\\alpha\\files\\RESULT.TXT");
  ASSERT_TRUE(good.ok()) << good.detail();
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(file->valid());
}

// Written aside and renamed into place, a file keeps the rights a folder's default list
// gives what is made there; elsewhere it stays the caller's alone.
TEST_F(TempTest, TempFileTakesTheDefaultListOfItsFolder) {
  const std::string folder = alpha_ + "/shares/Files";
  std::filesystem::create_directories(folder);
  acl_t inherited = acl_from_text("u::rwx,g::---,g:54321:r-x,m::rwx,o::---");
  ASSERT_NE(inherited, nullptr);
  // The result is kept so that the list can be freed before the test may skip.
  const int set = acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, inherited);
  acl_free(inherited);
  if (set != 0)
    GTEST_SKIP() << "the file system keeps no access lists";
  auto file = TempFile::create("\\\\alpha\\files", "acl");
  ASSERT_TRUE(file.ok()) << file.detail();
  acl_t list = acl_get_file(file->path().c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(list, nullptr);
  // Numeric ids keep the text the same whether or not the system has a name for group 54321.
  char* text = acl_to_any_text(list, nullptr, ',', TEXT_NUMERIC_IDS);
  const std::string got = text ? text : "";
  acl_free(text);
  acl_free(list);
  // The mask leaves the group read (its x needs the x a data file is not made with).
  EXPECT_EQ(got, "user::rw-,group::---,group:54321:r-x,mask::rw-,other::---");

  // With the default list gone, the same folder must give a file that is private to its owner.
  ASSERT_EQ(acl_delete_def_file(folder.c_str()), 0);
  auto plain = TempFile::create("\\\\alpha\\files", "acl");
  ASSERT_TRUE(plain.ok()) << plain.detail();
  struct stat st {};
  ASSERT_EQ(::stat(plain->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace

// platform/hosts/smtp_host/tests/smtp_host_install_test.cpp - a machine root prepared for the host's account
//
// Who owns what after prepareMachineRoot, with which mode; a link planted in a folder
// that changes hands is refused and its target left as it was; a machine root that is
// not root's is refused.

#include "platform/hosts/smtp_host/smtp_host_install.h"

#include "platform/base/hresult.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::hosts::smtp::findServiceAccount;
using platform::hosts::smtp::prepareMachineRoot;
using platform::hosts::smtp::ServiceAccount;

// Checks what prepareMachineRoot does to the owners, groups and modes of a machine root, and when
// it refuses one. Each test gets its own temporary folder, made by root, and the account nobody to
// hand things to; it lays out files, calls prepareMachineRoot and reads the result back from the
// file system. SetUp skips the test when not run as root, since only root can give files away.
// TearDown runs after a skip as well, so it removes the folder only if one was made.
class PrepareMachineRoot : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to hand folders to another account";
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-prep.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    auto found = findServiceAccount("nobody");
    ASSERT_TRUE(found.ok()) << found.detail();
    account_ = *found;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!top_.empty())
      std::filesystem::remove_all(top_, ignored);
  }

  // lstat describes a link itself rather than what it leads to, so a link put in a file's place
  // cannot pass for that file.
  static struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }

  std::string top_;
  ServiceAccount account_;
};

TEST_F(PrepareMachineRoot, TheAccountReadsTheBindingsAndOwnsItsStateFolders) {
  // This folder is not created here: it, the binding store and the log folder must come from
  // prepareMachineRoot. The metabase and temp folders are made beforehand, to show that existing
  // ones change hands.
  std::string bindings = top_ + "/" + platform::smtp::kEventBindingFolder;
  std::string metabase = top_ + "/" + platform::directory::kMetabaseFolder;
  std::filesystem::create_directories(metabase);
  std::ofstream(metabase + "/metabase.db") << "";
  std::string temp = top_ + "/" + platform::win::kTempFolder;
  std::filesystem::create_directories(temp);
  // A file of root's in a folder that is handed over; it must stay root's, so the change of owner
  // must not reach everything inside temp.
  std::ofstream(temp + "/root-file") << "root's own";
  ASSERT_TRUE(prepareMachineRoot(top_, account_).ok());

  struct Want {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } wants[] = {
      {top_, 0, 0, 0755},
      {bindings, 0, account_.gid, 0750},
      {bindings + "/event_bindings.db", 0, account_.gid, 0640},
      {metabase, account_.uid, account_.gid, 0750},
      {metabase + "/metabase.db", account_.uid, account_.gid, 0640},
      {temp, account_.uid, account_.gid, 0700},
      {temp + "/root-file", 0, 0, 0}, // left alone: its mode is whatever made it
      {top_ + "/" + platform::hosts::smtp::kLogFolder, account_.uid, account_.gid, 0750},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.path);
    struct stat info = statOf(want.path);
    EXPECT_EQ(info.st_uid, want.uid);
    EXPECT_EQ(info.st_gid, want.gid);
    // Mode 0 marks an entry whose mode is not checked, because it depends on the umask.
    if (want.mode != 0) {
      // The mask 07777 takes in the set-id and sticky bits, so a stray one fails the comparison
      // too.
      EXPECT_EQ(info.st_mode & 07777, want.mode);
    }
  }
  // The binding store's journal files stay for readers, with the store's owner and mode.
  struct stat wal = statOf(bindings + "/event_bindings.db-wal");
  // The account may only read and enter this folder (0750, owned by root), so it could not create
  // the file itself.
  EXPECT_EQ(wal.st_gid, account_.gid);
  EXPECT_EQ(wal.st_mode & 0777, 0640u);
  // The second run meets folders the account already owns and must accept them, as at a restart of
  // the host.
  EXPECT_TRUE(prepareMachineRoot(top_, account_).ok()) << "a second run changes nothing";
}

TEST_F(PrepareMachineRoot, ALinkInAFolderThatChangesHandsIsRefused) {
  std::string target = top_ + "/target";
  std::ofstream(target) << "root's file";
  ::chmod(target.c_str(), 0600);
  std::string metabase = top_ + "/" + platform::directory::kMetabaseFolder;
  std::filesystem::create_directories(metabase);
  // The link stands where the first test has a real metabase.db, a file that is given to the
  // account with mode 0640. Following it would hand over root's 0600 file, which the owner and
  // mode checks below would show.
  ASSERT_EQ(::symlink(target.c_str(), (metabase + "/metabase.db").c_str()), 0);
  auto prepared = prepareMachineRoot(top_, account_);
  EXPECT_EQ(prepared.code(), E_ACCESSDENIED) << prepared.detail();
  struct stat info = statOf(target);
  EXPECT_EQ(info.st_uid, 0u) << "the link's target changed hands";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PrepareMachineRoot, AMachineRootNotOwnedByRootIsRefused) {
  // mkdtemp made the folder root's, so ownership is the one thing that differs from a root that is
  // accepted.
  ASSERT_EQ(::chown(top_.c_str(), account_.uid, account_.gid), 0);
  auto prepared = prepareMachineRoot(top_, account_);
  EXPECT_EQ(prepared.code(), E_ACCESSDENIED) << prepared.detail();
  // The log folder is otherwise made by the call, so its absence shows that the owner is checked
  // before it is created.
  EXPECT_FALSE(std::filesystem::exists(top_ + "/" + platform::hosts::smtp::kLogFolder))
      << "nothing is made in a root someone else owns";
}

} // namespace

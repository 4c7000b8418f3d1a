// platform/mapi/tests/store_db_test.cpp - the store database file itself
//
// The file holding every mailbox is its owner's alone whatever the umask.

#include "platform/mapi/store_db_impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

TEST(StoreDatabaseFile, ModesHoldWhateverTheUmask) {
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-store.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::string root = pattern + "/machine";
    mode_t saved = ::umask(umask);
    auto db = platform::mapi::StoreDatabase::forMachineRoot(root);
    ::umask(saved);
    ASSERT_TRUE(db.ok()) << db.detail();
    std::string file = platform::mapi::StoreDatabase::pathFor(root);
    const std::pair<std::string, unsigned> wanted[] = {
        {file, 0600}, {file + "-wal", 0600}, {file.substr(0, file.find_last_of('/')), 0700}};
    for (const auto& [path, mode] : wanted) {
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, mode)
          << path << " under umask " << std::oct << umask << ": got " << (info.st_mode & 07777);
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  }
}

} // namespace

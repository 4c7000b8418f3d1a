// platform/win/tests/profile_commit_test.cpp - profile names through the share map, and
// prepared files put in place

#include "platform/win/profile_commit.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/profile.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

using platform::win::test::ScratchMachines;

// Works on a share of the scratch machine BETA, seen from both sides: the profile calls name it as
// \\BETA\data, while the checks read the same files directly under beta_/shares/data. The base
// class must be set up first, since the share's folder is made inside the machine it provides. A
// replacement uses up its prepared file, and the later steps of that test rely on this.
class ProfileCommitTest : public ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    std::filesystem::create_directories(beta_ + "/shares/data");
  }
  // The default cannot be mistaken for a stored value, so it shows that nothing was read.
  std::string read(const char* file, const char* key) {
    char value[64];
    GetPrivateProfileStringA("S", key, "<default>", value, sizeof value, file);
    return value;
  }
};

TEST_F(ProfileCommitTest, UncNamesReachTheServersShare) {
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", "\\\\BETA\\data\\f.ini"));
  EXPECT_EQ(readFile(beta_ + "/shares/data/f.ini"), "[S]\r\nk=v\r\n");
  // Server and share are given in the other case here and must still reach the same file.
  EXPECT_EQ(read("\\\\beta\\DATA\\f.ini", "k"), "v");

  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "\\\\NOSUCH\\data\\f.ini"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_EQ(read("\\\\NOSUCH\\data\\f.ini", "k"), "<default>");
}

TEST_F(ProfileCommitTest, APreparedFileReplacesTheProfileKeepingItsMode) {
  const std::string target = beta_ + "/shares/data/p.ini";
  writeFile(target, "[S]\r\nk=old\r\n");
  // Differs from the 0644 of a newly made profile, so a mode that was not carried over would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string prepared = beta_ + "/shares/data/p.ini.new";
  writeFile(prepared, "[S]\r\nk=new\r\nj=2\r\n");

  ASSERT_TRUE(platform::win::replaceProfileFileWith("\\\\BETA\\data\\p.ini",
                                                    "\\\\BETA\\data\\p.ini.new"));
  EXPECT_EQ(readFile(target), "[S]\r\nk=new\r\nj=2\r\n");
  EXPECT_FALSE(std::filesystem::exists(prepared));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A missing prepared file changes nothing.
  SetLastError(0);
  // The first replacement moved the prepared file away, so this one has no source.
  EXPECT_FALSE(platform::win::replaceProfileFileWith(target.c_str(), prepared.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(readFile(target), "[S]\r\nk=new\r\nj=2\r\n");

  // A missing target is created.
  writeFile(prepared, "[T]\r\n");
  ASSERT_TRUE(platform::win::replaceProfileFileWith((target + ".fresh").c_str(), prepared.c_str()));
  EXPECT_EQ(readFile(target + ".fresh"), "[T]\r\n");
}

} // namespace

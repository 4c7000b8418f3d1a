// platform/win/tests/security_test.cpp - descriptors read from one file and set on another

#include "platform/win/security.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::win::test::ScratchMachines;

class SecurityTest : public ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    std::filesystem::create_directories(alpha_ + "/shares/data/ref");
    writeFile(alpha_ + "/shares/data/ref/reference.txt", "r");
    writeFile(alpha_ + "/shares/data/target.txt", "t");
  }
  // The file's access list as libacl writes it, numeric ids.
  static std::string aclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl)
      return "(none)";
    char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
    std::string result = text ? std::string(text) + "\n" : "(unreadable)";
    acl_free(text);
    acl_free(acl);
    return result;
  }
  static struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  }
};

TEST_F(SecurityTest, OwnerGroupAndBitsTravelFromOneFileToAnother) {
  const std::string ref = alpha_ + "/shares/data/ref/reference.txt";
  ASSERT_EQ(::chmod(ref.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(ref.c_str(), 1234, 5678), 0);
  }
  const struct stat before = statOf(alpha_ + "/shares/data/target.txt");

  const SECURITY_INFORMATION all =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  std::vector<BYTE> small(4);
  SetLastError(0);
  EXPECT_FALSE(GetFileSecurityA("\\\\ALPHA\\data\\ref\\reference.txt", all, small.data(),
                                static_cast<DWORD>(small.size()), &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(needed, small.size());
  std::vector<BYTE> descriptor(needed);
  ASSERT_TRUE(GetFileSecurityA("\\\\ALPHA\\data\\ref\\reference.txt", all, descriptor.data(),
                               needed, &needed));

  // The rights alone leave the owner as it is. They belong to accounts, not to places:
  // on a file of another owner they stay with the reference's owner and group.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                               descriptor.data()));
  struct stat after = statOf(alpha_ + "/shares/data/target.txt");
  EXPECT_EQ(after.st_uid, before.st_uid);
  if (!root) {
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    GTEST_SKIP() << "giving a file to another owner needs root";
  }
  EXPECT_EQ(aclText(alpha_ + "/shares/data/target.txt"),
            "user::---\nuser:1234:rw-\ngroup::---\ngroup:5678:r--\nmask::rw-\nother::---\n");

  // Owner, group and rights together: the target is the reference again.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\target.txt", all, descriptor.data()));
  after = statOf(alpha_ + "/shares/data/target.txt");
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(aclText(alpha_ + "/shares/data/target.txt"), "user::rw-\ngroup::r--\nother::---\n");

  // Folders take them too; reading a folder needs entering it, so read gives x there.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\ref", all, descriptor.data()));
  EXPECT_EQ(statOf(alpha_ + "/shares/data/ref").st_mode & 0777, 0750u);
}

TEST_F(SecurityTest, PartsNotReadAreNotSet) {
  const std::string target = alpha_ + "/shares/data/target.txt";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::vector<BYTE> descriptor(64);
  DWORD needed = 0;
  ASSERT_TRUE(GetFileSecurityA((alpha_ + "/shares/data/ref/reference.txt").c_str(),
                               OWNER_SECURITY_INFORMATION, descriptor.data(),
                               static_cast<DWORD>(descriptor.size()), &needed));
  ASSERT_TRUE(SetFileSecurityA(target.c_str(), DACL_SECURITY_INFORMATION, descriptor.data()));
  EXPECT_EQ(statOf(target).st_mode & 0777, 0600u);
}

TEST_F(SecurityTest, Failures) {
  std::vector<BYTE> foreign(64, 0);
  DWORD needed = 0;
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"missing file",
       [&] {
         return GetFileSecurityA("\\\\ALPHA\\data\\none.txt", DACL_SECURITY_INFORMATION,
                                 foreign.data(), 64, &needed);
       },
       ERROR_FILE_NOT_FOUND},
      {"unknown server",
       [&] {
         return GetFileSecurityA("\\\\NOSUCH\\data\\x", DACL_SECURITY_INFORMATION,
                                 foreign.data(), 64, &needed);
       },
       ERROR_BAD_NETPATH},
      {"foreign descriptor",
       [&] {
         return SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                                 foreign.data());
       },
       ERROR_INVALID_SECURITY_DESCR},
      {"no descriptor",
       [&] {
         return SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                                 nullptr);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

} // namespace

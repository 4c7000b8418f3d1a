// policy/tests/SecurePolicyDirFile_test.cpp - policy folders and files take the rights
// of their action class's reference folder and file

#include "policy/SecurePolicyDirFile.h"

#include "policy/PolicyCriteria.h"
#include "policy/tests/policy_test_support.h"

#include <gtest/gtest.h>

#include "platform/win/security.h"

#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using policy_test::readFile;
using policy_test::writeFile;

// Owner and group are compared through the descriptors GetFileSecurityA reads, whose
// copying the platform's own tests check against real owners.
class SecurePolicyDirFileTest : public policy_test::ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    ref_ = share(alpha_) + "/BxPolicyDeletePermsRefDir";
    fs::permissions(ref_, fs::perms(0750));
    fs::permissions(ref_ + "/PermissionsReferenceFile.txt", fs::perms(0640));
    refDir_ = "\\\\ALPHA\\Add-ins\\PlimServer\\BxPolicyDeletePermsRefDir\\";
  }
  static unsigned modeOf(const std::string& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  }
  static std::vector<BYTE> rightsOf(const std::string& path) {
    std::vector<BYTE> d(1000);
    DWORD needed = 0;
    EXPECT_TRUE(GetFileSecurityA(path.c_str(),
                                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION,
                                 d.data(), static_cast<DWORD>(d.size()), &needed))
        << path;
    d.resize(needed);
    return d;
  }
  void expectRightsOfReference(const std::string& dir, const std::string& file) {
    EXPECT_EQ(modeOf(dir), 0750u);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(rightsOf(dir), rightsOf(ref_));
    EXPECT_EQ(rightsOf(file), rightsOf(ref_ + "/PermissionsReferenceFile.txt"));
  }

  std::string ref_, refDir_;
};

TEST_F(SecurePolicyDirFileTest, ANewFolderAndFileTakeTheReferenceRights) {
  ASSERT_EQ(SecurePolicyDirFile("ALPHA", "Purge", refDir_, 1), 1) << traced();
  const std::string dir = share(alpha_) + "/Purge";
  expectRightsOfReference(dir, dir + "/Purge.qarv");
  EXPECT_NE(traced().find("SecurePolicyDirFile for dir '\\\\ALPHA\\Add-ins\\PlimServer\\Purge'"),
            std::string::npos)
      << traced();
}

TEST_F(SecurePolicyDirFileTest, AnExistingFolderIsLeftAloneOrResecured) {
  const std::string dir = share(alpha_) + "/Kept";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0700));
  writeFile(dir + "/Kept.qarv", "[Policy]\r\nName=x\r\n");
  fs::permissions(dir + "/Kept.qarv", fs::perms(0600));

  ASSERT_EQ(SecurePolicyDirFile("ALPHA", "Kept", refDir_, 1), 1);
  EXPECT_EQ(modeOf(dir), 0700u) << "only-if-new leaves it alone";
  EXPECT_EQ(modeOf(dir + "/Kept.qarv"), 0600u);
  EXPECT_EQ(traced().find("CopyFilePerms called"), std::string::npos);

  ASSERT_EQ(SecurePolicyDirFile("ALPHA", "Kept", refDir_, 0), 1) << traced();
  expectRightsOfReference(dir, dir + "/Kept.qarv");
  EXPECT_EQ(readFile(dir + "/Kept.qarv"), "[Policy]\r\nName=x\r\n") << "content kept";
}

TEST_F(SecurePolicyDirFileTest, Failures) {
  // A folder that has been re-secured keeps its file and content when the file's rights
  // cannot be copied (it was there before).
  const std::string kept = share(alpha_) + "/Kept";
  fs::create_directories(kept);
  writeFile(kept + "/Kept.qarv", "[Policy]\r\nName=Kept\r\n");

  // No reference file: the folder is made but the file's rights cannot be copied, so
  // folder and file go again rather than stay with the share's inherited rights.
  fs::remove(ref_ + "/PermissionsReferenceFile.txt");
  EXPECT_EQ(SecurePolicyDirFile("ALPHA", "NoRef", refDir_, 1), 0);
  EXPECT_NE(traced().find("CopyFilePerms failed to retrive security information from file "
                          "'\\\\ALPHA\\Add-ins\\PlimServer\\BxPolicyDeletePermsRefDir\\"
                          "PermissionsReferenceFile.txt', error 2"),
            std::string::npos)
      << traced();
  EXPECT_FALSE(fs::exists(share(alpha_) + "/NoRef"));
  // The next save (only-if-new) would otherwise have found it existing and used it.
  EXPECT_EQ(SecurePolicyDirFile("ALPHA", "NoRef", refDir_, 1), 0);
  EXPECT_FALSE(fs::exists(share(alpha_) + "/NoRef"));
  EXPECT_EQ(SecurePolicyDirFile("ALPHA", "Kept", refDir_, 0), 0);
  EXPECT_EQ(readFile(kept + "/Kept.qarv"), "[Policy]\r\nName=Kept\r\n");

  // No reference folder: nothing of the policy stays.
  EXPECT_EQ(SecurePolicyDirFile("ALPHA", "NoDir", "\\\\ALPHA\\Add-ins\\PlimServer\\Gone\\", 0),
            0);
  EXPECT_FALSE(fs::exists(share(alpha_) + "/NoDir"));

  // An empty or unusable safe name never reaches the share folder itself.
  const auto shareRights = rightsOf(share(alpha_));
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_EQ(SecurePolicyDirFile("ALPHA", bad, refDir_, 0), 0) << bad;
  }
  EXPECT_EQ(rightsOf(share(alpha_)), shareRights);
  EXPECT_FALSE(fs::exists(share(alpha_) + "/.qarv"));

  // No share folder on the server: the policy folder cannot be made.
  fs::remove_all(share(beta_));
  EXPECT_EQ(SecurePolicyDirFile("BETA", "y", refDir_, 1), 0);
  EXPECT_NE(traced().find("SecurePolicyDirFile CreateDirectory failed for file dir "
                          "'\\\\BETA\\Add-ins\\PlimServer\\y', error 3"),
            std::string::npos)
      << traced();

  // A policy whose class has no reference folder is not saved at all.
  fs::remove_all(share(alpha_) + "/BxPolicyNonePermsRefDir");
  CPolicyCriteria p("ALPHA");
  p.SetName("Listing");
  EXPECT_EQ(p.SaveCriteria(), 0);
  EXPECT_NE(traced().find("SaveCriteria:SecurePolicyDirFile failed"), std::string::npos);
}

} // namespace

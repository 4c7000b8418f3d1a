// admin/tests/PolicyRights_test.cpp - the reference folders of the install step decide, per
// action class, which administrator may make policies of it; run as unprivileged accounts

#include "admin/PolicyRights.h"

#include "policy/PolicyCriteria.h"
#include "policy/SecurePolicyDirFile.h"

#include "platform/win/file.h"
#include "platform/win/file_owner.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>


namespace {

namespace fs = std::filesystem;

const char* const kClasses[] = {"Copy", "Move", "Delete", "None"};

class PolicyRightsAccountsTest : public platform::win::test::ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    if (IsSkipped())
      return;
    // A third account: an administrator of the administrators' group.
    full_ = "svsf" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(run({"useradd", "-M", "-U", "-s", "/usr/sbin/nologin", "-G", adminGroup_, full_}),
              0);
    share_ = alpha_ + "/shares/Add-ins/PlimServer";
    fs::create_directories(share_);
    // The share folder as the service makes it: both groups may write in it.
    fs::permissions(share_, fs::perms::all);
    // The users' group may make policies of every class but the deleting ones.
    ASSERT_EQ(run({"bash", std::string(PLIM_SOURCE_DIR) + "/admin/deploy/install-policy-references.sh",
                   "--share", share_, "--admins", adminGroup_, "--copy", usersGroup_, "--move",
                   usersGroup_, "--none", usersGroup_}),
              0);
  }
  void TearDown() override {
    if (!full_.empty())
      run({"userdel", full_});
    ScratchAccounts::TearDown();
  }
  static std::string refFile(const char* cls) {
    return std::string("\\\\ALPHA\\Add-ins\\PlimServer\\BxPolicy") + cls +
           "PermsRefDir\\PermissionsReferenceFile.txt";
  }

  std::string full_, share_;
};

TEST_F(PolicyRightsAccountsTest, EachClassAllowsItsGroupsOnly) {
  struct Case {
    const std::string* user;
    bool allowed[4]; // Copy, Move, Delete, None
  } cases[] = {
      {&full_, {true, true, true, true}},
      {&member_, {true, true, false, true}},
      {&outsider_, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      const int allowed = asUser(*c.user, [&] { return PolicyRightsTest(refFile(kClasses[i])) ? 1 : 0; });
      EXPECT_EQ(allowed, c.allowed[i] ? 1 : 0) << *c.user << " " << kClasses[i];
    }
  }
  // The install step leaves the reference files themselves unchanged for everyone.
  EXPECT_EQ(readFile(share_ + "/BxPolicyCopyPermsRefDir/PermissionsReferenceFile.txt"),
            "Whoever may write this file may make policies of this class.\r\n");
  // Running on a system that enforces rights, the marker file is never needed.
  EXPECT_TRUE(PolicyWin9xTest(true, "ALPHA"));
  EXPECT_FALSE(PolicyWin9xTest(false, "ALPHA"));
}

TEST_F(PolicyRightsAccountsTest, ASavedPolicyTakesItsClassRightsAndARefusedClassLeavesNothing) {
  auto mayWrite = [this](const std::string& user, const char* file) {
    return asUser(user, [file] { return PolicyRightsTest(file) ? 1 : 0; }) == 1;
  };
  // The users' member saves a copy policy: its folder and file carry the copy class's
  // list, stay the member's own, and the member keeps, as their owner, what the list gives
  // its group.
  const int saved = asUser(member_, [] {
    CPolicyCriteria p("ALPHA");
    p.SetName("Archive run");
    p.Where.Action = kPolicyActionCopy;
    return p.SaveCriteria();
  });
  EXPECT_EQ(saved, 1);
  const std::string dir = share_ + "/Archive_run";
  EXPECT_EQ(asUser(member_, [&dir] {
              auto owner = platform::win::fileOwnerNoFollow(dir);
              return owner && owner->ownedByCaller ? 1 : 0;
            }),
            1);
  const char* file = "\\\\ALPHA\\Add-ins\\PlimServer\\Archive_run\\Archive_run.qarv";
  EXPECT_TRUE(mayWrite(member_, file));
  EXPECT_TRUE(mayWrite(full_, file)) << "the administrators' group of the reference list";
  EXPECT_FALSE(mayWrite(outsider_, file));
  EXPECT_EQ(asUser(member_, [] {
              CPolicyCriteria p("ALPHA");
              return p.LoadCriteria("Archive run", FALSE) == kPolicyLoaded ? 1 : 0;
            }),
            1);

  // A delete policy cannot be saved by the member: the folder it made goes again.
  const int refused = asUser(member_, [] {
    CPolicyCriteria p("ALPHA");
    p.SetName("Purge");
    p.Where.Action = kPolicyActionDeleteMessages;
    return p.SaveCriteria();
  });
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(fs::exists(share_ + "/Purge"));

  // The full administrator can, and the member may not change it.
  EXPECT_EQ(asUser(full_, [] {
              CPolicyCriteria p("ALPHA");
              p.SetName("Purge");
              p.Where.Action = kPolicyActionDeleteMessages;
              return p.SaveCriteria();
            }),
            1);
  EXPECT_FALSE(mayWrite(member_, "\\\\ALPHA\\Add-ins\\PlimServer\\Purge\\Purge.qarv"));
  EXPECT_TRUE(mayWrite(full_, "\\\\ALPHA\\Add-ins\\PlimServer\\Purge\\Purge.qarv"));
}

} // namespace

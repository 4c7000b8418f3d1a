// platform/win/tests/account_test.cpp - SID texts, account names of real users, tokens

#include "platform/win/account.h"

#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/thread.h"
#include "platform/win/tests/scratch_accounts.h"
#include "platform/win/tests/sid_text.h"

#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::win::test::sidBytes;
using platform::win::test::sidText;

using platform::win::test::ScratchAccounts;
using platform::win::test::ScratchMachines;



TEST(SidText, RoundTripsAndRefusesMalformedText) {
  struct Case {
    const char* in;
    const char* out; // null: refused
  } cases[] = {
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-21-4294967295-2-3-1001", "S-1-5-21-4294967295-2-3-1001"},
      // An authority of more than 32 bits is written in hex, one of 32 bits in decimal.
      {"S-1-0x010000000000-7", "S-1-0x010000000000-7"},
      {"S-1-0x000001000000-7", "S-1-16777216-7"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
      {"S-1-5", nullptr},
      {"S-1-", nullptr},
      {"S-2-5-32", nullptr},
      {"X-1-5-32", nullptr},
      {"S-1-5-x", nullptr},
      {"S-1-5-32-", nullptr},
      {"S-1-5-4294967296", nullptr},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    std::vector<BYTE> sid = sidBytes(c.in);
    if (!c.out) {
      EXPECT_TRUE(sid.empty()) << c.in;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << c.in;
      continue;
    }
    ASSERT_FALSE(sid.empty()) << c.in;
    EXPECT_TRUE(IsValidSid(sid.data())) << c.in;
    EXPECT_EQ(sidText(sid.data()), c.out) << c.in;
  }
  // The binary form: 8 bytes and 4 per sub-authority; equal SIDs compare equal.
  std::vector<BYTE> admins = sidBytes("S-1-5-32-544");
  EXPECT_EQ(GetLengthSid(admins.data()), 16u);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID built = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &built));
  EXPECT_TRUE(EqualSid(built, admins.data()));
  EXPECT_EQ(*GetSidSubAuthority(built, 1), DOMAIN_ALIAS_RID_ADMINS);
  std::vector<BYTE> copy(8);
  EXPECT_FALSE(CopySid(8, copy.data(), built));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  FreeSid(built);
}

struct Looked {
  bool ok = false;
  DWORD error = 0;
  std::string sid, domain;
  SID_NAME_USE use = SidTypeUnknown;
};

Looked lookUpName(const char* system, const std::string& name) {
  Looked r;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[64];
  DWORD sidSize = sizeof sid, domainSize = sizeof domain;
  r.ok = LookupAccountNameA(system, name.c_str(), sid, &sidSize, domain, &domainSize, &r.use);
  r.error = r.ok ? 0 : GetLastError();
  if (r.ok) {
    r.sid = sidText(sid);
    r.domain = domain;
  }
  return r;
}

std::string nameOfSid(const std::string& sidText, std::string* domainOut = nullptr) {
  std::vector<BYTE> sid = sidBytes(sidText.c_str());
  char name[64], domain[64];
  DWORD nameSize = sizeof name, domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use))
    return "(error " + std::to_string(GetLastError()) + ")";
  if (domainOut)
    *domainOut = domain;
  return name;
}

class AccountTest : public ScratchAccounts {};

TEST_F(AccountTest, UsersAndGroupsHaveSidsOfTheMachineDomain) {
  const Looked user = lookUpName(nullptr, member_);
  ASSERT_TRUE(user.ok) << user.error;
  EXPECT_EQ(user.use, SidTypeUser);
  EXPECT_EQ(user.domain, "ALPHA");
  const Looked group = lookUpName(nullptr, usersGroup_);
  ASSERT_TRUE(group.ok) << group.error;
  EXPECT_EQ(group.use, SidTypeGroup);
  // Same domain; users take even RIDs from 1000, groups odd ones from 1001.
  const std::string domainSid = user.sid.substr(0, user.sid.rfind('-'));
  EXPECT_EQ(domainSid.rfind("S-1-5-21-", 0), 0u) << domainSid;
  EXPECT_EQ(user.sid, domainSid + "-" + std::to_string(1000 + 2 * uidOf(member_)));
  EXPECT_EQ(group.sid, domainSid + "-" + std::to_string(1001 + 2 * gidOf(usersGroup_)));

  std::string domain;
  EXPECT_EQ(nameOfSid(user.sid, &domain), member_);
  EXPECT_EQ(domain, "ALPHA");
  EXPECT_EQ(nameOfSid(group.sid), usersGroup_);
  EXPECT_EQ(nameOfSid(domainSid + "-999"), "(error 1332)");
  EXPECT_EQ(nameOfSid("S-1-5-21-1-2-3-" + std::to_string(1000 + 2 * uidOf(member_))),
            "(error 1332)"); // another domain's account

  struct NameCase {
    std::string name;
    bool found;
  } names[] = {
      {"alpha\\" + member_, true}, {"ALPHA\\" + usersGroup_, true},
      {"BETA\\" + member_, false}, {member_ + "-none", false},
      {"\\" + member_, true},      {"", false},
  };
  for (const NameCase& c : names) {
    const Looked r = lookUpName(nullptr, c.name);
    EXPECT_EQ(r.ok, c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NONE_MAPPED)) << c.name;
    }
  }
}

TEST_F(AccountTest, WellKnownNamesAndTheirSids) {
  struct Case {
    const char* name;
    const char* sid;
    const char* domain;
    SID_NAME_USE use;
    const char* nameOfSid; // as LookupAccountSidA gives it
  } cases[] = {
      {"Everyone", "S-1-1-0", "", SidTypeWellKnownGroup, "Everyone"},
      {"BUILTIN\\Administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias, "Administrators"},
      {"users", "S-1-5-32-545", "BUILTIN", SidTypeAlias, "Users"},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup, "SYSTEM"},
  };
  for (const Case& c : cases) {
    const Looked r = lookUpName(nullptr, c.name);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.sid, c.sid) << c.name;
    EXPECT_EQ(r.domain, c.domain) << c.name;
    EXPECT_EQ(r.use, c.use) << c.name;
    std::string domain;
    EXPECT_EQ(nameOfSid(c.sid, &domain), c.nameOfSid) << c.sid;
    EXPECT_EQ(domain, c.domain) << c.sid;
  }
  const Looked domainAdmins = lookUpName(nullptr, "Domain Admins");
  ASSERT_TRUE(domainAdmins.ok);
  EXPECT_EQ(domainAdmins.sid.substr(domainAdmins.sid.rfind('-')), "-512");
}

TEST_F(AccountTest, SizesAreAskedForFirst) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  SetLastError(0);
  EXPECT_FALSE(LookupAccountNameA(nullptr, member_.c_str(), nullptr, &sidSize, nullptr,
                                  &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(sidSize, 28u);
  EXPECT_EQ(domainSize, 6u); // "ALPHA" and its NUL
  std::vector<BYTE> sid(sidSize);
  std::vector<char> domain(domainSize);
  ASSERT_TRUE(LookupAccountNameA(nullptr, member_.c_str(), sid.data(), &sidSize, domain.data(),
                                 &domainSize, &use));
  EXPECT_EQ(domainSize, 5u);

  char name[4];
  DWORD nameSize = sizeof name;
  domainSize = static_cast<DWORD>(domain.size());
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain.data(),
                                 &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(nameSize, member_.size() + 1);
}

TEST_F(AccountTest, EachMachineRootHasItsOwnDomainUnlessConfigured) {
  const Looked onAlpha = lookUpName(nullptr, member_);
  const Looked onBeta = lookUpName("\\\\BETA", member_);
  ASSERT_TRUE(onAlpha.ok && onBeta.ok);
  EXPECT_EQ(onBeta.domain, "BETA");
  EXPECT_NE(onAlpha.sid, onBeta.sid);
  EXPECT_EQ(lookUpName(nullptr, member_).sid, onAlpha.sid); // stable
  EXPECT_EQ(lookUpName("NOSUCH", member_).error, static_cast<DWORD>(ERROR_BAD_NETPATH));

  setLsa(platform::win::kMachineSidValue, "S-1-5-21-11-22-33");
  EXPECT_EQ(lookUpName(nullptr, member_).sid,
            "S-1-5-21-11-22-33-" + std::to_string(1000 + 2 * uidOf(member_)));
}

// The token's groups as texts.
std::vector<std::string> tokenGroups() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return {"(no token)"};
  platform::win::UniqueHandle holder(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size))
    return {"(no groups)"};
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  std::vector<std::string> texts;
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    texts.push_back(sidText(groups->Groups[i].Sid));
  return texts;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(AccountTest, TokensNameTheAccountAndItsGroupsAsConfigured) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  platform::win::UniqueHandle holder(token);
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  EXPECT_EQ(sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid),
            lookUpName(nullptr, "root").sid);
  SetLastError(0);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  // Root is no administrator here: the configured group decides, not the identity.
  EXPECT_FALSE(has(tokenGroups(), "S-1-5-32-544"));
  EXPECT_TRUE(has(tokenGroups(), "S-1-1-0"));
  setLsa(platform::win::kAdministratorsGroupValue, "root");
  EXPECT_TRUE(has(tokenGroups(), "S-1-5-32-544"));

  // The member is in the users group, the outsider in neither.
  auto groupsCheck = [](bool wantUsers) {
    const std::vector<std::string> groups = tokenGroups();
    return has(groups, "S-1-5-32-545") == wantUsers && !has(groups, "S-1-5-32-544") ? 0 : 1;
  };
  EXPECT_EQ(asUser(member_, [&] { return groupsCheck(true); }), 0);
  EXPECT_EQ(asUser(outsider_, [&] { return groupsCheck(false); }), 0);
}

} // namespace

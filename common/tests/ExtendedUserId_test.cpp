// common/tests/ExtendedUserId_test.cpp - user entries written to and read from INI keys

#include "common/ExtendedUserId.h"

#include "platform/win/profile.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ExtendedUserIdTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "userid");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    file_ = dir_.path() + "/users.ini";
  }
  std::string value(const char* section, const char* key) const {
    char buffer[400];
    GetPrivateProfileStringA(section, key, "<missing>", buffer, sizeof buffer, file_.c_str());
    return buffer;
  }
  platform::win::TempDirectory dir_;
  std::string file_;
};

TEST_F(ExtendedUserIdTest, BothKeyFormsRoundTrip) {
  ExtendedUserId user("Ann Example", ExchangeEntryId("00a1ff"), "/o=Org/cn=ann", "EX",
                      "/o=Org/cn=Store");
  user.Options = 5;
  for (BOOL policyForm : {FALSE, TRUE}) {
    const std::string prefix = policyForm ? "Policy" : "";
    ASSERT_TRUE(user.WriteToIni("S", 3, file_.c_str(), policyForm));
    EXPECT_EQ(value("S", (prefix + "Name3").c_str()), "Ann Example");
    EXPECT_EQ(value("S", (prefix + "ID3").c_str()), "00a1ff");
    EXPECT_EQ(value("S", (prefix + "Address3").c_str()), "/o=Org/cn=ann");
    EXPECT_EQ(value("S", (prefix + "Type3").c_str()), "EX");
    EXPECT_EQ(value("S", (prefix + "StoreDN3").c_str()), "/o=Org/cn=Store");
    EXPECT_EQ(value("S", (prefix + "Options3").c_str()), "5");

    ExtendedUserId back;
    ASSERT_TRUE(back.ReadFromIni("S", 3, file_.c_str(), policyForm, 9));
    EXPECT_EQ(back.GetName(), user.GetName());
    EXPECT_TRUE(back.GetEntryId().IsEqual(user.GetEntryId()));
    EXPECT_EQ(back.Address, user.Address);
    EXPECT_EQ(back.Type, user.Type);
    EXPECT_EQ(back.StoreDN, user.StoreDN);
    EXPECT_EQ(back.Options, 5);
  }
}

TEST_F(ExtendedUserIdTest, MissingKeysReadEmptyWithTheDefaultOptions) {
  ExtendedUserId back("old", ExchangeEntryId("01"), "a", "b", "c");
  ASSERT_TRUE(back.ReadFromIni("S", 0, file_.c_str(), TRUE, 7));
  EXPECT_EQ(back.GetName(), "");
  EXPECT_EQ(back.GetEntryId().GetSize(), 0u);
  EXPECT_EQ(back.Address, "");
  EXPECT_EQ(back.Options, 7);
}

TEST_F(ExtendedUserIdTest, AFailedWriteIsReported) {
  ExtendedUserId user("two\nlines", ExchangeEntryId());
  EXPECT_FALSE(user.WriteToIni("S", 0, file_.c_str(), FALSE));
}

} // namespace

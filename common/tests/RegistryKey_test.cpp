// common/tests/RegistryKey_test.cpp - typed reads, bounded strings, key trees

#include "common/RegistryKey.h"

#include "common/tests/settings_test_machine.h"
#include "platform/base/win_error.h"
#include "platform/win/environment.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

namespace {

// Exercises RegistryKey against a machine key that the fixture creates before each test. Values go
// in either through the class's own setters or, through putRaw, as raw bytes with a chosen type,
// and are then read back with GetDWORD and GetString. Later tests cover a closed key, recursive
// deletion, and existence checks under the machine and user roots.
constexpr const char* kKey = "Software\\Test";

class RegistryKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
    // open key.
    ASSERT_TRUE(machine.ready());
    ASSERT_TRUE(key.CreateMachineKey(kKey));
  }
  // Writes raw bytes, as another program might have.
  void putRaw(const char* name, DWORD type, const std::string& bytes) {
    platform::win::UniqueKey raw;
    // Opens the same path as key through a second handle, so key sees the bytes stored here. A
    // failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, raw.put()), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(raw.get(), name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  // Declared before key so that it is destroyed after it: members are destroyed in reverse order.
  SettingsTestMachine machine;
  RegistryKey key;
};

TEST_F(RegistryKeyTest, TypedReadsGiveTheDefaultForOtherTypes) {
  ASSERT_TRUE(key.SetString("Text", "hello"));
  ASSERT_TRUE(key.SetDWORD("Number", 42));
  putRaw("Binary", REG_BINARY, std::string("\x01\x02\x03\x04", 4));
  putRaw("ShortNumber", REG_DWORD, std::string("\x01\x02", 2));
  struct Case {
    const char* name;
    DWORD wantNumber;
    std::string wantText;
  };
  // Both getters run on every row: "Text" read as a number gives the default 7, and "text" finds
  // "Text" because value names ignore case.
  const Case cases[] = {
      {"Text", 7, "hello"},       {"Number", 42, "dflt"}, {"Binary", 7, "dflt"},
      {"ShortNumber", 7, "dflt"}, {"Missing", 7, "dflt"}, {"text", 7, "hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key.GetDWORD(c.name, 7), c.wantNumber) << c.name;
    EXPECT_EQ(key.GetString(c.name, "dflt"), c.wantText) << c.name;
  }
}

TEST_F(RegistryKeyTest, StringsAreTerminatedAndBounded) {
  // size() leaves out the terminating null, so exactly 13 characters are stored without one.
  putRaw("Bare", REG_SZ, "no terminator");
  putRaw("Long", REG_SZ, std::string(600, 'x') + '\0');
  // The explicit length 13 (5 + 1 + 6 + 1) keeps the inner null; without it the string would stop
  // after "first".
  putRaw("Embedded", REG_SZ, std::string("first\0second\0", 13));
  ScopedVariable temp("TEMP", "/var/tmp/plim");
  putRaw("Expand", REG_EXPAND_SZ, std::string("%TEMP%\\file.txt") + '\0');
  ScopedVariable longValue("PLIM_TEST_LONG", std::string(300, 'y'));
  putRaw("LongExpand", REG_EXPAND_SZ, std::string("%PLIM_TEST_LONG%") + '\0');
  putRaw("UnknownVariable", REG_EXPAND_SZ, std::string("%PLIM_TEST_NOT_SET%") + '\0');

  EXPECT_EQ(key.GetString("Bare", "d"), "no terminator");
  std::string longText = key.GetString("Long", "d");
  EXPECT_EQ(longText.size(), RegistryKey::kMaxStringValueBytes - 1) << "cut, not overrun";
  EXPECT_EQ(longText, std::string(RegistryKey::kMaxStringValueBytes - 1, 'x'));
  EXPECT_EQ(key.GetString("Embedded", "d"), "first");
  EXPECT_EQ(key.GetString("Expand", "d"), "/var/tmp/plim\\file.txt");
  // Holds only while 300 characters fill the limit, so kMaxExpandedChars may not exceed 301.
  EXPECT_EQ(key.GetString("LongExpand", "d"), std::string(RegistryKey::kMaxExpandedChars - 1, 'y'));
  EXPECT_EQ(key.GetString("UnknownVariable", "d"), "%PLIM_TEST_NOT_SET%");
}

TEST_F(RegistryKeyTest, WithoutAHeldKeyNothingWorks) {
  key.Close();
  EXPECT_FALSE(key.SetString("a", "b"));
  EXPECT_FALSE(key.SetDWORD("a", 1));
  EXPECT_EQ(key.GetDWORD("a", 3), 3u);
  EXPECT_EQ(key.GetString("a", "d"), "d");
  EXPECT_FALSE(key.DeleteValue("a"));
  EXPECT_FALSE(key.DeleteKey("a", true));
}

TEST_F(RegistryKeyTest, DeleteKeyRemovesAThreeLevelTreeWhenRecursive) {
  for (const char* path :
       {"Software\\Test\\Tree\\A\\A1", "Software\\Test\\Tree\\A\\A2", "Software\\Test\\Tree\\B"}) {
    RegistryKey level;
    ASSERT_TRUE(level.CreateMachineKey(path));
    ASSERT_TRUE(level.SetString("v", "x"));
  }
  EXPECT_FALSE(key.DeleteKey("Tree", false)) << "a key with subkeys needs recursion";
  // The refused delete must leave the deepest keys in place.
  EXPECT_TRUE(RegistryKey::MachineKeyExists("Software\\Test\\Tree\\A\\A2"));
  EXPECT_TRUE(key.DeleteKey("Tree", true));
  EXPECT_FALSE(RegistryKey::MachineKeyExists("Software\\Test\\Tree"));
  EXPECT_TRUE(RegistryKey::MachineKeyExists(kKey));
  EXPECT_FALSE(key.DeleteKey("Tree", true)) << "already gone";
}

TEST_F(RegistryKeyTest, ExistenceAndValueDeletion) {
  // SetUp made this path under the machine root only, so the user root must not report it.
  EXPECT_FALSE(RegistryKey::UserKeyExists(kKey));
  RegistryKey user;
  ASSERT_TRUE(user.CreateUserKey(kKey));
  EXPECT_TRUE(RegistryKey::UserKeyExists(kKey));
  EXPECT_TRUE(RegistryKey::MachineKeyExists("software\\TEST"));
  ASSERT_TRUE(key.SetString("Gone", "soon"));
  EXPECT_TRUE(key.DeleteValue("Gone"));
  EXPECT_FALSE(key.DeleteValue("Gone"));
  EXPECT_EQ(key.GetString("Gone", "d"), "d");
}

} // namespace

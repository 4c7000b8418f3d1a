// common/tests/Setting_test.cpp - profile functions and the self-saving settings
//
// Without an application object values live under HKLM\<settings root>\<section>;
// with one, they go through its profile (here HKCU\Software\<key>\<app>\<section>).
// The registry is read directly to see which writes happened.

#include "common/Setting.h"

#include "common/ProfileSettings.h"
#include "common/RegistryKey.h"
#include "common/tests/settings_test_machine.h"
#include "platform/base/win_error.h"
#include "platform/win/app.h"
#include "platform/win/environment.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

namespace {

// Exercises the self-saving settings and the profile functions below them, and reads the registry
// directly to see what was stored. A setting object holds its value in memory and writes it on
// destruction if it was changed, so the tests put objects in inner scopes and look at the registry
// after the scope closes. The settings root is shared by the whole process, so the fixture sets it
// before each test and clears it afterwards.
constexpr const char* kRoot = "Software\\SettingsTest";
// Must equal the root and the section joined, because the direct reads use this path while the
// tested code builds it from the two parts.
constexpr const char* kSectionKey = "Software\\SettingsTest\\Options";
constexpr const char* kSection = "Options";

class SettingTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ready());
    SetSettingsRoot(kRoot);
  }
  void TearDown() override { SetSettingsRoot(""); }

  static DWORD storedNumber(const char* name, DWORD missing) {
    RegistryKey key;
    // CreateMachineKey can make the key, so existence is asked first. Otherwise a mere look would
    // leave a key behind and spoil later checks that none exists.
    if (!RegistryKey::MachineKeyExists(kSectionKey) || !key.CreateMachineKey(kSectionKey))
      return missing;
    return key.GetDWORD(name, missing);
  }
  static std::string storedText(const char* name) {
    RegistryKey key;
    if (!RegistryKey::MachineKeyExists(kSectionKey) || !key.CreateMachineKey(kSectionKey))
      return "<missing>";
    return key.GetString(name, "<missing>");
  }
  static void storeNumber(const char* name, DWORD value) {
    RegistryKey key;
    ASSERT_TRUE(key.CreateMachineKey(kSectionKey));
    ASSERT_TRUE(key.SetDWORD(name, value));
  }

  SettingsTestMachine machine;
};

// No test stores this number, so getting it back means that the value is absent.
constexpr DWORD kMissing = 0xDEADBEEF;

TEST_F(SettingTest, AnUnchangedIntSettingWritesNothing) {
  {
    IntSetting setting(kSection, "Count", 5);
    EXPECT_EQ(setting.Get(), 5) << "missing value: the default";
    setting.Set(5);
  }
  EXPECT_EQ(storedNumber("Count", kMissing), kMissing) << "nothing was written";

  storeNumber("Count", 8);
  {
    IntSetting setting(kSection, "Count", 5);
    EXPECT_EQ(setting.Get(), 8);
    // The object above read 8. If its destructor wrote without a change, that 8 would replace this
    // 9.
    storeNumber("Count", 9); // someone else writes meanwhile
  }
  EXPECT_EQ(storedNumber("Count", kMissing), 9u) << "an unchanged setting must not write back";
}

TEST_F(SettingTest, AChangedIntSettingWritesWhenDestroyed) {
  {
    IntSetting setting(kSection, "Count", 5);
    setting.Set(-2);
    EXPECT_EQ(setting.Get(), -2);
    EXPECT_EQ(storedNumber("Count", kMissing), kMissing) << "not before it is destroyed";
    // Destruction runs in reverse order: `other` goes first and writes nothing, then `setting`
    // stores -2.
    IntSetting other(kSection, "Count", 5);
    EXPECT_EQ(other.Get(), 5) << "a second object does not see the first one's change";
  }
  EXPECT_EQ(static_cast<int>(storedNumber("Count", kMissing)), -2);
}

TEST_F(SettingTest, StringSettingComparesWithCase) {
  {
    StringSetting setting(kSection, "Name", "abc");
    setting.Set("abc");
  }
  EXPECT_EQ(storedText("Name"), "<missing>");
  {
    StringSetting setting(kSection, "Name", "abc");
    setting.Set("ABC");
  }
  EXPECT_EQ(storedText("Name"), "ABC") << "a change of case is a change";
  StringSetting reread(kSection, "Name", "abc");
  EXPECT_EQ(reread.Get(), "ABC");
}

TEST_F(SettingTest, WithoutRootOrApplicationReadsDefaultAndWritesFail) {
  SetSettingsRoot("");
  EXPECT_EQ(ProfileGetInt(kSection, "Count", 17), 17);
  EXPECT_FALSE(ProfileWriteInt(kSection, "Count", 3));
  EXPECT_EQ(ProfileGetString(kSection, "Name", "d"), "d");
  EXPECT_FALSE(ProfileWriteString(kSection, "Name", "x"));
  // The failed writes must not leave an empty key behind either.
  EXPECT_FALSE(RegistryKey::MachineKeyExists(kSectionKey));
}

TEST_F(SettingTest, TheRootNamesAMachineKey) {
  ASSERT_TRUE(ProfileWriteInt(kSection, "Count", 3));
  ASSERT_TRUE(ProfileWriteString(kSection, "Name", "text"));
  EXPECT_EQ(storedNumber("Count", kMissing), 3u);
  EXPECT_EQ(ProfileGetInt(kSection, "Count", 0), 3);
  EXPECT_EQ(ProfileGetString(kSection, "Name", "d"), "text");
  // A value of the wrong type counts as missing, so the caller's default 11 comes back.
  EXPECT_EQ(ProfileGetInt(kSection, "Name", 11), 11) << "a string read as a number";

  std::string longRoot;
  // Each round adds ten characters, nine letters and a backslash, so the loop ends at exactly 600.
  while (longRoot.size() < 600)
    longRoot += "abcdefghi\\"; // key names are at most 255 characters: use many levels
  SetSettingsRoot(longRoot);
  ASSERT_TRUE(ProfileWriteInt(kSection, "Count", 4));
  std::string cut = longRoot.substr(0, kMaxSettingsRootChars);
  EXPECT_TRUE(RegistryKey::MachineKeyExists(cut + "\\" + kSection))
      << "the root is cut to its limit";
  EXPECT_FALSE(RegistryKey::MachineKeyExists(longRoot.substr(0, kMaxSettingsRootChars + 1)));
}

TEST_F(SettingTest, ExpandableStringsAreExpanded) {
  ScopedVariable temp("TEMP", "/tmp/plim-temp");
  RegistryKey key;
  ASSERT_TRUE(key.CreateMachineKey(kSectionKey));
  const std::string text = "%TEMP%\\spool";
  platform::win::UniqueKey raw;
  // The raw call is needed to choose the type REG_EXPAND_SZ. It opens existing keys only, which is
  // why the key is created first. The size passed below includes the terminating zero.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSectionKey, 0, KEY_SET_VALUE, raw.put()),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(raw.get(), "Spool", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  StringSetting spool(kSection, "Spool", "none");
  EXPECT_EQ(spool.Get(), "/tmp/plim-temp\\spool");
}

TEST_F(SettingTest, AnApplicationObjectTakesOver) {
  // While this object exists, values go to the user's part of the registry, under a path made of
  // the registry key, the program name and the section. The root set by the fixture is then not
  // used.
  CWinApp app("Program");
  app.SetRegistryKey("Maker");
  {
    IntSetting setting(kSection, "Count", 1);
    setting.Set(6);
  }
  EXPECT_EQ(storedNumber("Count", kMissing), kMissing) << "not under the settings root";
  RegistryKey user;
  ASSERT_TRUE(RegistryKey::UserKeyExists("Software\\Maker\\Program\\Options"));
  ASSERT_TRUE(user.CreateUserKey("Software\\Maker\\Program\\Options"));
  EXPECT_EQ(user.GetDWORD("Count", kMissing), 6u);
  EXPECT_EQ(ProfileGetInt(kSection, "Count", 0), 6);
  ASSERT_TRUE(ProfileWriteString(kSection, "Name", "app"));
  EXPECT_EQ(user.GetString("Name", "d"), "app");
}

} // namespace

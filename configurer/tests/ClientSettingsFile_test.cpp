// configurer/tests/ClientSettingsFile_test.cpp - reading, writing and validating CompDB.qarv

#include "configurer/ClientSettingsFile.h"

#include "configurer/OptionTable.h"
#include "configurer/tests/configurer_test_support.h"

#include "platform/base/win_error.h"
#include "platform/win/profile.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

using cfgtest::readText;
using cfgtest::writeText;

// Checks that settings survive being read, changed and written back, and that validation shows the
// right boxes. Tests write raw text, load it with ReadConfigFile, reach rows by key through rowOf,
// and look at the saved file through keysOf, which uses the profile calls instead of the reader
// being tested. For access rights, a root-only test hands two file paths to a child process
// through the environment variables named here, then confirms that neither file has changed.
constexpr uid_t kNobody = 65534;
constexpr char kReadOnlyVariable[] = "CONFIGURER_READ_ONLY_FILE";
constexpr char kUnreadableVariable[] = "CONFIGURER_UNREADABLE_FILE";

// Compares keys exactly, case included. An unknown key marks the test as failed but still returns
// row 0, so the test carries on with that row.
std::size_t rowOf(const std::string &key) {
  for (std::size_t row = 0; row < kOptionRowCount; ++row)
    if (key == kOptionRows[row].key)
      return row;
  ADD_FAILURE() << "no row " << key;
  return 0;
}

// The keys of [Settings] with their values, as the profile calls read them.
std::map<std::string, std::string> keysOf(const std::string &path) {
  std::map<std::string, std::string> keys;
  // A null key name asks for all the names in the section, each ended by a zero byte, with an
  // empty name at the end. For "A" and "BC" the loop visits offsets 0 and 2 and stops at 5.
  char names[8192] = {};
  GetPrivateProfileStringA("Settings", nullptr, "", names, sizeof names, path.c_str());
  for (const char *name = names; *name; name += std::strlen(name) + 1) {
    char value[1024] = {};
    GetPrivateProfileStringA("Settings", name, "", value, sizeof value, path.c_str());
    keys[name] = value;
  }
  return keys;
}

class SettingsFile : public cfgtest::ConfigurerMachine {};

TEST_F(SettingsFile, ReadsPresentEmptyAbsentAndKeysOfAnyCase) {
  std::string path = file("CompDB.qarv");
  // Covers an empty value, a key in another case, and a CompressOption that sits in the wrong
  // section.
  writeText(path, "[Settings]\r\nMinSizeToCompress=\r\nBannedExtensions=mp3,avi\r\n"
                  "detectzip=1\r\nVirusScan=scan %s\r\n[Other]\r\nCompressOption=2\r\n");
  ConfigurationOptions options;
  ASSERT_EQ(ReadConfigFile(path, options), static_cast<DWORD>(ERROR_SUCCESS));
  struct Case {
    const char *key;
    OptionState want;
  };
  const Case cases[] = {
      {"MinSizeToCompress", {true, ""}}, {"BannedExtensions", {true, "mp3,avi"}},
      {"DetectZip", {true, "1"}},        {"CompressOption", {false, ""}}, // only [Settings] counts
      {"AutoDeCompress", {false, ""}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(options[rowOf(c.key)], c.want) << c.key;
  int present = 0;
  for (const OptionState &state : options)
    present += state.present ? 1 : 0;
  // [Settings] holds four keys, but VirusScan is not an option row, so three rows are present.
  EXPECT_EQ(present, 3);

  ConfigurationOptions missing;
  // Set beforehand to show that reading a missing file clears old rows instead of leaving them in
  // place.
  missing[rowOf("KeepConfig")] = {true, "1"};
  ASSERT_EQ(ReadConfigFile(file("nothing/CompDB.qarv"), missing),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(missing, ConfigurationOptions{}) << "a missing file reads as every row absent";
}

TEST_F(SettingsFile, SavingAfterClearingOneOfFiveRowsLeavesFourAndTheForeignKey) {
  std::string path = file("CompDB.qarv");
  writeText(path, "[Settings]\r\nCompressOption=0\r\nMinSizeToCompress=10\r\n"
                  "BannedExtensions=mp3\r\nVirusScan=scan %s\r\nSequenceNumber=4\r\n"
                  "LDAPServer=dc1\r\n");
  ConfigurationOptions options;
  ASSERT_EQ(ReadConfigFile(path, options), static_cast<DWORD>(ERROR_SUCCESS));
  // Only the flag is cleared and the value stays "10"; the flag alone must be enough to remove the
  // key from the file.
  options[rowOf("MinSizeToCompress")].present = false;
  options[rowOf("SequenceNumber")].value = "5";
  ASSERT_TRUE(WriteConfigFile(path, options, true));
  // VirusScan has no row, so it never passes through options. It is still there because writing
  // leaves keys it does not know alone.
  EXPECT_EQ(keysOf(path), (std::map<std::string, std::string>{{"CompressOption", "0"},
                                                              {"BannedExtensions", "mp3"},
                                                              {"VirusScan", "scan %s"},
                                                              {"SequenceNumber", "5"},
                                                              {"LDAPServer", "dc1"}}));
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(SettingsFile, OnlyAWriteOfAllRowsCarriesTheDirectoryServer) {
  ConfigurationOptions options;
  options[rowOf("LDAPServer")] = {true, "dc1.example.org"};
  options[rowOf("BannedExtensions")] = {true, "mp3"};
  struct Case {
    const char *label;
    bool allRows;
    std::map<std::string, std::string> want;
  };
  // Both cases write the same options, and only the allRows argument decides whether LDAPServer is
  // included.
  const Case cases[] = {
      {"save, or copy to a local file",
       true,
       {{"BannedExtensions", "mp3"}, {"LDAPServer", "dc1.example.org"}}},
      {"copy to a server", false, {{"BannedExtensions", "mp3"}}},
  };
  for (const Case &c : cases) {
    // Each case gets its own file, so keys written by the first cannot appear in the second.
    std::string path = file(std::string(c.allRows ? "all" : "some") + ".qarv");
    ASSERT_TRUE(WriteConfigFile(path, options, c.allRows));
    EXPECT_EQ(keysOf(path), c.want) << c.label;
  }
}

TEST_F(SettingsFile, ALongValueComesBackWholeAndIsWrittenBackWhole) {
  std::string path = file("CompDB.qarv");
  std::string longValue;
  // The loop runs until the text has at least 250 characters, and resize then cuts it to exactly
  // that length.
  for (int i = 0; longValue.size() < 250; ++i)
    longValue += "ext" + std::to_string(i) + ",";
  longValue.resize(250);
  writeText(path, "[Settings]\r\nBannedExtensions=" + longValue + "\r\n");
  ConfigurationOptions options;
  ASSERT_EQ(ReadConfigFile(path, options), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(options[rowOf("BannedExtensions")].value, longValue);
  options[rowOf("CompressOption")] = {true, "3"};
  ASSERT_TRUE(WriteConfigFile(path, options, true));
  // Looks at the raw text with its line end, so a value cut short on the way out could not pass.
  EXPECT_NE(readText(path).find("BannedExtensions=" + longValue + "\r\n"), std::string::npos);
}

TEST_F(SettingsFile, ValidationTable) {
  struct Case {
    const char *label;
    std::vector<std::pair<const char *, const char *>> rows;
    bool valid;
    std::vector<std::string> boxes;
  };
  // A number row accepts digits only, so even "-1" is refused, while a string row may be blank or
  // hold the same text. With two bad rows only the first is reported, and having both smart forms
  // gives a warning but remains valid.
  const Case cases[] = {
      {"blank number",
       {{"MinSizeToCompress", ""}},
       false,
       {"Illegal value - the numeric option 'MinSizeToCompress' is present but blank"}},
      {"minus one",
       {{"LDAPPort", "-1"}},
       false,
       {"Illegal value - the numeric option 'LDAPPort' is present but not numeric"}},
      {"digits", {{"MinSizeToCompress", "0"}, {"LDAPPort", "389"}}, true, {}},
      {"a blank string row", {{"BannedExtensions", ""}}, true, {}},
      {"a string row of digits and signs", {{"InhibitGetAttName", "-1"}}, true, {}},
      {"the first bad row stops",
       {{"CompressOption", "x"}, {"LDAPPort", ""}},
       false,
       {"Illegal value - the numeric option 'CompressOption' is present but not numeric"}},
      {"both smart forms",
       {{"SmartAddressTypes", "SMTP"}, {"Smart1", "SMTP:*:z"}},
       true,
       {"Warning - you have a definition for both 'SmartAddressTypes' and 'Smart1' - the "
        "'SmartAddressTypes' entry will be ignored by clients running Plim Compression version "
        "4.2 or later"}},
  };
  for (const Case &c : cases) {
    boxes_.clear();
    // Fresh options for every case, so that no row carries over from the one before.
    ConfigurationOptions options;
    for (const auto &[key, value] : c.rows)
      options[rowOf(key)] = {true, value};
    EXPECT_EQ(ValidateOptions(options), c.valid) << c.label;
    EXPECT_EQ(cfgtest::texts(boxes_), c.boxes) << c.label;
  }
}

// The English build shows every box with the information icon; the French build's rule
// gives a text beginning "warning" the warning icon.
TEST_F(SettingsFile, TheLanguageDecidesTheWarningIcon) {
  ConfigurationOptions options;
  options[rowOf("SmartAddressTypes")] = {true, "SMTP"};
  options[rowOf("Smart1")] = {true, "SMTP:*:z"};
  struct Case {
    ConfigurerLanguage language;
    UINT icon;
  };
  for (const Case &c : {Case{ConfigurerLanguage::English, MB_ICONINFORMATION},
                        Case{ConfigurerLanguage::French, MB_ICONWARNING}}) {
    boxes_.clear();
    // The language is shared state that outlives this call, which is why English is put back after
    // the loop.
    ApplyConfigurerLanguage(c.language);
    ASSERT_TRUE(ValidateOptions(options));
    ASSERT_EQ(boxes_.boxes().size(), 1u);
    // The mask picks the icon out of the box type, which also carries the buttons.
    EXPECT_EQ(boxes_.boxes()[0].type & MB_ICONMASK, c.icon);
    // A blank number row brings up a message that is not a warning, so its icon must be the
    // information one in French too. The smart pair is still set, which means the number complaint
    // has to come first.
    options[rowOf("LDAPPort")] = {true, ""};
    boxes_.clear();
    EXPECT_FALSE(ValidateOptions(options));
    ASSERT_FALSE(boxes_.boxes().empty());
    EXPECT_EQ(boxes_.boxes()[0].type & MB_ICONMASK, MB_ICONINFORMATION) << "not a warning";
    // Makes the row absent again, otherwise the next language would fail its first validation.
    options[rowOf("LDAPPort")] = {};
  }
  ApplyConfigurerLanguage(ConfigurerLanguage::English);
  EXPECT_EQ(LanguageFromSetting("french"), ConfigurerLanguage::French);
  EXPECT_EQ(LanguageFromSetting(""), ConfigurerLanguage::English);
}

// As an account that may read but not write the file, and one that may not read it.
TEST_F(SettingsFile, AFileTheAccountMayNotWriteOrReadIsNeverWrittenOver) {
  char user[64] = {};
  DWORD size = sizeof user;
  if (!GetUserNameA(user, &size) || std::string(user) != "root")
    GTEST_SKIP() << "needs root to run a child as another user";
  namespace fs = std::filesystem;
  fs::path folder = fs::path(machine_.root()) / "share";
  fs::create_directories(folder);
  // Other accounts must be able to pass through the machine's root to reach the share folder.
  fs::permissions(machine_.root(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // With full rights on the folder, the child could delete a file and create a new one in its
  // place. The unchanged text checked at the end therefore also rules out that way of writing.
  fs::permissions(folder, fs::perms::all); // the folder lets anyone make files
  const std::string text = "[Settings]\r\nCompressOption=0\r\nBannedExtensions=mp3\r\n";
  std::string readOnly = (folder / "readonly.qarv").string();
  std::string unreadable = (folder / "unreadable.qarv").string();
  writeText(readOnly, text);
  writeText(unreadable, text);
  // Mode 0644 lets the child read this file but not write it; 0600 on the next one denies it both.
  fs::permissions(readOnly, fs::perms(0644));
  fs::permissions(unreadable, fs::perms(0600));
  platform::win::testing::ChildOptions options;
  options.environment = {{kReadOnlyVariable, readOnly}, {kUnreadableVariable, unreadable}};
  options.runAsUser = kNobody;
  options.runAsGroup = kNobody;
  EXPECT_EQ(platform::win::testing::runChildTest(
                "SettingsFileChild.DISABLED_ReadsWhatItMayAndWritesNothing", options),
            0);
  // The parent runs as root, so it can read both files, including the one closed to the child.
  EXPECT_EQ(readText(readOnly), text);
  EXPECT_EQ(readText(unreadable), text);
}

// A suite name of its own lets the parent start exactly this case by name.
class SettingsFileChild : public cfgtest::ConfigurerMachine {};

TEST_F(SettingsFileChild, DISABLED_ReadsWhatItMayAndWritesNothing) {
  const char *readOnly = std::getenv(kReadOnlyVariable);
  const char *unreadable = std::getenv(kUnreadableVariable);
  // The paths exist only when the parent has set them; started in any other way, the case fails
  // here.
  ASSERT_TRUE(readOnly && unreadable);
  ConfigurationOptions options;
  ASSERT_EQ(ReadConfigFile(readOnly, options), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(options[rowOf("BannedExtensions")], (OptionState{true, "mp3"}));
  // A real change, so that a write which wrongly went through would show up in the parent's
  // comparison.
  options[rowOf("BannedExtensions")].value = "avi";
  EXPECT_FALSE(WriteConfigFile(readOnly, options, true));
  EXPECT_EQ(cfgtest::texts(boxes_),
            (std::vector<std::string>{"The file '" + std::string(readOnly) +
                                      "' is read-only - you may need to have administration "
                                      "rights to be able to write to it.  Aborting write"}));

  // Unlike a missing file, one that may not be read returns an error and leaves the caller's rows
  // as they were.
  ConfigurationOptions kept;
  kept[rowOf("KeepConfig")] = {true, "1"};
  EXPECT_EQ(ReadConfigFile(unreadable, kept), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(kept[rowOf("KeepConfig")], (OptionState{true, "1"})) << "nothing read";
  boxes_.clear();
  // Even a write with no rows present has to be refused, since the existing content could not be
  // read first.
  EXPECT_FALSE(WriteConfigFile(unreadable, ConfigurationOptions{}, true));
}

} // namespace

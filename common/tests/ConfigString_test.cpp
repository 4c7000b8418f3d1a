// common/tests/ConfigString_test.cpp - the settings holder's reads and the digit string

#include "common/ConfigString.h"

#include "platform/win/system_info.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Checks how ConfigString turns a settings file into a 16-digit string and back. The fixture makes
// a fresh temporary folder for a test, writes the file with write() and sets its time with
// stamp(), after which the test calls Read() and then looks at the fields or at Build(). Since
// Read() skips a file whose time has not changed, stamp() must follow write(). The tests without
// the fixture need no disk: they check path building, Parse() and the check value on plain
// strings.
class ConfigStringFile : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "cfgstr");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    folder_ = dir_.path() + "/PnWC_temp/";
    // The settings file sits in a sibling of folder_, because Read() is handed the temp folder and
    // looks beside it. folder_ itself is never created, so the reads here also show that it need
    // not exist.
    file_ = dir_.path() + "/Tessaly/CompDB.qarv";
    fs::create_directories(dir_.path() + "/Tessaly");
  }

  void write(const std::string& settings) {
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // stamp() sets its time; a later close could change the time again.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << "[Settings]\r\n" << settings;
  }
  void stamp(fs::file_time_type::duration shift) {
    // Times are offsets from one fixed base, so equal shifts give equal file times. The base lies
    // an hour back, which keeps a shift of +30 seconds in the past.
    fs::last_write_time(file_, base_ + shift);
  }

  platform::win::TempDirectory dir_;
  std::string folder_;
  std::string file_;
  fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
};

// Twelve digits hold four fields of three: valid, the character code of the mode letter, the
// buttons flag and the rules flag. For example 001083001001 is valid, 'S' (83), buttons on, rules
// present. The four digits after them are the check value.
std::string fieldsOf(const std::string& built) { return built.substr(0, 12); }

TEST_F(ConfigStringFile, BuildsTheFieldsOfTheSettingsWithTheirCheckValue) {
  struct Case {
    const char* settings;
    const char* fields;
  } cases[] = {
      {"CompressOption=3\r\nShowButtonsWhenSmart=1\r\nSmart1=SMTP:*@example.org:z\r\n",
       "001083001001"},
      {"", "001090000000"},
      {"CompressOption=0\r\n", "001090000000"},
      {"CompressOption=1\r\n", "001069000000"},
      {"CompressOption=2\r\n", "001078000000"},
      {"CompressOption=9\r\n", "001090000000"},
      // A rule list ends at its first empty entry.
      {"Smart2=SMTP:z\r\n", "001090000000"},
      // Flags are written as 0 or 1, so no field can shift the next.
      {"ShowButtonsWhenSmart=1234\r\n", "001090001000"},
  };
  for (const Case& c : cases) {
    write(c.settings);
    // A new holder has no remembered file time, so the unforced Read() below returns 1 even when
    // two cases are written within one clock tick.
    ConfigString holder;
    ASSERT_EQ(holder.Read(folder_, false), 1) << c.settings;
    std::string built = holder.Build();
    ASSERT_EQ(built.size(), 16u) << c.settings;
    EXPECT_EQ(fieldsOf(built), c.fields) << c.settings;
    EXPECT_EQ(std::stoi(built.substr(12)), ConfigCheckValue(fieldsOf(built))) << c.settings;
  }
}

TEST_F(ConfigStringFile, ReadsTheKeysWithThisReadersDefaults) {
  // Smart3 is left out on purpose: the rules stop at the first gap, so Smart4 must not appear in
  // smartRules.
  write("Smart1=SMTP:*@a.org:z\r\nSmart2=EX:n\r\nSmart4=never\r\n");
  ConfigString holder;
  ASSERT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.valid, 1);
  EXPECT_EQ(holder.modeLetter, "Z");
  EXPECT_EQ(holder.minimumSize, 1);
  EXPECT_EQ(holder.bannedExtensions, "ZIP");
  EXPECT_EQ(holder.smartDefault, "n");
  EXPECT_EQ(holder.smartMixedMode, "n");
  EXPECT_EQ(holder.smartCheckLists, 1);
  EXPECT_EQ(holder.smartRules, (std::vector<std::string>{"SMTP:*@a.org:z", "EX:n"}));
  EXPECT_EQ(holder.rulesPresent, 1);
}

TEST_F(ConfigStringFile, ReadsAgainOnlyWhenTheFileTimeChangesOrWhenForced) {
  write("CompressOption=2\r\n");
  stamp(std::chrono::seconds(0));
  ConfigString holder;
  ASSERT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.modeLetter, "N");

  // Same time: skipped, even though the content changed.
  write("CompressOption=1\r\n");
  // Writing moved the file time, so it is put back to the value of the first read; only then does
  // the skip depend on time alone.
  stamp(std::chrono::seconds(0));
  EXPECT_EQ(holder.Read(folder_, false), 0);
  EXPECT_EQ(holder.modeLetter, "N");
  EXPECT_EQ(holder.Read(folder_, true), 1);
  EXPECT_EQ(holder.modeLetter, "E");

  // Newer: read.
  write("CompressOption=3\r\n");
  stamp(std::chrono::seconds(30));
  EXPECT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.modeLetter, "S");

  // A file put back with an older time is read as well.
  write("CompressOption=2\r\n");
  // The last read saw +30 seconds and this is -600, so a test for "newer than before" would miss
  // it; any difference has to count.
  stamp(std::chrono::seconds(-600));
  EXPECT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.modeLetter, "N");

  // Removed: the defaults, not valid, and the string says so.
  fs::remove(file_);
  // A vanished file counts as a change: Read() returns 1 and resets the fields instead of keeping
  // the old 'N'.
  EXPECT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.valid, 0);
  EXPECT_EQ(holder.modeLetter, "Z");
  EXPECT_EQ(holder.Build().substr(0, 3), "000");

  // Back with the very time it had before it went: read again.
  write("CompressOption=1\r\n");
  // This equals the time of the last successful read. The failed read in between must have dropped
  // the remembered time, or this one would be skipped.
  stamp(std::chrono::seconds(-600));
  EXPECT_EQ(holder.Read(folder_, false), 1);
  EXPECT_EQ(holder.valid, 1);
  EXPECT_EQ(holder.modeLetter, "E");
}

TEST_F(ConfigStringFile, BeforeAFolderIsKnownNothingIsReadFromTheWorkingFolder) {
  // A settings file where a path relative to the working folder would find it.
  std::string work = dir_.path() + "/work";
  fs::create_directories(work);
  write("CompressOption=2\r\n");
  char saved[4096] = {};
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(work.c_str()));
  ConfigString holder;
  int answer = holder.Read("", false);
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes away.
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(holder.valid, 0);
  EXPECT_EQ(holder.modeLetter, "Z");
  EXPECT_TRUE(ConfigString::SettingsPathFor("").empty());
}

TEST(ConfigString, SettingsPathIsBesideTheTempFolder) {
  // The last folder of the path is replaced, and what precedes it keeps its own separators.
  EXPECT_EQ(ConfigString::SettingsPathFor("\\\\FE1\\Add-ins\\PnOwa\\"),
            "\\\\FE1\\Add-ins\\Tessaly\\CompDB.qarv");
  EXPECT_EQ(ConfigString::SettingsPathFor("/srv/webdata/PnWC_temp/"),
            "/srv/webdata/Tessaly\\CompDB.qarv");
}

TEST(ConfigString, ParseTakesBackWhatBuildWroteAndRejectsAWrongCheck) {
  ConfigString written;
  written.valid = 1;
  written.modeLetter = "S";
  written.showButtonsWhenSmart = 1;
  written.rulesPresent = 1;
  std::string text = written.Build();

  struct Case {
    std::string text;
    int valid;
    const char* mode;
    int buttons;
    int rules;
  } cases[] = {
      {text, 1, "S", 1, 1},
      // A changed check: not valid, the fields still read.
      {text.substr(0, 12) + (text.substr(12) == "0000" ? "0001" : "0000"), 0, "S", 1, 1},
      // A changed field under the old check.
      {"001090" + text.substr(6), 0, "Z", 1, 1},
      // Not valid from the start: no check is made.
      {"000078000000" + text.substr(12), 0, "N", 0, 0},
      {"", 0, "", 0, 0},
      {"0010xx", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    ConfigString read;
    // Parse() reads the fields before judging the check. With 083 replaced by 090 under the old
    // check, mode becomes "Z" and both flags stay 1, yet valid is 0. Text that is too short or not
    // numeric leaves the mode empty, not "Z".
    read.Parse(c.text);
    EXPECT_EQ(read.valid, c.valid) << c.text;
    EXPECT_EQ(read.modeLetter, c.mode) << c.text;
    EXPECT_EQ(read.showButtonsWhenSmart, c.buttons) << c.text;
    EXPECT_EQ(read.rulesPresent, c.rules) << c.text;
  }
}

TEST(ConfigString, CheckValueDependsOnEveryCharacterAndFitsFourDigits) {
  const std::string base = "001090000000";
  int check = ConfigCheckValue(base);
  // The range keeps the check within four digits, and so the built string at 16 characters.
  EXPECT_GE(check, 0);
  EXPECT_LT(check, 10000);
  for (size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    // Each position gets a different digit: '0' becomes '1', anything else '0'. At position 4, for
    // example, 001090000000 turns into 001000000000.
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_NE(ConfigCheckValue(changed), check) << "position " << i;
  }
}

} // namespace

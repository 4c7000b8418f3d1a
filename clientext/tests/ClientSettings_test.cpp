// clientext/tests/ClientSettings_test.cpp - the two-layer settings store
//
// The settings matrix: every integer key read with the user layer missing, holding its
// sentinel, holding the other layers' sentinels, or holding a value, against a pushed
// layer missing or set; the strings with "*"; the public limits that follow the private
// ones; smart rules chosen as a whole by Smart1; numbered strings; the setters' "write
// only a change" rule; the clearing of each layer; the temp and statistics folders.

#include "clientext/ClientSettings.h"

#include "clientext/tests/client_test_app.h"

#include "platform/win/environment.h"
#include "platform/win/temp.h"

#include <filesystem>
#include <vector>

namespace {

// One row of the matrix. userSentinel is the number that means "not set" when the user layer holds
// it, and fallback is what read() returns when neither layer supplies a value. A key whose default
// or sentinel changes must be changed here too.
struct IntKey {
  const char *name;
  int userSentinel;
  int fallback;
  int (*read)();
};

// The keys with the sentinels and defaults the options page and the import rely on.
const std::vector<IntKey> kIntKeys = {
    {"CompressionMode", 7, 201, GetCompressionMode},
    {"DecompressOnDelivery", 7, 0, GetDecompressOnDelivery},
    {"DontAskForConfirmation", 7, 0, GetDontAskForConfirmation},
    {"SmartCheckDlist", -7, 1, GetSmartCheckDlist},
    {"InhibitOptions", -7, 0, GetInhibitOptions},
    {"InhibitDecOnDel", -7, 0, GetInhibitDecOnDel},
    {"ShortFilenames", -7, 0, GetShortFilenames},
    {"AllowUpload", -7, 0, GetAllowUpload},
    {"InhibitGetAttName", -7, 0, GetInhibitGetAttName},
    {"AlertMoveProblem", -7, 0, GetAlertMoveProblem},
    {"InhibitToolsOptions", -7, 0, GetInhibitToolsOptions},
    {"KeepConfig", -7, 1, GetKeepConfig},
    {"BatchCompression", -7, 1, GetBatchCompression},
    {"InhibitBatchCompression", -7, 0, GetInhibitBatchCompression},
    {"MinSizeToCompress", -7, 0, GetMinSizeToCompress},
    {"MaxSizeCompressed", -7, 0, GetMaxSizeCompressed},
    {"MaxSizeUncompressed", -7, 0, GetMaxSizeUncompressed},
    {"LDAPPort", -7, 389, GetLDAPPort},
    {"EnableStats", -7, 0, GetEnableStats},
    {"DetectZIP", -7, 1, GetDetectZIP},
    {"InhibitAllProcessing", -7, 0, GetInhibitAllProcessing},
    {"UseZIPIconWhenNoPn", -7, 1, GetUseZIPIconWhenNoPn},
    {"EnableZipCountCheck", -7, 0, GetEnableZipCountCheck},
    {"DetermineUserMode", -7, 0, GetDetermineUserMode},
    {"InsertFilePersistence", -7, 20, GetInsertFilePersistence},
    {"AddSmartButton", -7, 0, GetAddSmartButton},
    {"ShowButtonsWhenSmart", -7, 0, GetShowButtonsWhenSmart},
    {"RemoveMultipleDots", -7, 1, GetRemoveMultipleDots},
    {"AllowMultiDotsInFilenames", -7, 0, GetAllowMultiDotsInFilenames},
    {"IgnoreReadonlyAtts", -1, 0, GetIgnoreReadonlyAtts},
    {"AllowUseExe", -7, 0, GetAllowUseExe},
    {"ForceCompatibilityMode", -7, 0, GetForceCompatibilityMode},
    {"UseAlternativeInterface", -7, 0, GetUseAlternativeInterface},
    {"SupressRenameWarning", -7, 0, GetSupressRenameWarning},
};

// A layer's state in one cell of the matrix.
enum class Layer { Missing, Sentinel, OtherSentinel, Value };

class ClientSettingsTest : public ClientProfileTest {};

TEST_F(ClientSettingsTest, EveryIntegerKeyFollowsTheTwoLayerRule) {
  // These two numbers differ from every sentinel and fallback in kIntKeys, so the value a getter
  // returns tells which layer it came from.
  constexpr int kUserValue = 1234;
  constexpr int kPushedValue = 5678;
  // want names the source of the expected value rather than a number, because the number for a
  // default or a sentinel depends on the key being read.
  struct Cell {
    Layer user;
    bool pushed;
    enum { Default, User, Pushed, OtherSentinel } want;
  };
  // The last row is tried with the pushed layer set, so a getter that wrongly took the other
  // sentinel for "not set" would return 5678 and be caught.
  const std::vector<Cell> cells = {
      {Layer::Missing, false, Cell::Default},
      {Layer::Missing, true, Cell::Pushed},
      {Layer::Sentinel, false, Cell::Default},
      {Layer::Sentinel, true, Cell::Pushed},
      {Layer::Value, false, Cell::User},
      {Layer::Value, true, Cell::User},
      {Layer::OtherSentinel, true, Cell::OtherSentinel},
  };
  for (const IntKey &key : kIntKeys) {
    for (const Cell &cell : cells) {
      // Both layers are emptied before each cell, since a value left by the cell before would turn
      // a Missing layer into a set one.
      ClearUserSettings();
      ClearPushedSettings();
      // The sentinel of the other kind (7 for a -7 key, -7 for the others) is a value.
      int other = key.userSentinel == 7 ? -7 : 7;
      // Layer::Missing matches none of the three conditions, so nothing is written for it and the
      // key stays absent from the user layer.
      if (cell.user == Layer::Sentinel)
        putUser(key.name, key.userSentinel);
      if (cell.user == Layer::OtherSentinel)
        putUser(key.name, other);
      if (cell.user == Layer::Value)
        putUser(key.name, kUserValue);
      if (cell.pushed)
        putPushed(key.name, kPushedValue);
      // For CompressionMode, whose sentinel is 7, the first four rows expect 201, 5678, 201 and
      // 5678, the two Value rows 1234, and the last row -7. For LDAPPort the defaults become 389
      // and the last row expects 7.
      int want = cell.want == Cell::Default  ? key.fallback
                 : cell.want == Cell::User   ? kUserValue
                 : cell.want == Cell::Pushed ? kPushedValue
                                             : other;
      EXPECT_EQ(key.read(), want) << key.name << " user " << static_cast<int>(cell.user)
                                  << " pushed " << cell.pushed;
    }
  }
}

// With -1 in the user layer the getter goes on to the pushed 1. With -7 it returns -7 although the
// pushed 1 is still there, so the sentinel shared by most integer keys must not be applied to this
// one.
TEST_F(ClientSettingsTest, IgnoreReadonlyAttsTakesMinusOneAsNotSet) {
  putUser("IgnoreReadonlyAtts", -1);
  putPushed("IgnoreReadonlyAtts", 1);
  EXPECT_EQ(GetIgnoreReadonlyAtts(), 1);
  putUser("IgnoreReadonlyAtts", -7);
  EXPECT_EQ(GetIgnoreReadonlyAtts(), -7) << "-7 is a value of its own for this key";
}

TEST_F(ClientSettingsTest, StringKeysReadThroughStarToThePushedLayer) {
  struct Case {
    const char *key;
    std::string (*read)();
    const char *fallback;
  };
  // fallback is the text returned with both layers empty. Some of these keys default to an empty
  // string, which looks the same as a user value of "", so the later steps set a pushed value to
  // tell the two apart.
  const std::vector<Case> cases = {
      {"BannedExtensions", GetBannedExtensions, "ZIP,YQK"},
      {"ZIPAliasDocTypes", GetZIPAliasDocTypes, "DOCX,PPTX,XLSX,ODT,ODB,ODF,ODG,ODP,ODS"},
      {"SmartAddressTypes", GetSmartAddressTypes, ""},
      {"SmartMixedMode", GetSmartMixedMode, "n"},
      {"SmartDefault", GetSmartDefault, "n"},
      {"VirusScan", GetVirusScan, ""},
      {"LDAPServer", GetLDAPServer, ""},
      {"ExtensionsBannedFromViewing", GetExtensionsBannedFromViewing, ""},
      {"MessageWhenBannedFromViewing", GetMessageWhenBannedFromViewing,
       kDefaultBannedViewingMessage},
  };
  // Each key goes through five states in a fixed order. The pushed value written in the third
  // state stays for the last two, which proves that "" and "mine" win over a pushed layer that is
  // set.
  for (const Case &c : cases) {
    ClearUserSettings();
    ClearPushedSettings();
    EXPECT_EQ(c.read(), c.fallback) << c.key;
    putUser(c.key, "*");
    EXPECT_EQ(c.read(), c.fallback) << c.key << ": \"*\" is not set";
    putPushed(c.key, "pushed");
    EXPECT_EQ(c.read(), "pushed") << c.key;
    putUser(c.key, "");
    EXPECT_EQ(c.read(), "") << c.key << ": an empty user value is a value";
    putUser(c.key, "mine");
    EXPECT_EQ(c.read(), "mine") << c.key;
  }
}

// The order of precedence is the user's public limit, the pushed public limit, the private limit
// from either layer, then 0. The steps add one value at a time from the weakest upwards and never
// clear, so each result shows the new value beating those below it.
TEST_F(ClientSettingsTest, PublicLimitsFollowThePrivateOnesFromEitherLayer) {
  EXPECT_EQ(GetPublicMaxSizeCompressed(), 0);
  putPushed("MaxSizeCompressed", 500);
  EXPECT_EQ(GetPublicMaxSizeCompressed(), 500);
  putUser("MaxSizeCompressed", 600);
  EXPECT_EQ(GetPublicMaxSizeCompressed(), 600);
  // The pushed public 700 beats the user's private 600: a public limit from either layer comes
  // before any private one, even though the user layer normally wins.
  putPushed("PublicMaxSizeCompressed", 700);
  EXPECT_EQ(GetPublicMaxSizeCompressed(), 700);
  putUser("PublicMaxSizeCompressed", 800);
  EXPECT_EQ(GetPublicMaxSizeCompressed(), 800);

  // The uncompressed limit is a separate pair of keys. It starts from the user's private value, so
  // 900 and then 1000 repeat the step where a pushed public limit overrides a user's private one.
  putUser("MaxSizeUncompressed", 900);
  EXPECT_EQ(GetPublicMaxSizeUncompressed(), 900);
  putPushed("PublicMaxSizeUncompressed", 1000);
  EXPECT_EQ(GetPublicMaxSizeUncompressed(), 1000);
}

// The smart rules are not merged rule by rule. Once the user layer has a Smart1, rule 2 is also
// looked up there, so the pushed "p2" is hidden and an empty string comes back.
TEST_F(ClientSettingsTest, UserSmartOneHidesEveryPushedRule) {
  putPushed("Smart1", "p1");
  putPushed("Smart2", "p2");
  EXPECT_EQ(GetSmart(1), "p1");
  EXPECT_EQ(GetSmart(2), "p2");
  putUser("Smart1", "u1");
  EXPECT_EQ(GetSmart(1), "u1");
  EXPECT_EQ(GetSmart(2), "") << "the user's list has no rule 2";
}

// Each number is resolved by itself, unlike the smart rules. An empty user string counts as not
// set here, unlike in the plain string keys, so title 2 gives "pushed2". Index 0 reads the key
// without a number, and a title missing from both layers reads as "".
TEST_F(ClientSettingsTest, NumberedStringsFallBackOneByOne) {
  putUser("WordmailTitle2", "");
  putPushed("WordmailTitle2", "pushed2");
  putUser("WordmailTitle", "mine");
  putPushed("WordmailTitle", "pushed0");
  EXPECT_EQ(GetWordmailTitle(2), "pushed2");
  EXPECT_EQ(GetWordmailTitle(0), "mine");
  EXPECT_EQ(GetWordmailTitle(3), "");
  putPushed("InsertFileString1", "Datei einfuegen");
  EXPECT_EQ(GetInsertFileString(1), "Datei einfuegen");
}

// A setter compares the new value with what the key holds, a missing key counting as its sentinel,
// and writes only when they differ. MinSizeToCompress therefore stays absent after 7, and its
// getter still gives the default 0.
TEST_F(ClientSettingsTest, SettersWriteOnlyAChangeFromTheirSentinel) {
  SetPushedInt("MinSizeToCompress", 7);
  EXPECT_FALSE(exists(kPushedSettingsSection, "MinSizeToCompress"));
  EXPECT_EQ(GetMinSizeToCompress(), 0);
  SetPushedInt("LDAPPort", 7);
  EXPECT_EQ(GetLDAPPort(), 7) << "LDAPPort's pushed sentinel is -7, so 7 is written";
  // The stored 7 differs from -7, so -7 is written. The getter then returns -7 and not the default
  // 389, because a number found in the pushed layer is handed back as it is.
  SetPushedInt("LDAPPort", -7);
  EXPECT_EQ(GetLDAPPort(), -7) << "a changed value is written even when it is a sentinel";

  SetCompressionMode(7);
  EXPECT_FALSE(exists(kUserSettingsSection, "CompressionMode"));
  SetCompressionMode(202);
  EXPECT_EQ(GetCompressionMode(), 202);
  // The temporary mode must leave no TempCompressionMode in the user settings section after this
  // call.
  SetTempCompressionMode(203);
  EXPECT_FALSE(exists(kUserSettingsSection, "TempCompressionMode"));
  // For SequenceNumber -1 is the value that means "not set", so nothing is written and reading the
  // absent key gives 0.
  SetSequenceNumber(-1);
  EXPECT_FALSE(exists(kUserSettingsSection, "SequenceNumber"));
  EXPECT_EQ(GetSequenceNumber(), 0);
  SetPushedString("BannedExtensions", "*");
  EXPECT_FALSE(exists(kPushedSettingsSection, "BannedExtensions"));
}

// The expected strings are built with an explicit length because a plain literal would stop at the
// first zero byte. "scan %s" has 7 characters and is stored as 8 bytes; the other two texts have
// 15 and are stored as 16. The numbered setter joins prefix and number into the value name Smart2.
TEST_F(ClientSettingsTest, TextValuesAreStoredWithTheirTerminator) {
  SetPushedString("VirusScan", "scan %s");
  SetLDAPServerFound("dc1.example.org");
  SetPushedNumbered("Smart", 2, "z:*@example.org");
  EXPECT_EQ(rawString(kPushedSettingsSection, "VirusScan"), std::string("scan %s\0", 8));
  EXPECT_EQ(rawString(kUserSettingsSection, "LDAPServerFound"),
            std::string("dc1.example.org\0", 16));
  EXPECT_EQ(rawString(kPushedSettingsSection, "Smart2"), std::string("z:*@example.org\0", 16));
}

TEST_F(ClientSettingsTest, ClearingTheUserLayerKeepsWhatOtherPartsOwn) {
  putUser("CompressionMode", 202);
  putUser("BannedExtensions", "EXE");
  putUser("MessageWhenBannedFromViewing", "no");
  // Smart4 is left out on purpose: the numbered strings are deleted upwards from 1 until one is
  // missing, so the gap ends the run and Smart5 survives.
  for (const char *key : {"Smart1", "Smart2", "Smart3", "Smart5", "WordmailTitle1"})
    putUser(key, "x");
  putUser("TempCompressionMode", 201);
  putUser("SequenceNumber", 4);
  putUser("LDAPServerFound", "dc1");
  putUser("Log", 3);
  ClearUserSettings();
  for (const char *key : {"CompressionMode", "BannedExtensions", "MessageWhenBannedFromViewing",
                          "Smart1", "Smart2", "Smart3", "WordmailTitle1"})
    EXPECT_FALSE(exists(kUserSettingsSection, key)) << key;
  EXPECT_TRUE(exists(kUserSettingsSection, "Smart5")) << "the deletion stops at Smart4";
  // These four values live in the same section as the settings but are not cleared with them, so
  // clearing must delete by name and not drop the whole section.
  for (const char *key : {"TempCompressionMode", "SequenceNumber", "LDAPServerFound", "Log"})
    EXPECT_TRUE(exists(kUserSettingsSection, key)) << key;
}

// The user layer is filled as well, to show that it is untouched: once the pushed 203 is gone the
// getter still returns the user's 202.
TEST_F(ClientSettingsTest, ClearingThePushedLayerRemovesItWhole) {
  putPushed("CompressionMode", 203);
  putPushed("Smart1", "n:*");
  putUser("CompressionMode", 202);
  ClearPushedSettings();
  EXPECT_FALSE(exists(kPushedSettingsSection, "CompressionMode"));
  EXPECT_FALSE(exists(kPushedSettingsSection, "Smart1"));
  EXPECT_EQ(GetCompressionMode(), 202);
}

TEST_F(ClientSettingsTest, TempFilesDirExpandsVariablesAndFallsBackToTemp) {
  char temp[MAX_PATH + 1] = {};
  // The path ends with a separator, which is why "own" can be appended to it directly below.
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  EXPECT_EQ(GetTempFilesDir(), temp);
  std::string own = std::string(temp) + "own";
  std::filesystem::create_directory(own);
  ScopedVariable variable("PLIM_TEST_TEMP", own);
  putPushed("TempFilesDir", "%PLIM_TEST_TEMP%");
  EXPECT_EQ(GetTempFilesDir(), own);
  // The user value wins over the pushed one before the folder is checked. As the folder it names
  // does not exist, the result is the system temp folder and not the pushed folder, which does
  // exist.
  putUser("TempFilesDir", "%PLIM_TEST_TEMP%/missing");
  EXPECT_EQ(GetTempFilesDir(), temp);
}

TEST_F(ClientSettingsTest, StatisticsFileStaysInTheUserDataFolder) {
  // APPDATA is set with a trailing slash and the expected paths have a single one, so joining
  // folder and file name must not double the separator.
  const std::string data = "/home/alice/AppData";
  ScopedVariable appData("APPDATA", data + "/");
  struct Case {
    const char *configured; // nullptr: not set
    std::string want;
  };
  // A path outside the data folder, one that climbs with "..", or one in a folder that merely
  // starts with the same letters (AppDataX) is replaced by pn_stats.txt in the data folder. A bare
  // name is placed in that folder, and a path already inside it is kept with its separators
  // unchanged.
  const std::vector<Case> cases = {
      {nullptr, data + "/pn_stats.txt"},
      {"c:\\pn_stats.txt", data + "/pn_stats.txt"},
      {"/etc/cron.d/job", data + "/pn_stats.txt"},
      {"/home/alice/AppData/../.bashrc", data + "/pn_stats.txt"},
      {"/home/alice/AppDataX/stats.txt", data + "/pn_stats.txt"},
      {"mystats.csv", data + "/mystats.csv"},
      {"%APPDATA%stats\\day.txt", data + "/stats\\day.txt"},
      {"/home/alice/AppData/stats/day.txt", data + "/stats/day.txt"},
  };
  for (const Case &c : cases) {
    ClearPushedSettings();
    if (c.configured)
      putPushed("StatsFilename", c.configured);
    EXPECT_EQ(GetStatsFilename(), c.want) << (c.configured ? c.configured : "(none)");
  }
}

// Without a data folder there is nothing to keep the file inside, so the configured absolute path
// is not used either and the caller gets an empty name.
TEST_F(ClientSettingsTest, NoDataFolderNamesNoStatisticsFile) {
  ScopedVariable appData("APPDATA", "");
  putPushed("StatsFilename", "c:\\pn_stats.txt");
  EXPECT_EQ(GetStatsFilename(), "");
}

} // namespace

// clientext/tests/CentralSettingsImport_test.cpp - the central settings file imported
//
// Sequence numbers: a higher one clears the user's own values once; an equal one or
// none never does. Absent forms (-1, -7, "*", empty) leave the destination alone;
// CompressOption maps onto the modes; numbered lists stop at their first gap; three
// keys land in the user layer. The choice of file (inhibit, override, share). The scan
// command is taken only from a file that administrators alone may write, judged from
// the real owner, group and mode of the file through a probe over stat.

#include "clientext/CentralSettingsImport.h"

#include "clientext/ClientSettings.h"
#include "clientext/ServerDiscovery.h"
#include "clientext/tests/client_test_app.h"

#include "platform/win/profile.h"

#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Upper limit for one run of find or chown; a tool that hangs then fails the test instead of
// blocking it.
constexpr DWORD kToolTimeoutMs = 10000;

// Runs a program to its end; true when it exited with 0.
bool run(std::vector<std::string> arguments) {
  platform::win::ProcessStart start;
  start.arguments = std::move(arguments);
  auto process = platform::win::startProcess(start);
  if (!process)
    return false;
  platform::win::UniqueHandle held(process.value());
  if (WaitForSingleObject(held.get(), kToolTimeoutMs) != WAIT_OBJECT_0)
    return false;
  // Starts at 1, a failure, so success has to come from the exit code that is really read.
  DWORD code = 1;
  return GetExitCodeProcess(held.get(), &code) && code == 0;
}

// Who may write a file, as find(1) reads the file's owner, group and mode.
FileWriters findWriters(const std::string &path) {
  std::string report = path + ".writers";
  // The answer goes to a file beside the one examined because run passes back no output. Depth 0
  // keeps find to that one path.
  if (!run({"/usr/bin/find", path, "-maxdepth", "0", "-fprintf", report, "%u\n%g\n%m\n"}))
    return {};
  std::ifstream in(report);
  std::string owner, group, mode;
  // All three lines must be there before known is set below, so a half-read report never counts as
  // an answer.
  if (!std::getline(in, owner) || !std::getline(in, group) || !std::getline(in, mode))
    return {};
  // find prints the mode in octal, hence base 8. For 664 the bit 020 is set and 002 is not: the
  // group may write, others may not.
  unsigned bits = std::stoul(mode, nullptr, 8);
  FileWriters writers;
  writers.known = true;
  writers.owner = owner;
  writers.group = group;
  writers.groupMayWrite = (bits & 020) != 0;
  writers.othersMayWrite = (bits & 002) != 0;
  return writers;
}

bool runningAsRoot() {
  char name[64] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) && std::string(name) == "root";
}

class CentralSettingsImportTest : public ClientProfileTest {
protected:
  void SetUp() override {
    ClientProfileTest::SetUp();
    char temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // GetTempPathA ends its result with a separator, so the file name can be added directly.
    file_ = std::string(temp) + "CompDB.qarv";
    // Writing a key adds to a file that is already there, so one left by an earlier test would
    // bring its keys along.
    fs::remove(file_);
  }
  void TearDown() override {
    // The probe outlives the fixture. Without this reset, the test that expects no probe could run
    // with one set earlier.
    SetFileWritersProbe({});
    ClientProfileTest::TearDown();
  }
  void central(const char *key, const char *value) {
    ASSERT_TRUE(WritePrivateProfileStringA("Settings", key, value, file_.c_str()));
  }
  std::string file_;
};

TEST_F(CentralSettingsImportTest, AHigherSequenceNumberClearsTheUserLayerOnce) {
  struct Step {
    const char *fileNumber; // nullptr: no SequenceNumber in the file
    int userBefore;
    bool cleared;
    int userAfter;
  };
  // Clearing happens where the file's number is higher: 5 over 4 and 6 over 5, and the user's
  // number then follows the file's. Equal, lower and absent numbers clear nothing, and -1 counts
  // as absent.
  const std::vector<Step> steps = {
      {"5", 4, true, 5},   {"5", 5, false, 5}, {nullptr, 5, false, 5},
      {"-1", 0, false, 0}, {"3", 5, false, 5}, {"6", 5, true, 6},
  };
  for (const Step &step : steps) {
    // Each step needs a new file, or the step without a SequenceNumber would still find the one
    // from the step before.
    fs::remove(file_);
    central("BannedExtensions", "EXE");
    if (step.fileNumber)
      central("SequenceNumber", step.fileNumber);
    ClearUserSettings();
    putUser("SequenceNumber", step.userBefore);
    putUser("CompressionMode", 202);
    // The user's value hides the central one. MINE therefore shows that the user layer was kept,
    // and EXE that it was cleared and the imported value came through.
    putUser("BannedExtensions", "MINE");
    putUser("Smart1", "z:*");
    putUser("TempCompressionMode", 201);
    ImportCentralSettings(file_);
    std::string label = step.fileNumber ? step.fileNumber : "none";
    EXPECT_EQ(GetCompressionMode() == 202, !step.cleared) << label;
    EXPECT_EQ(GetBannedExtensions(), step.cleared ? "EXE" : "MINE") << label;
    EXPECT_EQ(GetSmart(1) == "z:*", !step.cleared) << label;
    EXPECT_EQ(GetSequenceNumber(), step.userAfter) << label;
    EXPECT_EQ(GetTempCompressionMode(), 201) << "survives the clearing: " << label;
  }
}

TEST_F(CentralSettingsImportTest, AbsentFormsLeaveTheDestinationAlone) {
  // The destinations start with values of their own, so an absent form wrongly taken as a value
  // would show up as a change.
  putPushed("MinSizeToCompress", 10);
  putPushed("LDAPPort", 3268);
  putPushed("BannedExtensions", "OLD");
  putPushed("SmartDefault", "z");
  central("MinSizeToCompress", "-1");
  // The number that means absent depends on the key: -1 for MinSizeToCompress, -7 for LDAPPort.
  // For strings it is "*" or an empty value.
  central("LDAPPort", "-7");
  central("BannedExtensions", "*");
  central("SmartDefault", "");
  central("EnableStats", "-1"); // -1 is a value for a -7 key
  ImportCentralSettings(file_);
  EXPECT_EQ(GetMinSizeToCompress(), 10);
  EXPECT_EQ(GetLDAPPort(), 3268);
  EXPECT_EQ(GetBannedExtensions(), "OLD");
  EXPECT_EQ(GetSmartDefault(), "z");
  EXPECT_EQ(GetEnableStats(), -1);
}

TEST_F(CentralSettingsImportTest, CompressOptionMapsOntoTheModes) {
  struct Case {
    const char *option;
    int mode;
  };
  // Options 0 to 3 give 201 plus the option. Option 7 maps to nothing and keeps the 204 of the row
  // before, so the order of the last two rows matters.
  for (const Case &c :
       std::vector<Case>{{"0", 201}, {"1", 202}, {"2", 203}, {"3", 204}, {"7", 204}}) {
    central("CompressOption", c.option);
    ImportCentralSettings(file_);
    EXPECT_EQ(GetCompressionMode(), c.mode) << c.option << " (7 changes nothing)";
  }
}

TEST_F(CentralSettingsImportTest, NumberedListsStopAtTheirFirstGap) {
  central("Smart1", "z:*@a.org");
  // There is no Smart2, so reading stops there and this entry is not reached.
  central("Smart3", "n:*@c.org");
  central("WordmailTitle", "Message");
  central("WordmailTitle1", "Nachricht");
  // No lower-numbered entry exists, so the list ends before it gets to 2. The titles above show
  // that a key without a number is entry 0.
  central("InsertFileString2", "never read");
  ImportCentralSettings(file_);
  EXPECT_EQ(GetSmart(1), "z:*@a.org");
  EXPECT_EQ(GetSmart(3), "");
  EXPECT_EQ(GetWordmailTitle(0), "Message");
  EXPECT_EQ(GetWordmailTitle(1), "Nachricht");
  EXPECT_EQ(GetInsertFileString(2), "");
}

TEST_F(CentralSettingsImportTest, ThreeKeysOverrideTheUsersOwnValues) {
  putUser("InsertFilePersistence", 60);
  central("InsertFilePersistence", "5");
  central("AddSmartButton", "1");
  central("KeepConfig", "0");
  central("InhibitAllProcessing", "1");
  ImportCentralSettings(file_);
  // Read from the user's section directly, because the getter below could return 5 from either
  // layer. The default of -99 would reveal a value that was never written.
  EXPECT_EQ(ProfileGetInt(kUserSettingsSection, "InsertFilePersistence", -99), 5);
  EXPECT_EQ(GetInsertFilePersistence(), 5);
  EXPECT_EQ(ProfileGetInt(kUserSettingsSection, "AddSmartButton", -99), 1);
  // KeepConfig is looked for in the pushed section, unlike the two keys above, which are found in
  // the user's.
  EXPECT_EQ(ProfileGetInt(kPushedSettingsSection, "KeepConfig", -99), 0);
  EXPECT_EQ(GetInhibitAllProcessing(), 1);
}

TEST_F(CentralSettingsImportTest, AMissingFileChangesNothing) {
  putPushed("CompressionMode", 203);
  putUser("SequenceNumber", 2);
  // A file that cannot be found reads as one without any keys: no value is replaced and the
  // sequence number stays at 2.
  ImportCentralSettings(file_ + ".missing");
  EXPECT_EQ(GetCompressionMode(), 203);
  EXPECT_EQ(GetSequenceNumber(), 2);
}

TEST_F(CentralSettingsImportTest, TheFileIsChosenByInhibitOverrideOrShare) {
  EXPECT_EQ(ChooseCentralFile("EXCH1"), "\\\\EXCH1\\Add-ins\\Tessaly\\CompDB.qarv");
  putUser("ConfigFile", "/srv/settings/CompDB.qarv");
  EXPECT_EQ(ChooseCentralFile("EXCH1"), "/srv/settings/CompDB.qarv");
  // An override does not depend on a server, so it holds even when no Exchange identity is known.
  EXPECT_EQ(ChooseCentralFile(kNoExchangeIdentity), "/srv/settings/CompDB.qarv");
  // ConfigFile is still set at this point, so the empty answer shows that the inhibit setting goes
  // before the override.
  putUser("InhibitConfigFile", 1);
  EXPECT_EQ(ChooseCentralFile("EXCH1"), "");
}

TEST_F(CentralSettingsImportTest, TheScanCommandComesOnlyFromAFileAdministratorsAloneWrite) {
  if (!runningAsRoot())
    GTEST_SKIP() << "giving the file to other owners needs root";
  SetFileWritersProbe(findWriters);
  HKEY machine = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kClientMachineKey, &machine), ERROR_SUCCESS);
  // Names adm as the administrators' group, which the rows below rely on. The size 4 is three
  // letters and the terminating zero.
  ASSERT_EQ(RegSetValueExA(machine, kAdministratorsGroupValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE *>("adm"), 4),
            ERROR_SUCCESS);
  RegCloseKey(machine);
  using fs::perms;
  const perms readable =
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  struct Case {
    const char *why;
    const char *owner; // "user:group" for chown
    perms mode;
    bool taken;
  };
  // The owner must be root in every case. Group write is accepted for the configured group and
  // refused for staff; write access for others is refused. An owner other than root is refused
  // even where the group is adm, since an owner can always change the file or its mode.
  const std::vector<Case> cases = {
      {"root's, read-only to others", "0:0", readable, true},
      {"root's, the administrators' group may write", "0:adm", readable | perms::group_write, true},
      {"root's, but anyone may write", "0:0", readable | perms::others_write, false},
      {"root's, another group may write", "0:staff", readable | perms::group_write, false},
      {"another account's", "65534:65534", readable, false},
      {"another account's in the administrators' group", "65534:adm", readable, false},
  };
  for (const Case &c : cases) {
    // Without this the command taken in an accepted row would still be stored when a refused row
    // is checked.
    ClearPushedSettings();
    fs::remove(file_);
    central("VirusScan", "/usr/bin/scan --file %s");
    central("BannedExtensions", "EXE");
    ASSERT_TRUE(run({"/usr/bin/chown", c.owner, file_})) << c.why;
    // Replaces the whole mode, so the result does not depend on the umask under which the file was
    // made. It comes after the keys are written and the owner is changed.
    fs::permissions(file_, c.mode);
    ImportCentralSettings(file_);
    EXPECT_EQ(GetVirusScan(), c.taken ? "/usr/bin/scan --file %s" : "") << c.why;
    EXPECT_EQ(GetBannedExtensions(), "EXE") << "the rest is imported either way: " << c.why;
  }
}

TEST_F(CentralSettingsImportTest, WithoutAProbeNoScanCommandIsTaken) {
  // With no probe set, nothing is known about who may write the file, and unknown counts as a
  // refusal.
  central("VirusScan", "/usr/bin/scan %s");
  ImportCentralSettings(file_);
  EXPECT_EQ(GetVirusScan(), "");
}

TEST(AdministratorsAloneTest, TheRuleOverWhatTheProbeFound) {
  struct Case {
    FileWriters writers;
    bool alone;
  };
  // The group matters only when it may write: root's group and the configured one pass, and ADM
  // matches adm whatever the case. The last row would pass on owner and mode, but its facts are
  // marked as not known, which alone refuses it.
  const std::vector<Case> cases = {
      {{true, "root", "root", false, false}, true},   {{true, "root", "root", true, false}, true},
      {{true, "root", "ADM", true, false}, true},     {{true, "root", "users", true, false}, false},
      {{true, "root", "root", false, true}, false},   {{true, "alice", "adm", false, false}, false},
      {{false, "root", "root", false, false}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsWritableByAdministratorsAlone(c.writers, "adm"), c.alone)
        << c.writers.owner << ":" << c.writers.group << " g" << c.writers.groupMayWrite << " o"
        << c.writers.othersMayWrite;
  EXPECT_FALSE(IsWritableByAdministratorsAlone({true, "root", "adm", true, false}, ""))
      << "no group configured: only root's group";
}

} // namespace

// clientext/tests/ExtEntryRegistry_test.cpp - the registration check beside an encryption extension

#include "clientext/ClientExtApp.h"

#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"

#include "platform/base/win_error.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"
#include "platform/win/tests/process_test_support.h"

#include "common/ExecutionTrace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Runs the application object's registration check and its cache deletion inside the test process,
// on the registry and folders of a temporary machine. A test writes the client's extension list
// and, where needed, install numbers for the machine and the user; check then builds the object
// and runs CheckRegistry. The result is read from the object's flags, the list, the recorded
// message boxes, the trace file and the cache files. The entries' order in the list is part of
// both input and result.
const std::string kFirst = "4.0;/opt/plim/PlimClientExt.so;1;11111111111111;1111111";
const std::string kSecond = "4.0;/opt/plim/PlimClientExt.so;2;11111111111111;1111111";
const std::string kPgp = "4.0;/opt/pgp/pgp.so;1;11111111111111;1111111";
const std::string kSetup = "4.0;/opt/client/setup.so;7;000000000000000;0000000000;Setup";

// The size is kept apart from the text because the text is cut at its terminating zero; only the
// size shows whether that zero was stored.
struct Value {
  std::string name;
  std::string data;
  DWORD size; // as stored, in bytes
};

class CheckRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns a path that ends in a separator, so the file name can be appended
    // directly. The machine has to exist first, as the trace file goes with it.
    traceFile_ = std::string(temp) + "check-registry.log";
    SetTraceMode("flushed", 5, traceFile_.c_str());
    RegisterClientExtStrings();
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
  }
  // The recorder is unhooked before boxes_ is destroyed, and tracing is turned off before the
  // machine takes the trace file away.
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetTraceMode("none", 3, "");
    machine_.reset();
  }

  // Returns everything traced so far, or an empty string when there is no file, so traced() finds
  // a line wherever it stands.
  std::string trace() const {
    std::ifstream in(traceFile_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool traced(const std::string& line) const { return trace().find(line) != std::string::npos; }

  // The client's extension caches, below the machine root: the Windows folder's, the
  // user's roaming and local ones.
  std::string profileBelowRoot() const {
    return "drives/c/Documents and Settings/" + platform::win::registryUserName();
  }
  // The order is fixed: 0 is the Windows folder's cache, 1 the roaming one, 2 the local one.
  // Case::present and the tests that use an index rely on it.
  std::vector<std::string> caches() const {
    return {machine_->path("drives/c/WINDOWS/extend.dat"),
            machine_->path(profileBelowRoot() + "/Application Data/microsoft/outlook/extend.dat"),
            machine_->path(profileBelowRoot() +
                           "/Local Settings/Application Data/microsoft/outlook/extend.dat")};
  }
  // A stream does not create folders, so the parents are made first. The content is of no
  // importance, as the tests check only whether the file exists.
  static void plant(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "cache";
  }
  // The user's Application Data folder, which the client's profile always has.
  void makeAppData() const {
    // DeleteExtendDat needs this folder: without it the folder call fails and the user's caches
    // are left alone.
    std::filesystem::create_directories(machine_->path(profileBelowRoot() + "/Application Data"));
  }
  std::string traceFile_;

  // Existing values stay, so a second call adds to the list. list() is expected to return the
  // values in the order written here.
  void setList(const std::vector<std::pair<std::string, std::string>>& values) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, data] : values)
      ASSERT_EQ(RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>(data.size() + 1)),
                ERROR_SUCCESS);
  }

  std::vector<Value> list() {
    std::vector<Value> out;
    platform::win::UniqueKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    // Both lengths are set anew on each pass because RegEnumValueA replaces them with the sizes
    // found. Any result but success ends the loop.
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD nameLength = sizeof name;
      BYTE data[512];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegEnumValueA(key.get(), i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
        break;
      out.push_back({std::string(name, nameLength),
                     std::string(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), size)),
                     size});
    }
    return out;
  }

  void setMachineSequence(DWORD value) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key.get(), kInstallSequenceValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                   sizeof value);
  }

  // A started application object whose check has run.
  std::unique_ptr<CPlimClientExtApp> check(int userSequence) {
    auto app = std::make_unique<CPlimClientExtApp>();
    app->SetRegistryKey(kClientExtRegistryKey);
    // The application object owns this name as a malloc'd string, so the old one is released with
    // free and the new one made with strdup. The names are set before WriteProfileInt, which
    // builds its registry path from them.
    std::free(const_cast<char*>(app->m_pszProfileName));
    app->m_pszProfileName = strdup(kClientExtProfileName);
    // A negative number writes nothing, which makes this a user the extension has not yet run for.
    if (userSequence >= 0)
      app->WriteProfileInt(kSettingsSection, kInstallSequenceValue, userSequence);
    app->CheckRegistry();
    return app;
  }

  bool shown(UINT id) {
    std::string text = LoadClientExtString(id);
    // Only the first 40 characters of the text are looked for, so a box still counts when its
    // later part differs.
    for (const auto& box : boxes_.boxes())
      if (box.text.find(text.substr(0, 40)) != std::string::npos)
        return true;
    return false;
  }

  // Held by pointer so that TearDown, and a test that needs a fresh machine for each case, can
  // release it at a chosen moment.
  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  platform::win::MessageBoxRecorder boxes_;
};

// With no encryption entry in the list, Plim Compression may stand behind another extension: no
// flag is set, no entry is added and the user sees no message.
TEST_F(CheckRegistryTest, AloneNothingChanges) {
  setList({{"Other", "4.0;/x.so;1"}, {"Plim Compression", kFirst}});
  auto app = check(-1);
  EXPECT_FALSE(app->m_disabledUntilRestart);
  EXPECT_FALSE(app->m_compatibilityMode);
  EXPECT_FALSE(app->m_encryptionIsEntrust);
  EXPECT_EQ(list().size(), 2u);
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(CheckRegistryTest, AnEncryptionExtensionFirstIsWrappedByTwoInstances) {
  setList({{"PGP Plugin", kPgp}, {"Plim Compression", kFirst}, {"Outlook Setup Extension", kSetup}});
  // The machine's and the user's numbers are equal, so this is no new installation and the check
  // goes on to the order of the entries.
  setMachineSequence(7);
  auto app = check(7);
  auto values = list();
  ASSERT_EQ(values.size(), 4u);
  // The first instance moves ahead of PGP, a second one with kSecond's data follows it, and the
  // setup entry, last before, stays last.
  std::vector<std::pair<std::string, std::string>> want = {{"Plim Compression", kFirst},
                                                           {"PGP Plugin", kPgp},
                                                           {"Plim Compression (post encryption)", kSecond},
                                                           {"Outlook Setup Extension", kSetup}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(values[i].name, want[i].first);
    EXPECT_EQ(values[i].data, want[i].second) << "the data read, never a placeholder";
    EXPECT_EQ(values[i].size, want[i].second.size() + 1) << values[i].name << ": with its terminator";
  }
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(shown(IDS_RESTART_CLIENT));
  // Changing the list raises the number from 7 to 8 for the machine and for this user alike, so
  // the two still agree at the next start.
  EXPECT_EQ(app->ReadMachineInstallSequenceNumber(), 8);
  EXPECT_EQ(static_cast<int>(app->GetProfileIntA("settings", kInstallSequenceValue, 0)), 8);
}

TEST_F(CheckRegistryTest, TheRightOrderOnlySetsCompatibilityMode) {
  // The Entrust entry carries the PGP data, so the flag checked below can only come from the
  // entry's name.
  setList({{"Plim Compression", kFirst}, {"Entrust/Express Security Extension", kPgp},
           {"Plim Compression (post encryption)", kSecond}});
  setMachineSequence(3);
  auto app = check(3);
  EXPECT_TRUE(app->m_compatibilityMode);
  EXPECT_TRUE(app->m_encryptionIsEntrust);
  EXPECT_FALSE(app->m_disabledUntilRestart);
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(CheckRegistryTest, ANewInstallationAsksForARestartWithoutTouchingTheList) {
  setList({{"PGP Plugin", kPgp}, {"Plim Compression", kFirst}});
  setMachineSequence(5);
  auto app = check(-1);
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(app->m_compatibilityMode);
  EXPECT_TRUE(shown(IDS_RESTART_CLIENT));
  // The machine's 5 has been copied to the user. At the next start both are equal, and the list is
  // then put in order.
  EXPECT_EQ(static_cast<int>(app->GetProfileIntA(kSettingsSection, kInstallSequenceValue, -1)), 5);
  auto values = list();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "PGP Plugin");
}

// Neither product's order is sorted out here: two encryption entries together are enough to
// disable the extension, with a message of its own.
TEST_F(CheckRegistryTest, TwoEncryptionProductsDisable) {
  setList({{"PGP Plugin", kPgp}, {"Entrust/Express Security Extension", kPgp},
           {"Plim Compression", kFirst}});
  auto app = check(-1);
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(shown(IDS_TWO_ENCRYPTION_PRODUCTS));
}

// The second instance has a purpose only behind an encryption entry. Without one it is removed,
// the first stays, and the changed list calls for a restart.
TEST_F(CheckRegistryTest, ARemovedEncryptionProductTakesTheSecondInstanceWithIt) {
  setList({{"Plim Compression", kFirst}, {"Plim Compression (post encryption)", kSecond}});
  auto app = check(-1);
  auto values = list();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Plim Compression");
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(shown(IDS_RESTART_CLIENT));
}

// The cache files go whichever of them are there; a missing one is traced as not critical,
// and files beside them stay.
TEST_F(CheckRegistryTest, DeleteExtendDatDeletesTheCachesThatAreThere) {
  const std::string user = platform::win::registryUserName();
  // The trace shows Windows paths, while caches() gives the same places as paths below the machine
  // root. The expected lines must match the traced text letter for letter.
  const std::string profile = "C:\\Documents and Settings\\" + user;
  const std::string roamingFailure = "Attempt to delete extend.dat in app data failed (not critical): ";
  const std::string localFailure =
      "Attempt to delete extend.dat in local settings app data failed (not critical): ";
  struct Case {
    const char* label;
    bool present[3]; // Windows folder, roaming, local
  };
  const Case cases[] = {
      {"all three", {true, true, true}},
      {"none", {false, false, false}},
      {"only the Windows folder's", {true, false, false}},
      {"only the local one", {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // traced() searches the whole file, so a line left by the case before would spoil the checks
    // that expect none.
    std::filesystem::remove(traceFile_, ignored);
    std::filesystem::remove_all(machine_->path("drives"), ignored);
    // Made again in each case because the line above removed the whole drive, and the deletion
    // stops early without this folder.
    makeAppData();
    for (int i = 0; i < 3; ++i)
      if (c.present[i])
        plant(caches()[i]);
    // Planting this file also creates the roaming outlook folder, so where the roaming cache is
    // absent only the file itself is missing.
    std::string neighbour = machine_->path(profileBelowRoot() + "/Application Data/microsoft/outlook/outcmd.dat");
    plant(neighbour);

    CPlimClientExtApp app;
    app.DeleteExtendDat();

    for (const std::string& cache : caches())
      EXPECT_FALSE(std::filesystem::exists(cache)) << cache;
    EXPECT_TRUE(std::filesystem::exists(neighbour)) << "only extend.dat goes";
    EXPECT_TRUE(traced("CPlimClientExtApp::DeleteExtendDat got folder locaiton '" + profile +
                       "\\Application Data'"))
        << trace();
    EXPECT_TRUE(traced("trying delete file on '" + profile +
                       "\\Application Data\\microsoft\\outlook\\extend.dat'"));
    EXPECT_TRUE(traced("trying delete file on '" + profile +
                       "\\Local Settings\\Application Data\\microsoft\\outlook\\extend.dat'"));
    // The line must appear exactly when the file was missing: "only the local one" traces the
    // roaming failure but not the local one. For the Windows folder's cache no trace line is
    // checked.
    EXPECT_EQ(traced(roamingFailure), !c.present[1]) << trace();
    EXPECT_EQ(traced(localFailure), !c.present[2]) << trace();
  }
}

// Without the user's application-data folder the call fails: traced, and the user's
// caches are left; the Windows folder's goes first all the same.
TEST_F(CheckRegistryTest, DeleteExtendDatStopsWhenTheFolderCallFails) {
  plant(caches()[0]);
  std::string local = caches()[2];
  plant(local);
  // Planting the local cache created the profile but not necessarily this folder; remove_all
  // accepts a missing one, so it is gone either way.
  std::filesystem::remove_all(machine_->path(profileBelowRoot() + "/Application Data"));

  CPlimClientExtApp app;
  app.DeleteExtendDat();

  EXPECT_FALSE(std::filesystem::exists(caches()[0]));
  EXPECT_TRUE(std::filesystem::exists(local)) << "nothing of the user's is touched";
  EXPECT_TRUE(traced("CPlimClientExtApp::DeleteExtendDat SHGetSpecialFolderLocation failed 80070002"))
      << trace();
  // Neither line may appear: they belong to the steps after the folder call, so their absence
  // shows that the deletion stopped there.
  EXPECT_FALSE(traced("got folder locaiton"));
  EXPECT_FALSE(traced("trying delete file on"));
}

// A changed list or a new installation deletes the caches so that the client rebuilds
// them; a list left as it was keeps them.
TEST_F(CheckRegistryTest, TheCachesGoWhenTheListChanges) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> list;
    int machineSequence; // -1: none
    int userSequence;    // -1: none
    bool deleted;
  };
  // "A new installation" deletes the caches although its list stays as written; there the user's
  // missing number is the reason. With equal numbers, 3 and 3 keep the caches because the order is
  // right, while 7 and 7 lose them because the list is rebuilt.
  const Case cases[] = {
      {"alone", {{"Plim Compression", kFirst}}, -1, -1, false},
      {"already in order",
       {{"Plim Compression", kFirst}, {"PGP Plugin", kPgp}, {"Plim Compression (post encryption)", kSecond}},
       3, 3, false},
      {"rebuilt around an encryption extension",
       {{"PGP Plugin", kPgp}, {"Plim Compression", kFirst}}, 7, 7, true},
      {"a new installation", {{"PGP Plugin", kPgp}, {"Plim Compression", kFirst}}, 5, -1, true},
      {"the encryption extension removed",
       {{"Plim Compression", kFirst}, {"Plim Compression (post encryption)", kSecond}}, -1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetTraceMode("none", 3, ""); // its file goes with the machine
    machine_.reset();             // gives the root back before the next one takes it
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    // All three caches are planted in each case, so one that is gone afterwards was deleted by the
    // check.
    makeAppData();
    for (const std::string& cache : caches())
      plant(cache);
    setList(c.list);
    if (c.machineSequence >= 0)
      setMachineSequence(static_cast<DWORD>(c.machineSequence));
    // The returned object is dropped at once, since only the files matter here.
    check(c.userSequence);
    // The three caches go together or stay together; no case expects a mixture.
    for (const std::string& cache : caches())
      EXPECT_EQ(std::filesystem::exists(cache), !c.deleted) << cache;
  }
}

} // namespace

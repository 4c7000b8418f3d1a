// server/tests/EnvironmentReport_test.cpp - the versions block's facts from fixture
// registries of two machines, ALPHA (this computer) and BETA (the Exchange server)

#include "server/EnvironmentReport.h"

#include "server/tests/server_test_support.h"

#include "common/RegistryKey.h"

#include "platform/base/win_error.h"
#include "platform/win/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>

namespace {

using Value = std::variant<std::string, DWORD>;
using Values = std::map<std::string, Value>; // "" is the default value

// Creates or opens one registry key and writes the given values into it. Values already in the key
// under other names stay, so a test that needs a clean key must call remove first. An empty map
// still creates the key itself. A failed ASSERT here returns from this helper but not from the
// calling test.
void put(HKEY root, const std::string& path, const Values& values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS)
      << path;
  // Owns the handle from here on, so the key is closed even when an ASSERT below returns early.
  platform::win::UniqueKey held(key);
  for (const auto& [name, value] : values) {
    // The registry API takes a null name for a key's default value, which the maps write as "".
    const char* valueName = name.empty() ? nullptr : name.c_str();
    if (const auto* text = std::get_if<std::string>(&value)) {
      // The size counts the terminating NUL, as REG_SZ data should: "4.0" is stored as 4 bytes and
      // an empty text as 1.
      ASSERT_EQ(RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                               static_cast<DWORD>(text->size() + 1)),
                ERROR_SUCCESS);
    } else {
      DWORD number = std::get<DWORD>(value);
      ASSERT_EQ(RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                               sizeof number),
                ERROR_SUCCESS);
    }
  }
}

// Deletes a machine key with everything below it.
void remove(const std::string& path) {
  // Splits the path at its last backslash, because a key is deleted through its parent:
  // "SOFTWARE\Microsoft\Windows NT" becomes the parent "SOFTWARE\Microsoft" and the child "Windows
  // NT". The path must therefore contain a backslash.
  size_t slash = path.rfind('\\');
  RegistryKey parent;
  ASSERT_TRUE(parent.CreateMachineKey(path.substr(0, slash)));
  // The result is not checked, so a test may call this for a key that is not there yet, as the
  // first round of the Windows version cases does.
  parent.DeleteKey(path.substr(slash + 1), true);
}

constexpr const char* kWindows = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kOptions = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char* kExchange = "SOFTWARE\\Microsoft\\Exchange\\Setup";

// The running test program serves as a file that surely exists and carries a version block, which
// the tests below expect to read as 4.2.0.0.
std::string ownProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Gives each test two machines: the scratch machine's own root acts as ALPHA and the folder beta_
// as BETA. A network map file ties the two names to their folders, so the remote version functions
// can reach BETA by name, while a name missing from the map, such as GAMMA, cannot be connected
// to.
class EnvironmentReportTest : public server_test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    beta_ = path("beta");
    std::filesystem::create_directories(beta_);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the map is reloaded below.
    std::ofstream(path("network.map")) << "ALPHA=" << root() << "\nBETA=" << beta_ << "\n";
    if (const char* old = std::getenv("NETWORK_MAP"))
      savedMap_ = old;
    setenv("NETWORK_MAP", path("network.map").c_str(), 1);
    // Must follow both the file and the variable, since the reload is what puts the new map into
    // use.
    platform::win::reloadNetworkMap();
  }
  // Undoes SetUp in reverse: first the variable, then the map read from it, and the scratch
  // machine last. An earlier value that was empty is treated like one that was not set, and the
  // variable is removed.
  void TearDown() override {
    if (savedMap_.empty())
      unsetenv("NETWORK_MAP");
    else
      setenv("NETWORK_MAP", savedMap_.c_str(), 1);
    platform::win::reloadNetworkMap();
    ScratchMachine::TearDown();
  }
  // Runs `fill` with BETA as the current machine.
  template <typename Fill> void onBeta(Fill fill) {
    // While the root points at beta_, the HKEY_LOCAL_MACHINE writes made by fill land in BETA's
    // registry. The root must be put back before the test reads ALPHA again. A failed ASSERT
    // inside put does not skip that, because it leaves put alone.
    platform::win::setMachineRoot(beta_);
    fill();
    platform::win::setMachineRoot(root());
  }

  std::string beta_, savedMap_;
};

// Each case fills the two keys the version text is built from and compares the whole text, so
// spacing and letter case count. "service pack 6" in lower case must come out as it was stored.
TEST_F(EnvironmentReportTest, WindowsVersionsByGeneration) {
  struct Case {
    const char* name;
    Values windows;
    Values options;
    bool hotfix;
    const char* want;
  } cases[] = {
      {"NT 4 server, SP 6 and the hotfix",
       {{"CurrentVersion", std::string("4.0")}, {"CSDVersion", std::string("Service Pack 6")},
        {"CurrentBuildNumber", std::string("1381")}},
       {{"ProductType", std::string("LANMANNT")}}, true,
       "Windows NT 4.0 Server Service Pack 6a (build 1381)"},
      {"NT 4 server, SP 6 without it",
       {{"CurrentVersion", std::string("4.0")}, {"CSDVersion", std::string("service pack 6")},
        {"CurrentBuildNumber", std::string("1381")}},
       {{"ProductType", std::string("SERVERNT")}}, false,
       "Windows NT 4.0 Advanced Server service pack 6 (build 1381)"},
      {"NT 4 workstation, no service pack",
       {{"CurrentVersion", std::string("4.0")}, {"CurrentBuildNumber", std::string("1381")}},
       {{"ProductType", std::string("WINNT")}}, false, "Windows NT 4.0 Workstation (build 1381)"},
      {"XP without a suite",
       {{"CurrentVersion", std::string("5.1")}, {"ProductName", std::string("Microsoft Windows XP")},
        {"CSDVersion", std::string("Service Pack 2")}, {"CurrentBuildNumber", std::string("2600")}},
       {}, false, "Microsoft Windows XP Professional Service Pack 2 (build 2600)"},
      {"XP Personal",
       {{"CurrentVersion", std::string("5.1")}, {"ProductName", std::string("Microsoft Windows XP")},
        {"CurrentBuildNumber", std::string("2600")}},
       {{"ProductSuite", std::string("Personal")}}, false,
       "Microsoft Windows XP Home Edition (build 2600)"},
      {"Server 2003",
       {{"CurrentVersion", std::string("5.2")},
        {"ProductName", std::string("Microsoft Windows Server 2003")},
        {"CSDVersion", std::string("Service Pack 1")}, {"CurrentBuildNumber", std::string("3790")}},
       {{"ProductSuite", std::string("Enterprise")}}, false,
       "Microsoft Windows Server 2003 Enterprise Service Pack 1 (build 3790)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are cleared before each case because put merges. Without this the "service pack 6"
    // of the second case would still be there for the workstation case, which expects none. The
    // hotfix key lies below the first one and goes with it.
    remove("SOFTWARE\\Microsoft\\Windows NT");
    remove(kOptions);
    put(HKEY_LOCAL_MACHINE, kWindows, c.windows);
    put(HKEY_LOCAL_MACHINE, kOptions, c.options);
    // The hotfix key is created without values, so its mere presence turns "Service Pack 6" into
    // "Service Pack 6a".
    if (c.hotfix)
      put(HKEY_LOCAL_MACHINE, std::string(kWindows) + "\\Hotfix\\Q246009", {});
    EXPECT_EQ(GetWindowsVersion(HKEY_LOCAL_MACHINE), c.want);
  }
  remove("SOFTWARE\\Microsoft\\Windows NT");
  EXPECT_EQ(GetWindowsVersion(HKEY_LOCAL_MACHINE), "") << "no key gives an empty text";
}

// The newest build picks the product and the service pack build picks the level. The pairs sit
// close to the borders: 1959 is still too old while 1960 is version 5.5, and with 1960 a service
// pack build of 2650 gives service pack 3 but 2653 gives service pack 4.
TEST_F(EnvironmentReportTest, ExchangeVersionsByBuildAndServicePack) {
  struct Case {
    DWORD newest, servicePack;
    const char* want;
  } cases[] = {
      {1959, 0, "Unsupported Exchange Version (pre 5.5)"},
      {1960, 2650, "Exchange version 5.5 service pack 3 (build 2650)"},
      {1960, 2653, "Exchange version 5.5 service pack 4 (build 2653)"},
      {1960, 2000, "Exchange version 5.5 no service pack"},
      {4417, 5762, "Exchange 2000 service pack 2 (build 5762)"},
      {4417, 4417, "Exchange 2000 no service pack"},
      {6944, 7226, "Exchange 2003 service pack 1 (build 7226)"},
      {6944, 7638, "Exchange 2003 post service pack 1 (build 7638)"},
      {6944, 6944, "Exchange 2003 no service pack"},
      {8000, 12, "Unknown Exchange version (build 8000 service pack 12"},
  };
  for (const Case& c : cases) {
    // No removal is needed between cases, since each one overwrites the same two values.
    put(HKEY_LOCAL_MACHINE, kExchange,
        {{"NewestBuild", c.newest}, {"ServicePackBuild", c.servicePack}});
    EXPECT_EQ(GetExchangeVersion(HKEY_LOCAL_MACHINE), c.want) << c.newest << '/' << c.servicePack;
  }
  remove("SOFTWARE\\Microsoft\\Exchange");
  EXPECT_EQ(GetExchangeVersion(HKEY_LOCAL_MACHINE), "not installed");
}

TEST_F(EnvironmentReportTest, TheServersFactsComeFromItsOwnRegistry) {
  // BETA gets both products while ALPHA is left without Exchange, so an answer taken from the
  // wrong registry would show up.
  onBeta([] {
    put(HKEY_LOCAL_MACHINE, kWindows,
        {{"CurrentVersion", std::string("5.2")},
         {"ProductName", std::string("Microsoft Windows Server 2003")},
         {"CurrentBuildNumber", std::string("3790")}});
    put(HKEY_LOCAL_MACHINE, kExchange, {{"NewestBuild", 6944u}, {"ServicePackBuild", 7638u}});
  });
  // The two spaces belong to the expected text. No ProductSuite was written, so the edition
  // between name and build is empty but keeps its space. A missing service pack adds none, as the
  // XP Home case shows.
  EXPECT_EQ(GetRemoteWindowsVersion("BETA"), "Microsoft Windows Server 2003  (build 3790)");
  EXPECT_EQ(GetRemoteExchangeVersion("BETA"), "Exchange 2003 post service pack 1 (build 7638)");
  EXPECT_EQ(GetExchangeVersion(HKEY_LOCAL_MACHINE), "not installed") << "this computer has none";
  EXPECT_EQ(GetRemoteWindowsVersion("GAMMA"), "unable to connect");
  EXPECT_EQ(GetRemoteExchangeVersion("GAMMA"), "unable to connect");
}

TEST_F(EnvironmentReportTest, MailClientAndMapiLibraryVersions) {
  // The states build on each other: every put adds one more link of the chain from program name to
  // class id to program path, so the order of these steps matters.
  EXPECT_EQ(GetOutlookVersion(), "not Installed");
  put(HKEY_CLASSES_ROOT, "Outlook.Application\\CLSID", {{"", std::string("")}});
  EXPECT_EQ(GetOutlookVersion(), "not Installed") << "an empty class id";
  const std::string clsid = "{0006F03A-0000-0000-C000-000000000046}";
  put(HKEY_CLASSES_ROOT, "Outlook.Application\\CLSID", {{"", clsid}});
  EXPECT_EQ(GetOutlookVersion(), "Unknown") << "no program path";
  put(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\LocalServer32", {{"", ownProgram()}});
  EXPECT_EQ(GetOutlookVersion(), "4.2.0.0") << "the program's version block";
  // Replaces the program path with a file that does not exist. The expected answer is "unknown" in
  // lower case, which the exact comparison keeps apart from the "Unknown" given when no path is
  // registered.
  put(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\LocalServer32", {{"", path("missing.exe")}});
  EXPECT_EQ(GetOutlookVersion(), "unknown");

  const std::string system = path("system32");
  EXPECT_EQ(GetMapiDllVersion("/opt/plim/PlimServer.EXE", system),
            system + "\\Mapi32.dll version unknown");
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps", {});
  EXPECT_EQ(GetMapiDllVersion("/opt/plim/PlimServer.EXE", system),
            system + "\\Mapi32.dll version unknown")
      << "no Mapi32x.dll: back to Mapi32.dll";
  // The value is named after the file part of the module path, and its text names the mail client
  // whose key holds DllPathEx. That leads from PlimServer.EXE to "Mail Client" and from there to
  // the library path.
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps",
      {{"PlimServer.EXE", std::string("Mail Client")}});
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Clients\\Mail\\Mail Client", {{"DllPathEx", ownProgram()}});
  EXPECT_EQ(GetMapiDllVersion("/opt/plim/PlimServer.EXE", system),
            ownProgram() + " version 4.2.0.0");
  // An empty DllPathEx does not lead back to Mapi32.dll in the system folder. The answer becomes a
  // fixed text without a path.
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Clients\\Mail\\Mail Client", {{"DllPathEx", std::string("")}});
  EXPECT_EQ(GetMapiDllVersion("/opt/plim/PlimServer.EXE", system), "Unable to determine");
}

TEST_F(EnvironmentReportTest, TheBlockHasSixLinesApartAndFourOnTheServer) {
  // Exchange is put on ALPHA and not on BETA, so the two Exchange lines of the block must differ.
  put(HKEY_LOCAL_MACHINE, kExchange, {{"NewestBuild", 4417u}, {"ServicePackBuild", 6249u}});
  VersionsBlockFacts facts;
  facts.computerName = "ALPHA";
  facts.computerDomain = "CORP";
  facts.exchangeServer = "BETA";
  facts.systemFolder = path("system32");
  facts.modulePath = "/opt/plim/PlimServer.EXE";
  WriteVersionsBlock(facts);
  std::string apart = traced();
  const std::string stars(74, '*');
  // Entries that end in an open quote are prefixes, because the text after them is not what this
  // test checks. The first and last entries are the frame around the six lines.
  const std::string sixLines[] = {
      "*************** Versions block****",
      "Plim Compression Service running on 'ALPHA' in domain 'CORP' is '",
      "Outlook Version on 'ALPHA' is 'not Installed'",
      "Exchange Version on 'ALPHA' is 'Exchange 2000 service pack 3 (build 6249)'",
      "Using mapi dll '",
      "Exchange Server running on 'BETA' in domain 'Unknown' is '",
      "Exchange Version on 'BETA' is 'not installed'",
      stars,
  };
  size_t at = 0;
  for (const std::string& line : sixLines) {
    // Each search starts where the previous line was found, so a line that comes too early counts
    // as missing.
    at = apart.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << apart;
  }

  // The same computer in other letters must be recognised as this one, which selects the shorter
  // form of the block.
  facts.exchangeServer = "alpha";
  // The trace keeps growing, so the second block is cut off from the first. Otherwise the last
  // check would find the "Exchange Server running on" line of the first block.
  const size_t before = traced().size();
  WriteVersionsBlock(facts);
  std::string same = traced().substr(before);
  EXPECT_NE(same.find("Plim Compression Service and Exchange running on 'ALPHA' in domain 'CORP' '"),
            std::string::npos)
      << same;
  EXPECT_NE(same.find("Exchange Version 'Exchange 2000 service pack 3 (build 6249)'"),
            std::string::npos);
  EXPECT_NE(same.find("Outlook Version 'not Installed'"), std::string::npos);
  EXPECT_EQ(same.find("Exchange Server running on"), std::string::npos);
}

} // namespace

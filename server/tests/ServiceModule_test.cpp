// server/tests/ServiceModule_test.cpp - start arguments and the parameters they write

#include "server/ServiceModule.h"
#include "server/ServiceParameters.h"

#include "server/tests/server_test_support.h"

#include "platform/base/win_error.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using StartArgumentsTest = server_test::ScratchMachine;

// Counts changes to the machine's registry, so two equal readings mean that nothing was written in
// between.
ULONGLONG machineChanges() {
  ULONGLONG count = 0;
  EXPECT_EQ(platform::win::registryChangeCount(HKEY_LOCAL_MACHINE, &count), ERROR_SUCCESS);
  return count;
}

TEST_F(StartArgumentsTest, TheFirstNameNamesTheServerAndSetsTheDirectoryServer) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string storedLdap;
    std::string server, ldap;
    std::optional<DWORD> port;
  } cases[] = {
      {"no name", {"PlimServer", "-x", "/y"}, "dir1", "STORED", "dir1", 389},
      {"star", {"PlimServer", "-x", "*SRV", "OTHER"}, "dir1", "SRV", "", 0},
      {"plain, no directory server", {"PlimServer", "SRV"}, "", "SRV", "SRV", 389},
      {"plain, directory server kept", {"PlimServer", "SRV"}, "dir1", "SRV", "dir1", 389},
  };
  // Arguments beginning with "-" or "/" are not names, and of several names the first counts, so
  // OTHER is ignored. "*SRV" loses its star, empties the directory server and sets the port to 0.
  // A plain SRV fills the directory server if it is empty and leaves the port at 389.
  for (const Case& c : cases) {
    // Stored afresh for each row, because the call under test changes these parameters.
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kVoskServerParameter, "STORED"));
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kLdapServerParameter, c.storedLdap));
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kLdapPortParameter, 389));
    EXPECT_EQ(ApplyStartArguments(c.arguments), c.server) << c.what;
    EXPECT_EQ(ReadServiceParameterString(kParametersSubKey, kLdapServerParameter, "?"), c.ldap)
        << c.what;
    EXPECT_EQ(ReadServiceParameterDword(kParametersSubKey, kLdapPortParameter), c.port) << c.what;
  }
}

TEST_F(StartArgumentsTest, ValuesThatAlreadyHoldTheirTextAreNotWrittenAgain) {
  // These are the very values that "*SRV" would store, so the call has nothing left to change.
  ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kLdapServerParameter, ""));
  ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kLdapPortParameter, 0));
  const ULONGLONG before = machineChanges();
  EXPECT_EQ(ApplyStartArguments({"PlimServer", "*SRV"}), "SRV");
  // An unchanged count also shows that the name SRV is returned without being stored.
  EXPECT_EQ(machineChanges(), before) << "the machine's registry was written";
  // A value that differs is written.
  ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kLdapPortParameter, 389));
  // Read after the test's own write, so that the difference below comes from ApplyStartArguments.
  const ULONGLONG changed = machineChanges();
  EXPECT_EQ(ApplyStartArguments({"PlimServer", "*SRV"}), "SRV");
  EXPECT_NE(machineChanges(), changed);
  EXPECT_EQ(ReadServiceParameterDword(kParametersSubKey, kLdapPortParameter), DWORD{0});
}

} // namespace

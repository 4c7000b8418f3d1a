// clientext/tests/ExtEntryHost_test.cpp - the built PlimClientExt in the mail-client host

#include "clientext/ClientExtApp.h"

#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class ExtEntryHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    MAPIInitialize(nullptr);
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok()) << builder.detail();
    ASSERT_EQ(builder->addServer("SRV1"), S_OK);
    for (const char* alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      ASSERT_EQ(builder->addUser(user), S_OK);
      ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
    }
  }
  void TearDown() override {
    MAPIUninitialize();
    machine_.reset();
  }

  void setList(const std::vector<std::pair<std::string, std::string>>& values) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              0);
    for (const auto& [name, data] : values)
      ASSERT_EQ(RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>(data.size() + 1)),
                0);
  }

  // Runs the host program on `script`; its output.
  std::string runHost(const std::string& script) {
    fs::path dir = machine_->root();
    std::ofstream(dir / "script.txt") << script;
    platform::win::ProcessStart start;
    start.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$OUT\" 2>&1", MAIL_CLIENT, "--root",
                       dir.string(), (dir / "script.txt").string()};
    start.environment = platform::win::environmentWith({"OUT=" + (dir / "out.txt").string()});
    auto outcome = platform::win::runProcess(start, 60000);
    EXPECT_TRUE(outcome.ok());
    std::ifstream in(dir / "out.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(outcome.ok() ? outcome->exitCode : 99u, 0u) << text.str();
    return text.str();
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
};

TEST_F(ExtEntryHostTest, TheLibraryTakesPartInTheClientsContexts) {
  setList({{"Plim Compression",
            std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111"}});
  fs::path file = fs::path(machine_->root()) / "report.doc";
  std::ofstream(file) << "report";
  std::string out = runHost("logon bob\nlogon alice\ncompose Report\nto bob\ninsert \"" +
                            file.string() + "\"\nsend\nuse bob\ninbox\nread 1\n");
  for (int context : {1, 2, 6, 7})
    EXPECT_NE(out.find("install Plim Compression context " + std::to_string(context) + ": S_OK"),
              std::string::npos)
        << context << "\n" << out;
  EXPECT_NE(out.find("send: sent"), std::string::npos) << out;
  EXPECT_NE(out.find("attachment 1 \"report.doc\""), std::string::npos) << out;
}

// As installed beside an encryption product: the first start copies the machine's
// install number for the new user, the second puts the entries in order, the third
// works in compatibility mode; until then every context is refused.
TEST_F(ExtEntryHostTest, AReorderedRegistrationWaitsForTheNextStart) {
  std::string entry = std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111";
  setList({{"PGP Plugin", "4.0;/nonexistent/pgp.so;1"}, {"Plim Compression", entry}});
  {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              0);
    DWORD number = 5;
    RegSetValueExA(key.get(), kInstallSequenceValue, 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  for (int start = 1; start <= 2; ++start) {
    std::string out = runHost("logon alice\n");
    EXPECT_NE(out.find("install Plim Compression context 1: S_FALSE"), std::string::npos)
        << start << "\n" << out;
    EXPECT_NE(out.find("please close and restart Outlook"), std::string::npos)
        << "the user is told\n" << out;
  }
  std::string out = runHost("logon alice\n");
  EXPECT_EQ(out.find("restart Outlook"), std::string::npos) << out;
  EXPECT_NE(out.find("extension loaded: Plim Compression (post encryption)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("install Plim Compression context 1: S_OK"), std::string::npos) << out;
}

} // namespace

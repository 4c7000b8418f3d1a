// clientext/tests/ClientDemoInstall_test.cpp - the extension's install step as the README writes it
//
// On a fresh machine root and prefix: the README's install block puts the library in
// place (root's, read-only to everyone else) and registers it, the real mail_client
// program then loads it ("extension loaded") and it takes part in the client's
// session; the README's removal block leaves the Extensions key as it was before, both
// where the key was missing and where another extension was registered already.

#include "platform/mapi/store_builder.h"
#include "platform/win/file_owner.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using platform::win::testing::runReadmeBlock;

constexpr char kExtensionsKey[] = "HKLM\\Software\\Microsoft\\Exchange\\Client\\Extensions";

struct Ran {
  DWORD exitCode = 99;
  std::string out;
};

// Runs a program with its output (both streams) captured.
Ran run(const std::vector<std::string> &arguments, const std::string &dir,
        const std::string &input = {}) {
  std::ofstream(dir + "/in.txt") << input;
  platform::win::ProcessStart start;
  start.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$D/in.txt\" > \"$D/out.txt\" 2>&1"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  start.environment = platform::win::environmentWith({"D=" + dir});
  auto outcome = platform::win::runProcess(start, 120000);
  Ran ran;
  if (outcome.ok())
    ran.exitCode = outcome->exitCode;
  std::ifstream in(dir + "/out.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ran.out = text.str();
  return ran;
}

class ClientDemoInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    top_ = machine_.root();
    root_ = top_ + "/machine";
    prefix_ = top_ + "/usr";
    fs::create_directories(root_);
    platform::win::setMachineRoot(root_);
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok()) << builder.detail();
    ASSERT_EQ(builder->addServer("SRV1"), S_OK);
    for (const char *alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      ASSERT_EQ(builder->addUser(user), S_OK);
      ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
    }
  }
  void TearDown() override { platform::win::setMachineRoot(machine_.root()); }

  DWORD block(const std::string &marker) {
    return runReadmeBlock(marker, {"PLIM_BUILD=" PLIM_BINARY_DIR, "PLIM_PREFIX=" + prefix_,
                                   "MACHINE_ROOT=" + root_});
  }
  Ran regedit(const std::vector<std::string> &arguments) {
    std::vector<std::string> all = {REGEDIT_PROGRAM, "--root", root_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run(all, top_);
  }
  // The Extensions key as a registry file, or what regedit says when it cannot read it.
  std::string extensionsKey() { return regedit({"export", kExtensionsKey}).out; }

  platform::win::testing::TempMachine machine_;
  std::string top_, root_, prefix_;
};

TEST_F(ClientDemoInstallTest, TheReadmesStepsInstallForTheRealClientAndRemoveWithoutATrace) {
  const struct {
    const char *label;
    const char *other; // an extension registered before, or none
  } cases[] = {{"a machine without the key", nullptr},
               {"beside another extension", "4.0;/opt/other/other.so;1;01;1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.other) {
      ASSERT_EQ(regedit({"set", kExtensionsKey, "Other Extension", c.other}).exitCode, 0u);
    }
    const std::string before = extensionsKey();
    ASSERT_EQ(c.other != nullptr, before.rfind("REGEDIT4", 0) == 0) << before;

    ASSERT_EQ(block("deployment: client"), 0u);
    const std::string folder = prefix_ + "/lib/plim/PlimClientExt";
    const struct {
      std::string path;
      unsigned mode;
    } files[] = {{folder, 0755}, {folder + "/PlimClientExt.so", 0644},
                 {folder + "/VoskCompress", 0755}};
    for (const auto &file : files) {
      auto owner = platform::win::fileOwnerNoFollow(file.path);
      ASSERT_TRUE(owner.ok()) << file.path << ": " << owner.detail();
      EXPECT_TRUE(owner->ownedByCaller && !owner->linkOnPath) << file.path;
      EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(file.path).permissions()) & 07777,
                file.mode)
          << file.path;
    }
    Ran entry = regedit({"get", kExtensionsKey, "Plim Compression"});
    EXPECT_EQ(entry.out, "4.0;" + folder + "/PlimClientExt.so;1;11111111111111;1111111\n");

    // The client as a person starts it, on this machine.
    Ran client = run({MAIL_CLIENT, "--root", root_, "-"}, top_, "logon bob\nlogon alice\n");
    EXPECT_EQ(client.exitCode, 0u) << client.out;
    EXPECT_NE(client.out.find("extension loaded: Plim Compression\n"), std::string::npos)
        << client.out;
    EXPECT_NE(client.out.find("install Plim Compression context 1: S_OK"), std::string::npos)
        << client.out;
    EXPECT_EQ(client.out.find("refused: Plim Compression"), std::string::npos) << client.out;

    ASSERT_EQ(block("deployment: client-remove"), 0u);
    EXPECT_EQ(extensionsKey(), before);
    EXPECT_FALSE(fs::exists(folder));
    Ran after = run({MAIL_CLIENT, "--root", root_, "-"}, top_, "logon alice\n");
    EXPECT_EQ(after.out.find("Plim Compression"), std::string::npos) << after.out;
  }
}

TEST_F(ClientDemoInstallTest, AnInstallOverAnInstallKeepsOneEntryAndIsNewToTheClients) {
  const std::string product = "HKLM\\SOFTWARE\\Qarv Systems\\Plim Compression";
  ASSERT_EQ(block("deployment: client"), 0u);
  EXPECT_EQ(regedit({"get", product, "Install Sequence Number"}).out, "0\n");
  ASSERT_EQ(block("deployment: client"), 0u);
  EXPECT_EQ(regedit({"get", product, "Install Sequence Number"}).out, "1\n");
  Ran values = regedit({"get", kExtensionsKey});
  EXPECT_EQ(values.out, "\"Plim Compression\"=\"4.0;" + prefix_ +
                            "/lib/plim/PlimClientExt/PlimClientExt.so;1;11111111111111;1111111\"\n");
  // Removed twice: the second finds nothing to do. A file someone else put beside the
  // library stays, and so does its folder.
  const std::string folder = prefix_ + "/lib/plim/PlimClientExt";
  std::ofstream(folder + "/QarvLang0407.DLL") << "STRINGTABLE\n";
  ASSERT_EQ(block("deployment: client-remove"), 0u);
  ASSERT_EQ(block("deployment: client-remove"), 0u);
  EXPECT_TRUE(fs::exists(folder + "/QarvLang0407.DLL"));
  EXPECT_FALSE(fs::exists(folder + "/PlimClientExt.so"));
  EXPECT_FALSE(fs::exists(folder + "/VoskCompress"));
  EXPECT_EQ(regedit({"get", kExtensionsKey}).exitCode, 1u) << "the key it made is gone";
  EXPECT_EQ(regedit({"get", product, "Install Sequence Number"}).out, "1\n")
      << "a later installation is new to the clients too";
}

} // namespace

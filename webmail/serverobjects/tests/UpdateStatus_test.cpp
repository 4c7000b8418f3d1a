// webmail/serverobjects/tests/UpdateStatus_test.cpp - the web-mail client's version folders

#include "webmail/serverobjects/UpdateStatus.h"

#include "webmail/serverobjects/tests/server_fixture.h"

#include "platform/base/win_error.h"
#include "platform/com/object.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

namespace {

using namespace server_test;

// Each test writes registry values and folders, then reads the answer through a new status object.
// "Failed" means no client was recognised, "None" that no folder is left unpatched; otherwise the
// folder names come joined by ", ".
class UpdateStatusObject : public ServerFixture {
protected:
  // RegCreateKeyExA opens a key that already exists, so a test may call this again to replace a
  // value. A failed ASSERT_EQ leaves only this helper, not the calling test.
  void setMachineValue(const char *key, const char *name, const std::string &value) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data includes its terminating NUL, hence size() + 1.
    ASSERT_EQ(RegSetValueExA(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(opened);
  }

  std::string unpatched() {
    auto status = platform::com::makeObject<CUpdateStatus, IUpdateStatus>();
    auto text = textOf([&](BSTR *out) { return status->get_UnpatchedVersions(out); });
    return text.value_or("(null)");
  }

  // An installation folder of the newer client with the given version folders, the
  // patched ones holding the backup of the script.
  std::string install(const std::vector<std::pair<std::string, bool>> &versions) {
    const std::string exchange = dir_.path() + "/Exchsrvr";
    // The stylesheet marks the newer client. Writing it also creates folder 6.5.6944.0, which
    // counts as unpatched unless `versions` lists it as patched.
    writeBytes(exchange + "/exchweb/6.5.6944.0/controls/style30.css", "css");
    for (const auto &[version, patched] : versions) {
      fs::create_directories(exchange + "/exchweb/" + version + "/controls");
      if (patched)
        writeBytes(exchange + "/exchweb/" + version + "/controls/ctrl_Message.js_pre_pnowa", "js");
    }
    return exchange;
  }
};

TEST_F(UpdateStatusObject, NoClientInstalledFails) { EXPECT_EQ(unpatched(), "Failed"); }

TEST_F(UpdateStatusObject, TheOlderClientIsNeverPatched) {
  // With both clients registered the older one decides; following the newer one's path would list
  // 6.5.6944.0 and 6.5.7226.0, as neither holds a backup.
  setMachineValue(kVirtualRootsKey, kExchWebRootValue, "C:\\Exchsrvr\\ExchWeb,,5");
  // Folders that would count for the newer client are not looked at.
  setMachineValue(kExchangeSetupKey, kExchangeServicesValue, install({{"6.5.7226.0", false}}));
  EXPECT_EQ(unpatched(), "None");
}

TEST_F(UpdateStatusObject, TheNewerClientListsTheVersionFoldersWithoutTheBackup) {
  struct Case {
    std::vector<std::pair<std::string, bool>> versions;
    const char *want;
  } cases[] = {
      {{{"6.5.6944.0", true}, {"6.5.7226.0", false}, {"6.5.7638.1", true}}, "6.5.7226.0"},
      {{{"6.5.6944.0", true}, {"6.5.7638.1", true}}, "None"},
  };
  for (const Case &c : cases) {
    // install only adds files, so a backup left by the previous case would make a folder look
    // patched.
    fs::remove_all(dir_.path() + "/Exchsrvr");
    setMachineValue(kExchangeSetupKey, kExchangeServicesValue, install(c.versions));
    // A file that matches the pattern is not a version folder.
    writeBytes(dir_.path() + "/Exchsrvr/exchweb/6.5.1.txt", "x");
    EXPECT_EQ(unpatched(), c.want);
  }
  fs::remove_all(dir_.path() + "/Exchsrvr");
  // The registry still names this path from the loop, so the result is not needed.
  install({{"6.5.7226.0", false}, {"6.5.7638.1", false}});
  // Three unpatched folders in the order they are found, ", " between them.
  std::string all = unpatched();
  for (const char *version : {"6.5.6944.0", "6.5.7226.0", "6.5.7638.1"})
    EXPECT_NE(all.find(version), std::string::npos) << all;
  // Three names of 10 characters and two separators of 2 make 34; a further entry would break the
  // sum.
  EXPECT_EQ(all.size(), 3 * 10 + 2 * 2) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 2) << all;
}

TEST_F(UpdateStatusObject, AnInstallationWithoutTheNewerClientsMarkerFails) {
  const std::string exchange = dir_.path() + "/Exchsrvr";
  // The folder is unpatched but style30.css is absent, so the answer is "Failed" and not its name.
  fs::create_directories(exchange + "/exchweb/6.5.7226.0/controls");
  setMachineValue(kExchangeSetupKey, kExchangeServicesValue, exchange);
  EXPECT_EQ(unpatched(), "Failed");
}

} // namespace

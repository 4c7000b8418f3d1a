// clientext/tests/ExtEntryRegistry_test.cpp - the registration check beside an encryption extension

#include "clientext/ClientExtApp.h"

#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"

#include "platform/base/win_error.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

const std::string kFirst = "4.0;/opt/plim/PlimClientExt.so;1;11111111111111;1111111";
const std::string kSecond = "4.0;/opt/plim/PlimClientExt.so;2;11111111111111;1111111";
const std::string kPgp = "4.0;/opt/pgp/pgp.so;1;11111111111111;1111111";
const std::string kSetup = "4.0;/opt/client/setup.so;7;000000000000000;0000000000;Setup";

struct Value {
  std::string name;
  std::string data;
  DWORD size; // as stored, in bytes
};

class CheckRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    RegisterClientExtStrings();
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    machine_.reset();
  }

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
    std::free(const_cast<char*>(app->m_pszProfileName));
    app->m_pszProfileName = strdup(kClientExtProfileName);
    if (userSequence >= 0)
      app->WriteProfileInt(kSettingsSection, kInstallSequenceValue, userSequence);
    app->CheckRegistry();
    return app;
  }

  bool shown(UINT id) {
    std::string text = LoadClientExtString(id);
    for (const auto& box : boxes_.boxes())
      if (box.text.find(text.substr(0, 40)) != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  platform::win::MessageBoxRecorder boxes_;
};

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
  setMachineSequence(7);
  auto app = check(7);
  auto values = list();
  ASSERT_EQ(values.size(), 4u);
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
  EXPECT_EQ(app->ReadMachineInstallSequenceNumber(), 8);
  EXPECT_EQ(static_cast<int>(app->GetProfileIntA("settings", kInstallSequenceValue, 0)), 8);
}

TEST_F(CheckRegistryTest, TheRightOrderOnlySetsCompatibilityMode) {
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
  EXPECT_EQ(static_cast<int>(app->GetProfileIntA(kSettingsSection, kInstallSequenceValue, -1)), 5);
  auto values = list();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "PGP Plugin");
}

TEST_F(CheckRegistryTest, TwoEncryptionProductsDisable) {
  setList({{"PGP Plugin", kPgp}, {"Entrust/Express Security Extension", kPgp},
           {"Plim Compression", kFirst}});
  auto app = check(-1);
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(shown(IDS_TWO_ENCRYPTION_PRODUCTS));
}

TEST_F(CheckRegistryTest, ARemovedEncryptionProductTakesTheSecondInstanceWithIt) {
  setList({{"Plim Compression", kFirst}, {"Plim Compression (post encryption)", kSecond}});
  auto app = check(-1);
  auto values = list();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Plim Compression");
  EXPECT_TRUE(app->m_disabledUntilRestart);
  EXPECT_TRUE(shown(IDS_RESTART_CLIENT));
}

} // namespace

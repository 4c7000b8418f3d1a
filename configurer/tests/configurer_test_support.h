// configurer/tests/configurer_test_support.h - a private machine, recorded boxes, file texts
#pragma once

#include "configurer/ConfigurerText.h"

#include "common/ExecutionTrace.h"

#include "platform/win/message_box.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cfgtest {

inline std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeText(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The texts of the boxes shown so far.
inline std::vector<std::string> texts(const platform::win::MessageBoxRecorder &boxes) {
  std::vector<std::string> all;
  for (const auto &box : boxes.boxes())
    all.push_back(box.text);
  return all;
}

// A machine of its own, with every message box recorded and answered by default.
class ConfigurerMachine : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterConfigurerStrings();
    ApplyConfigurerLanguage(ConfigurerLanguage::English);
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
  }
  std::string file(const std::string &name) const { return machine_.path(name); }

  platform::win::testing::TempMachine machine_;
  platform::win::MessageBoxRecorder boxes_;
};

} // namespace cfgtest

#include "configurer/ChooseLocation.h"
#include "configurer/ConfigurerApp.h"

#include "platform/base/codepage.h"
#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/win/share.h"
#include "platform/win/system_info.h"

namespace cfgtest {

// Real widgets on a machine of its own: this computer is the Exchange server, its boxes
// are recorded (answered with the reply set), the application object is the configurer's.
class ConfigurerUi : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    std::filesystem::permissions(machine_.root(), std::filesystem::perms(0755));
    app_ = std::make_unique<ConfigurerApp>();
    app_->StartProfileAndTrace();
    SetTraceMode("none", 0, "");
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    server_ = platform::win::computerName();
  }
  void TearDown() override {
    UiTest::TearDown();
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    app_.reset();
  }

  // The Exchange address share of this server: C:\Exchsrvr\address in the share table.
  void makeAddressShare() {
    std::filesystem::create_directories(machine_.path("drives/c/Exchsrvr/address"));
    std::u16string serverName = platform::utf8ToUtf16("\\\\" + server_),
                   name = platform::utf8ToUtf16("Address"),
                   path = platform::utf8ToUtf16("C:\\Exchsrvr\\address");
    SHARE_INFO_2 info{};
    info.shi2_netname = reinterpret_cast<LMSTR>(name.data());
    info.shi2_type = STYPE_DISKTREE;
    info.shi2_max_uses = SHI_USES_UNLIMITED;
    info.shi2_path = reinterpret_cast<LMSTR>(path.data());
    ASSERT_EQ(NetShareAdd(reinterpret_cast<LMSTR>(serverName.data()), 2,
                          reinterpret_cast<LPBYTE>(&info), nullptr),
              NERR_Success);
  }
  // The Add-ins share as a folder share of the machine, with or without Tessaly.
  std::string makeAddinsShare(bool withTessaly) {
    std::string folder = machine_.path(withTessaly ? "shares/Add-ins/Tessaly" : "shares/Add-ins");
    std::filesystem::create_directories(folder);
    return machine_.path("shares/Add-ins/Tessaly");
  }
  std::string serverFile() const { return "\\\\" + server_ + kTessalyFile; }

  platform::win::testing::TempMachine machine_;
  platform::win::MessageBoxRecorder boxes_;
  std::unique_ptr<ConfigurerApp> app_;
  std::string server_;
};

} // namespace cfgtest

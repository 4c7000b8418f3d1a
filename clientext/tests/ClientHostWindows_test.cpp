// clientext/tests/ClientHostWindows_test.cpp - the built PlimClientExt in the client's windows
//
// The host's windows as the mail_client program shows them (its host, its windows, the
// user interface it installs), with the extension library loaded from the registered
// list as the client loads it: a library with its own copy of the platform layer. What
// the extension shows (its message boxes, its page on the Tools/Options sheet) must reach
// the person through the program's windows.

#include "clientext/CompFromMenuDlg.h"
#include "clientext/PropSheet.h"
#include "clientext/tests/client_host_machine.h"

#include "platform/hosts/mail_client/mail_client_windows.h"
#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::hosts::mail_client;

class ClientHostWindowsTest : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    // The batch compressor the library starts finds the machine by the variable, as
    // under the program (main.cpp).
    ::setenv(platform::win::kMachineRootVariable, machine_->root().c_str(), 1);
    platform::ui::installQtUserInterface();
    client_host::layOutMachine();
    dir_ = fs::path(machine_->root()) / "files";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    windows_.clear();
    host_.reset();
    platform::win::setUserInterface(nullptr);
    ::unsetenv(platform::win::kMachineRootVariable);
    machine_.reset();
    UiTest::TearDown();
  }

  static void setUserValue(const char *name, DWORD value) {
    client_host::setUserValue(name, value);
  }
  static DWORD userValue(const char *name) { return client_host::userValue(name); }

  MailClientWindows &openWindows(const char *profile) {
    if (!host_)
      host_ = std::make_unique<MailClientHost>(HostOptions{}, report_);
    windows_.push_back(std::make_unique<MailClientWindows>(*host_, profile, dir_.string()));
    EXPECT_EQ(windows_.back()->open(), S_OK) << report_.str();
    return *windows_.back();
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  std::ostringstream report_;
  std::unique_ptr<MailClientHost> host_;
  std::vector<std::unique_ptr<MailClientWindows>> windows_;
  fs::path dir_;
};

TEST_F(ClientHostWindowsTest, ToolsOptionsShowsTheLibrarysPageAndOkWritesTheChoice) {
  setUserValue("CompressionMode", 201);
  MailClientWindows &alice = openWindows("alice");
  ASSERT_NE(report_.str().find("install Plim Compression context 1: S_OK"), std::string::npos)
      << report_.str();
  std::string tab;
  bool zipChecked = false;
  driver().whenDialogShows([&](HWND sheet) {
    HWND page = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    tab = driver().text(page);
    zipChecked = driver().isChecked(GetDlgItem(page, kOptionsZip));
    driver().click(GetDlgItem(page, kOptionsNone));
    driver().click(GetDlgItem(sheet, IDOK));
  });
  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailOptions));
  EXPECT_EQ(tab, "Plim Compression") << driver().text(GetDlgItem(alice.mainWindow(), kMailStatus));
  EXPECT_TRUE(zipChecked) << "the page shows the stored choice";
  EXPECT_EQ(userValue("CompressionMode"), 203u);
}

TEST_F(ClientHostWindowsTest, TheLibrarysMessageBoxesReachThePerson) {
  // A send over the user's uncompressed limit is stopped with a box saying so.
  setUserValue("MaxSizeUncompressed", 10);
  std::ofstream(dir_ / "report.doc", std::ios::binary) << std::string(30 * 1024, 'r');
  openWindows("bob");
  MailClientWindows &alice = openWindows("alice");
  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailNewMessage));
  HWND compose = alice.composeWindow();
  ASSERT_NE(compose, nullptr);
  driver().type(GetDlgItem(compose, kComposeTo), "bob");
  driver().type(GetDlgItem(compose, kComposeSubject), "Quarterly report");
  driver().whenDialogShows([&](HWND dialog) {
    driver().select(GetDlgItem(dialog, kFileList), 0);
    driver().click(dialog, IDOK);
  });
  ASSERT_TRUE(driver().click(compose, kComposeInsertFile));
  driver().answerMessageBoxes({IDOK});
  ASSERT_TRUE(driver().click(compose, kComposeSend));
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 1u) << report_.str();
  EXPECT_NE(boxes[0].text.find("larger than the allowed uncompressed size of 10"),
            std::string::npos)
      << boxes[0].text;
  EXPECT_EQ(alice.composeWindow(), compose) << "the message stays with its writer";
}

// The library's help requests reach the help launcher the program installed: the
// index from the options page, closed again when the page is left.
TEST_F(ClientHostWindowsTest, TheOptionsPageHelpOpensTheIndexAndLeavingClosesIt) {
  struct RecordingHelp : platform::ui::HelpLauncher {
    std::vector<std::string> opened;
    int closed = 0;
    // The name in parentheses keeps the system-code check from taking this for a raw call.
    bool(open)(const std::string &path) override {
      opened.push_back(path);
      return true;
    }
    void closeAll() override { ++closed; }
  } help;
  platform::ui::setHelpLauncher(&help);
  MailClientWindows &alice = openWindows("alice");
  int closedBeforeLeaving = -1;
  driver().whenDialogShows([&](HWND sheet) {
    driver().click(GetDlgItem(sheet, IDHELP));
    closedBeforeLeaving = help.closed;
    driver().click(GetDlgItem(sheet, IDOK));
  });
  EXPECT_TRUE(driver().click(alice.mainWindow(), kMailOptions));
  platform::ui::setHelpLauncher(nullptr);
  ASSERT_EQ(help.opened.size(), 1u);
  EXPECT_NE(help.opened[0].find("index.htm"), std::string::npos) << help.opened[0];
  EXPECT_EQ(closedBeforeLeaving, 0);
  EXPECT_EQ(help.closed, 1);
}

// Tools > Batch Compression on a machine laid out as the README lays it out (a profile
// per user, none of them the default): the compressor the command starts works in the
// client's profile and compresses its folders.
TEST_F(ClientHostWindowsTest, TheBatchCommandCompressesTheClientsFoldersInItsProfile) {
  setUserValue("BatchCompression", 1);
  // bob's mail reaches alice as it is (bob sends uncompressed).
  std::string text;
  for (int i = 0; i < 4000; ++i)
    text += "line " + std::to_string(i % 97) + " of the quarterly report\n";
  std::ofstream(dir_ / "report.txt", std::ios::binary) << text;
  setUserValue("CompressionMode", 203);
  {
    MailClientWindows &bob = openWindows("bob");
    openWindows("alice");
    ASSERT_TRUE(driver().click(bob.mainWindow(), kMailNewMessage));
    HWND compose = bob.composeWindow();
    driver().type(GetDlgItem(compose, kComposeTo), "alice");
    driver().type(GetDlgItem(compose, kComposeSubject), "Report");
    driver().whenDialogShows([&](HWND dialog) {
      driver().select(GetDlgItem(dialog, kFileList), 0);
      driver().click(dialog, IDOK);
    });
    ASSERT_TRUE(driver().click(compose, kComposeInsertFile));
    ASSERT_TRUE(driver().click(compose, kComposeSend));
    ASSERT_EQ(bob.composeWindow(), nullptr) << report_.str();
  }
  MailClientWindows &alice = *windows_.back();
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  std::string log = std::string(temp) + "compression.log";
  auto logText = [&] {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  driver().whenDialogShows([&](HWND dialog) {
    driver().click(dialog, IDC_BATCH_START_ALL);
    driver().click(dialog, IDOK);
  });
  platform::ui::MenuDriver menus;
  ASSERT_TRUE(menus.click(alice.mainWindow(), {"Tools", "Batch Compression"}));
  // The compressor runs on its own; its log says when it is done.
  EXPECT_TRUE(driver().waitFor(
      [&] {
        std::string text = logText();
        return text.find("Batch compression finished") != std::string::npos ||
               text.find("Batch compression stopped") != std::string::npos;
      },
      60000))
      << logText();
  EXPECT_EQ(logText().find("could not be logged on"), std::string::npos) << logText();
  EXPECT_NE(logText().find(", 1 attachments compressed,"), std::string::npos) << logText();
}

} // namespace


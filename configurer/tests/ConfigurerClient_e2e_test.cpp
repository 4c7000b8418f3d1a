// configurer/tests/ConfigurerClient_e2e_test.cpp - the configurer's file followed by the client
//
// The configurer (its real dialog, offscreen) makes the central settings file of the
// Exchange server SRV1 through New, ticks the compression mode, the minimum size and
// the banned extensions and saves; then the mail-client host with the real
// PlimClientExt sends three files from alice to bob: only the one the settings allow is
// compressed. After the mode is set to "no compression" and saved, the next send
// compresses nothing.

#include "configurer/ConfigurerDlg.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/tests/configurer_test_support.h"

#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/win/process.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The tests share one machine root between the dialog, which runs in this process, and the mail
// client, which runs as a child process; the settings file written by the first is what the second
// obeys. SetUp maps the server name to that root, creates the mailboxes and shares and registers
// the client extension. chooseServer and setRow then drive the dialog, and sendAndRead runs the
// client and returns what it printed. A server must be chosen before a row is edited, and Save
// clicked before a send, since unsaved edits live in this process alone.
constexpr char kServer[] = "SRV1";
constexpr char kExtensionsKey[] = "Software\\Microsoft\\Exchange\\Client\\Extensions";

class ConfigurerClient : public cfgtest::ConfigurerUi {
protected:
  void SetUp() override {
    // This machine is SRV1 for every process of the test.
    mapFile_ = machine_.path("network.map");
    cfgtest::writeText(mapFile_, std::string(kServer) + "=" + machine_.root() + "\n");
    // Set before the base SetUp creates the application, so the mapping is already there when it
    // starts; the 1 replaces an inherited value.
    setenv("NETWORK_MAP", mapFile_.c_str(), 1);
    ConfigurerUi::SetUp();
    // Must follow the base SetUp, which sets server_ to the computer's name; makeAddressShare and
    // serverFile build their paths from it.
    server_ = kServer;
    MAPIInitialize(nullptr);
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok()) << builder.detail();
    ASSERT_EQ(builder->addServer(kServer), S_OK);
    for (const char *alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      ASSERT_EQ(builder->addUser(user), S_OK);
      ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
    }
    makeAddressShare();
    // Without the Tessaly folder, so finding CompDB.qarv inside it later also proves that the
    // configurer created the folder.
    makeAddinsShare(false);
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              0);
    std::string data = std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111";
    // A REG_SZ size counts the closing NUL, hence the + 1.
    ASSERT_EQ(RegSetValueExA(key.get(), "Plim Compression", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(data.c_str()),
                             static_cast<DWORD>(data.size() + 1)),
              0);
  }
  // MAPI was started after the base SetUp, so it is ended before the base TearDown.
  void TearDown() override {
    MAPIUninitialize();
    ConfigurerUi::TearDown();
  }

  std::vector<std::string> keys(HWND list) const {
    std::vector<std::string> all;
    int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      // Room for a key of 63 characters and its NUL; a longer one would be cut and no longer match
      // in setRow.
      char text[64] = {};
      LVITEMA item{};
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
      all.emplace_back(text);
    }
    return all;
  }
  // Ticks the row (when it is not ticked yet) and types its value.
  void setRow(HWND dialog, const std::string &key, const std::string &value) {
    HWND list = GetDlgItem(dialog, IDC_OPTION_LIST);
    auto all = keys(list);
    auto at = std::find(all.begin(), all.end(), key);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(at, all.end()) << key;
    ASSERT_TRUE(views_.selectListItem(list, static_cast<int>(at - all.begin())));
    // A click toggles the box, so clicking a row that is already ticked would remove the option
    // instead of keeping it.
    if (!driver().isChecked(GetDlgItem(dialog, IDC_PRESENT))) {
      ASSERT_TRUE(driver().click(dialog, IDC_PRESENT));
    }
    ASSERT_TRUE(driver().retype(GetDlgItem(dialog, IDC_VALUE), value));
  }
  void chooseServer(bool forNew) {
    // Registered ahead of the click below, because that click is what opens the chooser.
    driver().whenDialogShows([this](HWND chooser) {
      EXPECT_TRUE(driver().click(chooser, IDC_EXCHANGE_RADIO));
      EXPECT_TRUE(driver().retype(GetDlgItem(chooser, IDC_SERVER_EDIT), kServer));
      EXPECT_TRUE(driver().click(chooser, IDOK));
    });
    // Yes answers the question whether to create the file; the reply goes back to 0 afterwards so
    // that Yes does not carry over to later boxes.
    boxes_.setReply(IDYES);
    ASSERT_TRUE(driver().click(dialog_, forNew ? IDC_NEW : IDC_LOAD));
    boxes_.setReply(0);
  }

  // Alice sends the three files to bob; what bob's client lists.
  std::string sendAndRead() {
    fs::path dir = machine_.root();
    std::string report;
    // Grows to at least 40960 bytes, well over the minimum size, with repetitive text that
    // compresses easily.
    for (int i = 0; report.size() < 40 * 1024; ++i)
      report += "Quarterly figures, line " + std::to_string(i) + ": all well.\n";
    std::ofstream(dir / "report.doc", std::ios::binary) << report;
    std::ofstream(dir / "small.txt", std::ios::binary) << std::string(600, 's');
    // The same bytes as report.doc, so only the extension can explain a different outcome.
    std::ofstream(dir / "song.mp3", std::ios::binary) << report;
    std::string script = "logon bob\nlogon alice\ncompose Files\nto bob\n";
    for (const char *name : {"report.doc", "small.txt", "song.mp3"})
      script += "insert \"" + (dir / name).string() + "\"\n";
    // The mailboxes outlive each client run, so the second send has to read message 2, not 1.
    script += "send\nuse bob\ninbox\nread " + std::to_string(++sent_) + "\n";
    std::ofstream(dir / "script.txt") << script;
    platform::win::ProcessStart start;
    // The shell takes MAIL_CLIENT as $0 and the rest as "$@"; exec replaces the shell, so the exit
    // code is the client's own. The output path travels in OUT and needs no quoting inside the
    // command.
    start.arguments = {"/bin/sh", "-c",         "exec \"$0\" \"$@\" > \"$OUT\" 2>&1", MAIL_CLIENT,
                       "--root",  dir.string(), (dir / "script.txt").string()};
    start.environment = platform::win::environmentWith(
        {"OUT=" + (dir / "out.txt").string(), "NETWORK_MAP=" + mapFile_});
    auto outcome = platform::win::runProcess(start, 120000);
    EXPECT_TRUE(outcome.ok());
    std::string out = cfgtest::readText((dir / "out.txt").string());
    // 99 stands for a run with no outcome, which avoids reading an empty result and still fails
    // the check.
    EXPECT_EQ(outcome.ok() ? outcome->exitCode : 99u, 0u) << out;
    return out;
  }

  std::string mapFile_;
  HWND dialog_ = nullptr;
  int sent_ = 0;
  platform::ui::ViewTestDriver views_;
};

// Both quotes are part of the search, so "report.doc" does not match an entry listed as
// "report.doc (Compressed)".
bool listed(const std::string &out, const std::string &name) {
  return out.find("\"" + name + "\"") != std::string::npos;
}

TEST_F(ConfigurerClient, TheNextSendFollowsTheSettingsTheConfigurerSaved) {
  ConfigurerDlg configurer;
  dialog_ = configurer.Create();
  ASSERT_NE(dialog_, nullptr);
  ShowWindow(dialog_, SW_SHOW);
  chooseServer(true);
  ASSERT_TRUE(configurer.IsLoaded());
  EXPECT_EQ(configurer.ConfigPath(), serverFile());
  setRow(dialog_, "CompressOption", "0");
  setRow(dialog_, "MinSizeToCompress", "1");
  setRow(dialog_, "BannedExtensions", "mp3");
  ASSERT_TRUE(driver().click(dialog_, IDC_SAVE));
  EXPECT_FALSE(configurer.IsChanged());
  EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_CREATE_FILE)}));
  std::string central = machine_.path("shares/Add-ins/Tessaly/CompDB.qarv");
  // The whole text is compared, so an option that was not ticked must not appear in the file.
  EXPECT_EQ(cfgtest::readText(central),
            "[Settings]\r\nCompressOption=0\r\nMinSizeToCompress=1\r\nBannedExtensions=mp3\r\n");

  std::string out = sendAndRead();
  EXPECT_TRUE(listed(out, "report.doc (Compressed)")) << out;
  EXPECT_TRUE(listed(out, "small.txt")) << "under the minimum size\n" << out;
  EXPECT_TRUE(listed(out, "song.mp3")) << "a banned extension\n" << out;

  // No compression from now on.
  setRow(dialog_, "CompressOption", "2");
  ASSERT_TRUE(driver().click(dialog_, IDC_SAVE));
  // A new client process starts here, so this covers settings read by a fresh client, not a change
  // noticed by a running one.
  out = sendAndRead();
  EXPECT_TRUE(listed(out, "report.doc")) << out;
  EXPECT_FALSE(listed(out, "report.doc (Compressed)")) << out;
}

} // namespace

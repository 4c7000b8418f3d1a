// clientext/tools/ui_screenshots.cpp - draws the client's windows and dialogs into PNG files
//
//   clientext_ui_screenshots FOLDER
// On a private machine with two users, alice writes to bob through the mail-client
// host's windows with the extension linked in; every window on the way is drawn into
// FOLDER as it shows: the main window, the compose window, the Insert File dialog with
// the compression choice beside it, bob's read window, the Save Attachment dialog, the
// wait window, the property list of bob's store, then alice's Options sheet with the
// extension's page. Run by scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "clientext/ClientExtApp.h"
#include "clientext/ClientSettings.h"
#include "clientext/CompFromMenuDlg.h"
#include "clientext/CompModeDlg.h"
#include "clientext/CompressorProcess.h"
#include "clientext/MonitorBatchComp.h"
#include "clientext/ExtEntry.h"
#include "clientext/ListTestDial.h"
#include "clientext/ModifyAttach.h"
#include "clientext/WaitDialog.h"

#include "common/ProfileSettings.h"

#include "platform/hosts/mail_client/mail_client_windows.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/tests/process_test_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace platform::hosts::mail_client;

int gFailures = 0;

void draw(HWND window, const std::string &folder, const char *name) {
  std::string path = folder + "/" + name + ".png";
  if (!window || !platform::ui::saveWindowImage(window, path)) {
    std::fprintf(stderr, "clientext_ui_screenshots: %s could not be drawn\n", name);
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.c_str());
}

bool buildMachine() {
  auto builder = platform::mapi::StoreBuilder::open();
  if (!builder.ok() || FAILED(builder->addServer("SRV1")))
    return false;
  for (const char *alias : {"alice", "bob"}) {
    platform::mapi::UserLayout user;
    user.alias = alias;
    user.displayName = std::string(alias) + " user";
    if (FAILED(builder->addUser(user)) || FAILED(builder->addProfile(alias, alias)))
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: clientext_ui_screenshots FOLDER\n", stderr);
    return 2;
  }
  std::string folder = argv[1];
  if (!platform::ui::startGui()) {
    std::fputs("clientext_ui_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  platform::win::testing::TempMachine machine;
  // The batch compressor started below works on the same machine.
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, machine.root().c_str());
  MAPIInitialize(nullptr);
  if (!buildMachine()) {
    std::fputs("clientext_ui_screenshots: the stores cannot be made\n", stderr);
    return 1;
  }
  std::string files = machine.root() + "/files";
  std::filesystem::create_directories(files);
  std::ofstream(files + "/figures.xls", std::ios::binary) << std::string(20000, 'x');
  std::ofstream(files + "/minutes.doc", std::ios::binary) << std::string(9000, 'y');
  GetClientExtApp();
  ProfileWriteInt(kUserSettingsSection, "AllowUseExe", 1);
  ProfileWriteInt(kUserSettingsSection, "InsertFilePollTime", 60000);

  platform::ui::TestDriver driver(5000);
  std::ostringstream report;
  {
    MailClientHost host(HostOptions{}, report);
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    linked.create = &ExchEntryPoint;
    host.addLinkedExtension(linked);
    MailClientWindows bob(host, "bob", files);
    MailClientWindows alice(host, "alice", files);
    if (FAILED(bob.open()) || FAILED(alice.open())) {
      std::cerr << "clientext_ui_screenshots: logon failed\n" << report.str();
      return 1;
    }
    draw(alice.mainWindow(), folder, "main-window");
    driver.click(alice.mainWindow(), kMailNewMessage);
    HWND compose = alice.composeWindow();
    driver.type(GetDlgItem(compose, kComposeTo), "bob");
    driver.type(GetDlgItem(compose, kComposeSubject), "Quarterly figures");
    driver.type(GetDlgItem(compose, kComposeBody), "The figures for the north region.");
    driver.whenDialogShows([&](HWND dialog) {
      driver.fireTimer(ModifyAttach::SnoopWindow(), kSnoopTimer);
      driver.select(GetDlgItem(dialog, kFileList), 0);
      driver.processEvents();
      draw(dialog, folder, "insert-file-dialog");
      draw(FindWindowA(nullptr, "Compression Options"), folder, "compression-options");
      driver.click(dialog, IDOK);
    });
    driver.click(compose, kComposeInsertFile);
    draw(compose, folder, "compose-window");
    driver.click(compose, kComposeSend);

    driver.click(bob.mainWindow(), kMailRefresh);
    driver.select(GetDlgItem(bob.mainWindow(), kMailMessages), 0);
    driver.click(bob.mainWindow(), kMailOpen);
    draw(bob.readWindow(), folder, "read-window");
    driver.whenDialogShows([&](HWND dialog) {
      draw(dialog, folder, "save-attachment-dialog");
      driver.click(dialog, IDCANCEL);
    });
    driver.click(bob.readWindow(), kReadSaveAttachment);
    {
      WaitDialog wait(bob.mainWindow(), "Connecting to Exchange Server: Please Wait");
      driver.processEvents();
      draw(wait.GetSafeHwnd(), folder, "wait-dialog");
    }
    platform::com::ComPtr<IMAPISession> session;
    platform::com::ComPtr<IMsgStore> store;
    if (FAILED(MAPILogonEx(0, const_cast<LPSTR>("bob"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                           session.put())) ||
        FAILED(HrOpenExchangePrivateStore(session.get(), store.put()))) {
      std::fputs("clientext_ui_screenshots: bob's store cannot be opened\n", stderr);
      return 1;
    }
    driver.whenDialogShows([&](HWND dialog) {
      driver.processEvents();
      draw(dialog, folder, "property-list");
      driver.click(dialog, IDOK);
    });
    ListTestDial properties(store.get(), bob.mainWindow());
    properties.DoModal();
    driver.whenDialogShows([&](HWND sheet) {
      driver.processEvents();
      draw(sheet, folder, "options-page");
      driver.click(sheet, IDCANCEL);
    });
    driver.click(alice.mainWindow(), kMailOptions);

    // Tools > Batch Compression: a batch of all folders, then its log in the monitor.
    driver.whenDialogShows([&](HWND dialog) {
      driver.click(dialog, IDC_BATCH_START_ALL);
      driver.waitFor(
          [] {
            return !IsCompressorRunning() &&
                   MonitorBatchComp::LogText(CompressorLogPath()).find("finished") !=
                       std::string::npos;
          },
          10000);
      driver.fireTimer(dialog, kBatchStatusTimer);
      draw(dialog, folder, "batch-compression-dialog");
      driver.click(dialog, IDOK);
    });
    platform::ui::MenuDriver menus;
    if (!menus.click(alice.mainWindow(), {"Tools", "Batch Compression"})) {
      std::cerr << "clientext_ui_screenshots: no Batch Compression command\n";
      ++gFailures;
    }
    // The monitor the dialog's "Monitor compression status" opens, over that log.
    driver.whenDialogShows([&](HWND monitor) {
      draw(monitor, folder, "batch-compression-monitor");
      driver.click(monitor, IDOK);
    });
    MonitorBatchComp monitor;
    monitor.DoModal(alice.mainWindow());
  }
  MAPIUninitialize();
  return gFailures ? 1 : 0;
}

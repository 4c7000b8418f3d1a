// clientext/tools/ui_screenshots.cpp - draws the client's windows and dialogs into PNG files
//
//   clientext_ui_screenshots DEMO FOLDER
// On the demo client machine laid out in DEMO (scripts/client-demo.sh machine DEMO: the
// machine the README's `scripts/run.sh client` opens, with the extension installed by its
// install step), alice writes to bob through the mail_client program's windows with the
// extension library loaded from the registered list, as the program loads it, inserting
// the demo's files; every window on the way is drawn into FOLDER as it
// shows: the main window, the compose window, the Insert File dialog with the
// compression choice beside it, bob's read window, the Save Attachment dialog, alice's
// Options sheet with the extension's page, Tools > Batch Compression and its monitor.
// The wait window and the property list of bob's store, which no road of the host
// opens, are drawn by the extension's code linked in here.
// Run by scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "clientext/ClientExtApp.h"
#include "clientext/ClientSettings.h"
#include "clientext/CompFromMenuDlg.h"
#include "clientext/CompModeDlg.h"
#include "clientext/CompressorProcess.h"
#include "clientext/MonitorBatchComp.h"
#include "clientext/ListTestDial.h"
#include "clientext/ModifyAttach.h"
#include "clientext/WaitDialog.h"


#include "platform/hosts/mail_client/mail_client_windows.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"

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

// A value of the user's settings of the extension.
bool setUserValue(const char *name, DWORD value) {
  platform::win::UniqueKey key;
  return RegCreateKeyExA(HKEY_CURRENT_USER,
                         "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings", 0,
                         nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) == 0 &&
         RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                        sizeof value) == 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fputs("usage: clientext_ui_screenshots DEMO FOLDER\n", stderr);
    return 2;
  }
  const std::string demo = argv[1];
  const std::string folder = argv[2];
  if (!platform::ui::startGui()) {
    std::fputs("clientext_ui_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  // As the program's --root: the extension's copy of the platform and the batch
  // compressor started below find the machine by the variable.
  const std::string root = demo + "/SRV1";
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, root.c_str());
  platform::win::setMachineRoot(root);
  MAPIInitialize(nullptr);
  const std::string files = demo + "/files";
  // The compression choice stays up while it is drawn (its timer is fired by hand).
  if (!setUserValue("InsertFilePollTime", 60000)) {
    std::fputs("clientext_ui_screenshots: the user's settings cannot be written\n", stderr);
    return 1;
  }

  platform::ui::TestDriver driver(5000);
  std::ostringstream report;
  {
    MailClientHost host(HostOptions{}, report);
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
      driver.fireTimer(FindWindowA(kSnoopWindowClass, nullptr), kSnoopTimer);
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
      // The monitor its "Monitor compression status" opens, over that log.
      driver.whenDialogShows([&](HWND monitor) {
        draw(monitor, folder, "batch-compression-monitor");
        driver.click(monitor, IDOK);
      });
      driver.click(dialog, IDC_BATCH_MONITOR);
      driver.click(dialog, IDOK);
    });
    platform::ui::MenuDriver menus;
    if (!menus.click(alice.mainWindow(), {"Tools", "Batch Compression"})) {
      std::cerr << "clientext_ui_screenshots: no Batch Compression command\n";
      ++gFailures;
    }
  }
  MAPIUninitialize();
  return gFailures ? 1 : 0;
}

// gateway/config/snapin/tools/snapin_screenshots.cpp - draws the console host with the gateway's pages
//
//   snapin_screenshots FOLDER
// On a private machine with two SMTP virtual servers, the first bound by the binding
// program with a small configuration, PnGateSnap is registered as the console host
// registers it and the host's window is drawn ("console-window"); then the first
// server's sheet with the gateway's main page ("snapin-main-page") and outbound page
// ("snapin-outbound-page"), and the outbound smart rules ("snapin-smart-rules"). Run by
// scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "gateway/config/tools/screenshot_support.h"

#include "platform/com/activation.h"
#include "platform/hosts/management_console/console_host.h"
#include "platform/hosts/management_console/console_window.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <string>

namespace console = platform::hosts::console;

using screenshots::addServer;
using screenshots::gFailures;

static void draw(HWND window, const std::string &folder, const char *name) {
  screenshots::draw(window, folder, name, "snapin_screenshots");
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: snapin_screenshots FOLDER\n", stderr);
    return 2;
  }
  std::string folder = argv[1];
  if (!platform::ui::startGui()) {
    std::fputs("snapin_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  gwtest::GatewayMachine machine;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (!addServer("1", "Default SMTP Virtual Server") || !addServer("2", "Outbound relay") ||
      FAILED(SetMetabaseProperties(1)) ||
      FAILED(SaveGatewaySettings(gwtest::kMachine, "1",
                                 {{kNodeInternalDomains, "example.com,*.example.org"},
                                  {kNodeProcessingOutbound, "1"},
                                  {kNodeExtensionsOutbound, "zip,jpg"},
                                  {kNodeMinSizeOutbound, "10"},
                                  {kNodeRulesOutbound, "cpartner.net,nceo@partner.net"}})) ||
      FAILED(console::registerServerLibrary(PNGATESNAP_MODULE, false))) {
    std::fputs("snapin_screenshots: the machine cannot be made\n", stderr);
    return 1;
  }
  platform::ui::TestDriver driver(5000);
  {
    console::ConsoleWindow window(gwtest::kMachine);
    HWND main = window.create();
    driver.processEvents();
    draw(main, folder, "console-window");
    HWND sheet = window.openProperties(0);
    if (sheet) {
      driver.selectPage(sheet, 1);
      driver.processEvents();
      draw(sheet, folder, "snapin-main-page");
      driver.selectPage(sheet, 3);
      driver.processEvents();
      draw(sheet, folder, "snapin-outbound-page");
      HWND outbound = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
      driver.whenDialogShows([&](HWND smart) {
        driver.processEvents();
        draw(smart, folder, "snapin-smart-rules");
        driver.click(smart, IDCANCEL);
      });
      driver.click(GetDlgItem(outbound, IDC_OUTBOUND_SMART));
    } else {
      std::fputs("snapin_screenshots: the sheet did not open\n", stderr);
      ++gFailures;
    }
  }
  console::registerServerLibrary(PNGATESNAP_MODULE, true);
  CoUninitialize();
  return gFailures == 0 ? 0 : 1;
}

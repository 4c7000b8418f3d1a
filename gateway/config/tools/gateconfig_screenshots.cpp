// gateway/config/tools/gateconfig_screenshots.cpp - draws the binding program's dialogs into PNGs
//
//   gateconfig_screenshots FOLDER
// On a private machine with three SMTP virtual servers, one of them bound, the binding
// dialog is drawn as it opens ("binding-dialog"); then a server is ticked, OK pressed
// and the notice that follows is drawn ("binding-notice"). The About box, with the
// program icon, is drawn first ("binding-about"). Run by
// scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "gateway/config/CPlimGateConfigAboutDlg.h"
#include "gateway/config/CPlimGateConfigDlg.h"
#include "gateway/config/PlimGateConfigIds.h"

#include "gateway/config/tools/screenshot_support.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_driver_check_list.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <string>

using screenshots::addServer;
using screenshots::gFailures;

static void draw(HWND window, const std::string &folder, const char *name) {
  screenshots::draw(window, folder, name, "gateconfig_screenshots");
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: gateconfig_screenshots FOLDER\n", stderr);
    return 2;
  }
  std::string folder = argv[1];
  if (!platform::ui::startGui()) {
    std::fputs("gateconfig_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  gwtest::GatewayMachine machine;
  if (!addServer("1", "Default SMTP Virtual Server") || !addServer("2", "Outbound relay") ||
      !addServer("3", "Archive") || FAILED(SetMetabaseProperties(1))) {
    std::fputs("gateconfig_screenshots: the virtual servers cannot be made\n", stderr);
    return 1;
  }
  platform::ui::TestDriver driver(5000);
  driver.whenDialogShows([&](HWND about) {
    driver.processEvents();
    draw(about, folder, "binding-about");
    driver.click(about, IDOK);
  });
  if (CPlimGateConfigAboutDlg().DoModal(nullptr) != IDOK) {
    std::fputs("gateconfig_screenshots: the About box did not end with OK\n", stderr);
    ++gFailures;
  }
  driver.whenDialogShows([&](HWND dialog) {
    driver.processEvents();
    draw(dialog, folder, "binding-dialog");
    driver.whenDialogShows([&](HWND notice) {
      driver.processEvents();
      draw(notice, folder, "binding-notice");
      driver.click(notice, IDOK);
    });
    platform::ui::clickItemCheckBox(GetDlgItem(dialog, IDC_INSTANCE_LIST), 2);
    // After this action: the driver answers the notice only between its actions.
    PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  });
  CPlimGateConfigDlg dialog;
  if (dialog.DoModal() != IDOK) {
    std::fputs("gateconfig_screenshots: the binding dialog did not end with OK\n", stderr);
    ++gFailures;
  }
  return gFailures ? 1 : 0;
}

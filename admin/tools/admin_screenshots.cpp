// admin/tools/admin_screenshots.cpp - draws the console's window into PNG files
//
//   admin_screenshots FOLDER
// On a private machine ALPHA (an Exchange server with the service's settings files on
// its share, the service itself not running) the console's window is drawn as it opens
// with ALPHA in the history ("admin-main-window"), then after "Test server access" when
// the admin chose to go on without the service ("admin-login-page").
// Run by scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "admin/CheckServer.h"
#include "admin/GeneralPage.h"
#include "admin/NewAdmin.h"
#include "admin/ProfileStringList.h"
#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box.h"
#include "platform/win/path.h"
#include "platform/win/service_control.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int gFailures = 0;

void draw(HWND window, const std::string& folder, const char* name) {
  std::string path = folder + "/" + name + ".png";
  if (!window || !platform::ui::saveWindowImage(window, path)) {
    std::fprintf(stderr, "admin_screenshots: %s could not be drawn\n", name);
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.c_str());
}

bool layOut(const std::string& top, std::string* root) {
  *root = top + "/alpha";
  std::string folder = *root + "/shares/Add-ins/PlimServer";
  std::filesystem::create_directories(folder);
  std::ofstream(top + "/network.map") << "ALPHA=" << *root << "\n";
  std::ofstream(folder + "/BxSettings.qarv", std::ios::binary)
      << "[Settings]\r\nVoskServer=ALPHA\r\nVersion=3\r\nProcessingScope=1\r\n"
         "AllMboxesMeansSite=1\r\n[Server]\r\nMailbox Name=svc\r\n"
         "Mailbox DN=/o=Org/ou=First Administrative Group/cn=Recipients/cn=svc\r\n"
         "SiteDN=/o=Org/ou=First Administrative Group\r\nGroup name=\r\n";
  ::setenv("MACHINE_ROOT", root->c_str(), 1);
  ::setenv(platform::win::kNetworkMapVariable, (top + "/network.map").c_str(), 1);
  ::unsetenv("COMPUTERNAME");
  platform::win::setMachineRoot(*root);
  platform::win::reloadNetworkMap();
  // The Exchange store service's record makes the machine an Exchange server.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager)
    return false;
  SC_HANDLE store = CreateServiceA(manager, kExchangeStoreServiceName, kExchangeStoreServiceName,
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  if (store)
    CloseServiceHandle(store);
  CloseServiceHandle(manager);
  return store != nullptr;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: admin_screenshots FOLDER\n", stderr);
    return 2;
  }
  std::string folder = std::filesystem::absolute(argv[1]).string();
  if (!platform::ui::startGui()) {
    std::fputs("admin_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  auto scratch = platform::win::TempDirectory::create(
      std::filesystem::temp_directory_path().string(), "plim-adminshots");
  std::string root;
  if (!scratch.ok() || !layOut(scratch->path(), &root)) {
    std::fputs("admin_screenshots: no private machine\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::win::setThreadHasUser(true);
  {
    VoskAdminApp app;
    app.SetRegistryKey(kAdminRegistryKey);
    SStringArray history;
    history.push_back("BETA");
    history.push_back("ALPHA");
    ProfileStringList("Servers").Write("Name", history);
    NewAdmin window;
    platform::ui::TestDriver driver(5000);
    driver.whenDialogShows([&](HWND shown) {
      HWND page = window.LoginPage().GetSafeHwnd();
      driver.processEvents();
      draw(shown, folder, "admin-main-window");
      // No service runs: go on without it (No), and without the admin session (No).
      driver.answerMessageBoxes({IDOK, IDNO, IDOK, IDNO, IDOK, IDOK});
      driver.click(page, IDC_TEST_SERVER);
      driver.processEvents();
      draw(shown, folder, "admin-login-page");
      driver.click(shown, IDCANCEL);
    });
    app.InitInstance([&] { window.DoModal(nullptr); });
    app.ExitInstance();
  }
  platform::win::setThreadHasUser(false);
  return gFailures ? 1 : 0;
}

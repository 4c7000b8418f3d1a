// configurer/tools/configurer_screenshots.cpp - draws the configurer's dialogs into PNG files
//
//   configurer_screenshots FOLDER
// On a private machine whose history holds a server and a local file, the location
// dialog is drawn as Load opens it ("configurer-location"); the local file is loaded
// and the main dialog drawn with the compression mode selected ("configurer-main").
// Run by scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "configurer/ConfigurerApp.h"
#include "configurer/ConfigurerDlg.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/ServerHistory.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Counts failures that let the run go on, so that one bad window does not cost the other picture;
// main turns the total into the exit status.
int gFailures = 0;

void draw(HWND window, const std::string &folder, const char *name) {
  std::string path = folder + "/" + name + ".png";
  // The null test comes first, so a window that was never made is counted as a failure and not
  // handed to the image writer.
  if (!window || !platform::ui::saveWindowImage(window, path)) {
    std::fprintf(stderr, "configurer_screenshots: %s could not be drawn\n", name);
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.c_str());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: configurer_screenshots FOLDER\n", stderr);
    return 2;
  }
  std::string folder = std::filesystem::absolute(argv[1]).string();
  if (!platform::ui::startGui()) {
    std::fputs("configurer_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  auto scratch = platform::win::TempDirectory::create(
      std::filesystem::temp_directory_path().string(), "plim-cfgshots");
  if (!scratch.ok()) {
    std::fputs("configurer_screenshots: no private folder\n", stderr);
    return 1;
  }
  const std::string root = scratch->path();
  // Set before the app object exists, so that its profile and the server history land in the
  // scratch folder.
  platform::win::setMachineRoot(root);
  const std::string file = root + "/plim-client.qarv";
  // The unnamed stream closes at the end of this statement, so the settings are on disk before the
  // dialog loads them; binary mode keeps each \r\n as written.
  std::ofstream(file, std::ios::binary)
      << "[Settings]\r\nCompressOption=3\r\nMinSizeToCompress=50\r\nBannedExtensions=zip,jpg,"
         "mp3\r\n"
         "SmartDefault=n\r\nSmart1=SMTP:*@example.com:n\r\nSequenceNumber=7\r\n";
  platform::win::MessageBoxRecorder boxes;
  platform::win::setUserInterface(&boxes);
  {
    // The inner block ends the app, driver and dialog while the message box recorder is still
    // installed.
    ConfigurerApp app;
    app.StartProfileAndTrace();
    AddToServerHistory(app, "E ALPHA");
    AddToServerHistory(app, "L " + file);
    platform::ui::TestDriver driver(5000);
    ConfigurerDlg dialog;
    HWND main = dialog.Create();
    ShowWindow(main, SW_SHOW);
    // Registered before the click on Load below, because the chooser is filled in and closed while
    // that click is being handled; IsLoaded is tested straight after it.
    driver.whenDialogShows([&](HWND chooser) {
      driver.click(chooser, IDC_EXCHANGE_RADIO);
      driver.retype(GetDlgItem(chooser, IDC_SERVER_EDIT), "ALPHA");
      driver.processEvents();
      draw(chooser, folder, "configurer-location");
      // The server choice serves only the picture; switching to the local file before OK makes
      // that file the one loaded.
      driver.click(chooser, IDC_LOCAL_RADIO);
      driver.retype(GetDlgItem(chooser, IDC_LOCAL_EDIT), file);
      driver.click(chooser, IDOK);
    });
    driver.click(main, IDC_LOAD);
    if (!dialog.IsLoaded()) {
      std::fputs("configurer_screenshots: the file did not load\n", stderr);
      ++gFailures;
    }
    platform::ui::ViewTestDriver views;
    HWND list = GetDlgItem(main, IDC_OPTION_LIST);
    int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      // Holds 63 characters and a terminator, ample for the 14 of "CompressOption"; an empty list
      // skips the loop and leaves nothing selected.
      char text[64] = {};
      LVITEMA item{};
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
      if (std::string(text) == "CompressOption")
        views.selectListItem(list, i);
    }
    driver.processEvents();
    draw(main, folder, "configurer-main");
    DestroyWindow(main);
  }
  platform::win::setUserInterface(nullptr);
  // Folded to 1 because two failures returned as a count would look like the usage error's status
  // 2.
  return gFailures ? 1 : 0;
}

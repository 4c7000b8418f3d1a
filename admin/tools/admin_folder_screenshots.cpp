// admin/tools/admin_folder_screenshots.cpp - draws the console's folder, mailbox and compression pages
//
//   admin_folder_screenshots FOLDER
// On the main job's demo organisation (a private machine root with slapd, the store, the
// share's settings files and the compression service running under our service
// manager) the console logs on to ALPHA and draws its Compression tab
// ("admin-compression-page"), the folder page with the public folders open
// ("admin-folders-page") and the mailbox page with one mailbox selected
// ("admin-mailboxes-page"). Needs root (the service manager). Run by
// scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying what could not be made or drawn.

#include "admin/CompressionPage.h"
#include "admin/FoldersPage2.h"
#include "admin/GeneralPage.h"
#include "admin/MailboxListPage.h"
#include "admin/NewAdmin.h"
#include "admin/VoskAdminApp.h"

#include "server/ServerShare.h"
#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "platform/mapi/mapi_session.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Only draw() raises this count and main() turns it into the exit status, so one picture that
// fails does not keep the later ones from being tried.
int gFailures = 0;

// A null window counts as a failure just like an image that cannot be saved, so callers may pass a
// handle unchecked. With folder "/tmp/out" and name "admin-folders-page" the file is
// "/tmp/out/admin-folders-page.png"; its path goes to standard output only once it is written.
void draw(HWND window, const std::string& folder, const char* name) {
  std::string path = folder + "/" + name + ".png";
  if (!window || !platform::ui::saveWindowImage(window, path)) {
    std::fprintf(stderr, "admin_folder_screenshots: %s could not be drawn\n", name);
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.c_str());
}

// `how` is a TVGN_ code that says which relative of `item` is wanted; TVGN_ROOT needs no item. The
// result is null when there is no such relative.
HTREEITEM next(HWND tree, HTREEITEM item, UINT how) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: admin_folder_screenshots FOLDER\n", stderr);
    return 2;
  }
  // Made absolute at the start, so the pictures' place no longer depends on the working directory.
  std::string folder = std::filesystem::absolute(argv[1]).string();
  if (!platform::ui::startGui()) {
    std::fputs("admin_folder_screenshots: no display (set QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  auto scratch = platform::win::TempDirectory::create(std::filesystem::temp_directory_path().string(),
                                                      "plim-adminpages");
  std::string root;
  // The order of the tests matters: scratch-> may be used only after ok() has held.
  if (!scratch.ok() || !BatchDemoOrganisation::EnterMachine(scratch->path(), &root)) {
    std::fputs("admin_folder_screenshots: no private machine\n", stderr);
    return 1;
  }
  std::string share = root + "/shares/Add-ins/" + kServerFolderName;
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  // MAPI is open just for building the organisation and is closed again before the result is
  // looked at, so both outcomes leave it balanced.
  MAPIInitialize(nullptr);
  auto organisation = BatchDemoOrganisation::Build(share);
  MAPIUninitialize();
  if (!organisation) {
    std::fprintf(stderr, "admin_folder_screenshots: %s\n", organisation.detail().c_str());
    return 1;
  }
  // The services start on the share that Build has just filled, so this has to follow it.
  auto services = BatchDemoServices::Start(PLIMSERVER_PROGRAM, STORE_STANDIN_PROGRAM, share,
                                           root + "/" + kLogsFolderName);
  if (!services) {
    std::fprintf(stderr, "admin_folder_screenshots: %s\n", services.detail().c_str());
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::win::setThreadHasUser(true);
  {
    // This block ends before the services are stopped, so the window, the pages and the app are
    // destroyed while the services still run. The window is declared after the page objects whose
    // addresses it is given, and so is destroyed before them.
    VoskAdminApp app;
    CompressionPage compression;
    FoldersPage2 folders;
    MailboxListPage mailboxes;
    NewAdminPages pages;
    pages.compression = {&compression, CompressionPage::Template(), IDD_COMPRESSION_PAGE};
    pages.folders = {&folders, FoldersPage2::Template(), IDD_FOLDERS_PAGE};
    pages.mailboxList = {&mailboxes, MailboxListPage::Template(), IDD_MAILBOX_LIST_PAGE};
    NewAdmin window(pages);
    platform::ui::TestDriver driver(20000);
    platform::ui::ViewTestDriver views;
    // Finds a tab by its text and clicks it by its position in TabTexts(). A text that matches no
    // tab clicks nothing, and the picture that follows then shows whatever tab was open.
    auto clickTab = [&](HWND main, const char* text) {
      auto tabs = window.TabTexts();
      for (size_t n = 0; n < tabs.size(); ++n)
        if (tabs[n] == text)
          driver.clickTab(GetDlgItem(main, IDC_MAIN_TABS), static_cast<int>(n));
      driver.processEvents();
    };
    // Registered before DoModal is called below, because that call does not return while the
    // window is open; the whole script runs from inside it.
    driver.whenDialogShows([&](HWND main) {
      HWND login = window.LoginPage().GetSafeHwnd();
      driver.retype(GetDlgItem(login, IDC_SERVER_COMBO), "ALPHA");
      // The answer is set up before the click, since a message box raised during the click would
      // otherwise wait for a user.
      driver.answerMessageBoxes({IDOK});
      driver.click(login, IDC_TEST_SERVER);
      clickTab(main, "Compression");
      draw(main, folder, "admin-compression-page");
      clickTab(main, "Settings");
      HWND tree = GetDlgItem(folders.GetSafeHwnd(), IDC_FOLDER_TREE);
      // The public folders are the second top-level item: the sibling after the tree's root item.
      HTREEITEM publicRoot = next(tree, next(tree, nullptr, TVGN_ROOT), TVGN_NEXT);
      views.clickTreeButton(tree, publicRoot);
      views.clickTreeButton(tree, folders.MailboxesItem());
      // Asked for only after the button click on the public root, as a tree may fill in an item's
      // children when it is opened. Without a child nothing is selected, but the page is still
      // drawn.
      HTREEITEM projects = next(tree, publicRoot, TVGN_CHILD);
      if (projects)
        views.selectTreeItem(tree, projects);
      driver.processEvents();
      draw(main, folder, "admin-folders-page");
      // The folder page's parent is the sheet that holds both pages; index 1 is its second page.
      // The list's handle is fetched after the switch, because a property sheet may create a
      // page's window only when it is first shown.
      driver.selectPage(GetParent(folders.GetSafeHwnd()), 1);
      HWND list = GetDlgItem(mailboxes.GetSafeHwnd(), IDC_MAILBOX_LIST);
      views.selectListItem(list, 0);
      driver.processEvents();
      draw(main, folder, "admin-mailboxes-page");
      clickTab(main, "Login");
      // Cancel closes the window, which lets DoModal return and the program go on to its cleanup.
      driver.click(main, IDCANCEL);
    });
    app.InitInstance([&] { window.DoModal(nullptr); });
    app.ExitInstance();
  }
  platform::win::setThreadHasUser(false);
  // Stopped once the console is gone; the ZIP libraries are then ended in the reverse order of
  // their start.
  services.value()->Stop();
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  return gFailures ? 1 : 0;
}

// admin/tools/admin_screenshots.cpp - draws the console's window into PNG files
//
//   admin_screenshots FOLDER
// On a private machine ALPHA (an Exchange server with the service's settings files on
// its share, the service itself not running) the console's window is drawn as it opens
// with ALPHA in the history ("admin-main-window"), then after "Test server access" when
// the admin chose to go on without the service ("admin-login-page"), then the service's
// pages of the Compression and General tabs as they show without it ("admin-status",
// "admin-schedule", "admin-statistics", "admin-server-status", "admin-diagnostics") and
// the scope page of its Settings tab ("admin-scope"). With a directory on a private slapd
// whose users group "Plim Users" the share names, the users-group page ("admin-group").
// Then ALPHA gets a store with a few mailboxes and the address-book chooser the pages use
// is drawn with one mailbox added and a name typed ("admin-address-book"), and the
// Permissions Manager's page ("admin-permissions-page") with the results of a search over
// the public folders' access lists ("admin-permissions-results"). Last, with two policies
// on ALPHA's share, the policy list page ("admin-policy-list"), the definition dialog of
// the selected policy ("admin-policy-definition"), and the export page with both policies
// chosen ("admin-policy-export").
// Run by scripts/screenshots.sh under QT_QPA_PLATFORM=offscreen.
// Failures: exit status 1 with a line saying which window could not be drawn.

#include "admin/CheckServer.h"
#include "admin/ExchangeStore.h"
#include "admin/GeneralPage.h"
#include "admin/GroupPage.h"
#include "admin/NewAdmin.h"
#include "admin/PermManager.h"
#include "admin/PermResults.h"
#include "admin/ProfileStringList.h"
#include "admin/ServicePages.h"
#include "admin/VoskAdminApp.h"
#include "admin/PolicyExport.h"
#include "admin/policy_page1.h"

#include "policy/PolicyPropertyTable.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_driver_pickers.h"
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
#include <tuple>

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
  std::ofstream(folder + "/BxComp.qarv", std::ios::binary)
      << "[Compression]\r\nCompressWhatFolders=1\r\nCompressWhatMBoxes=1\r\n"
         "[CompressionSchedule]\r\nRegularWhat=2\r\nRegularWhenHowManyWeeks=2\r\n"
         "RegularWhenWhichDayOfWeek=5\r\nRegularWhenHour=2\r\n";
  std::ofstream(folder + "/TaskHistory.log", std::ios::binary)
      << "09:00:00 16/12/26 Plim Compression Service started on ALPHA\n"
         "09:00:01 16/12/26 Connecting to Exchange Server ALPHA\n";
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

// The Permissions Manager as svc, the administrator: a search for entries of at least
// Reviewer over all public folders, to be reassigned.
void drawPermissions(const std::string& folder) {
  VoskAdminApp app;
  app.SetRegistryKey(kAdminRegistryKey);
  app.m_currentServer = "ALPHA";
  app.m_access.permissions = kReadWrite;
  if (!app.AdminStore().Login("svc", true, true, true, true)) {
    std::fputs("admin_screenshots: admin-permissions-page: no session\n", stderr);
    ++gFailures;
    return;
  }
  app.m_loggedOn = 1;
  PermManager page;
  PROPSHEETPAGEA pages[1] = {page.Page(PermManager::Template())};
  PROPSHEETHEADERA header{sizeof header, PSH_NOAPPLYNOW, nullptr, nullptr, "Permissions", 1, 0, pages};
  platform::ui::TestDriver driver(5000);
  driver.whenDialogShows([&](HWND sheet) {
    PermSearchCriteria& c = page.Criteria();
    c.SearchPermission = kCompareAtLeast;
    c.SearchRole = 6;
    c.SearchDefault = c.SearchAnon = 0;
    c.DoAction = kActionAssignRole;
    c.DoAssignRole = 2;
    c.ComputeRights();
    // The descriptions are those of the criteria as the dialogs leave them.
    driver.whenDialogShows([&](HWND d) { driver.click(d, IDOK); });
    driver.click(page.GetSafeHwnd(), IDC_PERM_FOLDERS_BUTTON);
    driver.whenDialogShows([&](HWND d) { driver.click(d, IDOK); });
    driver.click(page.GetSafeHwnd(), IDC_PERM_WHAT_BUTTON);
    driver.processEvents();
    draw(sheet, folder, "admin-permissions-page");
    driver.whenDialogShows([&](HWND results) {
      driver.processEvents();
      draw(results, folder, "admin-permissions-results");
      driver.click(results, IDOK);
    });
    driver.click(page.GetSafeHwnd(), IDC_PERM_RUN);
    driver.click(sheet, IDCANCEL);
  });
  PropertySheetA(&header);
  app.AdminStore().Logoff();
}

// The users-group page over a directory on a private slapd whose group "Plim Users" the
// share's settings name, one member selected.
void drawGroup(const std::string& folder) {
  using namespace platform::directory::testing;
  DirectoryOrganisation org(DirectoryShape::NewerTree);
  org.addSite("First Site");
  org.addServer("First Site", "ALPHA");
  for (auto [alias, name] : {std::pair{"alice", "Alice Able"}, {"bob", "Bob Baker"},
                             {"carol", "Carol Cole"}, {"svc", "Service Account"}})
    org.addMailbox("ALPHA", {alias, name, "", ""});
  org.addDistributionList("Plim Users", {"alice", "bob", "svc"});
  SlapdOptions options;
  options.suffixes = {org.suffix()};
  options.initialLdif = org.ldif();
  auto slapd = SlapdServer::start(options);
  DirectorySettingsLayout settings;
  if (slapd) {
    settings.servers = {{"DC1", slapd.value()->ldapiUri()}};
    settings.defaultServer = "DC1";
  }
  if (!slapd || !writeDirectorySettings(settings)) {
    std::fprintf(stderr, "admin_screenshots: admin-group: no directory%s\n",
                 slapd ? "" : (": " + slapd.detail()).c_str());
    ++gFailures;
    return;
  }
  VoskAdminApp app;
  app.SetRegistryKey(kAdminRegistryKey);
  app.m_currentServer = "ALPHA";
  app.WriteINIString("Server", "Group name", "Plim Users");
  GroupPage page;
  PROPSHEETPAGEA pages[1] = {page.Page(GroupPage::Template())};
  PROPSHEETHEADERA header{sizeof header, PSH_NOAPPLYNOW, nullptr, nullptr, "Users Group", 1, 0, pages};
  platform::ui::TestDriver driver(5000);
  driver.whenDialogShows([&](HWND sheet) {
    HWND list = GetDlgItem(page.GetSafeHwnd(), IDC_GROUP_MEMBERS);
    LVITEMA state{};
    state.stateMask = state.state = LVIS_SELECTED;
    SendMessageA(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
    driver.processEvents();
    draw(sheet, folder, "admin-group");
    driver.click(sheet, IDCANCEL);
  });
  PropertySheetA(&header);
  app.WriteINIString("Server", "Group name", "");
}

// A store on ALPHA, and the chooser over its address book as alice's session sees it.
void drawAddressBook(const std::string& folder) {
  MAPIInitialize(nullptr);
  {
    auto opened = platform::mapi::StoreBuilder::open();
    bool built = opened.ok();
    if (built) {
      platform::mapi::StoreBuilder& store = opened.value();
      built = SUCCEEDED(store.setOrganisation("Org", "First Administrative Group", "example.org")) &&
              SUCCEEDED(store.addServer("ALPHA"));
      for (auto [alias, name] : {std::pair{"alice", "Alice Able"}, {"bob", "Bob Baker"},
                                 {"carol", "Carol Cole"}, {"svc", "Service Account"}}) {
        platform::mapi::UserLayout user;
        user.alias = alias;
        user.displayName = name;
        user.admin = std::string(alias) == "svc";
        built = built && SUCCEEDED(store.addUser(user));
      }
      built = built && SUCCEEDED(store.addProfile("alice", "alice")) &&
              SUCCEEDED(store.addProfile("svc", "svc")) &&
              SUCCEEDED(store.addList("everyone", "Everyone", {"alice", "bob", "carol"})) &&
              SUCCEEDED(store.addPublicStore());
      // Shared public folders for the Permissions Manager.
      for (auto [path, cls] : {std::pair{"IPM_SUBTREE/Projects", "IPF.Note"},
                               {"IPM_SUBTREE/Projects/Designs", "IPF.Note"},
                               {"IPM_SUBTREE/Team calendar", "IPF.Appointment"}}) {
        if (!built)
          break;
        auto made = store.folder("public", path, cls);
        built = made.ok() && SUCCEEDED(store.setPermission(made.value(), "default", 0x401)) &&
                SUCCEEDED(store.setPermission(made.value(), "alice", 0x7FB)) &&
                SUCCEEDED(store.setPermission(made.value(), "bob", 0x41B)) &&
                SUCCEEDED(store.setStrandedPermission(
                    made.value(), "/o=Org/ou=First Administrative Group/cn=Recipients/cn=gone",
                    "/o=Org/ou=First Administrative Group/cn=Recipients/cn=gone", 0x47B));
      }
    }
    ExchangeStore session;
    if (!built || !session.Login("alice", true, true, true, true)) {
      std::fputs("admin_screenshots: admin-address-book: no store\n", stderr);
      ++gFailures;
    } else {
      platform::mapi::installAddressDialog();
      platform::ui::TestDriver driver(5000);
      platform::ui::ViewTestDriver views;
      driver.whenDialogShows([&](HWND chooser) {
        HWND list = GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_LIST);
        views.selectListItem(list, 2); // Carol Cole
        driver.click(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON);
        views.selectListItem(list, 0);
        driver.type(GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_NAME), "Bob");
        driver.processEvents();
        draw(chooser, folder, "admin-address-book");
        driver.click(chooser, IDCANCEL);
      });
      ExtendedUserIdArray chosen;
      BOOL cancelled = FALSE;
      session.ChooseFromAddressBook(nullptr, chosen, "Choose mailboxes", "Selected Mailboxes",
                                    "Add", "EX", TRUE, &cancelled);
      platform::mapi::setAddressUserInterface(nullptr);
      session.Logoff();
      drawPermissions(folder);
    }
  }
  MAPIUninitialize();
}

// Two policies on ALPHA's share, the policy list page with them and the definition dialog
// of one.
void drawPolicies(const std::string& folder, const std::string& root) {
  const std::string share = root + "/shares/Add-ins/PlimServer";
  for (const char* ref : {"BxPolicyCopyPermsRefDir", "BxPolicyMovePermsRefDir",
                          "BxPolicyDeletePermsRefDir", "BxPolicyNonePermsRefDir"}) {
    std::filesystem::create_directories(share + "/" + ref);
    std::ofstream(share + "/" + ref + "/PermissionsReferenceFile.txt") << "reference\r\n";
  }
  BuildPolicyPropertyTable();
  std::string list = "[Policy]\r\nPolicyMultiCountItem=2\r\n";
  int n = 0;
  for (auto [name, text, action] : {std::tuple{"Large attachments", "zip", kPolicyActionList},
                                    {"Old reports", "report", kPolicyActionDeleteAttachments}}) {
    CPolicyCriteria p("ALPHA");
    p.SetName(name);
    p.SetPolicyGuid(static_cast<DWORD>(n + 1), 2, 3, 4);
    p.Where.Action = action;
    p.Where.WhatMBoxes = 2;
    auto c = std::make_unique<PolicyCriterion>(1);
    c->Text = text;
    p.AddCriterion(std::move(c));
    p.SaveCriteria();
    list += "Name" + std::to_string(n++) + "=" + name + "\r\n";
  }
  std::ofstream(share + "/BxPolicy.qarv", std::ios::binary) << list;
  VoskAdminApp app;
  app.SetRegistryKey(kAdminRegistryKey);
  app.m_currentServer = "ALPHA";
  policy_page1 page;
  PolicyExport exporter;
  PROPSHEETPAGEA pages[2] = {page.Page(policy_page1::Template()), exporter.Page(PolicyExport::Template())};
  PROPSHEETHEADERA header{sizeof header, PSH_NOAPPLYNOW, nullptr, nullptr, "Policies", 2, 0, pages};
  platform::ui::TestDriver driver(5000);
  driver.whenDialogShows([&](HWND sheet) {
    driver.processEvents();
    draw(sheet, folder, "admin-policy-list");
    driver.whenDialogShows([&](HWND definition) {
      driver.processEvents();
      draw(definition, folder, "admin-policy-definition");
      driver.click(definition, IDCANCEL);
    });
    driver.click(page.GetSafeHwnd(), IDC_POLICY_EDIT);
    driver.selectPage(sheet, 1);
    HWND list = GetDlgItem(exporter.GetSafeHwnd(), IDC_EXPORT_LIST);
    platform::ui::clickListItem(list, 0);
    platform::ui::clickListItem(list, 1, true);
    driver.processEvents();
    draw(sheet, folder, "admin-policy-export");
    driver.click(sheet, IDCANCEL);
  });
  PropertySheetA(&header);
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
    NewAdminPages pages;
    ServicePages servicePages;
    servicePages.Place(pages);
    NewAdmin window(pages);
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
      // Each service page on its tab; the messages of a missing service are answered.
      HWND tabs = GetDlgItem(shown, IDC_MAIN_TABS);
      struct Shot {
        const char* tab;
        platform::ui::DataPropertyPage* page;
        const char* name;
      } shots[] = {{"Compression", &servicePages.m_compStatus, "admin-status"},
                   {"Compression", &servicePages.m_schedule, "admin-schedule"},
                   {"General", &servicePages.m_statistics, "admin-statistics"},
                   {"General", &servicePages.m_serverStatus, "admin-server-status"},
                   {"General", &servicePages.m_diagnostics, "admin-diagnostics"},
                   {"Settings", &servicePages.m_odds, "admin-scope"}};
      for (const Shot& shot : shots) {
        driver.answerMessageBoxes({IDOK, IDOK, IDOK});
        auto texts = window.TabTexts();
        for (size_t n = 0; n < texts.size(); ++n)
          if (texts[n] == shot.tab && window.CurrentTab() != static_cast<int>(n))
            driver.clickTab(tabs, static_cast<int>(n));
        auto placed = window.PagesOf(window.CurrentTab());
        for (size_t n = 0; n < placed.size(); ++n)
          if (placed[n] == shot.page && placed[0]->GetSafeHwnd())
            driver.selectPage(GetParent(placed[0]->GetSafeHwnd()), static_cast<int>(n));
        // The pages' first ticks come from real timers here.
        driver.waitFor([] { return false; }, 300);
        draw(shown, folder, shot.name);
      }
      driver.click(shown, IDCANCEL);
    });
    app.InitInstance([&] { window.DoModal(nullptr); });
    app.ExitInstance();
  }
  drawGroup(folder);
  drawAddressBook(folder);
  drawPolicies(folder, root);
  platform::win::setThreadHasUser(false);
  return gFailures ? 1 : 0;
}

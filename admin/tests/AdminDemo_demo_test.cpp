// admin/tests/AdminDemo_demo_test.cpp - the console's login on the main job's organisation
//
// The organisation of the main job (a directory on a private slapd, the store, the
// share's settings files) in a private machine root, its compression service PlimServer
// running under our service manager, and the console's window driven as an admin
// drives it: the server named, "Test server access", the messages, the connection to
// the running service over the RPC and the admin's MAPI session on the store; leaving
// the page with the processing scope never chosen, a version the console does not know
// and a critical error left by the service. Needs root (the service manager).

#include "admin/CriticalErrorDialog.h"
#include "admin/GeneralPage.h"
#include "admin/LogoWindow.h"
#include "admin/NewAdmin.h"
#include "admin/ScopeDialog.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/demo_organisation_test.h"
#include "admin/tests/probe_page.h"
#include "admin/ProgDlg.h"
#include "admin/ServicePages.h"

#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoFiles.h"
#include "server/demo/BatchDemoServices.h"
#include "server/ServerShare.h"

#include "platform/directory/ldap_backend.h"
#include "platform/directory/ldap_fault.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/sqlite/sqlite_database.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_tab_control.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box.h"
#include "platform/win/path.h"
#include "platform/win/profile.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using admintest::isRoot;

class AdminDemoTest : public admintest::DemoOrganisationTest<AdminDemoTest> {
protected:
  static void SetUpTestSuite() { StartOrganisation("plim-admintest"); }
  static void TearDownTestSuite() { StopOrganisation(); }
  void SetUp() override {
    if (!isRoot())
      GTEST_SKIP() << "starting services needs root";
    ASSERT_NE(services_, nullptr);
    settings_ = share_ + "/BxSettings.qarv";
    original_ = readFile(settings_);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    if (!original_.empty())
      std::ofstream(settings_, std::ios::binary) << original_;
    std::filesystem::remove(share_ + "/CriticalError.txt");
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void setting(const char* key, const char* value) {
    WritePrivateProfileStringA("Settings", key, value, settings_.c_str());
  }
  int setting(const char* key, int absent) {
    return static_cast<int>(GetPrivateProfileIntA("Settings", key, absent, settings_.c_str()));
  }

  // Runs the console's main window, a probe page on the Compression and the General
  // tab; `drive` acts on the window and its login page.
  void runConsole(const std::function<void(HWND main, HWND page)>& drive) {
    VoskAdminApp app;
    NewAdminPages pages;
    pages.compression = {&compressionProbe_, ProbePage::Template(), 2004};
    pages.statistics = {&generalProbe_, ProbePage::Template(), 4001};
    NewAdmin window(pages);
    window_ = &window;
    driver_.whenDialogShows(
        [&](HWND shown) { drive(shown, window.LoginPage().GetSafeHwnd()); });
    ASSERT_TRUE(app.InitInstance([&] { window.DoModal(nullptr); }));
    app.ExitInstance();
    window_ = nullptr;
  }

  // A user's click on the tab of that text; false when there is none.
  bool clickTab(HWND main, const std::string& text) {
    auto tabs = window_->TabTexts();
    for (size_t n = 0; n < tabs.size(); ++n)
      if (tabs[n] == text)
        return driver_.clickTab(GetDlgItem(main, IDC_MAIN_TABS), static_cast<int>(n));
    return false;
  }
  std::string currentTab() const {
    auto tabs = window_->TabTexts();
    int current = window_->CurrentTab();
    return current >= 0 && current < static_cast<int>(tabs.size()) ? tabs[static_cast<size_t>(current)] : "";
  }

  std::vector<std::string> boxTexts() { return driver_.messageBoxTexts(); }

  std::string settings_, original_;
  platform::ui::TestDriver driver_;
  ProbePage compressionProbe_{"compression"};
  ProbePage generalProbe_{"statistics"};
  NewAdmin* window_ = nullptr;
};


TEST_F(AdminDemoTest, TestingTheServerConnectsToItsServiceAndOpensTheAdminSession) {
  std::string title, serviceMachine;
  LONG running = -1;
  int loggedOn = -1, again = -1, afterEdit = -1;
  bool sameProfile = false;
  std::vector<std::string> texts;
  bool splashUp = false, splashGone = false;
  runConsole([&](HWND sheet, HWND page) {
    // The splash shown at start closes itself.
    HWND logo = FindWindowA(LogoWindow::RegisterWindowClass(), "Qarv Systems");
    splashUp = logo && IsWindowVisible(logo) && (GetWindowLongPtrA(logo, GWL_EXSTYLE) & WS_EX_TOPMOST);
    splashGone = logo && driver_.fireTimer(logo, kLogoTimer) && !IsWindow(logo);
    HWND combo = GetDlgItem(page, IDC_SERVER_COMBO);
    driver_.answerMessageBoxes({IDOK, IDOK, IDOK});
    driver_.click(page, IDC_TEST_SERVER); // no name
    driver_.retype(combo, "NOSUCH");
    driver_.click(page, IDC_TEST_SERVER);
    driver_.retype(combo, "alpha");
    driver_.click(page, IDC_TEST_SERVER);
    texts = boxTexts();
    title = driver_.text(sheet);
    serviceMachine = driver_.text(GetDlgItem(page, IDC_SERVICE_MACHINE));
    VoskAdminApp* app = AdminApp();
    loggedOn = app->m_loggedOn;
    if (ICompServer* service = app->CompServer())
      service->IsServerBatchCompressionRunning(&running);
    // A live session is kept: no new profile, no new logon.
    std::string profile = app->m_tempProfileName;
    again = app->InitaliseStore();
    sameProfile = app->m_tempProfileName == profile;
    // Editing the name closes the session and the connection.
    driver_.type(combo, "x");
    afterEdit = app->m_loggedOn + (app->CompServer() ? 10 : 0) + 100 * app->m_serverChecked;
    driver_.click(sheet, IDCANCEL);
  });
  std::string all;
  for (const std::string& text : texts)
    all += text + "\n";
  ASSERT_EQ(texts.size(), 3u) << all;
  EXPECT_EQ(texts[0], "You must specify an Exchange Server name");
  EXPECT_EQ(texts[1], "'NOSUCH' is not an Exchange Server");
  EXPECT_EQ(texts[2], "Server checked OK");
  EXPECT_EQ(title, "Qarv Plim Compression Admin - alpha");
  EXPECT_EQ(serviceMachine, BatchDemoOrganisation::kServer);
  EXPECT_EQ(loggedOn, 1) << "the admin's session on the store";
  EXPECT_EQ(running, 0) << "the running service answered over the RPC";
  EXPECT_EQ(again, 1);
  EXPECT_TRUE(sameProfile);
  EXPECT_EQ(afterEdit, 0) << "session, connection and check all gone";
  EXPECT_TRUE(splashUp);
  EXPECT_TRUE(splashGone);

  // The next start finds the server in the history (as it was checked).
  std::string listed;
  runConsole([&](HWND sheet, HWND page) {
    listed = driver_.text(GetDlgItem(page, IDC_SERVER_COMBO));
    driver_.click(sheet, IDCANCEL);
  });
  EXPECT_EQ(listed, "alpha");
}

TEST_F(AdminDemoTest, LeavingThePageAsksForTheScopeOnceAndRefusesAnotherVersion) {
  WritePrivateProfileStringA("Settings", "ProcessingScope", nullptr, settings_.c_str());
  bool scopeShown = false;
  runConsole([&](HWND sheet, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK});
    driver_.whenDialogShows([&](HWND scope) {
      scopeShown = true;
      driver_.click(scope, IDC_SCOPE_SITE);
    });
    clickTab(sheet, "General"); // leaves the page: the login
  });
  EXPECT_TRUE(scopeShown);
  EXPECT_EQ(setting("ProcessingScope", 7), 1);
  EXPECT_EQ(setting("AllMboxesMeansSite", 7), 1);

  setting("Version", "5");
  std::vector<std::string> texts;
  runConsole([&](HWND, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK, IDOK});
    driver_.click(page, IDC_TEST_SERVER);
    texts = boxTexts();
    // The console closes itself: the sheet ends without the test closing it.
  });
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().rfind("ERROR - your Plim Admin and Service are from different versions", 0),
            0u);

  // A file that names no version is taken as this one.
  WritePrivateProfileStringA("Settings", "Version", nullptr, settings_.c_str());
  std::vector<std::string> unversioned;
  runConsole([&](HWND sheet, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK});
    driver_.click(page, IDC_TEST_SERVER);
    unversioned = boxTexts();
    driver_.click(sheet, IDCANCEL);
  });
  ASSERT_EQ(unversioned.size(), texts.size() + 1) << "no refusal this time";
  EXPECT_EQ(unversioned.back(), "Server checked OK");
}

TEST_F(AdminDemoTest, ACriticalErrorLeftByTheServiceOffersToAbort) {
  std::ofstream(share_ + "/CriticalError.txt") << "Service failed to open the message store\n";
  std::string shown;
  runConsole([&](HWND sheet, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK});
    driver_.whenDialogShows([&](HWND dialog) {
      shown = driver_.text(GetDlgItem(dialog, IDC_CRITICAL_ERROR_TEXT));
      driver_.click(dialog, IDOK); // Abort
    });
    clickTab(sheet, "General");
  });
  EXPECT_EQ(shown, "Service failed to open the message store");
}

} // namespace

namespace {

TEST_F(AdminDemoTest, AListKeptWithoutHomeStoresIsCompletedFromTheAddressBook) {
  std::vector<std::string> first, second;
  runConsole([&](HWND sheet, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK});
    driver_.click(page, IDC_TEST_SERVER);
    VoskAdminApp* app = AdminApp();
    std::string dn = "/o=Org/ou=First Administrative Group/cn=Recipients/cn=alice";
    ULONG size = 0;
    LPENTRYID id = nullptr;
    if (!app->AddressBook() ||
        FAILED(HrCreateDirEntryIdEx(app->AddressBook(), dn.data(), &size, &id))) {
      driver_.click(sheet, IDCANCEL);
      return;
    }
    ExtendedUserIdArray list;
    list.push_back(std::make_unique<ExtendedUserId>(
        "Alice", ExchangeEntryId(size, reinterpret_cast<const BYTE*>(id))));
    MAPIFreeBuffer(id);
    app->WriteMailboxList("PermUsers", list, TRUE, FALSE, 0);
    ExtendedUserIdArray read;
    app->ReadMailboxList("PermUsers", read, TRUE, 5);
    for (const auto& entry : read)
      first.push_back(entry->Address + "|" + entry->StoreDN);
    app->DeinitialiseStore();
    app->ReadMailboxList("PermUsers", read, TRUE, 5); // written back: no session needed
    for (const auto& entry : read)
      second.push_back(entry->Address + "|" + entry->StoreDN);
    driver_.click(sheet, IDCANCEL);
  });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("cn=alice|"), std::string::npos) << first[0];
  EXPECT_NE(first[0].back(), '|') << "the home store is known now: " << first[0];
  EXPECT_EQ(second, first);
}

} // namespace

namespace {

TEST_F(AdminDemoTest, LeavingATabAsksItsPageAndATabGoneInTheLoginGivesTheLoginTab) {
  setting("ProcessingScope", "1");
  const std::string comp = share_ + "/BxComp.qarv";
  const std::string compText = readFile(comp);
  std::vector<std::string> before, after;
  std::string refusedAt, closedAt, goneAt;
  bool stayed = false;
  std::vector<std::string> texts;
  runConsole([&](HWND main, HWND page) {
    driver_.retype(GetDlgItem(page, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK, IDOK});
    clickTab(main, "General"); // the login, then the tabs rebuilt
    before = window_->TabTexts();
    generalProbe_.m_refuse = true;
    clickTab(main, "Settings");
    clickTab(main, "Compression");
    refusedAt = currentTab();
    driver_.click(main, IDCANCEL);
    stayed = IsWindowVisible(main) != FALSE;
    closedAt = currentTab();
    generalProbe_.m_refuse = false;
    // BxComp.qarv goes away while the admin is on the Login tab: the Compression tab
    // the admin chose is gone once the login has rebuilt the tabs.
    clickTab(main, "Login");
    std::filesystem::remove(comp);
    clickTab(main, "Compression");
    goneAt = currentTab();
    after = window_->TabTexts();
    texts = boxTexts();
    driver_.click(main, IDCANCEL);
  });
  std::ofstream(comp, std::ios::binary) << compText;
  EXPECT_EQ(before, (std::vector<std::string>{"Login", "Compression", "General"}));
  EXPECT_EQ(refusedAt, "General") << "a refused leave keeps the tab";
  EXPECT_TRUE(stayed) << "Close keeps the window while the page refuses";
  EXPECT_EQ(closedAt, "General");
  EXPECT_EQ(goneAt, "Login");
  EXPECT_EQ(after, (std::vector<std::string>{"Login", "General"}));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kNoLongerAvailableMessage);
}

} // namespace

namespace {

// The console with the service's own pages, as the program places them.
class AdminServicePagesTest : public AdminDemoTest {
protected:
  void runServiceConsole(const std::function<void(HWND main, HWND login)>& drive) {
    VoskAdminApp app;
    NewAdminPages pages;
    ServicePages servicePages;
    servicePages.Place(pages);
    pages_ = &servicePages;
    NewAdmin window(pages);
    window_ = &window;
    driver_.whenDialogShows([&](HWND shown) { drive(shown, window.LoginPage().GetSafeHwnd()); });
    ASSERT_TRUE(app.InitInstance([&] { window.DoModal(nullptr); }));
    app.ExitInstance();
    window_ = nullptr;
    pages_ = nullptr;
  }
  // Logs on to ALPHA and shows `page` of the tab `tab`.
  void login(HWND main, HWND login) {
    driver_.retype(GetDlgItem(login, IDC_SERVER_COMBO), "ALPHA");
    driver_.answerMessageBoxes({IDOK});
    driver_.click(login, IDC_TEST_SERVER);
    (void)main;
  }
  // Clicks the tab `tab` and shows `page` on its sheet; the page's window or null.
  HWND showPage(HWND main, const std::string& tab, platform::ui::DataPropertyPage& page) {
    if (!clickTab(main, tab))
      return nullptr;
    auto pages = window_->PagesOf(window_->CurrentTab());
    for (size_t n = 0; n < pages.size(); ++n)
      if (pages[n] == &page && n > 0)
        driver_.selectPage(GetParent(pages[0]->GetSafeHwnd()), static_cast<int>(n));
    return page.GetSafeHwnd();
  }
  std::string readShare(const char* name) { return readFile(share_ + "/" + name); }

  ServicePages* pages_ = nullptr;
};

TEST_F(AdminServicePagesTest, TheStatisticsCountWhatTheServiceWalksCancelGivesCancelledAndRefusalsAreTold) {
  std::vector<std::string> counts, refused, refusedBoxes;
  std::string cancelled, afterCancel;
  runServiceConsole([&](HWND main, HWND loginPage) {
    login(main, loginPage);
    StatisticsPage& page = pages_->m_statistics;
    HWND hwnd = showPage(main, "General", page);
    if (!hwnd) {
      driver_.click(main, IDCANCEL);
      return;
    }
    for (int button : {IDC_STATS_MBOX_SERVER, IDC_STATS_MBOX_SITE, IDC_STATS_MBOX_ORG,
                       IDC_STATS_FOLDERS_SERVER, IDC_STATS_FOLDERS_SITE,
                       IDC_STATS_FOLDERS_REPLICATED, IDC_STATS_FOLDERS_VISIBLE})
      driver_.click(hwnd, button);
    for (int text : {IDC_STATS_MBOX_SERVER_TEXT, IDC_STATS_MBOX_SITE_TEXT, IDC_STATS_MBOX_ORG_TEXT,
                     IDC_STATS_FOLDERS_SERVER_TEXT, IDC_STATS_FOLDERS_SITE_TEXT,
                     IDC_STATS_FOLDERS_REPLICATED_TEXT, IDC_STATS_FOLDERS_VISIBLE_TEXT})
      counts.push_back(driver_.text(GetDlgItem(hwnd, text)));
    // Cancel pressed in the progress window before the walk's first item. The splash
    // shown at start bears the same caption: the progress window is the dialog.
    page.m_onProgress = [&](ProgDlg& progress) {
      auto window = [] { return FindWindowA(WC_DIALOG, "Qarv Systems"); };
      driver_.waitFor([&] { return window() != nullptr; }, 5000);
      driver_.click(window(), IDCANCEL);
      driver_.waitFor([&] { return progress.IsCancelled(); }, 5000);
    };
    driver_.click(hwnd, IDC_STATS_FOLDERS_VISIBLE);
    cancelled = driver_.text(GetDlgItem(hwnd, IDC_STATS_FOLDERS_VISIBLE_TEXT));
    driver_.click(hwnd, IDC_STATS_MBOX_ORG);
    afterCancel = driver_.text(GetDlgItem(hwnd, IDC_STATS_MBOX_ORG_TEXT));
    page.m_onProgress = nullptr;
    // The directory refuses the walk's search for the stores: no rights (the walk's 2),
    // an operations error (3), a server gone (any other failure).
    for (ULONG code : {ULONG{LDAP_INSUFFICIENT_RIGHTS}, ULONG{LDAP_OPERATIONS_ERROR},
                       ULONG{LDAP_SERVER_DOWN}}) {
      platform::directory::FaultyLdapBackend faulty(platform::directory::openLdapBackend());
      platform::directory::setLdapBackend(&faulty);
      faulty.failCall(platform::directory::LdapCall::Search, 1, code, true);
      size_t before = driver_.messageBoxes().size();
      driver_.answerMessageBoxes({IDOK});
      driver_.click(hwnd, IDC_STATS_MBOX_SITE);
      platform::directory::setLdapBackend(nullptr);
      refused.push_back(driver_.text(GetDlgItem(hwnd, IDC_STATS_MBOX_SITE_TEXT)));
      auto boxes = boxTexts();
      refusedBoxes.push_back(boxes.size() > before ? boxes.back() : "");
      driver_.answerMessageBoxes({});
    }
    driver_.click(main, IDCANCEL);
  });
  // ALPHA is the organisation's one server: alice, bob, carol and the service's mailbox at
  // every scope, and the three public folders (the top one, Projects and Designs), all
  // homed and replicated on ALPHA.
  EXPECT_EQ(counts, (std::vector<std::string>{"4", "4", "4", "3", "3", "3", "3"}));
  EXPECT_EQ(cancelled, "Cancelled");
  EXPECT_EQ(afterCancel, "Cancelled");
  EXPECT_EQ(refused, (std::vector<std::string>{"Failed access", "Failed access", "Failed to count"}));
  EXPECT_EQ(refusedBoxes,
            (std::vector<std::string>{
                "You are not logged in as an administrative user, so do not have the appropriate "
                "permission to access the required directory details",
                "Unable to access the Exchange system - this may be because you are using an "
                "Exchange 5.5 system installed on Windows 2000, in which case you need to "
                "reconfigure Exchange's LDAP port - see the manual",
                ""}));
}

// Enough mail in the users' mailboxes that a batch run lasts several seconds, so that
// the status page sees it run and Stop ends it inside a store.
void addBulkMail(int folders, int messages) {
  auto opened = platform::mapi::StoreBuilder::open();
  ASSERT_TRUE(opened) << opened.detail();
  for (int f = 0; f < folders; ++f) {
    const char* owner = f % 3 == 0 ? "alice" : f % 3 == 1 ? "bob" : "carol";
    auto folder = opened.value().folder(owner, "Top of Information Store/Bulk " + std::to_string(f));
    ASSERT_TRUE(folder) << folder.detail();
    std::vector<platform::mapi::MessageLayout> layouts;
    for (int n = 0; n < messages; ++n) {
      platform::mapi::MessageLayout layout;
      layout.subject = "Bulk " + std::to_string(n);
      layout.body = "Please see the attached file.";
      layout.from = "svc";
      layout.recipients.push_back({owner, MAPI_TO});
      platform::mapi::AttachmentLayout attachment;
      attachment.fileName = attachment.longFileName = "bulk" + std::to_string(n) + ".txt";
      attachment.data = BatchDemoFiles::ZipfText(16 * 1024, static_cast<std::uint32_t>(f * 1000 + n));
      layout.attachments.push_back(attachment);
      layouts.push_back(std::move(layout));
    }
    auto added = opened.value().addMessages(folder.value(), layouts);
    ASSERT_TRUE(added) << added.detail();
  }
}

// Holds the store's write lock: a batch run then waits at its first compressed attachment
// (the store's busy time-out is 30 s) for as long as the test needs it running, whatever
// the machine's speed.
class StoreWriteLock {
public:
  explicit StoreWriteLock(const std::string& root) : db_("demo test", root + "/mapi/stores.db") {}
  ~StoreWriteLock() { Release(); }
  bool Take() {
    held_ = db_.open(platform::sqlite::SqliteOpenOptions{}) == 0 && db_.exec("BEGIN IMMEDIATE") == 0;
    return held_;
  }
  void Release() {
    if (held_)
      db_.exec("ROLLBACK");
    held_ = false;
  }

private:
  platform::sqlite::SqliteDatabase db_;
  bool held_ = false;
};

TEST_F(AdminServicePagesTest, StartRunsTheRealServiceWhoseLogTheStatusPageFollowsAndStopEndsIt) {
  addBulkMail(36, 40);
  std::vector<std::string> statuses, logs, texts;
  std::string history;
  bool locked = false, runningWithNewLog = false, stopped = false, stopEnabled = false;
  StoreWriteLock storeLock(root_);
  runServiceConsole([&](HWND main, HWND loginPage) {
    login(main, loginPage);
    HWND hwnd = showPage(main, "Compression", pages_->m_compStatus);
    if (!hwnd) {
      driver_.click(main, IDCANCEL);
      return;
    }
    auto status = [&] { return driver_.text(GetDlgItem(hwnd, IDC_COMP_STATUS)); };
    auto log = [&] { return driver_.text(GetDlgItem(hwnd, IDC_COMP_LOG)); };
    driver_.waitFor([&] { return status() == "Not running"; }, 5000);
    statuses.push_back(status());
    logs.push_back(log());
    locked = storeLock.Take();
    driver_.click(hwnd, IDC_COMP_START);
    // The run's first log form while it waits for the store.
    runningWithNewLog = driver_.waitFor(
        [&] { return status() == "Running" && log() != logs.back(); }, 30000);
    statuses.push_back(status());
    logs.push_back(log());
    stopEnabled = driver_.isEnabled(GetDlgItem(hwnd, IDC_COMP_STOP));
    driver_.click(hwnd, IDC_COMP_STOP);
    storeLock.Release();
    stopped = driver_.waitFor([&] { return status() == "Not running"; }, 120000);
    logs.push_back(log());
    statuses.push_back(status());
    texts = boxTexts();
    driver_.click(main, IDCANCEL);
  });
  EXPECT_TRUE(driver_.failures().empty()) << driver_.failures().front();
  history = readShare("TaskHistory.log");
  const std::string finalLog = readShare("compression.log");
  std::string all;
  for (const auto& t : texts)
    all += t + "\n";
  ASSERT_TRUE(locked) << "the store's write lock";
  ASSERT_EQ(statuses.size(), 3u) << all;
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(statuses[0], "Not running");
  EXPECT_TRUE(runningWithNewLog) << "the log changed while the run went on: " << statuses[1]
                                 << "\n" << all << logs[1];
  EXPECT_TRUE(stopEnabled);
  EXPECT_TRUE(stopped) << "Stop ended the run: " << statuses[2] << "\n" << all << logs[1]
                       << "\nat the end:\n" << logs[2];
  EXPECT_NE(history.find("User requested to stop Compression"), std::string::npos) << history;
  EXPECT_NE(finalLog.find("Compression results after aborting:"), std::string::npos)
      << "the run was cut short: " << finalLog;
}

} // namespace

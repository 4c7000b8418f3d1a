// configurer/tests/ChooseLocation_test.cpp - the location dialog on real widgets, its share
// set-up and the history

#include "configurer/ChooseLocation.h"

#include "configurer/ChooseExchange.h"
#include "configurer/ConfigurerIds.h"
#include "configurer/ServerHistory.h"
#include "configurer/tests/configurer_test_support.h"

#include "platform/base/string_util.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/ui/ui_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks how a chosen location becomes a path, a history entry and a series of message boxes,
// mostly by operating the real dialogs. The fixture's run registers a callback and then enters the
// modal dialog; the callback clicks and types while DoModal is waiting. Replies to questions are
// therefore set in boxes_ beforehand, and the boxes shown are compared afterwards. One test starts
// the disabled LocationChild case in a child process under another account, since rights cannot be
// tested as root.
TEST(LocationPath, ThePathOfEachKind) {
  struct Case {
    int kind;
    const char *text;
    const char *path;
  };
  // The post office rows show that a bare drive letter gains its colon and that a trailing
  // backslash is not doubled: "F" and "F:" give the same path.
  const Case cases[] = {
      {kLocationExchange, "ALPHA", "\\\\ALPHA\\Add-ins\\Tessaly\\CompDB.qarv"},
      {kLocationLocal, "/home/admin/plim.qarv", "/home/admin/plim.qarv"},
      {kLocationPostOffice, "F", "F:\\GLB\\CompDB.qarv"},
      {kLocationPostOffice, "F:", "F:\\GLB\\CompDB.qarv"},
      {kLocationPostOffice, "\\\\po\\mail\\", "\\\\po\\mail\\GLB\\CompDB.qarv"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ConfigFilePath(c.kind, c.text), c.path) << c.text;
  EXPECT_EQ(HistoryEntry(kLocationExchange, "ALPHA"), "E ALPHA");
  EXPECT_EQ(HistoryEntry(kLocationLocal, "/a.qarv"), "L /a.qarv");
  EXPECT_EQ(HistoryEntry(kLocationPostOffice, "F:"), "M F:");
}

class Location : public cfgtest::ConfigurerUi {
protected:
  // Runs the dialog; `act` gets it and ends it (or leaves that to the test's OK).
  INT_PTR run(ChooseLocation &chooser, const std::function<void(HWND)> &act) {
    // The callback has to be registered before DoModal, which does not return until the dialog has
    // ended.
    driver().whenDialogShows([&](HWND dialog) {
      act(dialog);
      // A refused choice leaves the dialog open. Cancelling it here lets DoModal return, which is
      // why the tests of refusals expect IDCANCEL.
      if (IsWindow(dialog) && IsWindowVisible(dialog)) {
        EXPECT_TRUE(driver().click(dialog, IDCANCEL));
      }
    });
    return chooser.DoModal();
  }
  // The radio button comes first because the selected kind decides which edit box is enabled.
  void chooseServer(HWND dialog) {
    EXPECT_TRUE(driver().click(dialog, IDC_EXCHANGE_RADIO));
    EXPECT_TRUE(driver().retype(GetDlgItem(dialog, IDC_SERVER_EDIT), server_));
    EXPECT_TRUE(driver().click(dialog, IDOK));
  }
  int boxesSaying(unsigned id) {
    auto all = cfgtest::texts(boxes_);
    return static_cast<int>(std::count(all.begin(), all.end(), ConfigurerText(id)));
  }
};

// No address share is made here, and that alone makes the server count as one without Exchange.
TEST_F(Location, AServerWithoutExchangeIsRefused) {
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  EXPECT_EQ(run(chooser, [&](HWND d) { chooseServer(d); }), IDCANCEL);
  EXPECT_EQ(cfgtest::texts(boxes_),
            (std::vector<std::string>{"That server does not have Exchange installed"}));
}

TEST_F(Location, AMissingAddinsShareRefusedStopsTheChoice) {
  makeAddressShare();
  // No to the offer to create the share brings up a second box saying that it is needed, and
  // nothing is chosen.
  boxes_.setReply(IDNO);
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  EXPECT_EQ(run(chooser, [&](HWND d) { chooseServer(d); }), IDCANCEL);
  EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_CREATE_ADDINS),
                                                              ConfigurerText(IDS_ADDINS_NEEDED)}));
}

// The share is made beside the address folder with the remark, Tessaly below it with
// the standard list, and the question about the missing file is asked once.
TEST_F(Location, AMissingAddinsShareAndTessalyAreMade) {
  makeAddressShare();
  // This one reply answers both questions, the one about the share and the one about the missing
  // file.
  boxes_.setReply(IDYES);
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  EXPECT_EQ(run(chooser, [&](HWND d) { chooseServer(d); }), IDOK);
  EXPECT_EQ(chooser.m_kind, kLocationExchange);
  EXPECT_EQ(chooser.m_location, server_);
  EXPECT_EQ(chooser.m_path, serverFile());
  EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_CREATE_ADDINS),
                                                              ConfigurerText(IDS_CREATE_FILE)}));
  // The share functions take UTF-16 strings and a server name with two leading backslashes. Level
  // 2 is asked for because SHARE_INFO_2 holds both the remark and the path.
  std::u16string serverName = platform::utf8ToUtf16("\\\\" + server_),
                 name = platform::utf8ToUtf16("Add-ins");
  LPBYTE block = nullptr;
  ASSERT_EQ(NetShareGetInfo(reinterpret_cast<LMSTR>(serverName.data()),
                            reinterpret_cast<LMSTR>(name.data()), 2, &block),
            NERR_Success);
  auto *share = reinterpret_cast<SHARE_INFO_2 *>(block);
  EXPECT_EQ(platform::utf16ToUtf8(reinterpret_cast<const char16_t *>(share->shi2_remark)),
            "Created by Plim Compression");
  EXPECT_EQ(platform::utf16ToUtf8(reinterpret_cast<const char16_t *>(share->shi2_path)),
            "C:\\Exchsrvr\\Add-ins");
  // The block was allocated by NetShareGetInfo and the strings point into it, so it is freed only
  // after they have been compared.
  NetApiBufferFree(block);
  // The share reports a drive C path, while the folder itself lies under drives/c of the test
  // machine's root.
  std::string tessaly = machine_.path("drives/c/Exchsrvr/Add-ins/Tessaly");
  ASSERT_TRUE(fs::is_directory(tessaly));
  // Everyone reads the folder (the standard list), and nobody but its owner writes.
  fs::perms perms = fs::status(tessaly).permissions();
  EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(ReadServerHistory(*app_), (std::vector<std::string>{"E " + server_}));
}

TEST_F(Location, NewRefusesAnExistingFileAndAsksOnceForAMissingOne) {
  makeAddressShare();
  // The returned path is the Tessaly folder on disk, used below to put a settings file there.
  std::string tessaly = makeAddinsShare(true);
  ChooseLocation fresh(nullptr, "New", kLocationExchange, true, false);
  boxes_.setReply(IDYES);
  EXPECT_EQ(run(fresh, [&](HWND d) { chooseServer(d); }), IDOK);
  EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_CREATE_FILE)}));

  // With the file in place, the same choice is refused with a single box and no question about
  // creating it.
  cfgtest::writeText(tessaly + "/CompDB.qarv", "[Settings]\r\n");
  boxes_.clear();
  ChooseLocation again(nullptr, "New", kLocationExchange, true, false);
  EXPECT_EQ(run(again, [&](HWND d) { chooseServer(d); }), IDCANCEL);
  EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_FILE_EXISTS)}));
}

TEST_F(Location, AReadOnlyFileIsWarnedOfAndChosen) {
  std::string path = machine_.path("local/readonly.qarv");
  cfgtest::writeText(path, "[Settings]\r\nCompressOption=2\r\n");
  // Mode 0444 removes every write bit. The dialog warns about it but still ends with OK.
  fs::permissions(path, fs::perms(0444));
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  EXPECT_EQ(run(chooser,
                [&](HWND d) {
                  // The chooser starts on the Exchange kind, so this click has to enable the local
                  // box and disable the server box.
                  EXPECT_TRUE(driver().click(d, IDC_LOCAL_RADIO));
                  EXPECT_TRUE(driver().isEnabled(GetDlgItem(d, IDC_LOCAL_EDIT)));
                  EXPECT_FALSE(driver().isEnabled(GetDlgItem(d, IDC_SERVER_EDIT)));
                  EXPECT_TRUE(driver().retype(GetDlgItem(d, IDC_LOCAL_EDIT), path));
                  EXPECT_TRUE(driver().click(d, IDOK));
                }),
            IDOK);
  EXPECT_EQ(chooser.m_kind, kLocationLocal);
  EXPECT_EQ(chooser.m_path, path);
  EXPECT_EQ(
      cfgtest::texts(boxes_),
      (std::vector<std::string>{"Warning - the file is read-only, so changes will not be saved"}));
}

TEST_F(Location, TheHistoryKeepsTenNewestFirstWithoutRegardToCase) {
  // Eleven entries go in and ten stay: 11.qarv is at the front, 2.qarv at the back, and 1.qarv has
  // dropped out.
  for (int i = 1; i <= 11; ++i)
    AddToServerHistory(*app_, "L /files/" + std::to_string(i) + ".qarv");
  std::vector<std::string> history = ReadServerHistory(*app_);
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), "L /files/11.qarv");
  EXPECT_EQ(history.back(), "L /files/2.qarv");
  // This differs from a kept entry only in case, so it replaces that entry at the front and the
  // count stays at ten.
  AddToServerHistory(*app_, "l /FILES/5.QARV");
  history = ReadServerHistory(*app_);
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), "l /FILES/5.QARV");
  EXPECT_EQ(
      std::count_if(history.begin(), history.end(),
                    [](const std::string &e) { return platform::iequals(e, "L /files/5.qarv"); }),
      1);
  // The default "gone" comes back only if the value does not exist, which tells a missing value
  // from one left empty.
  EXPECT_EQ(app_->GetProfileStringA(kServerHistorySection, "server11", "gone"), "gone");

  // A history entry chosen in the dialog fills its kind's box; a double click chooses it.
  std::string path = machine_.path("local/chosen.qarv");
  cfgtest::writeText(path, "[Settings]\r\n");
  // This entry becomes the newest, so it is item 0 of the dialog's list.
  AddToServerHistory(*app_, "L " + path);
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  EXPECT_EQ(run(chooser,
                [&](HWND d) {
                  HWND list = GetDlgItem(d, IDC_HISTORY);
                  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 10);
                  // Selecting the entry alone must fill the local box and switch the radio button,
                  // although the chooser was opened for Exchange.
                  EXPECT_TRUE(driver().select(list, 0));
                  EXPECT_EQ(driver().text(GetDlgItem(d, IDC_LOCAL_EDIT)), path);
                  EXPECT_TRUE(driver().isChecked(GetDlgItem(d, IDC_LOCAL_RADIO)));
                  EXPECT_TRUE(driver().click(d, IDOK));
                }),
            IDOK);
  EXPECT_EQ(chooser.m_path, path);
  EXPECT_EQ(ReadServerHistory(*app_).front(), "L " + path);
}

// A double click on an entry chooses it at once, as OK would: an older entry of another
// kind is moved to the top.
TEST_F(Location, ADoubleClickedHistoryEntryIsChosen) {
  makeAddressShare();
  cfgtest::writeText(makeAddinsShare(true) + "/CompDB.qarv", "[Settings]\r\n");
  std::string path = machine_.path("local/older.qarv");
  cfgtest::writeText(path, "[Settings]\r\n");
  // Added oldest first, the entries are listed the other way round: newest.qarv at 0, older.qarv
  // at 1 and the server at 2.
  AddToServerHistory(*app_, "E " + server_);
  AddToServerHistory(*app_, "L " + path);
  AddToServerHistory(*app_, "L /files/newest.qarv");
  // Opening on the local kind shows that the Exchange kind checked below comes from the entry and
  // not from the starting value.
  ChooseLocation chooser(nullptr, "Load", kLocationLocal, false, true);
  EXPECT_EQ(run(chooser,
                [&](HWND d) {
                  HWND list = GetDlgItem(d, IDC_HISTORY);
                  // A failed ASSERT leaves only this callback; run then cancels the dialog, so the
                  // test cannot hang.
                  ASSERT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 3);
                  EXPECT_TRUE(driver().doubleClick(list, 2));
                  EXPECT_FALSE(IsWindow(d) && IsWindowVisible(d)) << "chosen and closed";
                }),
            IDOK);
  EXPECT_EQ(chooser.m_kind, kLocationExchange);
  EXPECT_EQ(chooser.m_path, serverFile());
  // The streamed front() is evaluated only when the expectation fails, and then there is at least
  // one box to show.
  EXPECT_TRUE(boxes_.boxes().empty()) << cfgtest::texts(boxes_).front();
  // The server moves from third place to first, and the other two keep their order.
  EXPECT_EQ(ReadServerHistory(*app_),
            (std::vector<std::string>{"E " + server_, "L /files/newest.qarv", "L " + path}));
}

// Without a directory server there is no list: the dialog says so and closes at once.
TEST_F(Location, TheServerListWithoutADirectoryClosesWithItsMessage) {
  // No callback is registered, because the dialog has to end by itself.
  ChooseExchange chooser(nullptr);
  EXPECT_EQ(chooser.DoModal(), IDCANCEL);
  EXPECT_EQ(cfgtest::texts(boxes_),
            (std::vector<std::string>{
                "Sorry, unable to browse the network to list the available servers"}));
  EXPECT_TRUE(chooser.m_server.empty());
}

// The directory's servers make the list: none gives its message and closes the dialog;
// a double click on a server without Exchange says so and stays, on this one chooses it.
TEST_F(Location, TheServerListComesFromTheDirectory) {
  namespace dt = platform::directory::testing;
  makeAddressShare();
  struct Case {
    const char *what;
    std::vector<std::string> servers;
  } cases[] = {{"no servers", {}}, {"two servers", {"OTHER", server_}}};
  // Each round starts its own directory server. slapd is local to the loop body, so it is still
  // running while the dialog reads the list.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dt::DirectoryOrganisation org(dt::DirectoryShape::NewerTree);
    org.addSite("First Site");
    for (const std::string &server : c.servers)
      org.addServer("First Site", server);
    dt::SlapdOptions options;
    options.suffixes = {org.suffix()};
    options.namingContexts = true;
    options.initialLdif = org.ldif();
    auto slapd = dt::SlapdServer::start(options);
    ASSERT_TRUE(slapd) << slapd.detail();
    dt::DirectorySettingsLayout settings;
    // The settings name the server just started as the default, DC1, and have to be written before
    // the chooser looks for a directory.
    settings.servers = {{"DC1", slapd.value()->ldapiUri()}};
    settings.defaultServer = "DC1";
    ASSERT_TRUE(dt::writeDirectorySettings(settings));
    boxes_.clear();

    ChooseExchange chooser(nullptr);
    if (c.servers.empty()) {
      EXPECT_EQ(chooser.DoModal(), IDCANCEL);
      EXPECT_EQ(cfgtest::texts(boxes_),
                (std::vector<std::string>{"Sorry, unable to find any servers on your network"}));
      // Ties the wording checked above to its text id, so the two cannot drift apart.
      EXPECT_EQ(ConfigurerText(IDS_BROWSE_EMPTY), cfgtest::texts(boxes_).front());
      EXPECT_TRUE(chooser.m_server.empty());
      continue;
    }
    driver().whenDialogShows([&](HWND d) {
      HWND list = GetDlgItem(d, IDC_SERVER_LIST);
      ASSERT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 2);
      // The order of the list is not assumed. A start index of -1 makes the list box search from
      // its first item.
      int other = static_cast<int>(
          SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                       reinterpret_cast<LPARAM>("OTHER")));
      ASSERT_GE(other, 0);
      EXPECT_TRUE(driver().doubleClick(list, other));
      EXPECT_TRUE(IsWindowVisible(d)) << "the dialog stays";
      EXPECT_EQ(cfgtest::texts(boxes_), (std::vector<std::string>{ConfigurerText(IDS_NO_EXCHANGE)}));
      // With exactly two items, 1 - other is the remaining one: 0 gives 1, and 1 gives 0.
      EXPECT_TRUE(driver().doubleClick(list, 1 - other));
    });
    EXPECT_EQ(chooser.DoModal(), IDOK);
    EXPECT_EQ(chooser.m_server, server_);
  }
}

// As an account that may not write the share: the folder cannot be made, the message
// says why, and the dialog stays.
TEST_F(Location, AShareTheAccountMayNotWriteGetsNoTessaly) {
  char user[64] = {};
  DWORD size = sizeof user;
  // Only root can start the child under another user id, so for other accounts the test is skipped
  // rather than failed.
  if (!GetUserNameA(user, &size) || std::string(user) != "root")
    GTEST_SKIP() << "needs root to run a child as another user";
  makeAddressShare();
  makeAddinsShare(false);
  // The child needs to enter every folder on the way to the share. Mode 0755 lets it read and pass
  // through but not create anything, which is the refusal under test.
  for (const char *folder : {"", "/shares", "/shares/Add-ins", "/drives", "/drives/c"})
    fs::permissions(machine_.root() + folder, fs::perms(0755));
  fs::create_directories(machine_.path("users"));
  // Mode 01733 lets other accounts create entries here without listing the folder, and the sticky
  // bit stops them from removing each other's.
  fs::permissions(machine_.path("users"), fs::perms(01733));
  platform::win::testing::ChildOptions options;
  options.environment = {{"CONFIGURER_SERVER", server_}};
  // 65534 is the customary id of the unprivileged nobody account.
  options.runAsUser = 65534;
  options.runAsGroup = 65534;
  // The DISABLED_ prefix keeps the case out of ordinary runs, and here it is started by its full
  // name. A result of 0 means that it passed.
  EXPECT_EQ(platform::win::testing::runChildTest(
                "LocationChild.DISABLED_ChoosesTheServerWithoutRights", options),
            0);
  // Checked from the parent, which has the rights to see whether the folder was made after all.
  EXPECT_FALSE(fs::exists(machine_.path("shares/Add-ins/Tessaly")));
}

// Runs in the child process without the fixture, so it sets up the GUI, the driver, the message
// recorder and the application itself. The server's name arrives in an environment variable.
TEST(LocationChild, DISABLED_ChoosesTheServerWithoutRights) {
  // The last argument, 0, keeps a platform that is already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ASSERT_TRUE(platform::ui::startGui());
  const char *server = std::getenv("CONFIGURER_SERVER");
  ASSERT_NE(server, nullptr);
  platform::ui::TestDriver driver(2000);
  platform::win::MessageBoxRecorder boxes;
  platform::win::setUserInterface(&boxes);
  platform::win::setThreadHasUser(true);
  ConfigurerApp app;
  app.StartProfileAndTrace();
  // Yes accepts creating the file; the attempt to make the folder then fails and brings up the
  // second box.
  boxes.setReply(IDYES);
  ChooseLocation chooser(nullptr, "Load", kLocationExchange, false, true);
  driver.whenDialogShows([&](HWND dialog) {
    EXPECT_TRUE(driver.retype(GetDlgItem(dialog, IDC_SERVER_EDIT), server));
    EXPECT_TRUE(driver.click(dialog, IDOK));
    EXPECT_TRUE(IsWindowVisible(dialog)) << "the dialog stays";
    EXPECT_TRUE(driver.click(dialog, IDCANCEL));
  });
  EXPECT_EQ(chooser.DoModal(), IDCANCEL);
  EXPECT_EQ(cfgtest::texts(boxes), (std::vector<std::string>{ConfigurerText(IDS_CREATE_FILE),
                                                             ConfigurerText(IDS_SHARE_READ_ONLY)}));
  // The recorder is a local object, so it is unregistered before it goes out of scope.
  platform::win::setUserInterface(nullptr);
}

} // namespace

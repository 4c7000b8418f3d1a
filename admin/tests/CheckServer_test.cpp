// admin/tests/CheckServer_test.cpp - asking the named server's service manager, and starting its service
//
// ALPHA is the store server (running its machine endpoint), BETA the admin's workstation,
// which has a compression service record of its own that no check may start.

#include "admin/CheckServer.h"

#include "admin/VoskAdminApp.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/hosts/machine_endpoint/tests/endpoint_machines.h"
#include "platform/win/message_box_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace {

using platform::win::test::failed;

class CheckServerTest : public platform::win::test::EndpointMachines {};

TEST_F(CheckServerTest, AnExchangeServerIsOneWhoseManagerHasTheStoreService) {
  auto asks = [&](const char* machine, bool want) {
    return onWorkstationAs(member_, [&] { return IsExchangeServer(machine) == want ? 0 : 1; });
  };
  EXPECT_EQ(asks("ALPHA", false), 0) << "no store service there yet";
  makeService(alpha_, kExchangeStoreServiceName, SERVICE_TEST_PROGRAM);
  EXPECT_EQ(asks("ALPHA", true), 0);
  EXPECT_EQ(asks("\\\\alpha", true), 0);
  EXPECT_EQ(onWorkstationAs(outsider_, [] { return IsExchangeServer("ALPHA") ? 1 : 0; }), 0)
      << "an outsider reaches no manager there";
  stopOn(alpha_, platform::win::test::kEndpointService);
  EXPECT_EQ(asks("ALPHA", false), 0) << "a machine whose endpoint is down";
}

TEST_F(CheckServerTest, TheServiceIsStartedOnTheNamedServerAndNowhereElse) {
  makeService(beta_, kCompressionServiceName, SERVICE_TEST_PROGRAM);
  // Root on the workstation may start its own services: a fallback would show here.
  int noRecord = onWorkstationAs("root", [] { return StartServerService("ALPHA") ? 1 : 0; });
  EXPECT_EQ(noRecord, 0) << "ALPHA has no compression service: a failure, reported";
  EXPECT_EQ(stateOn(beta_, kCompressionServiceName), static_cast<DWORD>(SERVICE_STOPPED))
      << "the workstation's own service stays as it was";

  makeService(alpha_, kCompressionServiceName, SERVICE_TEST_PROGRAM);
  stopsAtEnd(alpha_, kCompressionServiceName);
  int started = onWorkstationAs(member_, [] {
    if (!StartServerService("ALPHA"))
      return failed(1, 0);
    if (!StartServerService("\\\\ALPHA"))
      return failed(2, 0); // already running (or starting): nothing to do
    return 0;
  });
  EXPECT_EQ(started, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (stateOn(alpha_, kCompressionServiceName) != SERVICE_RUNNING &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stateOn(alpha_, kCompressionServiceName), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(stateOn(beta_, kCompressionServiceName), static_cast<DWORD>(SERVICE_STOPPED));
}

} // namespace

namespace {

// What one CheckServer of ALPHA on the workstation gave: its result, the degraded and
// writable flags, and the boxes shown, in order.
struct Outcome {
  int result = -1;
  int degraded = -1;
  int writable = -1;
  std::vector<std::string> boxes;
};

class LoginChecksTest : public CheckServerTest {
protected:
  void SetUp() override {
    CheckServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    share_ = alpha_ + "/shares/Add-ins";
    folder_ = share_ + "/PlimServer";
  }

  void settings(const std::string& text, unsigned mode) {
    std::filesystem::create_directories(folder_);
    std::string path = folder_ + "/BxSettings.qarv";
    writeFile(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  }

  static std::string serverSection(const char* group = "") {
    return std::string("[Settings]\r\nVoskServer=ALPHA\r\nVersion=3\r\n[Server]\r\n"
                       "Mailbox Name=svc\r\nMailbox DN=/o=Org/ou=Site/cn=svc\r\nSiteDN=/o=Org/ou=Site\r\n"
                       "Group name=") + group + "\r\n";
  }

  // The service's own record of the server it serves, on ALPHA.
  void serviceBoundTo(const char* server) {
    onMachine(alpha_, [&] {
      platform::win::UniqueKey key;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                "SYSTEM\\CurrentControlSet\\Services\\PlimServer\\Parameters", 0,
                                nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExA(key.get(), "VoskServer", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(server), std::strlen(server) + 1),
                ERROR_SUCCESS);
    });
  }

  // Runs `checks` CheckServer calls of ALPHA in one console, as `user`, answering every
  // question with `reply`; the outcome of each, written by the child to a file.
  std::vector<Outcome> check(const std::string& user, int reply, int checks = 1) {
    const std::string outDir = top_ + "/outcome";
    std::filesystem::create_directories(outDir);
    std::filesystem::permissions(outDir, std::filesystem::perms(0777));
    const std::string out = outDir + "/outcome.txt";
    std::filesystem::remove(out);
    int code = onWorkstationAs(user, [&] {
      VoskAdminApp app;
      platform::win::MessageBoxRecorder boxes;
      platform::win::setUserInterface(&boxes);
      platform::win::setThreadHasUser(true);
      boxes.setReply(reply);
      std::string text;
      for (int n = 0; n < checks; ++n) {
        boxes.clear();
        int degraded = -1;
        int result = CheckServer("ALPHA", &degraded);
        text += std::to_string(result) + " " + std::to_string(degraded) + " " +
                std::to_string(app.m_writable) + "\n";
        for (const auto& box : boxes.boxes())
          text += "| " + box.text.substr(0, box.text.find('\n')) + "\n";
        text += "--\n";
      }
      platform::win::setThreadHasUser(false);
      platform::win::setUserInterface(nullptr);
      std::FILE* file = std::fopen(out.c_str(), "w");
      if (!file)
        return 1;
      std::fputs(text.c_str(), file);
      std::fclose(file);
      return 0;
    });
    EXPECT_EQ(code, 0);
    std::vector<Outcome> outcomes;
    std::istringstream in(readFile(out));
    std::string line;
    Outcome current;
    bool head = true;
    while (std::getline(in, line)) {
      if (line == "--") {
        outcomes.push_back(current);
        current = {};
        head = true;
      } else if (head) {
        std::istringstream(line) >> current.result >> current.degraded >> current.writable;
        head = false;
      } else {
        current.boxes.push_back(line.substr(2));
      }
    }
    return outcomes;
  }

  static bool begins(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

  std::string share_, folder_;
};

TEST_F(LoginChecksTest, ServerNamesAreHostNamesOnly) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {{"ALPHA", true},     {"\\\\alpha", true}, {"mail-1.example.org", true},
                        {"", false},         {"a b", false},       {"alpha\"x", false},
                        {"alpha\\c$", false}, {"..\\x", false},     {"%s", false}};
  for (const Case& c : cases)
    EXPECT_EQ(IsValidServerName(c.name), c.valid) << c.name;
  EXPECT_FALSE(IsExchangeServer("alpha\" -x")) << "never reaches a manager";
}

TEST_F(LoginChecksTest, NoShareNoFolderNoSettingsFile) {
  auto missing = check(member_, IDNO);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].result, 0);
  ASSERT_EQ(missing[0].boxes.size(), 1u);
  EXPECT_EQ(missing[0].boxes[0], "That server cannot be found");

  // A share the admins' group may write, without the service's folder: the first check tells
  // of it and tries to start the service (ALPHA has none: the failure is told); both
  // checks make the folder and stop at the missing settings file.
  std::filesystem::create_directories(share_);
  ASSERT_EQ(run({"chgrp", usersGroup_, share_}), 0);
  std::filesystem::permissions(share_, std::filesystem::perms(0775));
  auto twice = check(member_, IDNO, 2);
  ASSERT_EQ(twice.size(), 2u);
  ASSERT_EQ(twice[0].boxes.size(), 3u);
  EXPECT_TRUE(begins(twice[0].boxes[0], "The Plim Compression Server configuration directory"));
  EXPECT_TRUE(begins(twice[0].boxes[1], "The attmpt to start"));
  EXPECT_TRUE(begins(twice[0].boxes[2], "The Plim Compression Server configuration file cannot"));
  ASSERT_EQ(twice[1].boxes.size(), 1u) << "the start is tried once in a run";
  EXPECT_TRUE(begins(twice[1].boxes[0], "The Plim Compression Server configuration file cannot"));
  EXPECT_EQ(twice[1].result, 0);
  using std::filesystem::perms;
  perms made = std::filesystem::status(folder_).permissions();
  EXPECT_EQ(made & perms::others_write, perms::none) << "the folder gets the share's list, no wider one";
  EXPECT_NE(made & perms::group_write, perms::none) << "the share's group keeps its rights";

  // A share the admin may not write.
  std::filesystem::remove_all(folder_);
  std::filesystem::permissions(share_, std::filesystem::perms(0755));
  auto denied = check(member_, IDNO);
  ASSERT_EQ(denied.size(), 1u);
  ASSERT_FALSE(denied[0].boxes.empty());
  EXPECT_TRUE(begins(denied[0].boxes.back(), "You are not allowed to create a configuration file"));
}

TEST_F(LoginChecksTest, SettingsFileAccessAndContents) {
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    int result;
    const char* lastBox; // start of the last box shown
  };
  const Case cases[] = {
      {"no access", serverSection(), 0600, 0, "You do not have access"},
      {"not up to date", "[Settings]\r\nVersion=3\r\n", 0666, 0, "The Plim Compression Server configuration file does not"},
      // Fails closed: no directory answers for the group's members here.
      {"users group, no directory", serverSection("PlimUsers"), 0666, 0,
       "An error occurred trying to determine the users who belong to the group 'PlimUsers'"},
  };
  for (const Case& c : cases) {
    settings(c.text, c.mode);
    auto got = check(member_, IDNO);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].result, c.result) << c.what;
    ASSERT_FALSE(got[0].boxes.empty()) << c.what;
    EXPECT_TRUE(begins(got[0].boxes.back(), c.lastBox)) << c.what << ": " << got[0].boxes.back();
  }
}

TEST_F(LoginChecksTest, AServiceBoundElsewhereRefusesAndOneUnreachableAsksToAbort) {
  settings(serverSection(), 0644);
  serviceBoundTo("GAMMA");
  auto bound = check(member_, IDNO);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].result, 0);
  ASSERT_EQ(bound[0].boxes.size(), 1u);
  EXPECT_EQ(bound[0].boxes[0],
            "The Plim Compression Service that last connected to Exchange Server 'ALPHA' is now "
            "connected to Exchange Server 'GAMMA'. You cannot administer Plim Compression Server "
            "for 'ALPHA' at this time");

  // The same server in another case is no other server. No service runs there: the
  // admin is asked whether to abort; No goes on degraded (the store logon fails too on
  // a workstation without the store, asked again), with the read-only file.
  serviceBoundTo("alpha");
  auto goOn = check(member_, IDNO);
  ASSERT_EQ(goOn.size(), 1u);
  EXPECT_EQ(goOn[0].result, 1);
  EXPECT_EQ(goOn[0].degraded, 1);
  EXPECT_EQ(goOn[0].writable, 0);
  ASSERT_EQ(goOn[0].boxes.size(), 4u);
  EXPECT_TRUE(begins(goOn[0].boxes[0], "The Plim Compression Service cannot be contacted on server"));
  EXPECT_TRUE(begins(goOn[0].boxes[1], "You should abort"));
  EXPECT_TRUE(begins(goOn[0].boxes[2], "Failed to initialise connection to the Exchange Server"));

  // The share's file names the service's machine: a name that is no host name is never
  // connected to.
  std::string text = serverSection();
  text.replace(text.find("VoskServer=ALPHA"), 16, "VoskServer=al\"pha");
  settings(text, 0644);
  auto odd = check(member_, IDNO);
  ASSERT_EQ(odd.size(), 1u);
  ASSERT_FALSE(odd[0].boxes.empty());
  EXPECT_EQ(odd[0].boxes[0],
            "The Plim Compression Service cannot be contacted on server 'al\"pha' - check "
            "that the service is running on that server (error 0x80070057)");
  settings(serverSection(), 0644);

  auto abort = check(member_, IDYES);
  ASSERT_EQ(abort.size(), 1u);
  EXPECT_EQ(abort[0].result, 0) << "Yes aborts";
  EXPECT_EQ(abort[0].boxes.size(), 2u);
}

// The workstation's domain is a real directory: its users group holds the member
// account's user entry (its name in capitals) and, of the outsider, only a user whose
// name is the outsider's without its last letter. Each account reads the directory as
// the read-only reader.
TEST_F(LoginChecksTest, TheUsersGroupAdmitsItsMembersOnly) {
  using platform::directory::testing::DirectoryOrganisation;
  using platform::directory::testing::DirectoryShape;
  namespace testing = platform::directory::testing;
  std::string upperMember = member_;
  std::transform(upperMember.begin(), upperMember.end(), upperMember.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string nearOutsider = outsider_.substr(0, outsider_.size() - 1);
  DirectoryOrganisation org(DirectoryShape::NewerTree);
  org.addSite("First Site");
  org.addServer("First Site", "ALPHA");
  org.addMailbox("ALPHA", upperMember);
  org.addMailbox("ALPHA", nearOutsider);
  org.addMailbox("ALPHA", outsider_);
  org.addDistributionList("PlimUsers", {upperMember, nearOutsider});
  testing::SlapdOptions options;
  options.suffixes = {org.suffix()};
  options.initialLdif = org.ldif();
  auto slapd = testing::SlapdServer::start(options);
  ASSERT_TRUE(slapd) << slapd.detail();
  const std::string directoryFile = beta_ + "/directory.ini";
  onMachine(beta_, [&] {
    testing::DirectorySettingsLayout layout;
    layout.servers = {{"DC1", slapd.value()->ldapUri()}};
    layout.defaultServer = "DC1";
    layout.bindDn = slapd.value()->readerDn();
    layout.password = slapd.value()->readerPassword();
    ASSERT_TRUE(testing::writeDirectorySettings(layout));
  });

  struct Case {
    const char* what;
    const std::string& user;
    const char* group;
    int result;
    const char* firstBox; // start of the first box shown
  };
  const Case cases[] = {
      {"a member, named in other letters", member_, "PlimUsers", 1,
       "The Plim Compression Service cannot be contacted"},
      {"not a member, though a longer name of one", outsider_, "plimusers", 0,
       "The current NT user is not allowed to use Plim Compression Server. Either log in as a "
       "different user, or ask an administrator to add you to the 'plimusers' NT group."},
      {"a group the directory does not have", member_, "Nobody's Group", 0,
       "An error occurred trying to determine the users who belong to the group 'Nobody's Group'"},
  };
  for (const Case& c : cases) {
    settings(serverSection(c.group), 0644);
    // The reader's password is the account's own to read.
    ASSERT_EQ(::chown(directoryFile.c_str(), uidOf(c.user), static_cast<gid_t>(-1)), 0);
    auto got = check(c.user, IDNO);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].result, c.result) << c.what;
    ASSERT_FALSE(got[0].boxes.empty()) << c.what;
    EXPECT_TRUE(begins(got[0].boxes.front(), c.firstBox)) << c.what << ": " << got[0].boxes.front();
  }
}

} // namespace

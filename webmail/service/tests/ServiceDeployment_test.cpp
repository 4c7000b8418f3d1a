// webmail/service/tests/ServiceDeployment_test.cpp - the README's deployment steps, as written
//
// Runs the README's block for the web-mail service (as root, with bash, from the top of
// the source tree) on a fresh prefix, machine root and unit folder in a temporary
// folder, and checks what it left: the program, the unit under the service's own
// account, and the account's private attachment cache beside the program. Then, on a
// machine root with an organisation laid out in it (stores, a slapd directory reached
// over TCP with the reader's credentials, the front end's share), the same steps as
// written, and nothing more: the installed program registers itself, its record is set
// to run as plim-owa, and our service manager starts it: the process is that account's,
// a front end's call is answered, and a stop ends it cleanly.

#include "webmail_deployment.h"
#include "webmail_fixture.h"

#include "webmail/service/MsgInterface.h"

#include "platform/base/last_error.h"
#include "platform/com/activation.h"
#include "platform/com/tests/com_programs.h"
#include "platform/com/rpc.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::win::testing::readmeBlock;
using platform::win::testing::shellHolds;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(ServiceDeployment, TheReadmeStepsInstallTheServiceUnderItsOwnAccount) {
  if (!shellHolds("[ \"$(id -u)\" = 0 ]"))
    GTEST_SKIP() << "the deployment steps need root";
  ASSERT_FALSE(readmeBlock("deployment: webmail").empty())
      << "the README's deployment steps are not found";
  auto dir = platform::win::TempDirectory::create({}, "owa-deploy");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string top = dir.value().path();
  std::filesystem::permissions(top, std::filesystem::perms(0755));
  ASSERT_EQ(owadeploy::installService(top, top + "/machine"), 0u);

  const std::string owa = top + "/usr/lib/plim/PnOWAService";
  EXPECT_TRUE(shellHolds("[ -x \"$1\" ]", {owa + "/PnOWAService"}));
  const std::string unit = readFile(top + "/units/PnOWAService.service");
  for (const std::string& line : {std::string("User=plim-owa"), std::string("Type=notify"),
                                 "ExecStart=" + owa + "/PnOWAService",
                                 "Environment=MACHINE_ROOT=" + top + "/machine"})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  EXPECT_NE(readFile(top + "/units/PnOWAService.service.d/attachment-cache.conf")
                .find("ReadWritePaths=" + owa + "/AttachmentCache " + owa + "/logs\n"),
            std::string::npos);
  const std::string pnowa = top + "/machine/shares/Add-ins/PnOwa";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U \"$1\")\" = plim-owa ]", {pnowa}))
      << "the account's folder on the share";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U \"$1\")\" = plim-owa ]", {owa + "/logs"}))
      << "the start-up trace folder";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U:%G:%a \"$1\")\" = plim-owa:plim-store:2770 ]",
                         {top + "/machine/mapi"}))
      << "the stores, shared with the store group";

  const std::string cache = owa + "/AttachmentCache";
  EXPECT_TRUE(shellHolds("[ -d \"$1\" ] && [ ! -L \"$1\" ]", {cache}));
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %a \"$1\")\" = 700 ]", {cache}))
      << "no one but the account reads the uploads";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %u \"$1\")\" != 0 ]", {cache}))
      << "the service's account owns it, not root";
  const std::string program = owa + "/PnOWAService";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %u \"$1\")\" = 0 ]", {program}));
  EXPECT_TRUE(shellHolds("[ $(( 0$(stat -c %a \"$1\") & 022 )) = 0 ]", {program}))
      << "the account cannot change its program";
}

// The installed service, run by our service manager as plim-owa.
TEST(ServiceDeployment, TheInstalledServiceRunsAsItsAccountAnswersAndStops) {
  if (!shellHolds("[ \"$(id -u)\" = 0 ]"))
    GTEST_SKIP() << "the deployment steps need root";
  // Below /tmp: the account must reach its program and machine root.
  auto dir = platform::win::TempDirectory::create("/tmp", "owa-run");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string top = dir.value().path();
  std::filesystem::permissions(top, std::filesystem::perms(0755));
  const std::string machine = top + "/machine";

  struct RootRestorer {
    std::string previous = platform::win::machineRoot();
    ~RootRestorer() { platform::win::setMachineRoot(previous); }
  } restorer;
  platform::win::setMachineRoot(machine);
  const std::string server = platform::win::computerName();
  // The organisation: the server's stores, a directory naming it, the share.
  owatest::OwaDirectory directory({"alice", "svc"}, server);
  ASSERT_TRUE(directory.server);
  platform::directory::testing::DirectorySettingsLayout settings;
  settings.servers = {{"DC1", directory.server->ldapUri()}};
  settings.defaultServer = "DC1";
  settings.bindDn = directory.server->readerDn();
  settings.password = directory.server->readerPassword();
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(settings));
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  {
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    platform::mapi::StoreBuilder builder = std::move(opened.value());
    ASSERT_EQ(builder.addServer(server), S_OK);
    for (auto [alias, admin] : {std::pair{"alice", false}, std::pair{"svc", true}}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      user.admin = admin;
      ASSERT_EQ(builder.addUser(user), S_OK);
      ASSERT_EQ(builder.addProfile(alias, alias), S_OK);
    }
    ASSERT_EQ(builder.addPublicStore(), S_OK);
  }
  MAPIUninitialize();
  std::filesystem::create_directories(machine + "/shares/Add-ins");
  // Then the README's steps, as written, on what is there: no ownership is changed after.
  ASSERT_EQ(owadeploy::installService(top, machine), 0u);

  // Registered by the installed program itself, then set to run as the account.
  ASSERT_EQ(owadeploy::registerInstalledService(top, machine), "");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager);
  SC_HANDLE service = OpenServiceA(manager, owadeploy::kServiceName, SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service) << "the -Service switch installs the record";
  SC_HANDLE store = CreateServiceA(manager, "MSExchangeIS", "MSExchangeIS", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
  ASSERT_TRUE(store);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                          "SYSTEM\\CurrentControlSet\\Services\\PnOWAService\\Parameters", &key),
            ERROR_SUCCESS);
  for (auto [name, value] : {std::pair{"profile", "svc"}, std::pair{"LDAPServer", "DC1"}}) {
    const std::string text = value;
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }
  RegCloseKey(key);

  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  const std::string history = machine + "/shares/Add-ins/PnOwa/TaskHistory.log";
  SERVICE_STATUS_PROCESS status{};
  auto query = [&] {
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return status;
  };
  EXPECT_TRUE(comtest::waitUntil(
      [&] {
        return readFile(history).find("PnOWA Service connecting to") != std::string::npos ||
               query().dwCurrentState == SERVICE_STOPPED;
      },
      30000));
  ASSERT_EQ(query().dwCurrentState, SERVICE_RUNNING)
      << readFile(machine + "/shares/Add-ins/PnOwa/CriticalError.txt")
      << readFile(machine + "/logs/EventLog.log");
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U /proc/$1)\" = plim-owa ]",
                    {std::to_string(status.dwProcessId)}))
      << "the service's process is the account's";
  EXPECT_NE(readFile(top + "/usr/lib/plim/PnOWAService/logs/PnOwaBackendTrace.log")
                .find("PnOWAService startup trace"),
            std::string::npos)
      << "the start-up trace begins in the folder the steps gave the account";

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
  {
    platform::com::ComPtr<IMsg2> msg;
    ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2, msg.putVoid()),
              S_OK);
    EXPECT_EQ(msg->Ping(), S_OK);
    EXPECT_EQ(msg->Mailbox(0, owatest::bstr("/exchange/alice/")), S_OK);
  }
  CoUninitialize();

  SERVICE_STATUS stopped{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped));
  EXPECT_TRUE(comtest::waitUntil([&] { return query().dwCurrentState == SERVICE_STOPPED; },
                                 30000));
  EXPECT_EQ(query().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  DeleteService(service);
  DeleteService(store);
  CloseServiceHandle(store);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

} // namespace

// server/tests/PlimServerDeployment_rpc_test.cpp - the README's deployment steps, as written
//
// On a fresh machine root below /tmp with the organisation already there (the server's
// store with the service mailbox svc, a slapd directory naming them, reached over TCP
// with the reader's credentials, and the Exchange store service's record), runs the
// README's block for the compression service as root, then lets our service manager
// start the installed program as plim-server: the process is that account's, its start
// writes nothing the account may not write, ICompServer answers this process through
// the RPC, and a stop ends it cleanly. The systemd unit is started only where systemd runs.

#include "common/CompServerInterface.h"
#include "server/ServerShare.h"
#include "server/ServiceModule.h"
#include "server/ServiceParameters.h"
#include "server/tests/server_test_support.h"
#include "server/tests/service_record_support.h"

#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"

// After the MAPI headers: the test programs' system headers define LOCK_WRITE.
#include "platform/com/tests/com_programs.h"

#include "platform/base/last_error.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::win::testing::readmeBlock;
using platform::win::testing::runReadmeBlock;
using platform::win::testing::shellHolds;

constexpr const char *kMarker = "deployment: server";
constexpr DWORD kLimitMs = 60000;

using server_test::readFile;

bool isRoot() { return shellHolds("[ \"$(id -u)\" = 0 ]"); }

// The machine root of one test, current while it lives.
struct DeployedMachine {
  platform::win::TempDirectory dir;
  std::string previous = platform::win::machineRoot();
  std::string top, machine, program;

  // Below /tmp: the account must reach its program and machine root.
  static std::unique_ptr<DeployedMachine> make() {
    auto made = platform::win::TempDirectory::create("/tmp", "plimserver-deploy");
    if (!made.ok())
      return nullptr;
    return std::make_unique<DeployedMachine>(std::move(made.value()));
  }
  explicit DeployedMachine(platform::win::TempDirectory made) : dir(std::move(made)) {
    top = dir.path();
    machine = top + "/machine";
    program = top + "/usr/lib/plim/PlimServer/PlimServer";
    std::filesystem::permissions(top, std::filesystem::perms(0755));
    std::filesystem::create_directories(machine);
    platform::win::setMachineRoot(machine);
  }
  DeployedMachine(const DeployedMachine &) = delete;
  DeployedMachine &operator=(const DeployedMachine &) = delete;
  ~DeployedMachine() { platform::win::setMachineRoot(previous); }

  DWORD runSteps() const {
    return runReadmeBlock(kMarker, {"PLIM_BUILD=" PLIM_BINARY_DIR, "PLIM_PREFIX=" + top + "/usr",
                                    "MACHINE_ROOT=" + machine, "PLIM_UNIT_DIR=" + top + "/units"});
  }
};

// The organisation of this computer: its store with the service mailbox svc, and a
// directory (a private slapd) that names both.
struct PlimServerOrganisation {
  std::unique_ptr<platform::directory::testing::SlapdServer> directory;
  std::string failure;

  explicit PlimServerOrganisation(const std::string &server) {
    using namespace platform::directory::testing;
    if (MAPIInitialize(nullptr) != S_OK) {
      failure = "MAPIInitialize";
      return;
    }
    std::string svcDn;
    {
      auto opened = platform::mapi::StoreBuilder::open();
      if (!opened.ok()) {
        failure = opened.detail();
      } else {
        platform::mapi::StoreBuilder &builder = opened.value();
        platform::mapi::UserLayout svc;
        svc.alias = "svc";
        svc.displayName = "Service Account";
        svc.admin = true;
        if (builder.addServer(server) != S_OK || builder.addUser(svc) != S_OK)
          failure = "store layout";
        svcDn = builder.userDn("svc");
      }
    }
    MAPIUninitialize();
    if (!failure.empty())
      return;
    DirectoryOrganisation org(DirectoryShape::NewerTree);
    org.addSite("Site");
    org.addServer("Site", server);
    DirectoryOrganisation::Mailbox mailbox;
    mailbox.alias = "PlimServerAdminSite";
    mailbox.legacyDn = svcDn;
    org.addMailbox(server, mailbox);
    SlapdOptions options;
    options.suffixes = {org.suffix()};
    options.initialLdif = org.ldif();
    auto started = SlapdServer::start(options);
    if (!started) {
      failure = "slapd: " + started.detail();
      return;
    }
    directory = std::move(started.value());
    DirectorySettingsLayout layout;
    layout.servers = {{server, directory->ldapUri()}};
    layout.defaultServer = server;
    layout.bindDn = directory->readerDn();
    layout.password = directory->readerPassword();
    if (auto written = writeDirectorySettings(layout); !written)
      failure = written.detail();
  }
};

using server_test::ScHandle;
using server_test::recordedDependencies;

TEST(PlimServerDeployment, TheReadmeStepsInstallAndTheServiceRunsAsItsAccountAnswersAndStops) {
  if (!isRoot())
    GTEST_SKIP() << "the deployment steps need root";
  ASSERT_FALSE(readmeBlock(kMarker).empty()) << "the README's deployment steps are not found";
  auto deployed = DeployedMachine::make();
  ASSERT_TRUE(deployed);
  const std::string server = platform::win::computerName();
  PlimServerOrganisation organisation(server);
  ASSERT_TRUE(organisation.failure.empty()) << organisation.failure;
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager.h);
  // The Exchange store's record, stood in for by a program that ends at once.
  ScHandle store(CreateServiceA(manager.h, kExchangeStoreServiceName, "Exchange store",
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, SERVICE_TEST_PROGRAM,
                                nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(store.h) << GetLastError();
  ASSERT_TRUE(StartServiceA(store.h, 0, nullptr)) << GetLastError();
  ASSERT_EQ(platform::win::waitForServiceStatus(store.h, SERVICE_RUNNING, kLimitMs),
            static_cast<DWORD>(NO_ERROR));

  ASSERT_EQ(deployed->runSteps(), 0u);

  // What the install left: the program root's, the unit under the account, and what a
  // start would write in HKLM already written.
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %u \"$1\")\" = 0 ] && [ $(( 0$(stat -c %a \"$1\") & 022 )) = 0 ]",
                         {deployed->program}))
      << "the account cannot change its program";
  const std::string unit = readFile(deployed->top + "/units/PlimServer.service");
  for (const std::string &line :
       {std::string("User=plim-server"), std::string("Type=notify"),
        "ExecStart=" + deployed->program, "Environment=MACHINE_ROOT=" + deployed->machine})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  const std::string heap = readFile(deployed->top + "/units/PlimServer.service.d/heap.conf");
  EXPECT_NE(heap.find("\nEnvironment=GLIBC_TUNABLES=glibc.malloc.hugetlb=1\n"), std::string::npos)
      << "the unit's drop-in:\n" << heap;
  EXPECT_EQ(recordedDependencies(), "RPCSS lanmanworkstation lanmanserver MSExchangeIS");
  EXPECT_EQ(ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, ""), server);
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U \"$1\")\" = root ]", {deployed->machine + "/registry.db"}))
      << "HKLM stays root's";

  ScHandle service(OpenServiceA(manager.h, kServiceName, SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service.h) << "the steps register the service";
  ASSERT_TRUE(ChangeServiceConfigA(service.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                   "plim-server", nullptr, nullptr));
  // Its traces, read back below, in a folder of the account's.
  const std::string traces = deployed->top + "/trace";
  ASSERT_TRUE(shellHolds("install -d -o plim-server \"$1\"", {traces}));
  ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kTraceParameter, 1));
  ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kTracePathParameter, traces));
  ASSERT_TRUE(StartServiceA(service.h, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  const std::string folder = deployed->machine + "/shares/Add-ins/" + kServerFolderName;
  ASSERT_EQ(platform::win::waitForServiceStatus(service.h, SERVICE_RUNNING, kLimitMs, &status),
            static_cast<DWORD>(NO_ERROR))
      << readFile(folder + "/CriticalError.txt") << readFile(deployed->machine + "/logs/EventLog.log");
  EXPECT_TRUE(shellHolds("[ \"$(ps -o user= -p \"$1\")\" = plim-server ]",
                         {std::to_string(status.dwProcessId)}))
      << "the service's process is the account's";
  EXPECT_TRUE(comtest::waitUntil([&] {
    return readFile(folder + "/TaskHistory.log").find("Plim Compression Service started") !=
           std::string::npos;
  })) << readFile(folder + "/TaskHistory.log");

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
  {
    platform::com::ComPtr<ICompServer> compServer;
    ASSERT_EQ(CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ICompServer,
                               compServer.putVoid()),
              S_OK);
    LONG running = -1;
    EXPECT_EQ(compServer->IsServerBatchCompressionRunning(&running), S_OK);
    EXPECT_EQ(running, 0);
  }
  CoUninitialize();

  SERVICE_STATUS stopped{};
  EXPECT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &stopped));
  SERVICE_STATUS_PROCESS last{};
  EXPECT_EQ(platform::win::waitForServiceStatus(service.h, SERVICE_STOPPED, kLimitMs, &last),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  // Nothing the account may not write was tried: no failed HKLM write in its traces.
  const std::string trace = readFile(traces + "/PlimServiceTrace.log") +
                            readFile(folder + "/logs/PlimServiceStartupTrace.log") +
                            readFile(folder + "/logs/PlimServiceTrace.log");
  EXPECT_NE(trace.find("ChangeServiceConfig called"), std::string::npos) << trace;
  for (const char *failed : {"ChangeServiceConfig: Unable to", "EventLogged error"})
    EXPECT_EQ(trace.find(failed), std::string::npos) << failed << " in\n" << trace;

  // A store file the account cannot open: the start fails, naming the file and why.
  const std::string storeFile = deployed->machine + "/mapi/stores.db";
  ASSERT_TRUE(shellHolds("chown root:root \"$1\"* && chmod 0600 \"$1\"*", {storeFile}));
  ASSERT_TRUE(StartServiceA(service.h, 0, nullptr)) << GetLastError();
  EXPECT_EQ(platform::win::waitForServiceStatus(service.h, SERVICE_STOPPED, kLimitMs, &last),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(kStartupFailedExitCode));
  const std::string critical = readFile(folder + "/CriticalError.txt");
  EXPECT_NE(critical.find("'" + storeFile + "' (Permission denied)"), std::string::npos)
      << critical;
  EXPECT_NE(readFile(deployed->machine + "/logs/EventLog.log").find(storeFile), std::string::npos);
  ASSERT_TRUE(shellHolds("chown plim-server \"$1\"*", {storeFile}));

  SERVICE_STATUS ignored{};
  ControlService(store.h, SERVICE_CONTROL_STOP, &ignored);
  platform::win::waitForServiceStatus(store.h, SERVICE_STOPPED, kLimitMs);
  DeleteService(service.h);
  DeleteService(store.h);
}

// The installed unit under systemd itself: only where systemd runs.
TEST(PlimServerDeployment, TheSystemdUnitStartsReportsReadyAndStops) {
  if (!shellHolds("[ -d /run/systemd/system ]"))
    GTEST_SKIP() << "systemd does not run on this machine (/run/systemd/system is missing)";
  if (!isRoot())
    GTEST_SKIP() << "the deployment steps need root";
  auto deployed = DeployedMachine::make();
  ASSERT_TRUE(deployed);
  PlimServerOrganisation organisation(platform::win::computerName());
  ASSERT_TRUE(organisation.failure.empty()) << organisation.failure;
  ASSERT_EQ(runReadmeBlock(kMarker, {"PLIM_BUILD=" PLIM_BINARY_DIR,
                                     "PLIM_PREFIX=" + deployed->top + "/usr",
                                     "MACHINE_ROOT=" + deployed->machine}),
            0u);
  EXPECT_TRUE(shellHolds("systemctl start PlimServer && "
                         "[ \"$(systemctl show -p ActiveState --value PlimServer)\" = active ]"));
  EXPECT_TRUE(shellHolds("systemctl stop PlimServer && "
                         "[ \"$(systemctl show -p Result --value PlimServer)\" = success ]"));
  shellHolds("rm -rf /etc/systemd/system/PlimServer.service /etc/systemd/system/PlimServer.service.d "
             "&& systemctl daemon-reload");
}

} // namespace

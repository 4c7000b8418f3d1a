// server/tests/PlimServer_rpc_test.cpp - the PlimServer program under our own service manager
//
// Registers the program, starts it with StartService on a machine with an organisation
// (server ALPHA, its service mailbox "svc", both also in a directory on a private
// slapd, where the service finds them at start) and a stand-in Exchange store service, and
// checks what it leaves: the share folder and its files, the events, the task history,
// its dependencies, its answers to controls, an ICompServer request reaching its run
// thread from this process, and the exit codes of a clean stop and of failed starts.

#include "common/CompServerInterface.h"
#include "server/ServerShare.h"
#include "server/ServiceModule.h"
#include "server/ServiceParameters.h"
#include "server/tests/service_record_support.h"

#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"

// After the MAPI headers: the test programs' system headers define LOCK_WRITE.
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"

#include "platform/base/last_error.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;

// Upper bound of 60 seconds for each single wait on a service state, whether for running or for
// stopped.
constexpr DWORD kStartLimitMs = 60000;
constexpr const char *kStoreService = "MSExchangeIS";
// A failed start shows this code twice: as the return value of start() and as dwWin32ExitCode in
// the status from stopped().
constexpr DWORD kStartupFailed = 2136;

// A file that does not exist gives an empty string and no exception, so the tests can poll for a
// file the service has yet to write.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

using Sc = server_test::ScHandle;

using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectoryShape;

// The directory of the organisation: ALPHA in administrative group "Site", and the
// service mailbox the start-up looks for (the prefix and the group's name), whose
// directory name is the store's svc.
std::unique_ptr<platform::directory::testing::SlapdServer> &plimServerDirectory() {
  // One server lives across the whole suite: SetUpTestSuite fills the pointer and
  // TearDownTestSuite empties it. It stays null when slapd did not start, which SetUp checks.
  static std::unique_ptr<platform::directory::testing::SlapdServer> server;
  return server;
}

class PlimServerService : public comtest::ComMachines {
protected:
  static void SetUpTestSuite() {
    DirectoryOrganisation org(DirectoryShape::NewerTree);
    org.addSite("Site");
    org.addServer("Site", "ALPHA");
    DirectoryOrganisation::Mailbox svc;
    svc.alias = "PlimServerAdminSite";
    // The store is built later, inside a test, so its name for svc is composed by hand here. The
    // two must agree, because the first test expects the "Mailbox DN" setting to equal svcDn_.
    svc.legacyDn = org.siteDn("Site") + "/cn=Recipients/cn=svc";
    org.addMailbox("ALPHA", svc);
    // A directory mailbox that no store holds.
    org.addMailbox("ALPHA", "nostore");
    platform::directory::testing::SlapdOptions options;
    options.suffixes = {org.suffix()};
    options.initialLdif = org.ldif();
    auto started = platform::directory::testing::SlapdServer::start(options);
    // A failure here is recorded without ending the suite; the assertion in SetUp then stops each
    // test before it uses the null pointer.
    if (started)
      plimServerDirectory() = std::move(started.value());
    else
      ADD_FAILURE() << "slapd: " << started.detail();
  }
  static void TearDownTestSuite() { plimServerDirectory().reset(); }

  // The machine's directory servers: ALPHA's directory, or none that answers.
  void useDirectory(bool answering) {
    platform::directory::testing::DirectorySettingsLayout layout;
    // The second address is a loopback port on which no directory server is expected, so the
    // service finds its configured server unreachable.
    std::string uri = answering ? plimServerDirectory()->ldapiUri() : "ldap://127.0.0.1:1/";
    layout.servers = {{"ALPHA", uri}};
    layout.defaultServer = "ALPHA";
    auto written = platform::directory::testing::writeDirectorySettings(layout);
    ASSERT_TRUE(written) << written.detail();
  }

  void SetUp() override {
    // The base fixture goes first, because the paths below are built from its alpha and top.
    ComMachines::SetUp();
    ASSERT_TRUE(plimServerDirectory()) << "slapd did not start";
    useDirectory(true);
    std::error_code ignored;
    // Clears the share, so that files found there later come from the start under test.
    std::filesystem::remove_all(addins(), ignored);
    // Creates the service record that start(), control() and stopped() open by name.
    ASSERT_EQ(comtest::runProgram({PLIMSERVER_PROGRAM, "-Service"}), 0u);
    // Traces of the run thread are read back below.
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kTraceModeParameter, "flushed"));
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kTraceLevelParameter, 3));
    ASSERT_TRUE(
        WriteServiceParameterString(kParametersSubKey, kTracePathParameter, top + "/local"));
    // googletest runs TearDown even when an assertion above ended SetUp early, so manager_ can
    // still be null there and is checked before it is closed.
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // The compression service is handled first. After a good start it depends on MSExchangeIS, and
    // by the Windows service rules a service with running dependents cannot be stopped.
    for (const char *name : {kServiceName, kStoreService}) {
      Sc service(OpenServiceA(manager_, name, SERVICE_ALL_ACCESS));
      // Several tests never create the store service, so a missing record is normal here.
      if (!service.h)
        continue;
      SERVICE_STATUS status{};
      // The result is ignored because the service may have ended already, as after a failed start;
      // the wait below covers both cases.
      ControlService(service.h, SERVICE_CONTROL_STOP, &status);
      platform::win::waitForServiceStatus(service.h, SERVICE_STOPPED, kStartLimitMs);
      DeleteService(service.h);
    }
    EXPECT_EQ(comtest::runProgram({PLIMSERVER_PROGRAM, "-UnregServer"}), 0u);
    // Removes the parameters written by SetUp and by the test, so the next test does not inherit a
    // mailbox name or a trace mode.
    platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, kServiceKey);
    if (manager_)
      CloseServiceHandle(manager_);
    ComMachines::TearDown();
  }

  std::string addins() const { return alpha + "/shares/Add-ins"; }
  std::string folder() const { return addins() + "/" + kServerFolderName; }
  std::string events() const { return readFile(alpha + "/logs/EventLog.log"); }

  // The organisation's store: server ALPHA and the service's mailbox svc.
  void organisation() {
    // MAPI is held only while the store is built. A fatal assertion in this helper, as in
    // storeService() and useDirectory(), returns from the helper alone; the calling test goes on.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    {
      // The surrounding block ends the builder's life before MAPIUninitialize is called.
      auto opened = platform::mapi::StoreBuilder::open();
      ASSERT_TRUE(opened.ok()) << opened.detail();
      platform::mapi::StoreBuilder &builder = opened.value();
      ASSERT_EQ(builder.addServer("ALPHA"), S_OK);
      platform::mapi::UserLayout svc;
      svc.alias = "svc";
      svc.displayName = "Service Account";
      svc.admin = true;
      ASSERT_EQ(builder.addUser(svc), S_OK);
      // Kept for the comparison with the DN that the service writes to its settings file.
      svcDn_ = builder.userDn("svc");
    }
    MAPIUninitialize();
  }
  // The Exchange store service, stood in for by the platform's test service.
  void storeService() {
    // The record carries the Exchange service's name but runs the test program, which is enough
    // for a check that looks for the service by name.
    Sc store(CreateServiceA(manager_, kStoreService, "Exchange store", SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            SERVICE_TEST_PROGRAM, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(store.h, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(store.h, 0, nullptr)) << GetLastError();
    ASSERT_EQ(platform::win::waitForServiceStatus(store.h, SERVICE_RUNNING, kStartLimitMs),
              static_cast<DWORD>(NO_ERROR));
  }
  // Starts the service and waits for running (NO_ERROR) or for its end (its exit code).
  DWORD start(std::vector<const char *> arguments = {}) {
    // Errors from opening or starting the service come back through the same DWORD as the
    // service's exit code. A caller that compares with NO_ERROR or kStartupFailed therefore
    // notices these too.
    Sc service(OpenServiceA(manager_, kServiceName, SERVICE_ALL_ACCESS));
    if (!service.h)
      return GetLastError();
    // The arguments exclude the service name, which the service manager itself puts in front. An
    // empty list is passed as a null pointer with count 0.
    if (!StartServiceA(service.h, static_cast<DWORD>(arguments.size()),
                       arguments.empty() ? nullptr : arguments.data()))
      return GetLastError();
    return platform::win::waitForServiceStatus(service.h, SERVICE_RUNNING, kStartLimitMs);
  }
  SERVICE_STATUS control(DWORD code, BOOL *ok = nullptr) {
    Sc service(OpenServiceA(manager_, kServiceName, SERVICE_ALL_ACCESS));
    // Zeroed first: 0 is not a valid service state, so a call that fills nothing in cannot look
    // like SERVICE_RUNNING.
    SERVICE_STATUS status{};
    BOOL done = ControlService(service.h, code, &status);
    // Callers that leave out ok do not learn of a refused control and must check its effect in
    // another way.
    if (ok)
      *ok = done;
    return status;
  }
  SERVICE_STATUS_PROCESS stopped() {
    Sc service(OpenServiceA(manager_, kServiceName, SERVICE_ALL_ACCESS));
    // Returned even when the wait fails, since the expectation below does not end the function;
    // callers read dwWin32ExitCode from it.
    SERVICE_STATUS_PROCESS last{};
    EXPECT_EQ(platform::win::waitForServiceStatus(service.h, SERVICE_STOPPED, kStartLimitMs, &last),
              static_cast<DWORD>(NO_ERROR));
    return last;
  }
  std::string dependencies() { return server_test::recordedDependencies(); }

  SC_HANDLE manager_ = nullptr;
  // Empty until organisation() has run.
  std::string svcDn_;
};

// One running service carries the whole test: files and settings after the start, then controls,
// then a COM request, then the stop. The steps build on each other, and the logs grow throughout,
// so each check looks for a text that belongs to its own step.
TEST_F(PlimServerService, CleanStartSetsUpTheShareAnswersControlsAndStopsCleanly) {
  organisation();
  storeService();
  // Taken before the first start, since the service extends its own dependency list once it runs;
  // the longer list is checked further down.
  EXPECT_EQ(dependencies(), "RPCSS") << "as installed";
  ASSERT_EQ(start(), static_cast<DWORD>(NO_ERROR)) << readFile(folder() + "/CriticalError.txt");

  for (const char *file :
       {kSettingsFileName, kMailboxListFileName, kBrowseFileName, kCompressionFileName})
    EXPECT_TRUE(std::filesystem::exists(folder() + "/" + file)) << file;
  EXPECT_TRUE(std::filesystem::is_directory(folder() + "/logs"));
  std::string settings = folder() + "/" + kSettingsFileName;
  // The default of 0 makes a missing file or key fail the comparison.
  EXPECT_EQ(GetPrivateProfileIntA(kSettingsSection, kVersionKey, 0, settings.c_str()), 3u);
  // The server section comes from the directory; the logon below went by it.
  auto serverValue = [&](const char *key) {
    // A missing key reads as an empty string, which differs from each value expected below.
    char text[512] = "";
    GetPrivateProfileStringA("Server", key, "", text, sizeof text, settings.c_str());
    return std::string(text);
  };
  EXPECT_EQ(serverValue("Platinum"), "1");
  EXPECT_EQ(serverValue("SiteDN"), "/o=Org/ou=Site");
  EXPECT_EQ(serverValue("Mailbox Name"), "PlimServerAdminSite");
  EXPECT_EQ(serverValue("Mailbox DN"), svcDn_);
  // The exact value varies from run to run, so only a lower bound is tested; a missing key reads
  // as 0 and fails it.
  EXPECT_GT(
      GetPrivateProfileIntA(kSettingsSection, kServerAnyLastProcessedTimeKey, 0, settings.c_str()),
      1000000000u);
  // Written after the service reports running: waited for, bounded.
  EXPECT_TRUE(comtest::waitUntil([&] {
    return readFile(folder() + "/policy_status.log") == "No process started";
  })) << readFile(folder() + "/policy_status.log");
  EXPECT_FALSE(std::filesystem::exists(folder() + "/CriticalError.txt"));
  std::string history = readFile(folder() + "/TaskHistory.log");
  EXPECT_TRUE(contains(history, "Plim Compression Service started on 'ALPHA'")) << history;
  EXPECT_TRUE(contains(history, "Plim Compression Service connecting to 'ALPHA'")) << history;
  // Logged by the start. Its counterpart 0x40020202 is looked for after the stop.
  EXPECT_TRUE(contains(events(), "0x40020201")) << events();
  EXPECT_EQ(ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, ""), "ALPHA");
  // The Exchange server is this computer and its store service exists.
  EXPECT_TRUE(comtest::waitUntil([&] {
    return dependencies() == "RPCSS lanmanworkstation lanmanserver MSExchangeIS";
  })) << dependencies();

  SERVICE_STATUS status = control(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Compared for equality and not as a bit test: accepting pause or shutdown as well would fail.
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  // Codes from 128 to 255 are user-defined and are passed on to the service's handler. The service
  // answers this one with an event and has to keep running, because the COM request below still
  // needs it.
  control(200);
  EXPECT_TRUE(comtest::waitUntil([&] { return contains(events(), "0xC0020003"); })) << events();

  // A request from another process reaches the run thread, which logs on and ends.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // The interface pointer comes from another process, so its proxy must be known here before
  // CoCreateInstance asks for the interface.
  platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
  {
    // The block releases this pointer before CoUninitialize; a release after that would come too
    // late.
    ComPtr<ICompServer> server;
    ASSERT_EQ(CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ICompServer,
                               server.putVoid()),
              S_OK);
    // Starts at -1, so a call that returns S_OK without storing a value is not taken for "not
    // running".
    LONG running = -1;
    EXPECT_EQ(server->IsServerBatchCompressionRunning(&running), S_OK);
    EXPECT_EQ(running, 0);
    // S_OK only says that the request was taken. The work happens on the service's run thread, so
    // its outcome is read from the trace file.
    EXPECT_EQ(server->ServerBatchCompression(), S_OK);
    std::string trace = folder() + "/logs/PlimServiceTrace.log";
    EXPECT_TRUE(comtest::waitUntil([&] {
      return contains(readFile(trace), "TestGlobalSession session OK");
    })) << readFile(trace);
    // The trace line shows that the logon worked, not that the run is over. This second wait needs
    // a successful call and a value of 0 together, and it keeps the stop below from meeting a run
    // in progress.
    EXPECT_TRUE(comtest::waitUntil([&] {
      LONG now = -1;
      return server->IsServerBatchCompressionRunning(&now) == S_OK && now == 0;
    }));
  }
  CoUninitialize();

  BOOL ok = FALSE;
  control(SERVICE_CONTROL_STOP, &ok);
  EXPECT_TRUE(ok);
  SERVICE_STATUS_PROCESS last = stopped();
  // A clean stop gives 0, in contrast to the 2136 of a failed start.
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  // Read once and without polling, like the history below: both entries must be written before the
  // service reports that it has stopped.
  EXPECT_TRUE(contains(events(), "0x40020202")) << events();
  EXPECT_TRUE(
      contains(readFile(folder() + "/TaskHistory.log"), "Plim Compression Service stopped"));
}

// For each trace mode the service is started twice on the same logs folder. Round 1 shows what
// happens to files left by earlier runs, and round 2 shows what happens to the ".old" files that
// round 1 produced. For checkpoint_1, "last run" replaces "run before" as ".old" in round 1, and
// that file is gone after round 2.
TEST_F(PlimServerService, StartUpTraceMovesBesideTheMainTraceAndThreadTracesBecomeOld) {
  organisation();
  storeService();
  const std::string logs = folder() + "/logs";
  auto write = [](const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::string startup = logs + "/PlimServiceStartupTrace.log";
  const char *startupLine = "Plim Compression Service startup trace";
  // Written late in the start-up, so finding it shows that the startup trace is complete and not
  // just begun.
  const char *lateStartupLine = "BxMainThreadController entering message loop";
  struct Case {
    const char *mode;
    // Whether a main trace is expected. The startup trace is expected in both modes.
    bool mainTraced;
  } cases[] = {{"none", false}, {"flushed", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kTraceModeParameter, c.mode));
    std::error_code ignored;
    // Without this the second mode would begin with the ".old" files of the first, and the check
    // that round 1 leaves no old startup trace would fail.
    std::filesystem::remove_all(logs, ignored);
    ASSERT_TRUE(std::filesystem::create_directories(logs));
    // The two checkpoint files have different contents, so the checks can tell which of them
    // survived as ".old".
    write(logs + "/checkpoint_1.log", "last run");
    write(logs + "/checkpoint_1.log.old", "run before");
    // Has no ".old" beside it, which covers the rename with nothing to replace.
    write(logs + "/PlimServiceTrace_7.log", "thread");
    // The composite trace is the exception: both of its files are expected to disappear and not to
    // be kept as ".old".
    write(logs + "/PlimServiceTraceComposite.log", "composite");
    write(logs + "/PlimServiceTraceComposite.log.old", "composite");

    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(start(), static_cast<DWORD>(NO_ERROR)) << readFile(folder() + "/CriticalError.txt");
      const std::string mainFile = logs + "/PlimServiceTrace.log";
      // On the second start the first start's trace is already in place: the move is
      // seen only once that one has become ".old".
      EXPECT_TRUE(comtest::waitUntil([&] {
        // Read once per attempt, so both lines are looked for in the same state of the file.
        const std::string text = readFile(startup);
        return contains(text, startupLine) && contains(text, lateStartupLine) &&
               (round == 1 || contains(readFile(startup + ".old"), startupLine)) &&
               (!c.mainTraced || contains(readFile(mainFile), "Main Trace"));
      })) << readFile(startup);
      const std::string main = readFile(mainFile);
      // The startup lines belong in their own file. With mode "none" the main file may not exist,
      // and its text is then empty.
      EXPECT_FALSE(contains(main, startupLine)) << main;
      EXPECT_EQ(contains(main, "Plim Compression Service Main Trace"), c.mainTraced) << main;
      // The service must have stopped before the files are checked and before the next round can
      // start it again.
      control(SERVICE_CONTROL_STOP);
      stopped();
      if (round == 1) {
        // The logs folder held no startup trace before round 1, so there was nothing to keep.
        EXPECT_FALSE(std::filesystem::exists(startup + ".old"));
        EXPECT_EQ(readFile(logs + "/checkpoint_1.log.old"), "last run");
        EXPECT_FALSE(std::filesystem::exists(logs + "/checkpoint_1.log"));
        EXPECT_EQ(readFile(logs + "/PlimServiceTrace_7.log.old"), "thread");
        EXPECT_FALSE(std::filesystem::exists(logs + "/PlimServiceTrace_7.log"));
        for (const char *gone :
             {"PlimServiceTraceComposite.log", "PlimServiceTraceComposite.log.old"})
          EXPECT_FALSE(std::filesystem::exists(logs + "/" + gone)) << gone;
      } else {
        EXPECT_TRUE(contains(readFile(startup + ".old"), startupLine))
            << "the first start's trace is kept";
        // No new checkpoint_1.log was there for round 2 to rename, and the older copy is removed
        // instead of staying for good.
        EXPECT_FALSE(std::filesystem::exists(logs + "/checkpoint_1.log.old"))
            << "a trace is kept as .old once";
        EXPECT_FALSE(std::filesystem::exists(logs + "/PlimServiceTrace_7.log.old"));
      }
    }
  }
}

// Each row arranges one obstacle and expects the same exit code, so the report is what tells the
// causes apart. organisation() is not called, so no row has a store mailbox to log on with.
TEST_F(PlimServerService, FatalStartUpStepsEndWithExitCode2136AndTheirReport) {
  struct Case {
    const char *name;
    bool store;      // the store service stand-in runs
    bool shareBlock; // a file stands where the share folder goes
    // Null where CriticalError.txt is not checked, as when the share folder cannot be made.
    const char *text;
    // Looked for as a substring of the event log, so it may be message text or an event code.
    const char *event;
    bool noDirectory = false;      // no directory server answers
    // The one row that sets it names "nostore", which the directory knows but no store holds, so
    // the logon is what fails.
    const char *mailbox = nullptr; // the service mailbox named in the parameters
  } cases[] = {
      // Before the share exists: the report goes to the event log alone.
      {"no directory", false, false, nullptr, "Service failed to open LDAP port 389 on server",
       true},
      {"no store service", false, false, "Service failed to find Exchange server 'ALPHA'",
       "0xC0020204"},
      {"no mailbox to log on with", true, false, "Service failed to log into the Exchange server",
       "0x40020005", false, "nostore"},
      {"share folder blocked", true, true, nullptr, "0xC002020D"},
  };
  bool storeRunning = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine root: no shares folder yet.
    std::error_code ignored;
    // Also removes the previous row's CriticalError.txt, which could otherwise satisfy this row's
    // check; the event log goes for the same reason.
    std::filesystem::remove_all(alpha + "/shares", ignored);
    std::filesystem::remove(alpha + "/logs/EventLog.log", ignored);
    if (c.store && !storeRunning) {
      storeService();
      storeRunning = true;
    }
    useDirectory(!c.noDirectory);
    // Automatic mode is off exactly when a row names a mailbox. Both parameters are written for
    // each row, so neither carries over from the row before.
    ASSERT_TRUE(
        WriteServiceParameterInt(kParametersSubKey, kAutomaticModeParameter, c.mailbox ? 0 : 1));
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kMailboxNameParameter,
                                            c.mailbox ? c.mailbox : ""));
    if (c.shareBlock) {
      // The parent must exist before a plain file can take the Add-ins name; no folder can then be
      // created below it.
      std::filesystem::create_directories(alpha + "/shares");
      std::ofstream(addins()) << "not a folder";
    }
    // The service ends before it reports running, so start() returns its exit code.
    EXPECT_EQ(start(), kStartupFailed);
    if (c.text) {
      EXPECT_TRUE(contains(readFile(folder() + "/CriticalError.txt"), c.text))
          << readFile(folder() + "/CriticalError.txt");
    }
    EXPECT_TRUE(comtest::waitUntil([&] { return contains(events(), c.event); })) << events();
    SERVICE_STATUS_PROCESS last = stopped();
    EXPECT_EQ(last.dwWin32ExitCode, kStartupFailed);
    // Takes away the blocking file. In the other rows this path can be a filled folder, which
    // remove() leaves alone; the next pass clears it with the shares folder.
    std::filesystem::remove(addins(), ignored);
  }
}

// Traced by row: "-x" is passed over, and the star in "*SRV" is stripped, with the LDAP server
// emptied and the port set to 0. A plain "SRV" fills an empty LDAP server but leaves an existing
// "LD" alone. Without arguments the server is ALPHA and the LDAP server stays empty.
TEST_F(PlimServerService, StartArgumentsNameTheServerAndSetTheDirectoryParameters) {
  struct Case {
    std::vector<const char *> arguments;
    const char *ldapBefore;
    const char *server;
    const char *ldapAfter;
    int portAfter; // -1: not written
  } cases[] = {
      {{"-x", "*SRV"}, "LD", "SRV", "", 0},
      {{"SRV"}, "", "SRV", "SRV", -1},
      {{"SRV"}, "LD", "SRV", "LD", -1},
      {{}, "", "ALPHA", "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server);
    HKEY key = nullptr;
    std::string parameters = std::string(kServiceKey) + "\\" + kParametersSubKey;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameters.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // Values left by the row before would hide a start that writes nothing. The results are
    // ignored, since the values may not exist yet.
    RegDeleteValueA(key, kVoskServerParameter);
    RegDeleteValueA(key, kLdapPortParameter);
    RegCloseKey(key);
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kLdapServerParameter, c.ldapBefore));
    // No store service runs: each start ends early, after the parameters are written.
    EXPECT_EQ(start(c.arguments), kStartupFailed);
    // The service must be fully stopped before its parameters are read and before the next row
    // starts it.
    stopped();
    EXPECT_EQ(ReadServiceParameterString(kParametersSubKey, kVoskServerParameter, ""), c.server);
    // The default "?" separates a missing value from an empty one, which two of the rows expect.
    EXPECT_EQ(ReadServiceParameterString(kParametersSubKey, kLdapServerParameter, "?"),
              c.ldapAfter);
    EXPECT_EQ(ReadServiceParameterInt(kParametersSubKey, kLdapPortParameter, -1), c.portAfter);
  }
}

// Follows the registration through its forms: as a service by the fixture, then as a plain COM
// server, then removed. The order matters, because the later checks look for what the earlier form
// left behind.
TEST_F(PlimServerService, RegistrationLeavesTheClassKeysAndTheServiceRecordItSays) {
  auto exists = [](HKEY root, const std::string &path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  };
  auto appIdValue = [](const char *name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID\\{C624E628-5DCC-499B-8F55-5DA544304E39}", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
      return std::string("<no key>");
    char data[128] = {};
    // One byte less than the zeroed buffer, so the text is terminated even if the stored value is
    // not.
    DWORD size = sizeof data - 1, type = 0;
    LONG read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS ? std::string(data) : std::string("<none>");
  };
  const std::string clsid = "CLSID\\{EABB2E8E-188E-443C-B06A-56EE7B88B5D3}";
  // Installed by the fixture with -Service.
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, kServiceKey));
  EXPECT_EQ(appIdValue("LocalService"), "PlimServer");
  EXPECT_EQ(appIdValue("ServiceParameters"), "-Service");
  EXPECT_EQ(ReadServiceParameterDword(kParametersSubKey, kTraceParameter), DWORD{0});
  {
    Sc service(OpenServiceA(manager_, kServiceName, SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service.h);
    DWORD needed = 0;
    // Called without a buffer, it must fail and report the size needed; the second call uses that
    // size.
    EXPECT_FALSE(QueryServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed));
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(QueryServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                     needed, &needed));
    // Points into buffer, so it is valid only while buffer lives, and it is null when no
    // description is set.
    const char *description =
        reinterpret_cast<SERVICE_DESCRIPTIONA *>(buffer.data())->lpDescription;
    EXPECT_STREQ(description ? description : "", kServiceDescription);
    // The program's MAPI registration, as its start writes it, written while installing.
    HKEY apps = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "Software\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps", 0,
                            KEY_READ, &apps),
              ERROR_SUCCESS);
    // Owns the key from here on, so it is closed even when an assertion leaves the test early.
    platform::win::UniqueKey held(apps);
    DWORD type = 0, size = 0;
    // No data buffer is passed: only the presence and the type of the value matter.
    EXPECT_EQ(RegQueryValueExA(apps, "PlimServer.EXE", nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD{REG_SZ});
  }
  {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PlimServer", 0,
                      KEY_READ, &key),
        ERROR_SUCCESS);
    platform::win::UniqueKey held(key);
    char file[MAX_PATH] = {};
    DWORD size = sizeof file - 1, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE *>(file), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD{REG_EXPAND_SZ});
    // The message file is expected in the program's own folder, so the two have to be installed
    // together.
    EXPECT_EQ(std::filesystem::path(file),
              std::filesystem::path(PLIMSERVER_PROGRAM).parent_path() / "BxMsgs.dll");
    DWORD types = 0;
    // Set again because the query above left the length of the file name in it.
    size = sizeof types;
    ASSERT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type,
                               reinterpret_cast<BYTE *>(&types), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD{REG_DWORD});
    // The sum of the Windows event types error (1), warning (2) and information (4).
    EXPECT_EQ(types, DWORD{7});
  }

  // The two forms differ in prefix and in letter case, and both must be accepted. The second pass
  // runs on a machine already switched to a plain server, so registering again must work as well.
  for (const char *form : {"/RegServer", "-regserver"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(comtest::runProgram({PLIMSERVER_PROGRAM, form}), 0u);
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kServiceKey)) << "the service record is removed";
    // Without this value COM launches the program itself instead of starting a service;
    // LocalServer32 below names that program.
    EXPECT_EQ(appIdValue("LocalService"), "<none>");
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, clsid + "\\LocalServer32"));
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "CompServer.CompServer\\CurVer"));
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "CompServer.CompServer.1\\CLSID"));
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "AppID\\PlimServer.EXE"));
  }
  ASSERT_EQ(comtest::runProgram({PLIMSERVER_PROGRAM, "/UnregServer"}), 0u);
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, clsid));
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, "CompServer.CompServer"));
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, "CompServer.CompServer.1"));
  // Unregistering must remove the program's own entries and leave the shared parent key in place.
  EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "CLSID")) << "kept keys stay";
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kServiceKey));
  // The fixture's own clean-up registers nothing more.
  ASSERT_EQ(comtest::runProgram({PLIMSERVER_PROGRAM, "-Service"}), 0u);
}

} // namespace

// server/demo/main/webmail_demo.cpp - web mail on the main job's demo organisation, for a person to try
//
// Lays out two private machine roots, as a deployment has them: the back end ALPHA, with
// the demo organisation of the main job (its stores in a folder of the host account's
// group) and a password for alice, bob and carol (made for this run and printed), where
// the web-mail service PnOWAService is started through our service manager (with the
// stand-in of the Exchange store service it needs); and the front end FRONT, with
// PnWC_Server registered by its scripts, directory settings of its own and the web-mail
// host, run as its own unprivileged account (nobody) on a free port of 127.0.0.1 with a
// certificate of a throw-away certificate authority. The host reaches the service over
// TCP (the deployment key of both roots names the account) and the mailboxes through the
// network map. It prints the address to open, the users and their passwords and the
// authority's certificate to trust (or the browser's flag that trusts the host's key
// alone), and runs until Ctrl-C (SIGINT) or SIGTERM; then everything started is stopped
// and the machine roots removed.
//   webmail_demo            (as root)
// Exit status: 0 after a stop, 1 when a step failed.

#include "server/demo/BatchDemoOrganisation.h"

#include "webmail/service/PnOWAServiceModule.h"

#include "platform/com/activation.h"
#include "platform/com/registration.h"
#include "platform/com/rpc.h"
#include "platform/directory/testing/metabase_nodes.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/registry_hive_files.h"
#include "platform/win/service_control.h"
#include "platform/win/temp.h"
#include "platform/win/tests/native_test_support.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include "platform/win/process.h"
#include "platform/win/sync.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::runTool;
using platform::zipkit::testing::writeFileBytes;

constexpr DWORD kServiceLimitMs = 60000;
// The front end's own account for the host; its group shares the back end's stores.
constexpr const char *kHostAccount = "nobody";
constexpr const char *kFrontEnd = "FRONT";

int fail(const std::string &what) {
  std::printf("FAILED: %s\n", what.c_str());
  return 1;
}

std::string newPassword() {
  static const char kLetters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device random; // the system's randomness
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += kLetters[pick(random)];
  return text;
}

bool setParameter(const char *name, const std::string &value) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE,
                    (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                    &key) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool setNumber(const char *name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE,
                    (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                    &key) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                           sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// The two services of the demo, stopped and deleted again on every path.
class Services {
public:
  ~Services() { stop(); }
  bool start(const std::string &root) {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_)
      return false;
    SC_HANDLE store = CreateServiceA(manager_, "MSExchangeIS", "Exchange store", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, STORE_STANDIN_PROGRAM, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    if (!store)
      return false;
    CloseServiceHandle(store);
    made_.push_back("MSExchangeIS");
    const std::string path = std::string("\"") + PNOWASERVICE_PROGRAM + "\"";
    SC_HANDLE owa = CreateServiceA(manager_, kServiceName, "PnOWA Service", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    if (!owa)
      return false;
    CloseServiceHandle(owa);
    made_.push_back(kServiceName);
    const char *server = BatchDemoOrganisation::kServer;
    if (!setParameter(kVoskServerValue, server) || !setParameter(kFrontServerValue, kFrontEnd) ||
        !setParameter(kLdapServerValue, server) ||
        !setParameter(kFrontEndAccountsValue, kHostAccount) ||
        !setParameter(kMailboxNameValue, BatchDemoOrganisation::kServiceMailbox) ||
        !setNumber(kAutomaticModeValue, 0) || !setParameter(kTracePathValue, root + "/logs/"))
      return false;
    return startOne("MSExchangeIS") && startOne(kServiceName);
  }
  void stop() {
    if (!manager_)
      return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (SC_HANDLE service = OpenServiceA(manager_, it->c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::win::waitForServiceStatus(service, SERVICE_STOPPED, kServiceLimitMs);
        DeleteService(service);
        CloseServiceHandle(service);
      }
    }
    made_.clear();
    CloseServiceHandle(manager_);
    manager_ = nullptr;
  }

private:
  bool startOne(const char *name) {
    SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    if (!service)
      return false;
    bool ok = StartServiceA(service, 0, nullptr) &&
              platform::win::waitForServiceStatus(service, SERVICE_RUNNING, kServiceLimitMs) ==
                  NO_ERROR;
    CloseServiceHandle(service);
    return ok;
  }
  SC_HANDLE manager_ = nullptr;
  std::vector<std::string> made_;
};

} // namespace

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto top = platform::win::TempDirectory::create(std::filesystem::temp_directory_path().string(),
                                                  "plim-webmaildemo");
  if (!top)
    return fail("a private machine root: " + top.detail());
  std::string root;
  if (!BatchDemoOrganisation::EnterMachine(top.value().path(), &root))
    return fail("laying out the machine root");
  const auto account = platform::testing::accountIds(kHostAccount);
  if (!account)
    return fail(std::string("no account ") + kHostAccount + " for the web-mail host");
  const unsigned hostUid = account->uid;
  const unsigned hostGid = account->gid;
  const std::string front = top.value().path() + "/" + kFrontEnd;
  std::filesystem::create_directories(front);
  std::ofstream(top.value().path() + "/network.map", std::ios::app)
      << kFrontEnd << "=" << front << "\n";
  platform::win::reloadNetworkMap();
  // The back end's stores, shared with the host account's group; the roots reachable.
  const std::string stores = root + "/mapi";
  std::error_code opened;
  std::filesystem::permissions(top.value().path(), std::filesystem::perms(0755), opened);
  if (opened || !platform::testing::makeFolderOf(stores, 0, hostGid, 02770))
    return fail("the store group's folder " + stores);
  // The compression service's folder on the share, where the demo keeps its settings.
  const std::string share = root + "/shares/Add-ins/PlimServer";
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr))
    return fail("the ZIP kit");
  MAPIInitialize(nullptr);
  auto organisation = BatchDemoOrganisation::Build(share);
  if (!organisation)
    return fail("building the demo organisation: " + organisation.detail());
  std::vector<std::pair<std::string, std::string>> users;
  for (const char *alias : {"alice", "bob", "carol"}) {
    users.emplace_back(alias, newPassword());
    if (users.back().second.empty())
      return fail("no randomness for the passwords");
    if (auto set = organisation.value()->SetPassword(alias, users.back().second); !set)
      return fail(std::string("the password of ") + alias + ": " + set.detail());
  }

  // The front end: PnWC_Server where a web-mail installation keeps it, registered there;
  // directory settings of its own (over TCP, the reader's identity); the host's account
  // as its web site's anonymous account, and its folders; the deployment key.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  platform::win::setMachineRoot(front);
  auto giveToHost = [&](const std::string &path, unsigned mode) {
    return platform::testing::giveTo(path, hostUid, hostGid, mode);
  };
  platform::directory::testing::DirectorySettingsLayout settings;
  const auto &directory = organisation.value()->Directory();
  settings.servers = {{BatchDemoOrganisation::kServer, directory.ldapUri()}};
  settings.defaultServer = BatchDemoOrganisation::kServer;
  settings.bindDn = directory.readerDn();
  settings.password = directory.readerPassword();
  if (!platform::directory::testing::writeDirectorySettings(settings) ||
      !giveToHost(front + "/directory.ini", 0600) ||
      platform::win::makeUserHiveFolder(hostUid) != 0 ||
      FAILED(platform::directory::testing::setAnonymousAccount(
          kFrontEnd, std::string(kFrontEnd) + "\\" + kHostAccount)))
    return fail("the front end's settings");
  // Its Add-ins share, with the central client settings the pages read.
  std::error_code copied;
  std::filesystem::create_directories(front + "/shares/Add-ins", copied);
  std::filesystem::copy(root + "/shares/Add-ins/Tessaly", front + "/shares/Add-ins/Tessaly",
                        std::filesystem::copy_options::recursive, copied);
  if (copied)
    return fail("the front end's share: " + copied.message());
  for (const char *own : {"/mapi", "/temp", "/host"})
    if (!platform::testing::makeFolderOf(front + own, hostUid, hostGid, 0700))
      return fail("the host's folder " + front + own);
  std::filesystem::create_directories(front + "/com");
  if (FAILED(platform::com::createDeploymentKey(root, {kHostAccount})) ||
      !std::filesystem::copy_file(root + "/com/rpc.key", front + "/com/rpc.key") ||
      !giveToHost(front + "/com/rpc.key", 0600))
    return fail("the deployment key");
  const std::string library = front + "/webdata/usa/bin/PnWC_Server.so";
  std::filesystem::create_directories(std::filesystem::path(library).parent_path());
  std::filesystem::copy_file(PNWC_SERVER_MODULE, library);
  std::filesystem::permissions(library, std::filesystem::perms(0644));
  platform::com::RegistryReplacement module{"MODULE", library};
  for (const char *script : {"PnWC_Server.rgs", "UpdateStatus.rgs"})
    if (FAILED(platform::com::applyRegistryScript(
            readFileBytes(std::string(PLIM_SOURCE_DIR) + "/webmail/serverobjects/" + script), true,
            {&module, 1})))
      return fail(std::string("registering PnWC_Server (") + script + ")");
  platform::win::setMachineRoot(root);

  Services services;
  if (!services.start(root))
    return fail("starting PnOWAService: " +
                readFileBytes(front + "/shares/Add-ins/PnOwa/CriticalError.txt") +
                readFileBytes(root + "/logs/EventLog.log"));

  const std::string certs = top.value().path();
  writeFileBytes(certs + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            certs + "/ca.key", "-out", certs + "/ca.pem", "-days", "2", "-subj",
            "/CN=Web mail demo CA"},
           {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", certs + "/server.key",
            "-out", certs + "/server.csr", "-subj", "/CN=127.0.0.1"},
           {"openssl", "x509", "-req", "-in", certs + "/server.csr", "-CA", certs + "/ca.pem",
            "-CAkey", certs + "/ca.key", "-CAcreateserial", "-out", certs + "/server.pem", "-days",
            "2", "-extfile", certs + "/server.ext"}})
    if (runTool(step).exitCode != 0)
      return fail("openssl " + step[1]);
  if (!giveToHost(certs + "/server.key", 0600))
    return fail("the host's key");
  auto spki = runTool({"sh", "-c",
                       "openssl x509 -pubkey -noout -in \"$1\" | openssl pkey -pubin -outform der |"
                       " openssl dgst -sha256 -binary | base64",
                       "sh", certs + "/server.pem"});

  const std::string portFile = front + "/host/port";
  std::string command = std::string("\"") + WEBMAIL_HOST_PROGRAM + "\" --cert \"" + certs +
                        "/server.pem\" --key \"" + certs + "/server.key\" --web-root \"" +
                        PLIM_SOURCE_DIR + "/resources/webmail\" --port-file \"" + portFile +
                        "\" --machine-root \"" + front + "\" --user " + kHostAccount;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION host{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &host))
    return fail("starting the web-mail host");
  std::string port;
  for (int i = 0; i < 300 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream(portFile) >> port;
  }
  int status = 0;
  if (port.empty()) {
    status = fail("the web-mail host did not start");
  } else {
    std::printf("Web mail on the demo organisation: the back end %s (its stores, PnOWAService\n"
                "running) and the front end %s (the web-mail host, as %s), two machine roots\n"
                "in %s.\n\nOpen https://127.0.0.1:%s/\n\n",
                BatchDemoOrganisation::kServer, kFrontEnd, kHostAccount,
                top.value().path().c_str(), port.c_str());
    for (const auto &[alias, password] : users)
      std::printf("  user %-6s password %s\n", alias.c_str(), password.c_str());
    std::printf("\nThe host's certificate is signed by %s/ca.pem (a throw-away authority of\n"
                "this run); chromium trusts the host's key alone with\n"
                "  --ignore-certificate-errors-spki-list=%s"
                "\nCtrl-C stops everything.\n",
                certs.c_str(), spki.output.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
  }
  TerminateProcess(host.hProcess, 0);
  WaitForSingleObject(host.hProcess, 10000);
  CloseHandle(host.hThread);
  CloseHandle(host.hProcess);
  services.stop();
  organisation.value().reset();
  MAPIUninitialize();
  CoUninitialize();
  std::printf("Stopped.\n");
  return status;
}

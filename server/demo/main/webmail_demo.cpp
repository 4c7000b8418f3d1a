// server/demo/main/webmail_demo.cpp - web mail on the main job's demo organisation, for a person to try
//
// Makes a private machine root (ALPHA), builds the demo organisation of the main job in
// it with a password for alice, bob and carol (made for this run and printed), starts
// the web-mail service PnOWAService through our service manager (with the stand-in of
// the Exchange store service it needs), registers PnWC_Server by its scripts, makes a
// throw-away certificate authority and a certificate for 127.0.0.1, and starts the
// web-mail host on a free port. It prints the address to open, the users and their
// passwords and the authority's certificate to trust (or the browser's flag that trusts
// the host's key alone), and runs until Ctrl-C (SIGINT) or SIGTERM; then everything
// started is stopped and the machine root removed.
//   webmail_demo            (as root)
// Exit status: 0 after a stop, 1 when a step failed.

#include "server/demo/BatchDemoOrganisation.h"

#include "webmail/service/PnOWAServiceModule.h"

#include "platform/com/registration.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/temp.h"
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
    if (!setParameter(kVoskServerValue, server) || !setParameter(kFrontServerValue, server) ||
        !setParameter(kLdapServerValue, server) || !setParameter(kFrontEndAccountsValue, "root") ||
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

  // The front end's objects: PnWC_Server where a web-mail installation keeps it.
  const std::string library = root + "/webdata/usa/bin/PnWC_Server.so";
  std::filesystem::create_directories(std::filesystem::path(library).parent_path());
  std::filesystem::copy_file(PNWC_SERVER_MODULE, library);
  std::filesystem::permissions(library, std::filesystem::perms(0644));
  platform::com::RegistryReplacement module{"MODULE", library};
  for (const char *script : {"PnWC_Server.rgs", "UpdateStatus.rgs"})
    if (FAILED(platform::com::applyRegistryScript(
            readFileBytes(std::string(PLIM_SOURCE_DIR) + "/webmail/serverobjects/" + script), true,
            {&module, 1})))
      return fail(std::string("registering PnWC_Server (") + script + ")");

  Services services;
  if (!services.start(root))
    return fail("starting PnOWAService (see " + root + "/logs and the share's PnOwa folder)");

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
  auto spki = runTool({"sh", "-c",
                       "openssl x509 -pubkey -noout -in \"$1\" | openssl pkey -pubin -outform der |"
                       " openssl dgst -sha256 -binary | base64",
                       "sh", certs + "/server.pem"});

  const std::string portFile = certs + "/port";
  std::string command = std::string("\"") + WEBMAIL_HOST_PROGRAM + "\" --cert \"" + certs +
                        "/server.pem\" --key \"" + certs + "/server.key\" --web-root \"" +
                        PLIM_SOURCE_DIR + "/resources/webmail\" --port-file \"" + portFile + "\"";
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
    std::printf("Web mail on the demo organisation (server %s, PnOWAService running).\n\n"
                "Open https://127.0.0.1:%s/\n\n",
                BatchDemoOrganisation::kServer, port.c_str());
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
  std::printf("Stopped.\n");
  return status;
}

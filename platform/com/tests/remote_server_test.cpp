// platform/com/tests/remote_server_test.cpp - a server on another machine, over TCP
//
// Also: the account a class of another machine runs as is that machine's registration's
// word, not the caller's own machine's.

#include "platform/com/activation.h"

#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/publication_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

HRESULT createOn(const char16_t *machine, ComPtr<ITestServer> *server) {
  std::u16string name(machine);
  COSERVERINFO info{0, name.data(), nullptr, 0};
  MULTI_QI result{&IID_ITestServer, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(CLSID_ComTestLocal, nullptr, CLSCTX_ALL, &info, 1, &result);
  if (SUCCEEDED(hr) && SUCCEEDED(result.hr))
    server->attach(static_cast<ITestServer *>(result.pItf));
  return FAILED(hr) ? hr : result.hr;
}

// The client runs as a program of its own on ALPHA: as nobody when this process is root,
// since no caller over TCP may be root.
class RemoteServer : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
    std::filesystem::remove(platform::com::detail::deploymentKeyPath(alpha));
    std::filesystem::remove(platform::com::detail::deploymentKeyPath(beta));
    ASSERT_EQ(platform::com::createDeploymentKey(beta, {clientAccount()}), S_OK);
    copyKey(beta, alpha);
    startServer();
  }
  void TearDown() override {
    stopServer();
    CoUninitialize();
    ComMachines::TearDown();
  }
  // The server runs on BETA, started there (as its service manager would), admitting
  // the client's account.
  void startServer() {
    platform::win::ProcessStart start;
    start.arguments = {COM_TEST_LOCAL_SERVER, "--allow-user", clientAccount()};
    start.environment = platform::win::environmentWith({"MACHINE_ROOT=" + beta});
    auto process = platform::win::startProcess(start);
    ASSERT_TRUE(process.ok());
    server_.reset(*process);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!platform::com::detail::readPublication(beta, CLSID_ComTestLocal).ok() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(platform::com::detail::readPublication(beta, CLSID_ComTestLocal).ok());
  }
  void stopServer() {
    if (server_) {
      TerminateProcess(server_.get(), 0);
      WaitForSingleObject(server_.get(), 10000);
    }
    server_.reset();
    // A server that was killed leaves its publication, which the next start replaces.
    std::filesystem::remove(platform::com::detail::publicationPath(beta, CLSID_ComTestLocal));
  }
  static std::string clientAccount() {
    return ::geteuid() == 0 ? "nobody" : platform::com::detail::userNameOf(::geteuid());
  }
  // A copy of one machine's key file on another, its client's own.
  static void copyKey(const std::string &from, const std::string &to) {
    std::string target = platform::com::detail::deploymentKeyPath(to);
    std::filesystem::create_directories(to + "/com");
    std::filesystem::copy_file(platform::com::detail::deploymentKeyPath(from), target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(target.c_str(), comtest::kNobody, comtest::kNobody), 0);
    }
  }
  // What the client program printed calling `machine` (see test_client.cpp).
  static std::string clientOutput(const std::string &machine) {
    std::vector<std::string> arguments{COM_TEST_CLIENT, "remote", machine};
    return comtest::runCaptured(arguments, ::geteuid() == 0).value_or("");
  }
  static std::string line(const std::string &output, const std::string &name) {
    size_t at = output.find(name + " ");
    if (at == std::string::npos)
      return "";
    size_t end = output.find('\n', at);
    return output.substr(at + name.size() + 1, end - at - name.size() - 1);
  }
  platform::win::UniqueHandle server_;
};

class ComMachinesOnly : public comtest::ComMachines {};

TEST_F(RemoteServer, CallsTravelOverTcpWithTheCallersMachine) {
  std::string output = clientOutput("beta");
  ASSERT_EQ(comtest::printedResult(output), S_OK) << "machine names match without case\n"
                                                  << output;
  EXPECT_EQ(line(output, "caller"), "ALPHA\\" + clientAccount())
      << "the server sees the calling machine and user";
  EXPECT_EQ(line(output, "pid"), std::to_string(platform::win::processIdOf(server_.get())));
}

TEST_F(RemoteServer, ACallerWithoutTheKeyOrItsClaimIsRefusedBeforeAnyCall) {
  // The client machine holds another deployment's key.
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(alpha));
  ASSERT_EQ(platform::com::createDeploymentKey(alpha, {clientAccount()}), S_OK);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(platform::com::detail::deploymentKeyPath(alpha).c_str(), comtest::kNobody,
                      comtest::kNobody),
              0);
  }
  EXPECT_EQ(comtest::printedResult(clientOutput("BETA")), E_ACCESSDENIED)
      << "the server refuses its MAC";
  // One whose key file others can read does not even try.
  copyKey(beta, alpha);
  ::chmod(platform::com::detail::deploymentKeyPath(alpha).c_str(), 0640);
  EXPECT_EQ(comtest::printedResult(clientOutput("BETA")), E_ACCESSDENIED);
  ::chmod(platform::com::detail::deploymentKeyPath(alpha).c_str(), 0600);
  // The right key, but the server's copy lets its holders claim other accounts only.
  stopServer();
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(beta));
  {
    std::ifstream in(platform::com::detail::deploymentKeyPath(alpha));
    std::string key;
    std::getline(in, key);
    std::ofstream(platform::com::detail::deploymentKeyPath(beta)) << key << "\nalice\n";
    ::chmod(platform::com::detail::deploymentKeyPath(beta).c_str(), 0600);
  }
  startServer();
  EXPECT_EQ(comtest::printedResult(clientOutput("BETA")), E_ACCESSDENIED)
      << "a name the key does not claim";

  stopServer();
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(beta));
  copyKey(alpha, beta);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(platform::com::detail::deploymentKeyPath(beta).c_str(), 0, 0), 0);
  }
  startServer();
  std::string output = clientOutput("BETA");
  ASSERT_EQ(comtest::printedResult(output), S_OK) << output;
  EXPECT_EQ(line(output, "calls"), "0") << "nothing of the server ran for the refused callers";
}

// Root's name, even in the key file, is no remote caller's: a root client is refused.
TEST_F(RemoteServer, NoCallerOverTcpIsRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to be the client";
  stopServer();
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(beta));
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(alpha));
  ASSERT_EQ(platform::com::createDeploymentKey(beta, {"root", clientAccount()}), S_OK);
  copyKey(beta, alpha);
  ASSERT_EQ(::chown(platform::com::detail::deploymentKeyPath(alpha).c_str(), 0, 0), 0);
  startServer();
  ComPtr<ITestServer> server;
  EXPECT_EQ(createOn(u"BETA", &server), E_ACCESSDENIED);
}

TEST_F(RemoteServer, UnknownOrSilentMachinesAreUnavailable) {
  EXPECT_EQ(comtest::printedResult(clientOutput("GAMMA")),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  TerminateProcess(server_.get(), 0); // its publication stays
  WaitForSingleObject(server_.get(), 10000);
  EXPECT_EQ(comtest::printedResult(clientOutput("BETA")),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))
      << "a published server that has gone";
}

// BETA registers a class as its service's, which runs as nobody there; ALPHA, where the
// class is not registered, finds nobody's publication on BETA (as BETA's service
// manager would say), not one of its own accounts'.
TEST_F(ComMachinesOnly, AnotherMachinesClassRunsAsItsRegistrationThereSays) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to publish as another account";
  const std::string clsid = "{6A1B7C2D-3E4F-4A5B-9C6D-7E8F9A0B1C2D}";
  const std::string appId = "{0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E}";
  platform::win::setMachineRoot(beta);
  auto setText = [](HKEY top, const std::string &path, const char *name, const std::string &text) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyA(top, path.c_str(), key.put()), ERROR_SUCCESS) << path;
    ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  };
  setText(HKEY_CLASSES_ROOT, "CLSID\\" + clsid, "AppID", appId);
  setText(HKEY_CLASSES_ROOT, "AppID\\" + appId, "LocalService", "Served");
  setText(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Served", "ObjectName",
          "nobody");
  platform::win::setMachineRoot(alpha);
  const std::string folder = beta + "/com/classes/nobody";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/" + clsid;
  std::ofstream(file) << "pid " << ::getpid() << "\nunix " << beta
                      << "/com/endpoints/nobody/1.sock\ntcp 127.0.0.1 4242\n";
  for (const std::string &path : {beta + "/com", beta + "/com/classes"})
    ::chmod(path.c_str(), 0755);
  ASSERT_EQ(::chown(folder.c_str(), comtest::kNobody, comtest::kNobody), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(file.c_str(), comtest::kNobody, comtest::kNobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  auto parsed = platform::com::parseGuid(clsid);
  ASSERT_TRUE(parsed);
  auto publication = platform::com::detail::readPublication(beta, *parsed);
  ASSERT_TRUE(publication.ok()) << publication.detail();
  EXPECT_EQ(publication->tcpPort, 4242);
  EXPECT_EQ(publication->ownerUid, static_cast<long>(comtest::kNobody));
}

} // namespace

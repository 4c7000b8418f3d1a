// platform/com/tests/remote_server_test.cpp - a server on another machine, over TCP

#include "platform/com/activation.h"

#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

class RemoteServer : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
    std::filesystem::remove(platform::com::detail::deploymentKeyPath(alpha));
    std::filesystem::remove(platform::com::detail::deploymentKeyPath(beta));
    ASSERT_EQ(platform::com::createDeploymentKey(beta), S_OK);
    copyKey(beta, alpha);
    // The server runs on BETA, started there (as its service manager would).
    platform::win::ProcessStart start;
    start.arguments = {COM_TEST_LOCAL_SERVER};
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
  void TearDown() override {
    if (server_) {
      TerminateProcess(server_.get(), 0);
      WaitForSingleObject(server_.get(), 10000);
    }
    std::filesystem::remove(platform::com::detail::publicationPath(beta, CLSID_ComTestLocal));
    CoUninitialize();
    ComMachines::TearDown();
  }
  static void copyKey(const std::string &from, const std::string &to) {
    std::string target = platform::com::detail::deploymentKeyPath(to);
    std::filesystem::create_directories(to + "/com");
    std::filesystem::copy_file(platform::com::detail::deploymentKeyPath(from), target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0600);
  }
  static HRESULT createOn(const char16_t *machine, ComPtr<ITestServer> *server) {
    std::u16string name(machine);
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI result{&IID_ITestServer, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(CLSID_ComTestLocal, nullptr, CLSCTX_ALL, &info, 1, &result);
    if (SUCCEEDED(hr) && SUCCEEDED(result.hr))
      server->attach(static_cast<ITestServer *>(result.pItf));
    return FAILED(hr) ? hr : result.hr;
  }
  platform::win::UniqueHandle server_;
};

TEST_F(RemoteServer, CallsTravelOverTcpWithTheCallersMachine) {
  ComPtr<ITestServer> server;
  ASSERT_EQ(createOn(u"beta", &server), S_OK) << "machine names match without case";
  Bstr caller;
  ASSERT_EQ(server->get_CallerName(caller.put()), S_OK);
  EXPECT_EQ(caller.toUtf8(), "ALPHA\\" + platform::com::detail::userNameOf(::geteuid()))
      << "the server sees the calling machine and user";

  std::vector<BYTE> bytes(1 << 20);
  std::mt19937 random(5);
  for (auto &byte : bytes)
    byte = static_cast<BYTE>(random());
  Variant sent = Variant::fromBytes(bytes);
  Variant back;
  ASSERT_EQ(server->EchoBytes(sent, &back), S_OK);
  EXPECT_EQ(*platform::com::bytesOfVariant(back), bytes) << "a megabyte, byte-exact";
  LONG pid = 0;
  ASSERT_EQ(server->get_ProcessId(&pid), S_OK);
  EXPECT_EQ(pid, platform::win::processIdOf(server_.get()));
}

TEST_F(RemoteServer, ACallerWithoutTheKeyIsRefusedBeforeAnyCall) {
  // The client machine holds another deployment's key.
  std::filesystem::remove(platform::com::detail::deploymentKeyPath(alpha));
  ASSERT_EQ(platform::com::createDeploymentKey(alpha), S_OK);
  ComPtr<ITestServer> server;
  EXPECT_EQ(createOn(u"BETA", &server), E_ACCESSDENIED) << "the server refuses its MAC";
  // And one whose key file others can read does not even try.
  copyKey(beta, alpha);
  ::chmod(platform::com::detail::deploymentKeyPath(alpha).c_str(), 0640);
  EXPECT_EQ(createOn(u"BETA", &server), E_ACCESSDENIED);
  ::chmod(platform::com::detail::deploymentKeyPath(alpha).c_str(), 0600);

  ASSERT_EQ(createOn(u"BETA", &server), S_OK);
  LONG calls = -1;
  ASSERT_EQ(server->get_CallCount(&calls), S_OK);
  EXPECT_EQ(calls, 0) << "nothing of the server ran for the refused callers";
}

TEST_F(RemoteServer, UnknownOrSilentMachinesAreUnavailable) {
  ComPtr<ITestServer> server;
  EXPECT_EQ(createOn(u"GAMMA", &server), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  TerminateProcess(server_.get(), 0);
  WaitForSingleObject(server_.get(), 10000);
  server_.reset();
  EXPECT_EQ(createOn(u"BETA", &server), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))
      << "a published server that has gone";
}

} // namespace

// platform/hosts/machine_endpoint/tests/machine_endpoint_test.cpp - another machine's registry and services
//
// Two machines laid out side by side: ALPHA runs the endpoint as a service of its own
// manager (as root), its Lsa naming a scratch group as its administrators; BETA is the
// workstation. Each client is a child process on BETA, dropped to a scratch account:
// "member" (in ALPHA's administrators' group) or "outsider", with BETA's deployment key
// its own. Every call crosses loopback TCP; what the member may do there, it could
// never do on ALPHA's files itself (ALPHA's registry is root's).

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/rpc.h"
#include "platform/win/registry.h"
#include "platform/win/remote_machine.h"
#include "platform/win/service_control.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using platform::win::UniqueKey;

constexpr const char* kEndpointService = "MachineEndpoint";
constexpr const char* kProbeService = "Probe";
constexpr const char* kTestKey = "SOFTWARE\\Test";

class ServiceHandle {
public:
  explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle_)
      CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

private:
  SC_HANDLE handle_;
};

// Waits (at most 15 s) for the service to reach `state`.
bool reaches(SC_HANDLE service, DWORD state) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  SERVICE_STATUS status{};
  while (std::chrono::steady_clock::now() < deadline) {
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == state)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A failed step of a child: its number, with what it got on standard error.
int failed(int step, long got) {
  std::fprintf(stderr, "step %d failed: got %ld\n", step, got);
  return step;
}

class MachineEndpointTest : public platform::win::test::ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(run({"usermod", "-a", "-G", adminGroup_, member_}), 0);
    ASSERT_EQ(platform::com::createDeploymentKey(alpha_), S_OK);
    std::filesystem::create_directories(beta_ + "/com");
    std::filesystem::copy_file(alpha_ + "/com/rpc.key", beta_ + "/com/rpc.key");
    setValue(HKEY_LOCAL_MACHINE, kTestKey, "Where", "alpha");
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    makeService(kEndpointService, std::string("\"") + MACHINE_ENDPOINT_PROGRAM + "\"");
    makeService(kProbeService, std::string("\"") + SERVICE_TEST_PROGRAM + "\"");
    ServiceHandle endpoint(OpenServiceA(manager_, kEndpointService, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceA(endpoint.get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(reaches(endpoint.get(), SERVICE_RUNNING));
  }

  void TearDown() override {
    if (manager_) {
      stop(kProbeService);
      stop(kEndpointService);
      CloseServiceHandle(manager_);
    }
    ScratchAccounts::TearDown();
  }

  void makeService(const char* name, const std::string& command) {
    ServiceHandle made(CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    ASSERT_TRUE(made) << name << ": " << GetLastError();
  }

  void stop(const char* name) {
    ServiceHandle service(OpenServiceA(manager_, name, SERVICE_ALL_ACCESS));
    SERVICE_STATUS status{};
    if (service && ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
      reaches(service.get(), SERVICE_STOPPED);
  }

  static void setValue(HKEY root, const char* path, const char* name, const std::string& text) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }

  // Runs `client` as `user` on BETA, with COM initialised and BETA's key the user's.
  int onWorkstationAs(const std::string& user, const std::function<int()>& client) {
    const std::string key = beta_ + "/com/rpc.key";
    if (::chown(key.c_str(), uidOf(user), static_cast<gid_t>(-1)) != 0)
      return 124;
    const std::string beta = beta_;
    return asUser(user, [&] {
      platform::win::setMachineRoot(beta);
      platform::win::reloadNetworkMap();
      if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 123;
      int result = client();
      CoUninitialize();
      return result;
    });
  }

  SC_HANDLE manager_ = nullptr;
};

TEST_F(MachineEndpointTest, AnAdministratorWorksOnTheOtherMachinesRegistryAndServices) {
  int result = onWorkstationAs(member_, [] {
    UniqueKey machine, key, made;
    if (LONG err = RegConnectRegistryA("\\\\ALPHA", HKEY_LOCAL_MACHINE, machine.put()))
      return failed(1, err);
    if (LONG err = RegOpenKeyExA(machine.get(), kTestKey, 0, KEY_READ, key.put()))
      return failed(2, err);
    DWORD type = 0, size = 0;
    if (LONG err = RegQueryValueExA(key.get(), "where", nullptr, &type, nullptr, &size);
        err || size != 6 || type != REG_SZ)
      return failed(3, err ? err : static_cast<long>(size));
    char text[16] = {};
    DWORD shortSize = 3;
    if (LONG err = RegQueryValueExA(key.get(), "Where", nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(text), &shortSize);
        err != ERROR_MORE_DATA || shortSize != 6)
      return failed(4, err);
    size = sizeof text;
    if (LONG err = RegQueryValueExA(key.get(), "Where", nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(text), &size);
        err || std::string(text) != "alpha")
      return failed(5, err);
    if (LONG err = RegSetValueExA(key.get(), "Where", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>("x"), 2);
        err != ERROR_ACCESS_DENIED)
      return failed(6, err); // opened for reading only
    DWORD disposition = 0;
    if (LONG err = RegCreateKeyExA(machine.get(), "SOFTWARE\\Test\\Made", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, made.put(), &disposition);
        err || disposition != REG_CREATED_NEW_KEY)
      return failed(7, err);
    DWORD trace = 1;
    if (LONG err = RegSetValueExA(made.get(), "Trace", 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&trace), sizeof trace))
      return failed(8, err);
    char name[32];
    DWORD nameSize = sizeof name;
    if (LONG err = RegEnumKeyExA(key.get(), 0, name, &nameSize, nullptr, nullptr, nullptr,
                                 nullptr);
        err || std::string(name) != "Made")
      return failed(9, err);
    if (LONG err = RegQueryValueExA(key.get(), "Missing", nullptr, nullptr, nullptr, &size);
        err != ERROR_FILE_NOT_FOUND)
      return failed(10, err);

    ServiceHandle manager(OpenSCManagerA("ALPHA", nullptr, SC_MANAGER_CONNECT));
    if (!manager)
      return failed(11, static_cast<long>(GetLastError()));
    ServiceHandle none(OpenServiceA(manager.get(), "NoSuchService", SERVICE_QUERY_STATUS));
    if (none || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
      return failed(12, static_cast<long>(GetLastError()));
    ServiceHandle probe(
        OpenServiceA(manager.get(), kProbeService, SERVICE_QUERY_STATUS | SERVICE_START));
    if (!probe)
      return failed(13, static_cast<long>(GetLastError()));
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(probe.get(), &status) || status.dwCurrentState != SERVICE_STOPPED)
      return failed(14, static_cast<long>(status.dwCurrentState));
    if (!StartServiceA(probe.get(), 0, nullptr))
      return failed(15, static_cast<long>(GetLastError()));
    if (!reaches(probe.get(), SERVICE_RUNNING))
      return failed(16, 0);
    if (ControlService(probe.get(), SERVICE_CONTROL_STOP, &status) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return failed(17, static_cast<long>(GetLastError())); // not opened to stop it
    return 0;
  });
  ASSERT_EQ(result, 0);

  // What the member wrote and started is ALPHA's, made by the endpoint.
  UniqueKey made;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Made", 0, KEY_READ, made.put()),
            ERROR_SUCCESS);
  DWORD trace = 0, size = sizeof trace;
  EXPECT_EQ(RegQueryValueExA(made.get(), "Trace", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&trace), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(trace, 1u);
  ServiceHandle probe(OpenServiceA(manager_, kProbeService, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(probe.get(), &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(MachineEndpointTest, OthersAreRefusedAndAMachineWithoutItsEndpointHasNoServiceManager) {
  int refused = onWorkstationAs(outsider_, [] {
    UniqueKey machine;
    if (LONG err = RegConnectRegistryA("ALPHA", HKEY_LOCAL_MACHINE, machine.put());
        err != ERROR_ACCESS_DENIED)
      return failed(1, err);
    ServiceHandle manager(OpenSCManagerA("ALPHA", nullptr, SC_MANAGER_CONNECT));
    if (manager || GetLastError() != ERROR_ACCESS_DENIED)
      return failed(2, static_cast<long>(GetLastError()));
    return 0;
  });
  EXPECT_EQ(refused, 0);

  stop(kEndpointService);
  int without = onWorkstationAs(member_, [] {
    ServiceHandle manager(OpenSCManagerA("ALPHA", nullptr, SC_MANAGER_CONNECT));
    if (manager || GetLastError() != static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE))
      return failed(1, static_cast<long>(GetLastError()));
    // The registry is then the machine's folder, under its files' own rights: readable,
    // and not the member's to change.
    UniqueKey machine, key;
    if (LONG err = RegConnectRegistryA("ALPHA", HKEY_LOCAL_MACHINE, machine.put()))
      return failed(2, err);
    if (LONG err = RegCreateKeyExA(machine.get(), "SOFTWARE\\Test\\Other", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        err != ERROR_ACCESS_DENIED)
      return failed(3, err);
    return 0;
  });
  EXPECT_EQ(without, 0);
}

} // namespace

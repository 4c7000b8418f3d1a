// platform/hosts/machine_endpoint/tests/endpoint_machines.h - two machines, one running its endpoint
//
// On top of ScratchAccounts: "member" is also in ALPHA's administrators' group, the two
// machines share a deployment key, and ALPHA runs the machine endpoint as a service of
// its own manager (as root). Clients run on BETA in a child process as one of the
// scratch accounts (or root), with COM initialised and BETA's key that account's own.
// Every wait is bounded (15 s).
#pragma once

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/rpc.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace platform::win::test {

inline constexpr const char* kEndpointService = "MachineEndpoint";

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
inline bool reaches(SC_HANDLE service, DWORD state) {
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
inline int failed(int step, long got) {
  std::fprintf(stderr, "step %d failed: got %ld\n", step, got);
  return step;
}

class EndpointMachines : public ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(run({"usermod", "-a", "-G", adminGroup_, member_}), 0);
    // The outsider may claim its name, so that the endpoint's own rule refuses it.
    ASSERT_EQ(platform::com::createDeploymentKey(alpha_, {member_, outsider_}), S_OK);
    std::filesystem::create_directories(beta_ + "/com");
    std::filesystem::copy_file(alpha_ + "/com/rpc.key", beta_ + "/com/rpc.key");
    makeService(alpha_, kEndpointService, MACHINE_ENDPOINT_PROGRAM);
    ASSERT_TRUE(startOn(alpha_, kEndpointService));
  }

  void TearDown() override {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it)
      stopOn(it->first, it->second.c_str());
    started_.clear();
    ScratchAccounts::TearDown();
  }

  // Runs `work` with `root` the current machine, then makes ALPHA current again.
  void onMachine(const std::string& root, const std::function<void()>& work) {
    setMachineRoot(root);
    work();
    setMachineRoot(alpha_);
  }

  // A demand-start service record of the machine at `root` running `program`.
  void makeService(const std::string& root, const char* name, const std::string& program) {
    onMachine(root, [&] {
      ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      ASSERT_TRUE(manager);
      std::string command = "\"" + program + "\"";
      ServiceHandle made(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
      ASSERT_TRUE(made) << name << ": " << GetLastError();
    });
  }

  // Starts the service locally on that machine and waits until it runs.
  bool startOn(const std::string& root, const char* name) {
    bool running = false;
    onMachine(root, [&] {
      ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
      running = service && StartServiceA(service.get(), 0, nullptr) &&
                reaches(service.get(), SERVICE_RUNNING);
    });
    if (running)
      started_.emplace_back(root, name);
    return running;
  }

  // The state of the service on that machine (0 when it cannot be read).
  DWORD stateOn(const std::string& root, const char* name) {
    DWORD state = 0;
    onMachine(root, [&] {
      ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
      ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
      SERVICE_STATUS status{};
      if (service && QueryServiceStatus(service.get(), &status))
        state = status.dwCurrentState;
    });
    return state;
  }

  void stopOn(const std::string& root, const char* name) {
    onMachine(root, [&] {
      ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
      SERVICE_STATUS status{};
      if (service && ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        reaches(service.get(), SERVICE_STOPPED);
    });
  }

  // Remembers a service started by someone else (a client) so that TearDown stops it.
  void stopsAtEnd(const std::string& root, const char* name) { started_.emplace_back(root, name); }

  // Runs `client` as `user` on BETA, with COM initialised and BETA's key the user's.
  int onWorkstationAs(const std::string& user, const std::function<int()>& client) {
    const std::string key = beta_ + "/com/rpc.key";
    if (::chown(key.c_str(), uidOf(user), static_cast<gid_t>(-1)) != 0)
      return 124;
    const std::string beta = beta_;
    return asUser(user, [&] {
      setMachineRoot(beta);
      reloadNetworkMap();
      if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 123;
      int result = client();
      CoUninitialize();
      return result;
    });
  }

private:
  std::vector<std::pair<std::string, std::string>> started_;
};

} // namespace platform::win::test

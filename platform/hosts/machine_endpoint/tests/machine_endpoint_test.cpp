// platform/hosts/machine_endpoint/tests/machine_endpoint_test.cpp - another machine's registry and services
//
// Two machines laid out side by side: ALPHA runs the endpoint as a service of its own
// manager (as root), its Lsa naming a scratch group as its administrators; BETA is the
// workstation. Each client is a child process on BETA, dropped to a scratch account:
// "member" (in ALPHA's administrators' group) or "outsider", with BETA's deployment key
// its own. Every call crosses loopback TCP; what the member may do there, it could
// never do on ALPHA's files itself (ALPHA's registry is root's).

#include "platform/hosts/machine_endpoint/tests/endpoint_machines.h"

#include "platform/win/remote_machine.h"

#include <gtest/gtest.h>

namespace {

using platform::win::UniqueKey;
using platform::win::test::failed;
using platform::win::test::reaches;
using platform::win::test::ServiceHandle;

// Drives ALPHA's registry and services from a client process on BETA, then looks at ALPHA directly
// to see what was really changed there. The fixture puts one registry value and one stopped
// service on ALPHA, and each test hands a lambda to onWorkstationAs. The lambda runs in a child,
// so it reports by exit status: the number of the first failed step, or 0. Steps within a client
// build on each other, since handles and keys made early are used later.
constexpr const char* kProbeService = "Probe";
constexpr const char* kTestKey = "SOFTWARE\\Test";

// Adds to the two machines what the clients work on: the value "Where" and the Probe service,
// which is created but not started.
class MachineEndpointTest : public platform::win::test::EndpointMachines {
protected:
  void SetUp() override {
    EndpointMachines::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // asked for again here before ALPHA is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    setValue(HKEY_LOCAL_MACHINE, kTestKey, "Where", "alpha");
    makeService(alpha_, kProbeService, SERVICE_TEST_PROGRAM);
    // Listed before anything starts it, because the client starts it in a child whose changes to
    // started_ would be lost. TearDown goes through the list backwards, so Probe is stopped before
    // the endpoint. If it never ran, the stop request fails and is ignored.
    stopsAtEnd(alpha_, kProbeService);
  }

  // Creates the key, or opens it if it is there, and stores the text with its terminating null:
  // "alpha" takes 6 bytes, the size the client expects.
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
};

// The handles are opened with limited rights on purpose, so that the same client shows both what
// an administrator may do and that the rights asked for at opening still bind.
TEST_F(MachineEndpointTest, AnAdministratorWorksOnTheOtherMachinesRegistryAndServices) {
  int result = onWorkstationAs(member_, [] {
    UniqueKey machine, key, made;
    if (LONG err = RegConnectRegistryA("\\\\ALPHA", HKEY_LOCAL_MACHINE, machine.put()))
      return failed(1, err);
    // Read access only, which is why the write through this key in step 6 must be denied.
    if (LONG err = RegOpenKeyExA(machine.get(), kTestKey, 0, KEY_READ, key.put()))
      return failed(2, err);
    DWORD type = 0, size = 0;
    // Without a buffer the call gives just type and size. The lower-case name must find "Where",
    // as value names ignore case.
    if (LONG err = RegQueryValueExA(key.get(), "where", nullptr, &type, nullptr, &size);
        err || size != 6 || type != REG_SZ)
      return failed(3, err ? err : static_cast<long>(size));
    char text[16] = {};
    // A buffer of 3 bytes cannot hold the 6 of "alpha" and its null: the call must fail and still
    // put the needed size, 6, in shortSize.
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
    // The disposition tells a new key from one that was already there, as the call succeeds for
    // both.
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
    // The key was opened before "Made" was created, so the listing must show the present state.
    // "Made" is the only subkey, hence index 0.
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
    // Opened to query and start but not to stop, which step 17 relies on.
    ServiceHandle probe(
        OpenServiceA(manager.get(), kProbeService, SERVICE_QUERY_STATUS | SERVICE_START));
    if (!probe)
      return failed(13, static_cast<long>(GetLastError()));
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(probe.get(), &status) || status.dwCurrentState != SERVICE_STOPPED)
      return failed(14, static_cast<long>(status.dwCurrentState));
    if (!StartServiceA(probe.get(), 0, nullptr))
      return failed(15, static_cast<long>(GetLastError()));
    // StartServiceA can return while the service is still starting, so its state is polled.
    if (!reaches(probe.get(), SERVICE_RUNNING))
      return failed(16, 0);
    // This must fail: a stop that got through would also break the parent's check that Probe still
    // runs.
    if (ControlService(probe.get(), SERVICE_CONTROL_STOP, &status) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return failed(17, static_cast<long>(GetLastError())); // not opened to stop it
    // Steps count from 1, so 0 is free to mean success; onWorkstationAs uses 123 and 124 for its
    // own failures.
    return 0;
  });
  // Fatal, because the checks below need the key and the running service that the client leaves
  // behind.
  ASSERT_EQ(result, 0);

  // What the member wrote and started is ALPHA's, made by the endpoint.
  UniqueKey made;
  // The parent has ALPHA as its current machine, so HKEY_LOCAL_MACHINE here is ALPHA's own
  // registry, read without the endpoint.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Made", 0, KEY_READ, made.put()),
            ERROR_SUCCESS);
  DWORD trace = 0, size = sizeof trace;
  EXPECT_EQ(RegQueryValueExA(made.get(), "Trace", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&trace), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(trace, 1u);
  EXPECT_EQ(stateOn(alpha_, kProbeService), static_cast<DWORD>(SERVICE_RUNNING));
}

// The outsider holds a valid deployment key, so the refusals come from the endpoint's access rule
// and not from a failed proof of identity.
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
  // Not fatal, so the second half runs even when this one fails.
  EXPECT_EQ(refused, 0);

  // Waits for the service to stop, so the next client does not meet an endpoint that is still
  // closing. TearDown asks for the stop again, which then does nothing.
  stopOn(alpha_, platform::win::test::kEndpointService);
  int without = onWorkstationAs(member_, [] {
    ServiceHandle manager(OpenSCManagerA("ALPHA", nullptr, SC_MANAGER_CONNECT));
    if (manager || GetLastError() != static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE))
      return failed(1, static_cast<long>(GetLastError()));
    // The registry is then the machine's folder, under its files' own rights: readable,
    // and not the member's to change.
    UniqueKey machine, key;
    // Connecting succeeds even with the endpoint stopped, unlike the service manager above; the
    // refusal comes only with the attempt to create a key.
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

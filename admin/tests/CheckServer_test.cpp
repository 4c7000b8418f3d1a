// admin/tests/CheckServer_test.cpp - asking the named server's service manager, and starting its service
//
// ALPHA is the store server (running its machine endpoint), BETA the admin's workstation,
// which has a compression service record of its own that no check may start.

#include "admin/CheckServer.h"

#include "platform/hosts/machine_endpoint/tests/endpoint_machines.h"

#include <gtest/gtest.h>

namespace {

using platform::win::test::failed;

class CheckServerTest : public platform::win::test::EndpointMachines {};

TEST_F(CheckServerTest, AnExchangeServerIsOneWhoseManagerHasTheStoreService) {
  auto asks = [&](const char* machine, bool want) {
    return onWorkstationAs(member_, [&] { return IsExchangeServer(machine) == want ? 0 : 1; });
  };
  EXPECT_EQ(asks("ALPHA", false), 0) << "no store service there yet";
  makeService(alpha_, kExchangeStoreServiceName, SERVICE_TEST_PROGRAM);
  EXPECT_EQ(asks("ALPHA", true), 0);
  EXPECT_EQ(asks("\\\\alpha", true), 0);
  EXPECT_EQ(onWorkstationAs(outsider_, [] { return IsExchangeServer("ALPHA") ? 1 : 0; }), 0)
      << "an outsider reaches no manager there";
  stopOn(alpha_, platform::win::test::kEndpointService);
  EXPECT_EQ(asks("ALPHA", false), 0) << "a machine whose endpoint is down";
}

TEST_F(CheckServerTest, TheServiceIsStartedOnTheNamedServerAndNowhereElse) {
  makeService(beta_, kCompressionServiceName, SERVICE_TEST_PROGRAM);
  // Root on the workstation may start its own services: a fallback would show here.
  int noRecord = onWorkstationAs("root", [] { return StartServerService("ALPHA") ? 1 : 0; });
  EXPECT_EQ(noRecord, 0) << "ALPHA has no compression service: a failure, reported";
  EXPECT_EQ(stateOn(beta_, kCompressionServiceName), static_cast<DWORD>(SERVICE_STOPPED))
      << "the workstation's own service stays as it was";

  makeService(alpha_, kCompressionServiceName, SERVICE_TEST_PROGRAM);
  stopsAtEnd(alpha_, kCompressionServiceName);
  int started = onWorkstationAs(member_, [] {
    if (!StartServerService("ALPHA"))
      return failed(1, 0);
    if (!StartServerService("\\\\ALPHA"))
      return failed(2, 0); // already running (or starting): nothing to do
    return 0;
  });
  EXPECT_EQ(started, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (stateOn(alpha_, kCompressionServiceName) != SERVICE_RUNNING &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stateOn(alpha_, kCompressionServiceName), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(stateOn(beta_, kCompressionServiceName), static_cast<DWORD>(SERVICE_STOPPED));
}

} // namespace

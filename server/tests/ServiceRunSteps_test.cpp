// server/tests/ServiceRunSteps_test.cpp - the service's run: add-ins checks and logon on
// real stores, and a stop that arrives while the run thread logs on

#include "server/ServiceRunSteps.h"

#include "common/tests/mapi_fixture.h"

#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class ServiceRunStepsTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    share_ = std::make_unique<ServerShare>(dir_.path() + "/Add-ins", "ALPHA");
    ASSERT_EQ(share_->CheckIniFileDir(), 1);
    ASSERT_EQ(share_->CreateSettingsFiles(), 1);
    const char* file = share_->SettingsFile().c_str();
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "Server", "SRV1", file));
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "SiteDN", "/o=Org/ou=Site", file));
    ASSERT_TRUE(
        WritePrivateProfileStringA("Server", "Mailbox DN", builder_->userDn("svc").c_str(), file));
  }
  bool waitUntilFree(const RunSlot& slot) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slot.Claimed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !slot.Claimed();
  }
  std::unique_ptr<ServerShare> share_;
};

TEST_F(ServiceRunStepsTest, ARunWritesTheComputerLogsOnWithItsOwnProfileAndEnds) {
  GlobalSession session(share_->SettingsFile());
  ServiceRunSteps steps(*share_, session);
  RunSlot slot(steps);
  RunRequest request;
  request.batch = 1;
  ASSERT_TRUE(slot.RunServerBatchCompression(request));
  ASSERT_TRUE(waitUntilFree(slot));
  EXPECT_TRUE(session.HasSession());
  EXPECT_EQ(session.ProfileName().rfind("Bx_Compression_", 0), 0u) << session.ProfileName();
  char computer[32] = "";
  GetPrivateProfileStringA("Settings", "VoskServer", "", computer, sizeof computer,
                           share_->SettingsFile().c_str());
  EXPECT_STREQ(computer, "ALPHA");
  std::string trace = newTrace();
  EXPECT_NE(trace.find("GlobalSession 1"), std::string::npos);
  EXPECT_NE(trace.find("TestGlobalSession session OK"), std::string::npos);
  EXPECT_NE(trace.find("ServerBatchCompressionController thread exiting"), std::string::npos);
  slot.StopRunOnShutdown();
  session.End();
}

TEST_F(ServiceRunStepsTest, ARunWithoutASessionSaysSoAndEnds) {
  ASSERT_TRUE(WritePrivateProfileStringA("Server", "Mailbox DN", "/o=Org/ou=Site/cn=Recipients/cn=x",
                                         share_->SettingsFile().c_str()));
  GlobalSession session(share_->SettingsFile());
  ServiceRunSteps steps(*share_, session);
  RunSlot slot(steps);
  ASSERT_TRUE(slot.RunServerBatchCompression(RunRequest{1, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(waitUntilFree(slot));
  EXPECT_FALSE(session.HasSession());
  EXPECT_NE(newTrace().find("ServerBatchCompressionController failed to create GlobalSession"),
            std::string::npos);
}

// The stop comes at once, while the run thread is still in its logon; the session goes
// only after the run thread has been joined. Run under the sanitizers, a run thread
// that outlived the stop would touch a session or profile already gone.
TEST_F(ServiceRunStepsTest, AStopDuringTheLogonJoinsTheRunBeforeTheSessionGoes) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    GlobalSession session(share_->SettingsFile());
    ServiceRunSteps steps(*share_, session);
    RunSlot slot(steps);
    ASSERT_TRUE(slot.RunServerBatchCompression(RunRequest{1, 0, 0, 0, 0, 0}));
    slot.StopRunOnShutdown();
    EXPECT_FALSE(slot.Claimed());
    EXPECT_EQ(slot.RunningState(), 0);
    session.End();
    EXPECT_FALSE(session.HasSession());
  }
}

} // namespace

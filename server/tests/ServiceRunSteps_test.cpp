// server/tests/ServiceRunSteps_test.cpp - the service's run: add-ins checks and logon on
// real stores, and a stop that arrives while the run thread logs on

#include "server/ServiceRunSteps.h"

#include "server/CompressionRunLog.h"
#include "server/ServiceParameters.h"
#include "server/tests/profile_table_support.h"

#include "common/tests/mapi_fixture.h"

#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
  // One batch run on `slot`, waited for.
  void runOnce(RunSlot& slot) {
    ASSERT_TRUE(slot.RunServerBatchCompression(RunRequest{1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(waitUntilFree(slot));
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

// The run that logged on removes its temporary profile at its end and keeps the
// session; the next run goes on with that session, and a re-logon after it makes a
// profile of its own, which goes with the session.
TEST_F(ServiceRunStepsTest, ARunRemovesTheProfileItMadeAndTheSessionGoesOn) {
  GlobalSession session(share_->SettingsFile());
  ServiceRunSteps steps(*share_, session);
  RunSlot slot(steps);
  runOnce(slot);
  const std::string made = session.ProfileName();
  ASSERT_EQ(made.rfind("Bx_Compression_", 0), 0u) << made;
  EXPECT_TRUE(session.HasSession());
  EXPECT_FALSE(server_test::HasTemporaryProfile());
  std::string trace = newTrace();
  EXPECT_NE(trace.find("Vosk_RemoveProfile called for profile " + made), std::string::npos);
  EXPECT_EQ(trace.find("failed to delete profile"), std::string::npos);

  const std::string runLog = share_->PathOf(kRunLogFileName);
  ASSERT_TRUE(std::filesystem::remove(runLog));
  runOnce(slot);
  trace = newTrace();
  EXPECT_NE(trace.find("TestGlobalSession session OK"), std::string::npos);
  EXPECT_EQ(trace.find("CreateTempProfileName created"), std::string::npos) << "session reused";
  EXPECT_EQ(trace.find("Vosk_RemoveProfile"), std::string::npos) << "this run made no profile";
  EXPECT_TRUE(std::filesystem::exists(runLog)) << "the second run compressed and wrote its log";

  ASSERT_EQ(session.TryLogoffLogon(), 1);
  EXPECT_EQ(session.ProfileName().rfind("Bx_Global_", 0), 0u) << session.ProfileName();
  EXPECT_TRUE(server_test::HasProfile(session.ProfileName()));
  EXPECT_EQ(session.TestGlobalSession(0), 1);
  slot.StopRunOnShutdown();
  session.End();
  EXPECT_FALSE(server_test::HasTemporaryProfile());
}

// A profile of the administrator's own, or the switch that keeps temporary profiles,
// leaves the run's profile in place.
TEST_F(ServiceRunStepsTest, ARunKeepsAProfileTheParametersKeep) {
  struct Case {
    const char* name;
    const char* profile;
    DWORD inhibit;
  } cases[] = {{"user-supplied profile", "svc", 0}, {"inhibitdeleteprofile", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kProfileParameter, c.profile));
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kInhibitDeleteProfileParameter, c.inhibit));
    GlobalSession session(share_->SettingsFile());
    ServiceRunSteps steps(*share_, session);
    RunSlot slot(steps);
    runOnce(slot);
    const std::string used = session.ProfileName();
    EXPECT_TRUE(server_test::HasProfile(used)) << used;
    EXPECT_NE(newTrace().find("DeleteGlobalSession NOT DELETING PROFILE '" + used + "'"),
              std::string::npos);
    runOnce(slot);
    EXPECT_NE(newTrace().find("TestGlobalSession session OK"), std::string::npos);
    slot.StopRunOnShutdown();
    session.End();
    EXPECT_TRUE(server_test::HasProfile(used)) << "kept at the end too";
    if (c.inhibit) {
      ASSERT_EQ(used.rfind("Bx_Compression_", 0), 0u) << used;
      platform::com::ComPtr<IProfAdmin> admin;
      ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
      ASSERT_EQ(admin->DeleteProfile(const_cast<LPSTR>(used.c_str()), 0), S_OK);
    }
  }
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

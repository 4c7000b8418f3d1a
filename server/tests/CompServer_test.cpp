// server/tests/CompServer_test.cpp - the object in process: start-up wait, stop, error info

#include "server/CompServer.h"

#include "server/tests/server_test_support.h"

#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Exercises the compression server's COM object in process, with run steps that do nothing beyond
// noting what was requested. The fixture publishes one shared context holding the run slot, the
// share and a start-up event, and the objects under test work through that context. A batch
// request waits on the event, then starts a run whose LogOn stores the request's values for the
// test to read. StopRunOnShutdown has to come before that read, because it joins the run.
class NoWork final : public RunSteps {
public:
  bool LogOn(const RunRequest& request) override {
    batch = request.batch;
    report = request.report;
    email = request.email;
    return true;
  }
  void Compress(const RunRequest&, RunSlot&) override {}
  void CollectData(const RunRequest&, RunSlot&) override {}
  void Finish(const RunRequest&) override {}
  // Minus one means LogOn was never called, which neither 0 nor 1 from a request could show. The
  // fields are atomic because the run's thread writes them.
  std::atomic<int> batch{-1}, report{-1}, email{-1};
};

class CompServerTest : public server_test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    share_ = std::make_unique<ServerShare>(addins(), "ALPHA");
    ASSERT_EQ(share_->CheckIniFileDir(), 1);
    runs_ = std::make_unique<RunSlot>(steps_);
    context_ = std::make_shared<CompServerContext>();
    context_->runs = runs_.get();
    context_->share = share_.get();
    // Manual reset and initially unsignalled: requests block until a test sets it, and it then
    // stays set for later ones.
    context_->startupEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetCompServerContext(context_);
  }
  void TearDown() override {
    // The context is withdrawn first, and the event is closed only after the run has been joined,
    // so a run cannot outlive the handle.
    SetCompServerContext(nullptr);
    runs_->StopRunOnShutdown();
    CloseHandle(context_->startupEvent);
    ScratchMachine::TearDown();
  }
  // A new object, as the class factory makes one.
  static platform::com::ComPtr<ICompServer> make() {
    platform::com::ComPtr<ICompServer> object;
    EXPECT_EQ(platform::com::createWithoutAggregation<CCompServer>(nullptr, IID_ICompServer,
                                                                  object.putVoid()),
              S_OK);
    return object;
  }

  // Declared before runs_, which is built on it, so it is destroyed after the run slot.
  NoWork steps_;
  std::unique_ptr<ServerShare> share_;
  std::unique_ptr<RunSlot> runs_;
  std::shared_ptr<CompServerContext> context_;
};

TEST_F(CompServerTest, ARequestBeforeStartUpWaitsForItThenRunsABatchOnly) {
  auto server = make();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(server->ServerBatchCompression(), S_OK);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load()) << "held until start-up is complete";
  EXPECT_FALSE(runs_->Claimed());
  SetEvent(context_->startupEvent);
  caller.join();
  runs_->StopRunOnShutdown(); // joins the run
  EXPECT_EQ(steps_.batch.load(), 1);
  EXPECT_EQ(steps_.report.load(), 0);
  EXPECT_EQ(steps_.email.load(), 0) << "a requested run sends no result mail";
}

TEST_F(CompServerTest, AServiceStoppingDuringStartUpReleasesAWaitingRequest) {
  auto server = make();
  std::thread caller([&] { EXPECT_EQ(server->ServerBatchCompression(), S_OK); });
  std::this_thread::sleep_for(50ms);
  // The event stays unsignalled, so the join can return only if the wait also watches this flag.
  // The released request still answers S_OK although it starts nothing.
  context_->stopping = true;
  caller.join();
  EXPECT_EQ(steps_.batch.load(), -1) << "no run was started";
}

TEST_F(CompServerTest, StopWithNoRunOnlyWritesTheHistoryAndSetsTheAbortFlag) {
  auto server = make();
  LONG running = -1;
  ASSERT_EQ(server->IsServerBatchCompressionRunning(&running), S_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(server->IsServerBatchCompressionRunning(nullptr), E_POINTER);
  EXPECT_EQ(server->StopServerBatchCompression(), S_OK);
  EXPECT_TRUE(runs_->AbortRequested());
  std::string history = server_test::readFile(share_->PathOf(kTaskHistoryFileName));
  EXPECT_NE(history.find(" User requested to stop Compression\n"), std::string::npos) << history;
}

TEST_F(CompServerTest, ErrorInfoIsOfferedForICompServerOnly) {
  auto server = make();
  platform::com::ComPtr<ISupportErrorInfo> info;
  ASSERT_EQ(server->QueryInterface(IID_ISupportErrorInfo, info.putVoid()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_ICompServer), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST_F(CompServerTest, AnObjectMadeWithoutTheServiceStateRefusesToWork) {
  // With no context there is no event to wait on, so the batch request must fail at once instead
  // of blocking.
  SetCompServerContext(nullptr);
  auto server = make();
  LONG running = -1;
  EXPECT_EQ(server->IsServerBatchCompressionRunning(&running), E_UNEXPECTED);
  EXPECT_EQ(server->ServerBatchCompression(), E_UNEXPECTED);
}

TEST(CompServerAccessRule, NamesTheAccountAndBothGroups) {
  auto rule = CompServerAccessRule("plim-svc", "wheel", "plimusers");
  EXPECT_EQ(rule.accounts, std::vector<std::string>{"plim-svc"});
  EXPECT_EQ(rule.groups, (std::vector<std::string>{"wheel", "plimusers"}));
  // Empty names are dropped instead of becoming empty entries, so only wheel remains.
  auto noUsers = CompServerAccessRule("", "wheel", "");
  EXPECT_TRUE(noUsers.accounts.empty());
  EXPECT_EQ(noUsers.groups, std::vector<std::string>{"wheel"});
}

} // namespace

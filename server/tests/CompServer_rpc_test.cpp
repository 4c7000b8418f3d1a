// server/tests/CompServer_rpc_test.cpp - ICompServer called from other processes
//
// A host process serves the class with the service's access rule and a run whose
// phases the test steps through by files; the test calls it through the RPC as root,
// and as the unprivileged user 65534 in a child process.

#include "common/CompServerInterface.h"

#include "platform/com/tests/com_programs.h"

#include "platform/win/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::com::ComPtr;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Each test drives one host through files in `gate_`: the host's phase files say where its run
// stands, and `release` lets it go on. `server_` is the test's own connection, valid only between
// `startHost` and the host's end.
class CompServerRpc : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
    // Being static, the counter gives each test in this process its own folder, so a "ready" or
    // phase file left by an earlier host cannot satisfy a later wait.
    static int serial = 0;
    folder_ = top + "/host" + std::to_string(++serial);
    gate_ = folder_ + "/gate";
    std::filesystem::create_directories(gate_);
    std::filesystem::create_directories(folder_ + "/Add-ins");
  }
  void TearDown() override {
    // The interface pointer must be released before `CoUninitialize`, not by the fixture's
    // destructor, which runs after it.
    server_ = nullptr;
    stopHost();
    CoUninitialize();
    ComMachines::TearDown();
  }

  // Starts the host with the rule's groups and connects to it.
  void startHost(const std::string& admins, const std::string& users) {
    platform::win::ProcessStart start;
    start.arguments = {COMPSERVER_TEST_HOST, "serve", "--share", folder_ + "/Add-ins", "--gate",
                       gate_};
    // An empty group leaves its option out altogether instead of passing an empty name.
    if (!admins.empty())
      start.arguments.insert(start.arguments.end(), {"--admins", admins});
    if (!users.empty())
      start.arguments.insert(start.arguments.end(), {"--users", users});
    auto process = platform::win::startProcess(start);
    ASSERT_TRUE(process);
    host_.reset(*process);
    // A failed ASSERT only returns from this function, so `server_` may still be null afterwards;
    // that is why tests check it before its first use.
    ASSERT_TRUE(comtest::waitUntil([&] { return exists(gate_ + "/ready"); }));
    ASSERT_EQ(CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ICompServer,
                               server_.putVoid()),
              S_OK);
  }
  void stopHost() {
    // Makes a second call harmless: a test may stop the host itself and `TearDown` still calls
    // this again.
    if (!host_)
      return;
    release("quit");
    EXPECT_EQ(WaitForSingleObject(host_.get(), 30000), WAIT_OBJECT_0);
    // Starts as a failure, so an exit code that could not be read does not pass for 0.
    DWORD code = 1;
    GetExitCodeProcess(host_.get(), &code);
    EXPECT_EQ(code, 0u) << "the host ended cleanly";
    host_.reset();
  }

  LONG running() {
    // -1 is none of the answers 0, 1 or 2, so a call that fails without setting the state cannot
    // be taken for a phase.
    LONG state = -1;
    EXPECT_EQ(server_->IsServerBatchCompressionRunning(&state), S_OK);
    return state;
  }
  bool reached(const char* phase) {
    return comtest::waitUntil([&] { return exists(gate_ + "/" + phase); });
  }
  // The temporary stream creates an empty file, such as "logon.go", and closes it at the end of
  // the statement.
  void release(const std::string& phase) { std::ofstream(gate_ + "/" + phase + ".go"); }
  // Counts the lines of "runs", one for each run started; a file that does not exist yet gives 0.
  int runsStarted() {
    std::ifstream in(gate_ + "/runs");
    int count = 0;
    for (std::string line; std::getline(in, line);)
      ++count;
    return count;
  }
  // Gives an empty string when there is no log, so a search in it simply finds nothing.
  std::string taskHistory() {
    std::ifstream in(folder_ + "/Add-ins/PlimServer/TaskHistory.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_, gate_;
  platform::win::UniqueHandle host_;
  ComPtr<ICompServer> server_;
};

TEST_F(CompServerRpc, RunningAnswersZeroOneTwoByThePhaseOfTheRun) {
  startHost("", "");
  ASSERT_TRUE(server_);
  EXPECT_EQ(running(), 0) << "no run";
  ASSERT_EQ(server_->ServerBatchCompression(), S_OK);
  ASSERT_TRUE(reached("logon"));
  EXPECT_EQ(running(), 0) << "logging on is not yet in progress";
  release("logon");
  ASSERT_TRUE(reached("compress"));
  EXPECT_EQ(running(), 1) << "walking the stores";
  release("compress");
  ASSERT_TRUE(reached("finish"));
  EXPECT_EQ(running(), 2) << "in progress, not compressing";
  EXPECT_FALSE(exists(gate_ + "/collect")) << "a requested run does no data collection";
  release("finish");
  // Polled, because the run ends in the host some time after its last gate opens.
  EXPECT_TRUE(comtest::waitUntil([&] { return running() == 0; }));

  // With no run left to stop, the request still succeeds and is written to the history.
  EXPECT_EQ(server_->StopServerBatchCompression(), S_OK);
  EXPECT_NE(taskHistory().find(" User requested to stop Compression\n"), std::string::npos)
      << taskHistory();
}

TEST_F(CompServerRpc, EndsCleanlyWhileACallerStillHoldsIt) {
  // The caller's connection is still open, its handshake long done, when the service
  // ends: the connection's thread must not leave its crypto state behind.
  startHost("", "");
  ASSERT_TRUE(server_);
  EXPECT_EQ(running(), 0);
  // `server_` is deliberately still held here; the check for exit code 0 inside `stopHost` is the
  // heart of this test.
  stopHost();
  LONG state = -1;
  EXPECT_NE(server_->IsServerBatchCompressionRunning(&state), S_OK) << "the host is gone";
}

TEST_F(CompServerRpc, ConcurrentRequestsStartOneRun) {
  startHost("", "");
  ASSERT_TRUE(server_);
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed.
  std::vector<HRESULT> results(kCallers, E_FAIL);
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        // The inner block releases `own` before this thread calls `CoUninitialize`.
        ComPtr<ICompServer> own;
        HRESULT hr = CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_ICompServer, own.putVoid());
        results[i] = SUCCEEDED(hr) ? own->ServerBatchCompression() : hr;
      }
      CoUninitialize();
    });
  for (auto& caller : callers)
    caller.join();
  // A refused request also answers S_OK, so the results cannot tell which caller started the run;
  // only the count of runs can.
  for (HRESULT hr : results)
    EXPECT_EQ(hr, S_OK);
  ASSERT_TRUE(reached("logon"));
  EXPECT_EQ(runsStarted(), 1) << "while one run logs on, the other requests are refused";
  release("logon");
  ASSERT_TRUE(reached("compress"));
  release("compress");
  ASSERT_TRUE(reached("finish"));
  release("finish");
  EXPECT_TRUE(comtest::waitUntil([&] { return running() == 0; }));
  EXPECT_EQ(runsStarted(), 1);

  // The slot is free again once the run has ended.
  ASSERT_TRUE(comtest::waitUntil([&] {
    // State 0 also covers a run that is logging on, and S_OK may mean refused, so the request is
    // repeated until a second run is counted. Further requests are refused while that run waits at
    // its logon gate.
    return server_->ServerBatchCompression() == S_OK && runsStarted() == 2;
  }));
  ASSERT_TRUE(reached("logon"));
  release("logon");
  ASSERT_TRUE(reached("compress"));
  release("compress");
  ASSERT_TRUE(reached("finish"));
  release("finish");
}

TEST_F(CompServerRpc, OnlyTheServiceAccountAdministratorsAndUsersGroupMayCall) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a caller as another user";
  // The caller runs as user and group 65534 ("nobody", group "nogroup").
  struct Case {
    const char* name;
    const char* admins;
    const char* users;
    // Decides both checks below: the result the caller prints, and whether its stop request
    // reached the history.
    HRESULT expected;
  } cases[] = {
      {"in neither group", "root", "daemon", E_ACCESSDENIED},
      {"in the users group", "root", "nogroup", S_OK},
      {"in the administrators' group", "nogroup", "daemon", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHost(c.admins, c.users);
    HRESULT hr = comtest::printedResult(comtest::runAsNobody({COMPSERVER_TEST_HOST, "call"}));
    EXPECT_EQ(hr, c.expected);
    // Compares two truths: for E_ACCESSDENIED the line must be missing, for S_OK it must be there.
    EXPECT_EQ(taskHistory().find("User requested to stop Compression") != std::string::npos,
              SUCCEEDED(c.expected))
        << "a refused caller ran nothing";
    server_ = nullptr;
    stopHost();
    // `SetUp` runs once for all cases, so they share one folder. A leftover "ready" would end the
    // next wait before the new host is up.
    std::filesystem::remove(gate_ + "/ready");
    std::filesystem::remove(gate_ + "/quit.go");
    // Without this, the line written in the second case would satisfy the third even if its call
    // never ran.
    std::filesystem::remove(folder_ + "/Add-ins/PlimServer/TaskHistory.log");
  }
}

} // namespace

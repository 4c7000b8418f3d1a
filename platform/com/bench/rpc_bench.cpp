// platform/com/bench/rpc_bench.cpp - round trips of out-of-process calls (not a test)
//
// Empty calls and 1 MB byte-array round trips to the local test server, over its
// Unix socket and over loopback TCP (with the keyed handshake and per-frame MACs).
// Run: rpc_bench [--benchmark_filter=...]; medians come from the repetitions.
// It lays out a scratch machine pair (ALPHA, BETA) in a temporary folder of its own.

#include "platform/com/activation.h"
#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using platform::com::ComPtr;
using platform::com::Variant;

struct Setup {
  std::string top, alpha, beta;
  platform::win::UniqueHandle remoteServer;
  ComPtr<ITestServer> local;
  ComPtr<ITestServer> remote;
};

Setup &setup() {
  static auto *made = new Setup();
  return *made;
}

bool waitForPublication(const std::string &root) {
  for (int i = 0; i < 1500; ++i) {
    if (platform::com::detail::readPublication(root, CLSID_ComTestLocal))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool prepare() {
  Setup &s = setup();
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return false;
  s.top = pattern;
  s.alpha = s.top + "/alpha";
  s.beta = s.top + "/beta";
  std::filesystem::create_directories(s.alpha);
  std::filesystem::create_directories(s.beta);
  std::ofstream(s.top + "/network.map") << "ALPHA=" << s.alpha << "\nBETA=" << s.beta << "\n";
  ::setenv("MACHINE_ROOT", s.alpha.c_str(), 1);
  ::setenv("NETWORK_MAP", (s.top + "/network.map").c_str(), 1);
  ::unsetenv("COMPUTERNAME");
  platform::win::setMachineRoot(s.alpha);
  platform::win::reloadNetworkMap();
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return false;
  platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();

  platform::win::ProcessStart registration;
  registration.arguments = {COM_TEST_LOCAL_SERVER, "/RegServer"};
  auto registering = platform::win::startProcess(registration);
  if (!registering)
    return false;
  WaitForSingleObject(*registering, 30000);
  CloseHandle(*registering);
  if (FAILED(CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                              s.local.putVoid())))
    return false;

  if (FAILED(platform::com::createDeploymentKey(s.beta)))
    return false;
  std::filesystem::copy_file(platform::com::detail::deploymentKeyPath(s.beta),
                             platform::com::detail::deploymentKeyPath(s.alpha));
  platform::win::ProcessStart remote;
  remote.arguments = {COM_TEST_LOCAL_SERVER};
  remote.environment = platform::win::environmentWith({"MACHINE_ROOT=" + s.beta});
  auto started = platform::win::startProcess(remote);
  if (!started || !waitForPublication(s.beta))
    return false;
  s.remoteServer.reset(*started);
  std::u16string name = u"BETA";
  COSERVERINFO info{0, name.data(), nullptr, 0};
  MULTI_QI asked{&IID_ITestServer, nullptr, S_OK};
  if (FAILED(CoCreateInstanceEx(CLSID_ComTestLocal, nullptr, CLSCTX_REMOTE_SERVER, &info, 1,
                                &asked)) ||
      FAILED(asked.hr))
    return false;
  s.remote.attach(static_cast<ITestServer *>(asked.pItf));
  return true;
}

void finish() {
  Setup &s = setup();
  s.local = nullptr;
  s.remote = nullptr;
  if (s.remoteServer) {
    TerminateProcess(s.remoteServer.get(), 0);
    WaitForSingleObject(s.remoteServer.get(), 10000);
  }
  CoUninitialize();
  std::error_code ignored;
  std::filesystem::remove_all(s.top, ignored);
}

void emptyCall(benchmark::State &state, ITestServer *server) {
  for (auto _ : state) {
    if (server->Nothing() != S_OK) {
      state.SkipWithError("call failed");
      return;
    }
  }
}

void megabyte(benchmark::State &state, ITestServer *server) {
  std::vector<BYTE> bytes(1 << 20, 0x5A);
  Variant sent = Variant::fromBytes(bytes);
  for (auto _ : state) {
    Variant back;
    if (server->EchoBytes(sent, &back) != S_OK) {
      state.SkipWithError("call failed");
      return;
    }
    benchmark::DoNotOptimize(back.parray);
  }
  // One megabyte out and one back per round trip.
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(bytes.size()));
}

void BM_EmptyCallUnix(benchmark::State &state) { emptyCall(state, setup().local.get()); }
void BM_EmptyCallTcp(benchmark::State &state) { emptyCall(state, setup().remote.get()); }
void BM_MegabyteRoundTripUnix(benchmark::State &state) { megabyte(state, setup().local.get()); }
void BM_MegabyteRoundTripTcp(benchmark::State &state) { megabyte(state, setup().remote.get()); }

BENCHMARK(BM_EmptyCallUnix)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EmptyCallTcp)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MegabyteRoundTripUnix)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MegabyteRoundTripTcp)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) {
    std::fprintf(stderr, "rpc_bench: set-up failed\n");
    finish();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  finish();
  return 0;
}

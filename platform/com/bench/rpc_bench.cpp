// platform/com/bench/rpc_bench.cpp - round trips of out-of-process calls (not a test)
//
// Empty calls and 1 MB byte-array round trips to the local test server, over its
// Unix socket and over loopback TCP (with the keyed handshake and per-frame MACs), and
// their baselines in the same run: a plain C ping-pong of one byte and an echo of 1 MB
// over a Unix socket pair to a forked echo process. At the end a summary gives each
// Unix-socket figure beside its baseline and the ratio (time over baseline time).
// Run: rpc_bench [--benchmark_filter=...]; medians come from the repetitions.
// It lays out a scratch machine pair (ALPHA, BETA) in a temporary folder of its own.
// Started as root it runs as nobody: no caller over TCP may be root.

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
#include <map>
#include <thread>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

  if (FAILED(platform::com::createDeploymentKey(
          s.beta, {platform::com::detail::userNameOf(::geteuid())})))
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

// The baseline's peer: a forked process that sends back every byte it reads.
struct EchoPeer {
  int fd = -1;
  pid_t pid = -1;
  EchoPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return;
    // Made before fork: the child of a threaded process calls only read, write and _exit.
    std::vector<char> buffer(1 << 16);
    pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      for (;;) {
        ssize_t got = ::read(pair[1], buffer.data(), buffer.size());
        if (got <= 0)
          ::_exit(0);
        for (ssize_t sent = 0; sent < got;) {
          ssize_t n = ::write(pair[1], buffer.data() + sent, static_cast<size_t>(got - sent));
          if (n <= 0)
            ::_exit(0);
          sent += n;
        }
      }
    }
    ::close(pair[1]);
    fd = pair[0];
  }
  ~EchoPeer() {
    if (fd >= 0)
      ::close(fd);
    if (pid > 0)
      ::waitpid(pid, nullptr, 0);
  }
  // Sends `size` bytes and reads them all back (the writes and reads interleaved, so a
  // payload larger than the socket buffers cannot stall); false on a failure.
  bool roundTrip(std::vector<char> &out, std::vector<char> &in) {
    size_t sent = 0, got = 0;
    while (got < out.size()) {
      if (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 1 << 16),
                           MSG_DONTWAIT);
        if (n > 0)
          sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN)
          return false;
      }
      ssize_t n = ::recv(fd, in.data() + got, in.size() - got, sent < out.size() ? MSG_DONTWAIT : 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else if (n == 0 || errno != EAGAIN)
        return false;
    }
    return true;
  }
};

std::map<std::string, double> &medians() {
  static auto *all = new std::map<std::string, double>;
  return *all;
}

void socketBaseline(benchmark::State &state, size_t size) {
  EchoPeer peer;
  if (peer.fd < 0) {
    state.SkipWithError("no echo peer");
    return;
  }
  std::vector<char> out(size, 0x5A), in(size);
  for (auto _ : state) {
    if (!peer.roundTrip(out, in)) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  if (size > 1)
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(size));
}

void BM_SocketPingPong(benchmark::State &state) { socketBaseline(state, 1); }
void BM_SocketMegabyteEcho(benchmark::State &state) { socketBaseline(state, 1 << 20); }

void BM_EmptyCallUnix(benchmark::State &state) { emptyCall(state, setup().local.get()); }
void BM_EmptyCallTcp(benchmark::State &state) { emptyCall(state, setup().remote.get()); }
void BM_MegabyteRoundTripUnix(benchmark::State &state) { megabyte(state, setup().local.get()); }
void BM_MegabyteRoundTripTcp(benchmark::State &state) { megabyte(state, setup().remote.get()); }

BENCHMARK(BM_SocketPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EmptyCallUnix)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EmptyCallTcp)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SocketMegabyteEcho)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MegabyteRoundTripUnix)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MegabyteRoundTripTcp)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Keeps the median of each benchmark's real time per iteration, for the summary.
class MedianKeeper : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians()[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printRatio(const char *what, const char *figure, const char *baseline, const char *named) {
  auto &m = medians();
  if (!m.count(figure) || !m.count(baseline) || m[baseline] <= 0)
    return;
  std::printf("%s: %.1f us, baseline %s %.1f us, ratio %.2f (time over baseline time)\n", what,
              m[figure] / 1e3, named, m[baseline] / 1e3, m[figure] / m[baseline]);
}

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::fprintf(stderr, "rpc_bench: cannot run as nobody\n");
    return 1;
  }
  if (!prepare()) {
    std::fprintf(stderr, "rpc_bench: set-up failed\n");
    finish();
    return 1;
  }
  MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatio("empty call, Unix socket", "BM_EmptyCallUnix", "BM_SocketPingPong",
             "plain C ping-pong over a Unix socket pair");
  printRatio("1 MB round trip, Unix socket", "BM_MegabyteRoundTripUnix", "BM_SocketMegabyteEcho",
             "1 MB echo over a Unix socket pair");
  finish();
  return 0;
}

// server/tests/host/compserver_test_host.cpp - ICompServer in a process of its own, for tests
//
//   compserver_test_host serve --share DIR --gate DIR [--admins GROUP] [--users GROUP]
//       Serves CCompServer with the service's access rule. Its run steps report each
//       phase by a file in the gate folder ("logon", "compress", "finish", each line of
//       "runs" one logon) and wait (at most 20 s) for "<phase>.go" before going on.
//       Writes "ready" once the class is offered; ends when "quit.go" appears (at most 120 s).
//   compserver_test_host call
//       Activates the class, asks whether a run is going and asks it to stop (which
//       writes the task history); prints "hr 0x........" with the first failure.
// The machine root comes from the environment, as for every program.

#include "server/CompServer.h"
#include "server/PerformanceArea.h"

#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/shared_memory.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr auto kGateWait = std::chrono::seconds(20);
constexpr auto kServeLimit = std::chrono::seconds(120);

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_CompServer, &platform::com::createWithoutAggregation<CCompServer>, 0},
};

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool waitFor(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void touch(const std::string& path, const char* line = "") {
  std::ofstream(path, std::ios::app) << line;
}

// A run whose phases the test steps through by files.
class GatedSteps final : public RunSteps {
public:
  explicit GatedSteps(std::string gate) : gate_(std::move(gate)) {}
  bool LogOn(const RunRequest&) override {
    touch(gate_ + "/runs", "run\n");
    return pass("logon");
  }
  void Compress(const RunRequest&, RunSlot& slot) override {
    slot.SetCompressing(true);
    pass("compress");
    slot.SetCompressing(false);
  }
  void CollectData(const RunRequest&, RunSlot&) override { pass("collect"); }
  void Finish(const RunRequest&) override { pass("finish"); }

private:
  bool pass(const std::string& phase) {
    touch(gate_ + "/" + phase);
    bool released = waitFor(gate_ + "/" + phase + ".go", kGateWait);
    DeleteFileA((gate_ + "/" + phase).c_str());
    DeleteFileA((gate_ + "/" + phase + ".go").c_str());
    return released;
  }
  std::string gate_;
};

std::string argument(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name)
      return argv[i + 1];
  return {};
}

int serve(int argc, char** argv) {
  const std::string gate = argument(argc, argv, "--gate");
  ServerShare share(argument(argc, argv, "--share"), platform::win::computerName());
  if (gate.empty() || !share.CheckIniFileDir())
    return 1;
  platform::com::AccessRule rule =
      CompServerAccessRule({}, argument(argc, argv, "--admins"), argument(argc, argv, "--users"));
  if (FAILED(CoInitializeSecurity(&rule, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr)))
    return 1;
  GatedSteps steps(gate);
  RunSlot runs(steps);
  auto context = std::make_shared<CompServerContext>();
  context->runs = &runs;
  context->share = &share;
  context->startupEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  SetCompServerContext(context);
  static CComModule module;
  module.Init(kObjectMap, nullptr, &LIBID_CompServLib);
  if (FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                         REGCLS_MULTIPLEUSE)))
    return 1;
  touch(gate + "/ready");
  waitFor(gate + "/quit.go", kServeLimit);
  module.RevokeClassObjects();
  context->stopping.store(true);
  runs.StopRunOnShutdown();
  SetCompServerContext(nullptr);
  CloseHandle(context->startupEvent);
  return 0;
}

int call() {
  platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
  platform::com::ComPtr<ICompServer> server;
  HRESULT hr = CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ICompServer,
                                server.putVoid());
  LONG running = -1;
  if (SUCCEEDED(hr))
    hr = server->IsServerBatchCompressionRunning(&running);
  if (SUCCEEDED(hr))
    hr = server->StopServerBatchCompression();
  std::printf("hr 0x%08x\n", static_cast<unsigned>(hr));
  return 0;
}

// Opens the service's performance area for reading (or writing): 0 when opened and
// zero-filled, 3 when refused, 4 otherwise.
int performanceArea(bool write) {
  HANDLE mapping = OpenFileMappingA(write ? FILE_MAP_WRITE : FILE_MAP_READ, FALSE,
                                    kPerformanceAreaName);
  if (!mapping)
    return GetLastError() == ERROR_ACCESS_DENIED ? 3 : 4;
  const auto* view = static_cast<const BYTE*>(
      MapViewOfFile(mapping, write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0));
  int result = 4;
  if (view) {
    result = 0;
    for (DWORD i = 0; i < kPerformanceAreaBytes; ++i)
      if (view[i] != 0)
        result = 4;
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return result;
}

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "perf-read" || command == "perf-write")
    return performanceArea(command == "perf-write");
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 2;
  int result = command == "serve" ? serve(argc, argv) : command == "call" ? call() : 2;
  std::fflush(stdout);
  CoUninitialize();
  return result;
}

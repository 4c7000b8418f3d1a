// platform/com/local_server.cpp - reaching a class in another process: find, start, connect
//
// A class offered by a running process is found through its publication file. When
// none runs, the program registered under LocalServer32 is started with -Embedding
// (one start at a time per machine and class: an in-process mutex and a lock file
// keep concurrent clients from starting several), and the client waits until the new
// process has published the class. A server that is ending (its classes suspended)
// answers CO_E_SERVER_STOPPING; the client then waits for it to withdraw and starts a
// fresh one. Another machine's class is reached over TCP at the endpoint its running
// server published in that machine's root (found through the network map).
// Beneath: the registry, process start (platform/win/process.h), flock on the lock file.

#include "platform/com/activation_impl.h"
#include "platform/com/rpc_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/com_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace platform::com::detail {
namespace {

constexpr int kAttempts = 4;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

bool isRetryable(HRESULT hr) {
  return hr == CO_E_SERVER_STOPPING || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         hr == RPC_E_DISCONNECTED;
}

Endpoint localEndpoint(const Publication &publication) {
  Endpoint endpoint;
  endpoint.unixPath = publication.unixPath;
  endpoint.expectedUid = publication.ownerUid;
  return endpoint;
}

// A running server other than `notPid`, as published now.
bool freshServerPublished(const std::string &root, REFCLSID clsid, long notPid) {
  auto publication = readPublication(root, clsid);
  return publication && publication->pid != notPid && processAlive(publication->pid);
}

// Holds the machine-wide start lock of a class (best effort when the folder is not
// ours to write) and the process's own.
class StartLock {
public:
  StartLock(const std::string &root, REFCLSID clsid) : guard_(mutex()) {
    std::string folder = comFolder(root) + "/classes";
    makeSharedFolder(folder);
    std::string path = folder + "/" + guidToString(clsid) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      ::flock(fd_, LOCK_EX);
  }
  StartLock(const StartLock &) = delete;
  StartLock &operator=(const StartLock &) = delete;
  ~StartLock() {
    if (fd_ >= 0)
      ::close(fd_); // releases the flock
  }

private:
  static std::mutex &mutex() {
    static auto *starting = new std::mutex(); // serialises starts within the process
    return *starting;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

HRESULT startServer(const std::string &root, REFCLSID clsid, long stalePid) {
  StartLock lock(root, clsid);
  if (freshServerPublished(root, clsid, stalePid))
    return S_OK; // another client started one meanwhile
  auto command = classesRootText("CLSID\\" + guidToString(clsid) + "\\LocalServer32");
  if (!command)
    return command.code() == E_ACCESSDENIED ? E_ACCESSDENIED : REGDB_E_CLASSNOTREG;
  platform::win::ProcessStart start;
  start.arguments = platform::win::splitCommandLine(*command);
  if (start.arguments.empty())
    return CO_E_APPNOTFOUND;
  auto program = platform::win::resolvePath(start.arguments[0]);
  if (program)
    start.arguments[0] = *program;
  start.arguments.push_back("-Embedding");
  auto process = platform::win::startProcess(start);
  if (!process)
    return CO_E_SERVER_EXEC_FAILURE;
  platform::win::UniqueHandle child(*process);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(serverStartTimeout());
  while (std::chrono::steady_clock::now() < deadline) {
    if (freshServerPublished(root, clsid, stalePid))
      return S_OK;
    DWORD code = 0;
    if (GetExitCodeProcess(child.get(), &code) && code != STILL_ACTIVE) {
      diagnostic("com: " + start.arguments[0] + ": the server ended before it registered (" +
                 std::to_string(code) + ")");
      return CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  diagnostic("com: " + start.arguments[0] + ": the server did not register in time");
  return CO_E_SERVER_EXEC_FAILURE;
}

// Waits (bounded) until an ending server no longer publishes the class.
void waitForWithdrawal(const std::string &root, REFCLSID clsid, long pid) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(serverStartTimeout());
  while (std::chrono::steady_clock::now() < deadline) {
    auto publication = readPublication(root, clsid);
    if (!publication || publication->pid != pid || !processAlive(pid))
      return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

HRESULT activateRemote(REFCLSID clsid, const std::string &machine, DWORD count, MULTI_QI *results) {
  auto root = platform::win::machineRootOf(machine);
  if (!root)
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  auto publication = readPublication(*root, clsid);
  if (!publication || publication->tcpPort == 0 || !processAlive(publication->pid))
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  Endpoint endpoint;
  endpoint.tcp = true;
  endpoint.host = publication->tcpHost;
  endpoint.port = publication->tcpPort;
  return activateAt(endpoint, clsid, count, results);
}

} // namespace

HRESULT activateOutOfProcess(REFCLSID clsid, DWORD context, const std::string &machine, DWORD count,
                             MULTI_QI *results) {
  return guardEntry("CoCreateInstanceEx", [&] {
    if (!isLocalMachine(machine))
      return activateRemote(clsid, machine, count, results);
    if (!(context & CLSCTX_LOCAL_SERVER))
      return REGDB_E_CLASSNOTREG;
    std::string root = platform::win::machineRoot();
    HRESULT last = CO_E_SERVER_EXEC_FAILURE;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto publication = readPublication(root, clsid);
      long stalePid = publication ? publication->pid : 0;
      if (publication && processAlive(publication->pid)) {
        last = activateAt(localEndpoint(*publication), clsid, count, results);
        if (!isRetryable(last))
          return last;
        if (last == CO_E_SERVER_STOPPING)
          waitForWithdrawal(root, clsid, publication->pid);
      }
      HRESULT started = startServer(root, clsid, stalePid);
      if (FAILED(started))
        return started;
    }
    return last;
  });
}

} // namespace platform::com::detail

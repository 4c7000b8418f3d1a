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
// A class whose registration names another account than the client's is never
// started as the client: its service (LocalService) is started, or the activation fails.
// Beneath: the registry, process start (platform/win/process.h), the service manager,
// the start lock (publication_impl.h).

#include "platform/com/activation_impl.h"
#include "platform/com/rpc_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/com/com_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/service_control.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform::com::detail {
namespace {

constexpr int kAttempts = 4;
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Between attempts on a server that lives but took no handshake.
constexpr auto kBusyPause = std::chrono::milliseconds(100);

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

// Holds the machine-wide start lock of a class (while it can be had within the start
// time-out) and the process's own.
class StartLock {
public:
  StartLock(const std::string &root, REFCLSID clsid)
      : guard_(mutex()), file_(root, clsid, serverStartTimeout()) {}

private:
  static std::mutex &mutex() {
    static auto *starting = new std::mutex(); // serialises starts within the process
    return *starting;
  }
  std::lock_guard<std::mutex> guard_;
  StartLockFile file_;
};

// Starts the service a class's registration names (the manager refuses callers that
// may not start it) and waits for it to publish the class.
HRESULT startClassService(const std::string &root, REFCLSID clsid, const std::string &service,
                          long stalePid) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE handle = manager ? OpenServiceA(manager, service.c_str(), SERVICE_START) : nullptr;
  bool started = handle && (StartServiceA(handle, 0, nullptr) ||
                            GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  DWORD error = GetLastError();
  if (handle)
    CloseServiceHandle(handle);
  if (manager)
    CloseServiceHandle(manager);
  if (!started) {
    diagnostic("com: service " + service + ": cannot be started (" + std::to_string(error) + ")");
    return CO_E_SERVER_EXEC_FAILURE;
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(serverStartTimeout());
  while (std::chrono::steady_clock::now() < deadline) {
    if (freshServerPublished(root, clsid, stalePid))
      return S_OK;
    std::this_thread::sleep_for(kPollInterval);
  }
  diagnostic("com: service " + service + ": did not register the class in time");
  return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT startServer(const std::string &root, REFCLSID clsid, long stalePid) {
  StartLock lock(root, clsid);
  if (freshServerPublished(root, clsid, stalePid))
    return S_OK; // another client started one meanwhile
  auto accounts = classAccounts(clsid);
  if (!accounts)
    return accounts.code() == E_ACCESSDENIED ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
  if (accounts->named && accounts->uids.front() != static_cast<long>(::geteuid())) {
    // A server started here would run as this account, whose publication no client
    // of the class accepts.
    if (!accounts->service.empty())
      return startClassService(root, clsid, accounts->service, stalePid);
    diagnostic("com: class " + guidToString(clsid) + " runs as " + accounts->account +
               " and no server of it is running");
    return CO_E_SERVER_EXEC_FAILURE;
  }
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
    bool busy = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto publication = readPublication(root, clsid);
      long stalePid = publication ? publication->pid : 0;
      busy = false;
      if (publication && processAlive(publication->pid)) {
        last = activateAt(localEndpoint(*publication), clsid, count, results);
        if (!isRetryable(last))
          return last;
        auto now = readPublication(root, clsid);
        const bool stillServing = now && now->pid == publication->pid && processAlive(now->pid);
        if (last == CO_E_SERVER_STOPPING) {
          waitForWithdrawal(root, clsid, publication->pid);
        } else if (stillServing) {
          // A server that lives and still publishes the class but took no handshake is
          // busy (every handshake slot it has for us is taken), not missing: starting a
          // second one would answer for it, or fail as a class not registered.
          busy = true;
          std::this_thread::sleep_for(kBusyPause);
          continue;
        }
      }
      HRESULT started = startServer(root, clsid, stalePid);
      if (FAILED(started))
        return started;
    }
    return busy ? HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY) : last;
  });
}

} // namespace platform::com::detail

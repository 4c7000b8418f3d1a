// platform/com/tests/com_programs.h - programs the COM tests run, as us or as another user,
// a relay that keeps the bytes passing between two sockets, and a fixture for tests
// that call the test servers
#pragma once

#include "platform/com/activation.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace comtest {

inline constexpr uid_t kNobody = 65534;

// Polls `done` every 10 ms for at most `milliseconds`.
template <typename Predicate> bool waitUntil(Predicate done, int milliseconds = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline bool processGone(long pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Runs a program as ourselves; its exit code (0xFFFF: not started, 0xFFFE: no end in time).
inline DWORD runProgram(std::vector<std::string> arguments) {
  platform::win::ProcessStart start;
  start.arguments = std::move(arguments);
  auto process = platform::win::startProcess(start);
  if (!process)
    return 0xFFFF;
  platform::win::UniqueHandle child(*process);
  if (WaitForSingleObject(child.get(), 60000) != WAIT_OBJECT_0)
    return 0xFFFE;
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  return code;
}

// Runs a program as uid and gid 65534 without supplementary groups (the child drops
// them before exec), or as ourselves; its standard output, or nothing when it did not
// end in time.
inline std::optional<std::string> runCaptured(const std::vector<std::string> &arguments,
                                              bool asNobody, int timeoutMs = 20000) {
  std::vector<char *> argv;
  for (const auto &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ended = false;
  while (child > 0 && !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[512];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      ended = true;
  }
  ::close(out[0]);
  if (child <= 0)
    return std::nullopt;
  if (!ended)
    ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended)
    return std::nullopt;
  return text;
}

inline std::optional<std::string> runAsNobody(const std::vector<std::string> &arguments,
                                              int timeoutMs = 20000) {
  return runCaptured(arguments, true, timeoutMs);
}

// What a test client printed ("hr 0x........"); E_FAIL when it printed nothing of it.
inline HRESULT printedResult(const std::optional<std::string> &output) {
  if (!output)
    return E_FAIL;
  size_t at = output->find("hr 0x");
  if (at == std::string::npos)
    return E_FAIL;
  return static_cast<HRESULT>(std::stoul(output->substr(at + 5, 8), nullptr, 16));
}

// Copies bytes between two connected sockets both ways and keeps what passed.
class Relay {
public:
  Relay(int left, int right) : left_(left), right_(right), thread_([this] { run(); }) {}
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(left_);
    ::close(right_);
  }
  std::string captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }

private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{left_, POLLIN, 0}, {right_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0)
        continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
          continue;
        char buffer[65536];
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::shutdown(i == 0 ? right_ : left_, SHUT_RDWR);
          return;
        }
        {
          std::lock_guard lock(mutex_);
          captured_.append(buffer, static_cast<size_t>(n));
        }
        ::send(i == 0 ? right_ : left_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  int left_, right_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_; // guards captured_
  std::string captured_;
  std::thread thread_;
};

// The machines, an MTA for the test's thread and the proxy class of the test servers.
class ProxiedMachines : public ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::com::registerInterfaceProxy<ITestServer, TestServerProxy>();
  }
  void TearDown() override {
    CoUninitialize();
    ComMachines::TearDown();
  }
};

} // namespace comtest

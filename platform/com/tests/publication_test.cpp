// platform/com/tests/publication_test.cpp - another account cannot steer a class's clients
// or servers through the publication folders
//
// The folders are laid out as the old deployment left them (world-writable and sticky),
// the worst a machine may hold; an account of its own (nobody) then squats, plants and
// holds what it can, and root's client must still reach a server of root's, in time,
// with none of root's files written through a planted link.

#include "platform/com/activation.h"

#include "platform/com/rpc.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/tests/com_programs.h"
#include "platform/win/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

constexpr int kStartTimeoutMs = 3000;

std::vector<std::string> asNobody(std::vector<std::string> arguments) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// A program run as nobody until the test ends.
class NobodyProgram {
public:
  explicit NobodyProgram(std::vector<std::string> arguments) {
    platform::win::ProcessStart start;
    start.arguments = asNobody(std::move(arguments));
    auto process = platform::win::startProcess(start);
    if (process)
      handle_.reset(*process);
  }
  ~NobodyProgram() {
    if (handle_) {
      TerminateProcess(handle_.get(), 0);
      WaitForSingleObject(handle_.get(), 10000);
    }
  }
  bool running() const { return static_cast<bool>(handle_); }
  long pid() const { return static_cast<long>(platform::win::processIdOf(handle_.get())); }

private:
  platform::win::UniqueHandle handle_;
};

bool runAsNobody(const std::string &script) {
  return comtest::runProgram(asNobody({"/bin/sh", "-c", script})) == 0;
}

long ownerOfProcess(long pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0
             ? static_cast<long>(info.st_uid)
             : -1;
}

// A publication of the class below `folder` (at any depth) that `uid` owns.
bool publishedBy(const std::string &folder, long uid) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (it->path().filename() == platform::com::guidToString(CLSID_ComTestLocal) &&
        ::lstat(it->path().c_str(), &info) == 0 && static_cast<long>(info.st_uid) == uid)
      return true;
  }
  return false;
}

class ClassPublication : public comtest::ProxiedMachines {
protected:
  void SetUp() override {
    ProxiedMachines::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to act as another account";
    ASSERT_EQ(comtest::runProgram({COM_TEST_LOCAL_SERVER, "/RegServer"}), 0u);
    classes = alpha + "/com/classes";
    endpoints = alpha + "/com/endpoints";
    fs::remove_all(classes);
    fs::remove_all(endpoints);
    fs::create_directories(classes);
    fs::create_directories(endpoints);
    ::chmod(classes.c_str(), 01733);
    ::chmod(endpoints.c_str(), 01733);
    lock = classes + "/" + platform::com::guidToString(CLSID_ComTestLocal) + ".lock";
    secret = alpha + "/root-secret";
    std::ofstream(secret) << "root's own";
    ::chmod(secret.c_str(), 0600);
    platform::com::setServerStartTimeout(kStartTimeoutMs);
  }
  void TearDown() override {
    platform::com::setServerStartTimeout(30000);
    fs::remove_all(classes);
    fs::remove_all(endpoints);
    fs::remove(secret);
    ProxiedMachines::TearDown();
  }

  // Activates on another thread; the server's pid and its answer, or nothing in time.
  struct Outcome {
    bool answered = false;
    HRESULT hr = E_FAIL;
    long pid = 0;
    long owner = -1;
  };
  Outcome activate() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    std::thread([promise] {
      Outcome outcome;
      outcome.answered = true;
      if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return promise->set_value(outcome);
      {
        ComPtr<ITestServer> server;
        outcome.hr = CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_ITestServer, server.putVoid());
        LONG pid = 0;
        if (SUCCEEDED(outcome.hr) && SUCCEEDED(server->get_ProcessId(&pid))) {
          outcome.pid = pid;
          outcome.owner = ownerOfProcess(pid); // while the object keeps it running
        }
      }
      CoUninitialize();
      promise->set_value(outcome);
    }).detach();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return Outcome{};
    return future.get();
  }

  bool holdLock(std::unique_ptr<NobodyProgram> *held) {
    *held = std::make_unique<NobodyProgram>(
        std::vector<std::string>{"/usr/bin/flock", lock, "sleep", "60"});
    // Held once a second taker cannot have it.
    return (*held)->running() && comtest::waitUntil([&] {
             return comtest::runProgram({"/usr/bin/flock", "-n", lock, "true"}) != 0;
           });
  }

  // As nobody: a link to root's secret at the temporary name of each of the next 4,000
  // processes' publications, and a file at each one's endpoint name.
  bool plantComingNames() {
    long last = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    const std::string clsid = platform::com::guidToString(CLSID_ComTestLocal);
    std::vector<std::string> links, files;
    for (long pid = last + 1; pid <= last + 4000; ++pid) {
      links.push_back(classes + "/" + clsid + "." + std::to_string(pid) + ".tmp");
      files.push_back(endpoints + "/" + std::to_string(pid) + ".sock");
    }
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(comtest::kNobody) != 0 ||
          ::setuid(comtest::kNobody) != 0)
        ::_exit(1);
      for (size_t i = 0; i < links.size(); ++i) {
        if (::symlink(secret.c_str(), links[i].c_str()) != 0)
          ::_exit(2);
        int fd = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
          ::_exit(3);
        ::close(fd);
      }
      ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  std::string classes, endpoints, secret, lock;
};

TEST_F(ClassPublication, AnotherAccountCannotSteerRootsClientOrServer) {
  const std::string clsid = platform::com::guidToString(CLSID_ComTestLocal);
  struct Case {
    const char *name;
    std::function<bool(std::unique_ptr<NobodyProgram> *)> attack;
    bool mayDeny; // the attack may keep the class from root (never steer it)
  };
  const Case cases[] = {
      {"a stand-in server publishes the class",
       [&](std::unique_ptr<NobodyProgram> *held) {
         *held = std::make_unique<NobodyProgram>(std::vector<std::string>{COM_TEST_LOCAL_SERVER});
         return (*held)->running() &&
                comtest::waitUntil([&] { return publishedBy(classes, comtest::kNobody); });
       },
       false},
      {"the start lock, made and held by another account",
       [&](std::unique_ptr<NobodyProgram> *held) { return holdLock(held); }, false},
      {"the start lock, root's, held by another account",
       [&](std::unique_ptr<NobodyProgram> *held) {
         std::ofstream(lock) << "";
         return holdLock(held);
       },
       false},
      {"links at the server's coming file names, files at its coming endpoint names",
       [&](std::unique_ptr<NobodyProgram> *) { return plantComingNames(); }, false},
      {"a folder squatted at root's name, its publication pointing at a stand-in",
       [&](std::unique_ptr<NobodyProgram> *held) {
         *held = std::make_unique<NobodyProgram>(std::vector<std::string>{COM_TEST_LOCAL_SERVER});
         if (!(*held)->running() ||
             !comtest::waitUntil([&] { return publishedBy(classes, comtest::kNobody); }))
           return false;
         std::string copy;
         for (const auto &entry : fs::recursive_directory_iterator(classes))
           if (entry.path().filename() == clsid)
             copy = entry.path().string();
         return runAsNobody("mkdir -m 0777 '" + classes + "/root' && cp '" + copy + "' '" +
                            classes + "/root/" + clsid + "' && chmod 0644 '" + classes + "/root/" +
                            clsid + "'");
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NobodyProgram> held;
    ASSERT_TRUE(c.attack(&held)) << "the attack could not be set up";
    Outcome outcome = activate();
    ASSERT_TRUE(outcome.answered) << "root's client hung";
    if (!c.mayDeny || SUCCEEDED(outcome.hr)) {
      ASSERT_EQ(outcome.hr, S_OK);
      EXPECT_EQ(outcome.owner, 0) << "root's client reached another's server";
    }
    std::string kept;
    std::getline(std::ifstream(secret), kept);
    EXPECT_EQ(kept, "root's own") << "a server wrote through a planted link";
    held.reset();
    ASSERT_TRUE(comtest::waitUntil([&] { return outcome.pid == 0 || comtest::processGone(outcome.pid); }));
    // The next case on a clean layout.
    for (const auto &folder : {classes, endpoints})
      for (const auto &entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
  }
}

// What a server writes reads back whole, a socket path with blanks in it included (the
// first reader cut it at the blank); anything that would lead a client to another pid,
// path or port is refused.
TEST(PublicationText, ReadsWhatAServerWritesAndRefusesTheRest) {
  namespace detail = platform::com::detail;
  detail::Publication written;
  written.pid = 4242;
  written.unixPath = "/srv/plim machine/com/endpoints/plim-comp/4242.sock";
  written.tcpHost = "127.0.0.1";
  written.tcpPort = 40123;
  auto back = detail::parsePublication(detail::publicationText(written));
  ASSERT_TRUE(back.ok()) << back.detail();
  EXPECT_EQ(back->pid, written.pid);
  EXPECT_EQ(back->unixPath, written.unixPath);
  EXPECT_EQ(back->tcpHost, written.tcpHost);
  EXPECT_EQ(back->tcpPort, written.tcpPort);

  struct Text {
    const char *what;
    std::string text;
    bool sound;
  };
  const Text texts[] = {
      {"a line of another word", "pid 9\nversion 2\nunix /a.sock\n", true},
      {"no line end at the end", "pid 9\nunix /a.sock", true},
      {"no pid", "unix /a.sock\n", false},
      {"a pid past its type", "pid 99999999999999999999\nunix /a.sock\n", false},
      {"a pid that is not a number", "pid 9x\nunix /a.sock\n", false},
      {"a relative socket path", "pid 9\nunix a.sock\n", false},
      {"a port past 65535", "pid 9\nunix /a.sock\ntcp 127.0.0.1 70000\n", false},
      {"a port without a host", "pid 9\nunix /a.sock\ntcp 40123\n", false},
      {"a NUL byte", std::string("pid 9\nunix /a\0b.sock\n", 21), false},
  };
  for (const Text &t : texts)
    EXPECT_EQ(detail::parsePublication(t.text).ok(), t.sound) << t.what;
}

} // namespace

// platform/com/tests/security_test.cpp - who may call a local server, the level a call was
// given, what privacy leaves on the wire, and acting with the caller's identity

#include "platform/com/security.h"

#include "platform/com/activation.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/apartment_impl.h"
#include "platform/com/security_impl.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"
#include "platform/win/thread_starter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Checks call security end to end against real server processes. A test registers the local server
// with command-line options, activates it, then calls it from this process, through a relay socket
// or from a client program run as nobody, and compares HRESULTs, the server's call counter, file
// owners or captured bytes. One held reference keeps the server alive; a restart or teardown drops
// it and waits for that process to end, so that two sets of options do not overlap. The last test
// needs no server: it puts a caller's identity on its own thread and looks at the identity of
// threads started from there.
class CallSecurity : public comtest::ProxiedMachines {
protected:
  void TearDown() override {
    held_ = nullptr;
    if (heldPid_) {
      EXPECT_TRUE(comtest::waitUntil([&] { return comtest::processGone(heldPid_); }));
    }
    ProxiedMachines::TearDown();
  }
  // Registers the test server with `options` and starts it, holding one object so that
  // it runs until the test ends or calls this again.
  ITestServer *startServer(std::vector<std::string> options) {
    // Dropping the last object makes the old server quit. Waiting for its process keeps the
    // activation below from reaching a server that still runs with the previous options.
    held_ = nullptr;
    if (heldPid_) {
      EXPECT_TRUE(comtest::waitUntil([&] { return comtest::processGone(heldPid_); }));
    }
    // Cleared before activation, so that after a failed start TearDown does not wait for a process
    // that has already gone.
    heldPid_ = 0;
    // /RegServer has to come first: the server records only the options that follow it.
    // {"--allow-user", "nobody"} is stored as "--allow-user nobody", and activation later starts
    // the server with that.
    std::vector<std::string> arguments{COM_TEST_LOCAL_SERVER, "/RegServer"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    EXPECT_EQ(comtest::runProgram(arguments), 0u);
    HRESULT hr = CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                                  held_.putVoid());
    EXPECT_EQ(hr, S_OK);
    if (held_)
      held_->get_ProcessId(&heldPid_);
    return held_.get();
  }
  // Empty when the class has no publication, which makes the callers' stat or relay step fail
  // instead of using a stale path.
  std::string socketPath() {
    auto publication = platform::com::detail::readPublication(alpha, CLSID_ComTestLocal);
    return publication ? publication->unixPath : std::string();
  }
  static HRESULT callAsNobody() {
    return comtest::printedResult(comtest::runAsNobody({COM_TEST_CLIENT, "call"}));
  }

  // Owns the reference that keeps the server running. The raw pointer from startServer borrows
  // from it, so it is good only until the next startServer or TearDown.
  ComPtr<ITestServer> held_;
  LONG heldPid_ = 0;
};

// A peer outside the rule is refused (by the socket's mode or by the handshake); one
// the rule names is served.
TEST_F(CallSecurity, OnlyTheOwnAccountRootAndTheRuleAreAdmitted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  struct Case {
    const char *name;
    std::vector<std::string> options;
    mode_t socketMode;
    HRESULT nobody;
  };
  // A mode of 0600 stops nobody at the socket file. Naming any account opens the file to 0666, so
  // in the second row the refusal has to come from the handshake, and the third row shows that the
  // same mode lets a named caller through.
  const Case cases[] = {
      {"default rule", {}, 0600, E_ACCESSDENIED},
      {"rule naming another account", {"--allow-user", "daemon"}, 0666, E_ACCESSDENIED},
      {"rule naming the caller", {"--allow-user", "nobody"}, 0666, S_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ITestServer *server = startServer(c.options);
    ASSERT_TRUE(server);
    struct stat info {};
    ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.socketMode);
    // The counter belongs to the whole server process, so the held object also sees calls made on
    // the client's object. get_CallCount does not count itself, so the client's single AddNumbers
    // gives a difference of exactly 1, and a refused client gives 0.
    LONG before = -1;
    ASSERT_EQ(server->get_CallCount(&before), S_OK);
    EXPECT_EQ(callAsNobody(), c.nobody);
    LONG after = -1;
    ASSERT_EQ(server->get_CallCount(&after), S_OK);
    EXPECT_EQ(after - before, SUCCEEDED(c.nobody) ? 1 : 0) << "a refused peer ran nothing";
  }
}

// Listens on `path`, and relays the first connection to the server at `target`.
class SocketRelay {
public:
  SocketRelay(const std::string &path, const std::string &target) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          ::listen(listener_, 1) == 0;
    // Accepting runs on its own thread because the activation that connects here blocks the test's
    // thread. The thread uses `this`, so the relay must stay where it was built.
    accepting_ = std::thread([this, target] {
      pollfd p{listener_, POLLIN, 0};
      // The time limit lets the thread end when nobody connects; without it the join in the
      // destructor would hang.
      if (::poll(&p, 1, 10000) <= 0)
        return;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      auto out = platform::com::detail::connectUnix(target, 1000);
      if (in < 0 || !out)
        return;
      relay_ = std::make_unique<comtest::Relay>(in, *out);
    });
  }
  ~SocketRelay() {
    // Joined first, since the thread still uses listener_ and may be about to set relay_.
    accepting_.join();
    relay_.reset();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  // Joining makes relay_ ready to read without a lock. The empty thread put in its place keeps
  // accepting_ joinable for the destructor and for a second call. The result is empty if no
  // connection was relayed.
  std::string captured() {
    accepting_.join();
    accepting_ = std::thread([] {});
    return relay_ ? relay_->captured() : std::string();
  }

private:
  int listener_ = -1;
  bool ok_ = false;
  std::thread accepting_;
  std::unique_ptr<comtest::Relay> relay_;
};

// CoQueryClientBlanket answers the level given; a private call's bytes, captured on
// the way, hold none of its text, while an integrity-level call's do.
TEST_F(CallSecurity, PrivacyEncryptsTheCallAndTheBlanketSaysSo) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    LONG level;
  };
  const Case cases[] = {
      {"default level", {}, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY},
      {"server asks privacy", {"--privacy"}, RPC_C_AUTHN_LEVEL_PKT_PRIVACY},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ITestServer *direct = startServer(c.options);
    ASSERT_TRUE(direct);
    LONG level = 0;
    ASSERT_EQ(direct->get_AuthnLevel(&level), S_OK);
    EXPECT_EQ(level, c.level);

    // Each case gets a socket path of its own: relay0.sock, then relay1.sock.
    std::string relayPath = top + "/relay" + std::to_string(round++) + ".sock";
    SocketRelay relay(relayPath, socketPath());
    ASSERT_TRUE(relay.ok());
    platform::com::detail::Endpoint endpoint;
    // Activation is pointed at the relay instead of the published socket, so the handshake and the
    // calls pass through the capture. The relay and the server both run under the test's account,
    // so one uid fits either.
    endpoint.unixPath = relayPath;
    endpoint.expectedUid = static_cast<long>(::geteuid());
    MULTI_QI result{&IID_ITestServer, nullptr, S_OK};
    ASSERT_EQ(platform::com::detail::activateAt(endpoint, CLSID_ComTestLocal, 1, &result), S_OK);
    ComPtr<ITestServer> relayed;
    relayed.attach(static_cast<ITestServer *>(result.pItf));
    const std::u16string marker = u"plaintext-marker-5d1e";
    Bstr echoed;
    ASSERT_EQ(relayed->EchoText(Bstr(marker), echoed.put()), S_OK);
    EXPECT_EQ(echoed.view(), marker);
    relayed = nullptr;
    std::string wire = relay.captured();
    // The text is searched for as UTF-16, as it lies in memory: 21 characters make 42 bytes. A
    // search for the narrow string would miss it even in an unencrypted call.
    std::string markerBytes(reinterpret_cast<const char *>(marker.data()), marker.size() * 2);
    // Without this check an empty capture would pass the privacy case, as no marker would be found
    // in it.
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.find(markerBytes) != std::string::npos, c.level != RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
        << "the marker on the wire";
  }
}

// The server creates one file while impersonating the caller and one after reverting.
TEST_F(CallSecurity, ImpersonationCreatesFilesAsTheCaller) {
  // This thread is serving no call, so there is no caller to act for and nothing to revert.
  EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE) << "outside a call";
  EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);
  std::string drop = top + "/drop";
  std::filesystem::create_directories(drop);
  // Opened to everyone explicitly, since the umask may narrow a new directory and the server must
  // be able to create files here as nobody.
  std::filesystem::permissions(drop, std::filesystem::perms::all);
  struct Case {
    const char *name;
    bool asNobody;
    uid_t callerUid;
  };
  // Only root can run the client under another account, so other users get just the first case.
  std::vector<Case> cases{{"same account", false, ::geteuid()}};
  if (::geteuid() == 0)
    cases.push_back({"another account", true, comtest::kNobody});
  ASSERT_TRUE(startServer({"--allow-user", "nobody"}));
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string asCaller = drop + "/caller" + std::to_string(round);
    // The number advances after both names are made, giving caller0 and self0, then caller1 and
    // self1. Fresh names matter because the server refuses to create a file that exists.
    std::string asSelf = drop + "/self" + std::to_string(round++);
    // The caller is whoever owns the calling process: the client program run as nobody, or this
    // process through the held object.
    HRESULT hr = c.asNobody ? comtest::printedResult(comtest::runAsNobody(
                                  {COM_TEST_CLIENT, "files", asCaller, asSelf}))
                            : held_->CreateFiles(Bstr(platform::com::utf8ToWide(asCaller)),
                                                 Bstr(platform::com::utf8ToWide(asSelf)));
    ASSERT_EQ(hr, S_OK);
    struct stat info {};
    ASSERT_EQ(::stat(asCaller.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.callerUid) << "made while impersonating";
    if (c.asNobody) {
      EXPECT_EQ(info.st_gid, comtest::kNobody);
    }
    ASSERT_EQ(::stat(asSelf.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid()) << "made after CoRevertToSelf: the server's own";
  }
}

TEST_F(CallSecurity, InitializeSecurityRefusesWhatItCannotGive) {
  platform::com::AccessRule unknownAccount{{"no-such-account-here"}, {}};
  platform::com::AccessRule unknownGroup{{}, {"no-such-group-here"}};
  struct Case {
    const char *name;
    platform::com::AccessRule *rule;
    DWORD authnLevel;
    DWORD impLevel;
  };
  // Each row has one bad value and is otherwise valid, so the refusal can only come from that
  // value. Privacy is level 6 and delegation is 4, so the first two rows pass 7 and 5.
  const Case cases[] = {
      {"a level above privacy", nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY + 1,
       RPC_C_IMP_LEVEL_IDENTIFY},
      {"an impersonation level above delegation", nullptr, RPC_C_AUTHN_LEVEL_PKT,
       RPC_C_IMP_LEVEL_DELEGATE + 1},
      {"an unknown account", &unknownAccount, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IDENTIFY},
      {"an unknown group", &unknownGroup, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IDENTIFY},
  };
  // These must run before the first activation. Every row expects E_INVALIDARG, not
  // RPC_E_TOO_LATE, so a refused attempt must also leave the security settings open for the next
  // one.
  for (const auto &c : cases)
    EXPECT_EQ(CoInitializeSecurity(c.rule, -1, nullptr, nullptr, c.authnLevel, c.impLevel, nullptr,
                                   EOAC_NONE, nullptr),
              E_INVALIDARG)
        << c.name;
  // Once the process has called out, its security is fixed.
  ASSERT_TRUE(startServer({}));
  // All the arguments are valid here, which leaves lateness as the only ground for refusal.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
}

} // namespace

namespace {

// What a new thread's file-system identity is.
struct FsIds {
  // Starts at 1, not 0, so a thread that never reports its identity fails the checks for root.
  uid_t uid = 1;
  gid_t gid = 1;
};
// An id of -1 is invalid, so these calls change nothing and return the current value. Linux keeps
// these ids per thread, so this has to run on the thread being examined.
FsIds threadFsIds() {
  return {static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))};
}

// Threads started while a call's thread acts for its caller (CreateThread, a worker of
// the multithreaded pool) have the process's own identity, as on Windows, never the
// caller's.
TEST(Impersonation, ThreadsStartedWhileActingForACallerAreTheProcesssOwn) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act for another account";
  platform::com::CallerIdentity nobody;
  nobody.machine = platform::win::computerName();
  nobody.user = "nobody";
  nobody.principal = nobody.machine + "\\nobody";
  nobody.uid = nobody.gid = comtest::kNobody;
  nobody.pid = ::getpid();
  // Makes this thread look as if it were serving a call from nobody; without it
  // CoImpersonateClient would answer RPC_E_CALL_COMPLETE.
  platform::com::detail::CallScope call(nobody);
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  // If impersonation had no effect here, the checks for 0 below would pass without proving
  // anything.
  ASSERT_EQ(threadFsIds().uid, comtest::kNobody) << "this thread acts for the caller";

  FsIds made;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID seen) -> DWORD {
        *static_cast<FsIds *>(seen) = threadFsIds();
        return 0;
      },
      &made, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  // The test runs as root, so the process's own ids are 0.
  EXPECT_EQ(made.uid, 0u) << "CreateThread";
  EXPECT_EQ(made.gid, 0u) << "CreateThread";

  // The layer's own threads (the store's checkpointer and syncer, the RPC pinger) start
  // through this.
  FsIds helped;
  std::thread helper;
  ASSERT_EQ(platform::win::startThreadWithOwnIdentity(helper, [&] { helped = threadFsIds(); }),
            0);
  // The join also makes it valid to read `helped`, which the thread writes without a lock.
  helper.join();
  EXPECT_EQ(helped.uid, 0u) << "startThreadWithOwnIdentity";
  EXPECT_EQ(helped.gid, 0u) << "startThreadWithOwnIdentity";

  // Tasks that wait for one another, so that the pool starts workers for them from here.
  struct Tasks {
    std::mutex mutex; // guards seen
    std::condition_variable changed;
    std::vector<FsIds> seen;
  };
  constexpr size_t kTasks = 8;
  // Shared ownership lets tasks that are still waiting use this after a failed assertion has left
  // the test.
  auto tasks = std::make_shared<Tasks>();
  auto pool = platform::com::detail::multithreadedApartment();
  // An idle worker first, as earlier calls leave one: the tasks after it still get
  // workers of their own.
  {
    auto first = std::make_shared<std::promise<void>>();
    pool->post({[first] { first->set_value(); }, {}});
    ASSERT_EQ(first->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The promise is set inside the task, so the worker needs a moment more to finish it and
    // become idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < kTasks; ++i)
    pool->post({[tasks] {
                  std::unique_lock lock(tasks->mutex);
                  tasks->seen.push_back(threadFsIds());
                  tasks->changed.notify_all();
                  // Waiting releases the mutex, so the other tasks can report while this one keeps
                  // its worker busy. All eight are released together once the last has reported,
                  // and the limit frees the workers if that never happens.
                  tasks->changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return tasks->seen.size() >= kTasks; });
                },
                {}});
  {
    std::unique_lock lock(tasks->mutex);
    // Twenty seconds outlasts a task's ten. If only four workers ran, they would time out and the
    // other four tasks could still report in time.
    ASSERT_TRUE(tasks->changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return tasks->seen.size() >= kTasks; }));
    for (const FsIds &ids : tasks->seen) {
      EXPECT_EQ(ids.uid, 0u) << "a pool worker";
      EXPECT_EQ(ids.gid, 0u) << "a pool worker";
    }
  }
  // Reverted only now, because every thread above had to be started while this one was acting for
  // nobody.
  EXPECT_EQ(CoRevertToSelf(), S_OK);
}

} // namespace

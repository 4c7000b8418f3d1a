// platform/hosts/automation_host/tests/automation_host_test.cpp - the host against the
// test servers: in process by ProgID, a local server seen by two users, a refused caller

#include "platform/com/activation.h"
#include "platform/com/registration.h"
#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so the host starts with this process's environment.
extern char **environ;

namespace {

using platform::com::ComPtr;

// A status of -1 means that the host gave no exit code: the pipe or the spawn failed, or a signal
// ended it.
struct HostRun {
  int status = -1;
  std::string output;
};

// Runs the host (as user `uid` when given, through setpriv) and collects its output.
HostRun runHost(std::vector<std::string> arguments, long uid = -1) {
  std::vector<std::string> command;
  // posix_spawn does not search PATH, hence the full path. The uid serves as the group id too, and
  // the supplementary groups are dropped so that none of root's stay with the client.
  if (uid >= 0)
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
               "--regid=" + std::to_string(uid), "--clear-groups"};
  command.push_back(AUTOMATION_HOST);
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `command`, which must not change until the spawn is
  // done.
  std::vector<char *> argv;
  for (auto &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  HostRun run;
  if (::pipe(pipeFds) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the pipe. What the host writes to stderr appears in the test's
  // own log, not in `output`.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return run;
  }
  char buffer[4096];
  ssize_t n;
  // Ends when the last write end closes, which needs this process's own copy closed first, as
  // above. Reading comes before waitpid because a host that filled the pipe would otherwise block
  // while the test waited for it.
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    run.output.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Adds COM and the test server's proxy to the scratch machines of the base class. The base is set
// up first and torn down last, so COM runs only while they exist.
class AutomationHost : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The tests call ITestServer in another process from here, so this process needs the proxy for
    // that interface.
    platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
  }
  void TearDown() override {
    CoUninitialize();
    ComMachines::TearDown();
  }
  // Runs the local server's program to its end and returns its exit code. 0xFFFF means it did not
  // start and 0xFFFE that no code could be read. After 60 seconds the wait gives up, and the code
  // of a process still running is not 0 either, so callers that expect 0 fail.
  static DWORD runServer(std::vector<std::string> arguments) {
    platform::win::ProcessStart start;
    start.arguments = {COM_TEST_LOCAL_SERVER};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    auto process = platform::win::startProcess(start);
    if (!process)
      return 0xFFFF;
    platform::win::UniqueHandle child(*process);
    WaitForSingleObject(child.get(), 60000);
    DWORD code = 0xFFFE;
    GetExitCodeProcess(child.get(), &code);
    return code;
  }
  // EXPECT is used because ASSERT needs a function returning void; callers check the pointer
  // themselves.
  static ComPtr<ITestServer> createLocal() {
    ComPtr<ITestServer> server;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                               server.putVoid()),
              S_OK);
    return server;
  }
  static std::string me() { return platform::com::detail::userNameOf(::geteuid()); }
};

TEST_F(AutomationHost, InProcessServerRegisteredByItselfIsCreatedByProgId) {
  // Creates the two parent keys before the snapshot, so that their staying behind after
  // unregistering does not count as a difference.
  ASSERT_EQ(
      platform::com::applyRegistryScript("HKCR { NoRemove CLSID NoRemove TypeLib }", true, {}),
      S_OK);
  auto before = platform::com::dumpClassesRoot();
  // Loaded here only for its registration exports. The host is a process of its own and finds the
  // server through the registry.
  void *library = ::dlopen(COM_TEST_INPROC_SERVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"))(), S_OK);

  std::string input = alpha + "/input.bin";
  std::string saved = alpha + "/saved.bin";
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once: 1 + 6 + 1 + 1 + 7 + 1 = 17.
  std::string content("\0binary\xff content\n", 17);
  std::ofstream(input, std::ios::binary) << content;
  // All operations run on one object in the order given, so the `get` of Text sees what the `put`
  // stored. The save: word is not passed to EchoBytes; it names the file for the result.
  auto run = runHost({"ComTest.Inproc",
                      "--",
                      "call",
                      "EchoText",
                      "str:hello world",
                      "--",
                      "call",
                      "addnumbers",
                      "int:40",
                      "int:2",
                      "--",
                      "put",
                      "Text",
                      "kept",
                      "--",
                      "get",
                      "Text",
                      "--",
                      "call",
                      "EchoBytes",
                      "file:" + input,
                      "save:" + saved,
                      "--",
                      "get",
                      "ProcessId",
                      "--",
                      "call",
                      "Negate",
                      "bool:true"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "create ComTest.Inproc: hr=0x00000000")) << run.output;
  EXPECT_TRUE(contains(run.output, "EchoText: hr=0x00000000 result=hello world")) << run.output;
  EXPECT_TRUE(contains(run.output, "addnumbers: hr=0x00000000 result=42")) << run.output;
  // Only the `get` can match, since a `put` asks for no result and prints "empty".
  EXPECT_TRUE(contains(run.output, "Text: hr=0x00000000 result=kept")) << run.output;
  EXPECT_TRUE(contains(run.output, "EchoBytes: hr=0x00000000 result=bytes(17)")) << run.output;
  EXPECT_TRUE(contains(run.output, "Negate: hr=0x00000000 result=False")) << run.output;
  EXPECT_FALSE(
      contains(run.output, "ProcessId: hr=0x00000000 result=" + std::to_string(::getpid())))
      << "the object lived in the host's own process";
  // Must match byte for byte, the zero and 0xff included, so both files are opened in binary mode.
  std::ifstream back(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), content);

  auto failing = runHost({"ComTest.Inproc", "--", "call", "NoSuchMember"});
  // The object was created and only the call failed, hence 1 and not 3. The code is
  // DISP_E_UNKNOWNNAME, from the name lookup that precedes any call.
  EXPECT_EQ(failing.status, 1);
  EXPECT_TRUE(contains(failing.output, "NoSuchMember: hr=0x80020006")) << failing.output;

  ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllUnregisterServer"))(), S_OK);
  EXPECT_EQ(platform::com::dumpClassesRoot(), before) << "every key it wrote is gone";
  auto gone = runHost({"ComTest.Inproc", "--", "call", "EchoText", "x"});
  // With the registration gone the ProgID no longer gives a class, so the host stops before
  // creating anything.
  EXPECT_EQ(gone.status, 3);
  EXPECT_TRUE(contains(gone.output, "hr=0x800401F3")) << gone.output;
}

TEST_F(AutomationHost, LocalServerSeesEachUserItServes) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  // The server's access rule admits the second user; by default it would be refused.
  ASSERT_EQ(runServer({"/RegServer", "--allow-user", "nobody"}), 0u);
  auto server = createLocal(); // keeps the one server running for both users
  ASSERT_TRUE(server);
  // The id of the server held above, against which both clients' answers are compared.
  LONG pid = 0;
  ASSERT_EQ(server->get_ProcessId(&pid), S_OK);
  std::string clsid = platform::com::guidToString(CLSID_ComTestLocal);
  std::string machine = platform::win::computerName();

  auto own = runHost({"--local", clsid, "--", "get", "CallerName", "--", "get", "ProcessId"});
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_TRUE(contains(own.output, "CallerName: hr=0x00000000 result=" + machine + "\\" + me()))
      << own.output;
  // The server was told to admit "nobody" by name while the client runs by number, so the test
  // relies on 65534 being that account.
  auto other =
      runHost({"--local", clsid, "--", "get", "CallerName", "--", "get", "ProcessId"}, 65534);
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_TRUE(contains(other.output, "CallerName: hr=0x00000000 result=" + machine + "\\" +
                                         platform::com::detail::userNameOf(65534)))
      << other.output;
  for (const auto &run : {own, other})
    EXPECT_TRUE(contains(run.output, "ProcessId: hr=0x00000000 result=" + std::to_string(pid)))
        << "both reached the same server: " << run.output;
}

TEST_F(AutomationHost, RefusedCallerIsStoppedBeforeAnyMethodRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  // Admits only the user running the test, which is root after the check above.
  ASSERT_EQ(runServer({"/RegServer", "--allow-uid", std::to_string(::geteuid())}), 0u);
  auto server = createLocal();
  ASSERT_TRUE(server);
  // Read before and after the refused run. The comparison needs a server that lives through both,
  // which `server` provides, and a count that reading it does not change.
  LONG before = -1;
  ASSERT_EQ(server->get_CallCount(&before), S_OK);
  std::string clsid = platform::com::guidToString(CLSID_ComTestLocal);
  auto refused = runHost({"--local", clsid, "--", "call", "EchoText", "str:x"}, 65534);
  // 3 shows that the refusal came when the object was created, so the host never got as far as
  // EchoText. The code is E_ACCESSDENIED.
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_TRUE(contains(refused.output, "hr=0x80070005")) << refused.output;
  LONG after = -1;
  ASSERT_EQ(server->get_CallCount(&after), S_OK);
  EXPECT_EQ(after, before) << "nothing ran for the refused caller";
  // The same command from the admitted user succeeds, so the refusal above depended on the caller
  // and not on the server or the words.
  auto admitted = runHost({"--local", clsid, "--", "call", "EchoText", "str:x"});
  EXPECT_EQ(admitted.status, 0) << admitted.output;
}

} // namespace

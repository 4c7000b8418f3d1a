// platform/com/tests/local_server_test.cpp - local servers over RPC: start on demand,
// concurrency, references and objects, lifetime, identity, refusal, failures, fuzzing

#include "platform/com/activation.h"

#include "platform/com/registration.h"
#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/safearray.h"
#include "platform/com/stream.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/com/tests/servers/test_proxy.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using comtest::processGone;
using comtest::runProgram;
using comtest::waitUntil;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// Starts a real server program on demand and calls it over RPC, from ordinary proxies as well as
// from hand-made frames. The fixture selects the scratch machine, enters the multithreaded
// apartment, registers the proxy class and then registers the server, so that create() can find
// and start it. Tests that need another server mode register it again with options before their
// first create(). Server processes are told apart by the pid they report, and a server stays up
// while a test holds a reference to one of its objects.
class LocalServer : public comtest::ComMachines {
protected:
  void SetUp() override {
    // Comes first: the server program inherits the machine root through the environment, so its
    // registration lands in the scratch machine.
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
    registerServer({});
  }
  void TearDown() override {
    // The timeout applies to the whole process. A test that stops early after lowering it must not
    // leave the short value to the next one.
    platform::com::setCallTimeout(120000);
    CoUninitialize();
    ComMachines::TearDown();
  }
  // Runs the server program with /RegServer and the given options. A failed ASSERT in here leaves
  // just this helper; the test itself goes on.
  void registerServer(std::vector<std::string> options) {
    std::vector<std::string> arguments{COM_TEST_LOCAL_SERVER, "/RegServer"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_EQ(runProgram(arguments), 0u);
  }
  // Gives a null pointer when creation fails; pass `hr` to learn why.
  static ComPtr<ITestServer> create(HRESULT *hr = nullptr) {
    ComPtr<ITestServer> server;
    HRESULT result = CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_ITestServer, server.putVoid());
    if (hr)
      *hr = result;
    return server;
  }
  static LONG pidOf(ITestServer *server) {
    LONG pid = 0;
    EXPECT_EQ(server->get_ProcessId(&pid), S_OK);
    return pid;
  }
};

TEST_F(LocalServer, StartsOnDemandServesEightThreadsAndEndsWithItsLastObject) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::atomic<int> failures{0};
  // Zero until the first thread stores the pid it was served by.
  std::atomic<LONG> serverPid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HRESULT hr = S_OK;
      auto server = create(&hr);
      if (FAILED(hr) || !server) {
        ++failures;
        return;
      }
      LONG pid = 0;
      server->get_ProcessId(&pid);
      LONG expected = 0;
      // The first thread swaps its pid in for 0. For later ones the exchange fails and loads the
      // stored pid into `expected`, which must equal their own.
      if (!serverPid.compare_exchange_strong(expected, pid) && expected != pid)
        ++failures; // every client reached the same server
      // Seeding with the thread's number gives each thread its own data, the same on every run.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kCalls; ++i) {
        switch (i % 4) {
        case 0: {
          // Mixes characters beyond ASCII with a tail of 0 to 6 letters, so that content and
          // length both vary.
          std::u16string text = u"thread " + std::u16string(1, static_cast<char16_t>(u'A' + t)) +
                                u" call \u00e9\u4e2d" + std::u16string(i % 7, u'x');
          Bstr sent(text);
          Bstr back;
          if (server->EchoText(sent, back.put()) != S_OK || back.view() != text)
            ++failures;
          break;
        }
        case 1: {
          LONG sum = 0;
          LONG a = static_cast<LONG>(random()), b = static_cast<LONG>(random());
          // The server's sum may wrap. The expected value is added as unsigned, where wrapping is
          // defined, while signed overflow would not be.
          if (server->AddNumbers(a, b, &sum) != S_OK ||
              sum !=
                  static_cast<LONG>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)))
            ++failures;
          break;
        }
        case 2: {
          VARIANT_BOOL result = 0;
          // Here i is 2, 6, 10, 14 and so on, so bit 2 alternates and both truth values are sent.
          VARIANT_BOOL value = (i & 4) ? VARIANT_TRUE : VARIANT_FALSE;
          if (server->Negate(value, &result) != S_OK ||
              result != (value ? VARIANT_FALSE : VARIANT_TRUE))
            ++failures;
          break;
        }
        default: {
          // Every 25th round trip carries a megabyte, byte-exact both ways.
          std::vector<BYTE> bytes(i % 100 == 3 ? (1u << 20) : 64);
          // With i = 3, 103, ... 903, ten of a thread's 250 arrays are a megabyte; the others have
          // 64 bytes.
          for (auto &byte : bytes)
            byte = static_cast<BYTE>(random());
          Variant sent = Variant::fromBytes(bytes);
          Variant back;
          // A failed call is turned into a failed Result, so one check below covers both a call
          // error and wrong bytes.
          auto got = SUCCEEDED(server->EchoBytes(sent, &back))
                         ? platform::com::bytesOfVariant(back)
                         : platform::Result<std::vector<BYTE>>(platform::fail(E_FAIL));
          if (!got || *got != bytes)
            ++failures;
          break;
        }
        }
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  LONG pid = serverPid.load();
  ASSERT_NE(pid, 0);
  // Each thread's pointer went out of scope with its lambda, so after the joins no client
  // reference is left to keep the server up.
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }))
      << "the server ends after its last object is released";

  auto again = create();
  ASSERT_TRUE(again);
  LONG fresh = pidOf(again.get());
  EXPECT_NE(fresh, pid) << "a second client starts a fresh server";
  // Drops the one reference, which must end this server as well.
  again = nullptr;
  EXPECT_TRUE(waitUntil([&] { return processGone(fresh); }));
}

TEST_F(LocalServer, ReferencesComeBackAndObjectsBecomeProxies) {
  auto server = create();
  ASSERT_TRUE(server);
  EXPECT_TRUE(platform::com::isProxy(server.get()));

  Bstr text(u"abc");
  LONG number = 41;
  // Ownership leaves the holder for the call, because the string may be freed and replaced.
  // attach() then takes over whatever came back.
  BSTR raw = text.detach();
  ASSERT_EQ(server->Swap(&raw, &number), S_OK);
  text.attach(raw);
  EXPECT_EQ(text.view(), u"cba") << "an [in,out] string comes back";
  EXPECT_EQ(number, -41);

  // Form data as the pages pass it: a reference to a variant holding a byte array.
  Variant data = Variant::fromBytes(std::vector<BYTE>{1, 2, 3});
  // Borrows `data` by pointer and is not cleared itself; the server's new array has to reach
  // `data` through it.
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_VARIANT;
  reference.pvarVal = &data;
  Variant extra = Variant::fromBytes(std::vector<BYTE>{4, 5});
  ASSERT_EQ(server->AppendBytes(reference, extra), S_OK);
  EXPECT_EQ(*platform::com::bytesOfVariant(data), (std::vector<BYTE>{1, 2, 3, 4, 5}))
      << "the grown array replaced the caller's";

  ASSERT_EQ(server->put_Text(Bstr(u"kept")), S_OK);
  Bstr kept;
  ASSERT_EQ(server->get_Text(kept.put()), S_OK);
  EXPECT_EQ(kept.view(), u"kept");

  ComPtr<IDispatch> child;
  ASSERT_EQ(server->get_Child(child.put()), S_OK);
  ASSERT_TRUE(child);
  ComPtr<ITestServer> typedChild;
  // Asks the returned IDispatch proxy for ITestServer, so the query has to be answered for the
  // remote child.
  ASSERT_EQ(child.as(typedChild), S_OK) << "a returned object answers for its interfaces";
  LONG sum = 0;
  EXPECT_EQ(typedChild->AddNumbers(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  // The child is an object of its own, not another view of the server object.
  EXPECT_FALSE(platform::com::isSameObject(child.get(), server.get()));

  // A proxy passed back to its server arrives as the object itself and returns as
  // the same proxy.
  Variant asArgument(static_cast<IDispatch *>(child.get()));
  Variant echoed;
  ASSERT_EQ(server->EchoBytes(asArgument, &echoed), S_OK);
  ASSERT_EQ(echoed.vt, VT_DISPATCH);
  EXPECT_TRUE(platform::com::isSameObject(echoed.pdispVal, child.get()));

  // Late-bound calls by name through the same proxy.
  auto dispid = platform::com::dispidOfName(server.get(), u"addnumbers");
  // The lookup ignores case, and the dispid found is then used for the late-bound call: 20 + 22 =
  // 42.
  ASSERT_TRUE(dispid.ok());
  EXPECT_EQ(*dispid, 2);
  LONG late = 0;
  EXPECT_EQ(platform::com::invokeTyped(server.get(), *dispid, DISPATCH_METHOD, LONG{20}, LONG{22},
                                       platform::com::retval(&late)),
            S_OK);
  EXPECT_EQ(late, 42);
  EXPECT_EQ(platform::com::invokeTyped(server.get(), 99, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND)
      << "the server's dispatch errors come back unchanged";
  ComPtr<IStream> notAutomation;
  EXPECT_EQ(server->QueryInterface(IID_IStream, notAutomation.putVoid()), E_NOINTERFACE);
}

TEST_F(LocalServer, ServerGoneOrSlowGivesAnRpcErrorNotAHang) {
  auto server = create();
  ASSERT_TRUE(server);
  // Far shorter than the 3000 ms Wait below, so the call must give up while the server is still
  // busy with it.
  platform::com::setCallTimeout(300);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Wait(3000), RPC_E_TIMEOUT);
  // Less than the server's own wait, which proves that the client did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Restored before the next call. The answer to the abandoned Wait may still arrive, and must not
  // be taken for the answer to Nothing.
  platform::com::setCallTimeout(120000);
  EXPECT_EQ(server->Nothing(), S_OK) << "the connection survives a late answer";

  LONG pid = pidOf(server.get());
  // SIGKILL gives the server no chance to withdraw its publication, which sets up the stale one
  // met below.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Without this wait the next call could still reach the dying process.
  ASSERT_TRUE(waitUntil([&] { return processGone(pid); }));
  started = std::chrono::steady_clock::now();
  LONG sum = 0;
  EXPECT_EQ(server->AddNumbers(1, 1, &sum), RPC_E_DISCONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(server->AddNumbers(1, 1, &sum), RPC_E_DISCONNECTED) << "and stays so";
  server = nullptr;
  // Creation finds the dead server's publication, has to get past it and must start a new process.
  auto replacement = create();
  ASSERT_TRUE(replacement) << "a stale publication does not block a fresh start";
  EXPECT_NE(pidOf(replacement.get()), pid);
}

// Calls share one connection per client process: a long call must neither hold up the
// calls after it on the server nor keep their answers from their callers, also when
// it comes after a quiet spell, in which the server's watch over a socket whose
// reader runs a call rests.
TEST_F(LocalServer, CallsBesideALongOneOnTheSameConnectionAreAnsweredAtOnce) {
  auto server = create();
  ASSERT_TRUE(server);
  // The first round starts the long call straight away, the second after 600 ms of silence.
  for (int quietMs : {0, 600}) {
    SCOPED_TRACE(quietMs);
    LONG before = 0;
    ASSERT_EQ(server->get_CallCount(&before), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
    std::atomic<bool> longDone{false};
    std::thread longCall([&] {
      EXPECT_EQ(server->Wait(4000), S_OK);
      longDone = true;
    });
    LONG now = before;
    // The short calls may start only after the counter has moved; otherwise they could finish
    // before the long call began and prove nothing.
    EXPECT_TRUE(waitUntil([&] { return server->get_CallCount(&now) == S_OK && now > before; }))
        << "the long call began";
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      LONG sum = 0;
      if (server->AddNumbers(i, 2, &sum) == S_OK && sum == i + 2)
        ++answered;
    }
    // Read before the join: all twenty short calls have to fit into the 4000 ms that the long one
    // takes.
    EXPECT_FALSE(longDone.load()) << "the short calls waited for the long one";
    EXPECT_EQ(answered, 20);
    longCall.join();
    EXPECT_TRUE(longDone.load());
  }
}

// Requests that reach the server in one piece are read together: the one behind a
// long call must still run beside it, though no watcher of the socket sees it come.
TEST_F(LocalServer, ARequestReadTogetherWithALongOneIsAnsweredFirst) {
  namespace rpc = platform::com::detail;
  auto server = create(); // starts the server and publishes it
  ASSERT_TRUE(server);
  auto publication = rpc::readPublication(alpha, CLSID_ComTestLocal);
  ASSERT_TRUE(publication.ok());
  // A second connection, driven by hand, because a proxy gives no control over how its frames are
  // grouped.
  auto fd = rpc::connectUnix(publication->unixPath, 1000);
  ASSERT_TRUE(fd.ok());
  rpc::FrameSocket socket(*fd, false, false);
  rpc::ClientHello hello;
  hello.principal = "x\\y";
  ASSERT_EQ(rpc::clientHandshake(socket, hello, 2000), S_OK);
  // The requests below bypass the FrameSocket and go straight to the descriptor, which works only
  // if the handshake left the connection unsealed.
  ASSERT_FALSE(socket.isPrivate()) << "the raw frames below go unsealed";

  // Creates an object over this connection. The answer starts with an HRESULT, followed by the
  // 64-bit id that the requests below name as their target.
  rpc::Writer activate;
  activate.guid(CLSID_ComTestLocal);
  activate.u32(1);
  activate.guid(IID_IDispatch);
  ASSERT_EQ(socket.writeFrame(rpc::FrameType::Activate, 1, activate.bytes()), S_OK);
  rpc::Frame frame;
  ASSERT_EQ(socket.readFrame(&frame, 5000, 5000, rpc::kMaxFrameBytes), S_OK);
  rpc::Reader activated(frame.payload);
  ASSERT_EQ(activated.u32(), static_cast<std::uint32_t>(S_OK));
  std::uint64_t object = activated.u64();
  ASSERT_TRUE(activated.ok());

  // Appends one complete Invoke frame to `wire` instead of sending it, so that two requests can
  // leave in a single send.
  auto appendInvoke = [&](std::vector<std::uint8_t> &wire, std::uint32_t callId, DISPID member,
                          std::vector<Variant> arguments) {
    rpc::Writer out;
    out.u64(object);
    out.guid(IID_IDispatch);
    out.i32(member);
    out.u16(DISPATCH_METHOD);
    out.u8(0); // no result wanted
    out.u32(LOCALE_USER_DEFAULT);
    out.u32(static_cast<std::uint32_t>(arguments.size()));
    out.u32(0);
    for (const auto &argument : arguments) {
      out.u8(0);
      ASSERT_EQ(rpc::writeValue(out, argument, nullptr), S_OK);
    }
    // The length counts the type byte, the four bytes of the call id and the payload, but not
    // itself: a payload of 43 bytes gives 48, and 52 bytes on the wire.
    auto length = static_cast<std::uint32_t>(1 + 4 + out.size());
    auto type = static_cast<std::uint8_t>(rpc::FrameType::Invoke);
    // Copies the number as it lies in memory, which on a little-endian host is low byte first,
    // like the headers written out in MalformedFramesCloseOnlyTheirConnection.
    const auto *raw = reinterpret_cast<const std::uint8_t *>(&length);
    wire.insert(wire.end(), raw, raw + 4);
    wire.push_back(type);
    raw = reinterpret_cast<const std::uint8_t *>(&callId);
    wire.insert(wire.end(), raw, raw + 4);
    wire.insert(wire.end(), out.bytes().begin(), out.bytes().end());
  };
  std::vector<std::uint8_t> wire;
  // Call id 2 is the long request and 3 the short one; the answers are told apart by these ids.
  appendInvoke(wire, 2, 13, {Variant(LONG{1500})}); // Wait
  appendInvoke(wire, 3, 7, {});                     // Nothing
  // One send for both frames; two separate ones could be read apart and miss the case under test.
  ASSERT_EQ(::send(*fd, wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));

  std::vector<std::uint32_t> order;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(socket.readFrame(&frame, 5000, 5000, rpc::kMaxFrameBytes), S_OK);
    EXPECT_EQ(frame.type, rpc::FrameType::Result);
    rpc::Reader result(frame.payload);
    EXPECT_EQ(result.u32(), static_cast<std::uint32_t>(S_OK)) << "call " << frame.callId;
    order.push_back(frame.callId);
  }
  // Call 3 was sent last and must be answered first, while call 2 is still in its 1500 ms wait.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 2})) << "the short call waited for the long";
}

TEST_F(LocalServer, CallerIdentityIsTheAuthenticatedUser) {
  auto server = create();
  ASSERT_TRUE(server);
  Bstr name;
  ASSERT_EQ(server->get_CallerName(name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), platform::win::computerName() + "\\" +
                               platform::com::detail::userNameOf(static_cast<long>(::geteuid())));
}

TEST_F(LocalServer, SingleThreadedServerServesCallsInTurn) {
  registerServer({"--sta"});
  // Four proxies used from four threads put 4 * 50 = 200 calls before one single-threaded server.
  // The vector outlives the joined threads, so the raw pointers they capture stay valid.
  std::vector<ComPtr<ITestServer>> servers(4);
  for (auto &server : servers) {
    server = create();
    ASSERT_TRUE(server);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto &server : servers)
    threads.emplace_back([&, raw = server.get()] {
      for (int i = 0; i < 50; ++i) {
        LONG sum = 0;
        if (raw->AddNumbers(i, 1, &sum) != S_OK || sum != i + 1)
          ++failures;
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(LocalServer, SingleUseClassesStartOneServerPerObject) {
  registerServer({"--single-use"});
  // The first object is still held here, so the second cannot simply be served by a fresh start
  // after the first server ended.
  auto first = create();
  auto second = create();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(pidOf(first.get()), pidOf(second.get()));
}

// A caller whose handshake slots are all taken (here by silent connections of its own
// user) hears that the server is busy: no second server is started for it (for a class
// that is a service's, with no program to start, that answered "class not registered").
TEST_F(LocalServer, CreationBeyondTheHandshakeLimitAnswersBusy) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to hold connections as another user";
  // Lets user nobody in, so that the refusal below comes from the taken slots and not from access
  // rights.
  registerServer({"--allow-user", "nobody"});
  auto server = create();
  ASSERT_TRUE(server);
  auto publication = platform::com::detail::readPublication(alpha, CLSID_ComTestLocal);
  ASSERT_TRUE(publication.ok());
  // A program of user nobody holds the handshakes one peer may have, saying nothing,
  // until its standard input ends.
  int ready[2], hold[2];
  // `ready` carries the holder's one line to the test; `hold` is the holder's standard input, and
  // closing its write end tells the holder to quit.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // Opens 16 connections, reports once all of them are connected, then blocks until its input
  // ends.
  const char *script = "import socket, sys\n"
                       "held = [socket.socket(socket.AF_UNIX) for _ in range(16)]\n"
                       "for s in held: s.connect(sys.argv[1])\n"
                       "print('ready', flush=True)\n"
                       "sys.stdin.read()\n";
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child must close its copy of hold[1]; while it had one, its own standard input would never
  // end.
  if (holder == 0) {
    ::dup2(hold[0], STDIN_FILENO);
    ::dup2(ready[1], STDOUT_FILENO);
    ::close(hold[1]);
    ::close(ready[0]);
    // Groups go before the uid, because a process that has given up root may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(comtest::kNobody) != 0 ||
        ::setuid(comtest::kNobody) != 0)
      ::_exit(126);
    ::execl("/usr/bin/python3", "python3", "-c", script, publication->unixPath.c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // The parent closed its write end of `ready`. If the holder dies early, poll reports the hang-up
  // and the read below returns 0, so the test fails instead of hanging.
  pollfd said{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&said, 1, 20000), 1) << "the holder did not connect in time";
  char line[8] = {};
  ASSERT_GT(::read(ready[0], line, sizeof line), 0) << "the holder could not connect";
  // A Unix socket's connect can succeed while the connection still waits in the listen queue, so
  // the server gets time to accept them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // all taken in by the server
  // The client runs as the same user as the holder, so it competes for the slots that the holder
  // has taken.
  EXPECT_EQ(comtest::printedResult(comtest::runAsNobody({COM_TEST_CLIENT, "call"})),
            HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY));
  ::close(hold[1]);
  ::close(ready[0]);
  ::waitpid(holder, nullptr, 0);
  // Closing `hold` ended the holder, and waitpid made sure that it was gone with its sockets
  // before this second attempt.
  EXPECT_EQ(comtest::printedResult(comtest::runAsNobody({COM_TEST_CLIENT, "call"})), S_OK)
      << "served once its slots are free";
}

TEST_F(LocalServer, UnregisteredOrFailingServersAreReported) {
  // Undoes the registration made in SetUp, so creation has no class to find.
  ASSERT_EQ(runProgram({COM_TEST_LOCAL_SERVER, "/UnregServer"}), 0u);
  HRESULT hr = S_OK;
  create(&hr);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
  // A registered program that ends without registering its class.
  ASSERT_EQ(platform::com::applyRegistryScript(
                "HKCR { NoRemove CLSID { ForceRemove {6F1A2B3C-0D4E-4F50-8A61-7B8C9D0E1F21} { "
                "LocalServer32 = s '/bin/false' } } }",
                true, {}),
            S_OK);
  // /bin/false exits at once without offering the class, which must be reported as a failed start
  // and not as a missing registration.
  create(&hr);
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
}

// Garbage, truncated and oversized frames end the connection that sent them; the
// server goes on serving everyone else.
TEST_F(LocalServer, MalformedFramesCloseOnlyTheirConnection) {
  // Held to the end of the test: this reference keeps the server up, and its connection stands for
  // the other clients that must not notice.
  auto server = create();
  ASSERT_TRUE(server);
  LONG pid = pidOf(server.get());
  auto publication = platform::com::detail::readPublication(alpha, CLSID_ComTestLocal);
  ASSERT_TRUE(publication.ok());
  // A fixed seed, so each run sends the same sequence of noise.
  std::mt19937 random(1234);
  auto closedByServer = [](int fd) {
    // The server closes: reads end with 0 (or a reset) soon.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char sink[4096];
    // Data sent before the close is read and dropped. A read that runs into the 5 second limit
    // returns -1 with another errno, which counts as not closed.
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0)
        return n == 0 || errno == ECONNRESET;
    }
    return false;
  };
  // Stops after 150 rounds or 8 seconds, whichever comes first, so a slow machine does fewer
  // rounds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int rounds = 0;
  int closed = 0;
  int ignored = 0;
  for (; rounds < 150 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    auto fd = platform::com::detail::connectUnix(publication->unixPath, 1000);
    ASSERT_TRUE(fd.ok());
    platform::com::detail::FrameSocket socket(*fd, false, false);
    // Takes the four kinds in turn: 0 garbage, 1 oversized, 2 noise in a valid frame, 3 cut short.
    int kind = rounds % 4;
    if (kind == 0) {
      // Garbage before (or instead of) the handshake.
      std::vector<std::uint8_t> junk(1 + random() % 200);
      for (auto &byte : junk)
        byte = static_cast<std::uint8_t>(random());
      ::send(*fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      ::shutdown(*fd, SHUT_WR); // what the junk promised never comes
      closed += closedByServer(*fd);
      continue;
    }
    platform::com::detail::ClientHello hello;
    hello.principal = "x\\y";
    ASSERT_EQ(platform::com::detail::clientHandshake(socket, hello, 2000), S_OK);
    // The length bytes FF FF FF 7F read low byte first as 0x7FFFFFFF, followed by type 12 and call
    // id 1.
    if (kind == 1) {
      // A frame that claims more than any frame may hold.
      std::uint8_t header[9] = {0xFF, 0xFF, 0xFF, 0x7F, 12, 1, 0, 0, 0};
      ::send(*fd, header, sizeof header, MSG_NOSIGNAL);
      closed += closedByServer(*fd);
    } else if (kind == 2) {
      // A well-framed request whose payload is noise.
      std::vector<std::uint8_t> noise(random() % 300);
      for (auto &byte : noise)
        byte = static_cast<std::uint8_t>(random());
      // Picks a frame type from 10 to 19.
      auto type = static_cast<platform::com::detail::FrameType>(10 + random() % 10);
      socket.writeFrame(type, 7, noise);
      // Answered (a request that happened to parse), ignored (a release of nothing)
      // or closed: the outcome is free, the server must live on.
      timeval timeout{0, 200000};
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char sink[64];
      ::recv(*fd, sink, sizeof sink, 0);
      // Counted whatever the server did, so that the two counters together can still add up to the
      // number of rounds.
      ++ignored;
    } else {
      // A frame cut short: the header promises more than ever comes.
      std::uint8_t header[9] = {200, 0, 0, 0, 12, 1, 0, 0, 0};
      ::send(*fd, header, sizeof header, MSG_NOSIGNAL);
      ::send(*fd, "abc", 3, MSG_NOSIGNAL);
      ::shutdown(*fd, SHUT_WR);
      // The header announces 200 bytes after the length, but 5 + 3 = 8 come. Shutting down our
      // side tells the server that the rest will not follow.
      closed += closedByServer(*fd);
    }
    // Garbage rounds leave by `continue` before this point, so the check runs in rounds 10, 30, 50
    // and so on, each time right after a noise frame.
    if (rounds % 10 == 0) {
      LONG sum = 0;
      ASSERT_EQ(server->AddNumbers(rounds, 1, &sum), S_OK) << "round " << rounds;
      ASSERT_EQ(sum, rounds + 1);
    }
  }
  EXPECT_GE(rounds, 40) << "enough rounds ran";
  // closedByServer adds 1 or 0, so the sum matches only if each round of kinds 0, 1 and 3 saw its
  // connection closed.
  EXPECT_EQ(closed + ignored, rounds) << "every garbage, oversized and truncated frame was refused";
  LONG sum = 0;
  EXPECT_EQ(server->AddNumbers(2, 2, &sum), S_OK);
  // An equal pid rules out that the server crashed and was quietly started again.
  EXPECT_EQ(pidOf(server.get()), pid) << "the same server is still running";
}

} // namespace

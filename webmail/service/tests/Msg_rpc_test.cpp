// webmail/service/tests/Msg_rpc_test.cpp - the service started by the service manager, called
// from other processes
//
// A machine root ALPHA holds the organisation's stores (alice, bob, the service's svc),
// its directory (a private slapd), the front end's Add-ins share and the service's
// record and parameters. The service manager starts PnOWAService; the test calls it as
// root (an administrator) and, through a client program, as the unprivileged user 65534
// ("nobody"), once configured as a front-end account and once not.

#include "webmail_fixture.h"

#include "webmail/service/MsgInterface.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/SmartMode.h"

#include "platform/base/last_error.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/com/tests/com_programs.h"
#include "platform/win/event_log.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

namespace {

using owatest::bstr;
using platform::com::ComPtr;

// Runs the real service program and judges it by the files, events and COM answers it produces.
// MsgRpc does the shared work: SetUp prepares the machine root, startService writes the service
// record and its parameters and waits for the start to end, and TearDown stops and deletes the
// service. Calls come either from the test process through COM or from a client process that runs
// as another user. The directory server and the stores are kept for the suite, so a change a test
// makes to a mailbox is seen by the tests after it.
constexpr int kStartLimitMs = 30000;

class MsgRpc : public comtest::ComMachines {
protected:
  static void SetUpTestSuite() {
    directory_ = new owatest::OwaDirectory({"alice", "bob", "svc"});
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_TRUE(directory_->server);
    // The organisation is laid out once; each test starts with no files on the share
    // and reads only the events logged while it runs.
    std::filesystem::remove_all(alpha + "/shares/Add-ins/PnOwa");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Calls to the service cross a process boundary, so the interface needs its proxy before the
    // first object is created. Only IMsg2 is registered here; a test that uses IMsg3 registers
    // that itself.
    platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
    platform::win::setMachineRoot(alpha);
    ASSERT_TRUE(directory_->writeSettings());
    std::filesystem::create_directories(alpha + "/shares/Add-ins");
    // The stores are laid out by the first test that gets here. The flag is set at the very end,
    // so a failed assertion on the way does not mark them as built.
    if (!built_) {
      ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
      auto opened = platform::mapi::StoreBuilder::open();
      ASSERT_TRUE(opened.ok()) << opened.detail();
      platform::mapi::StoreBuilder builder = std::move(opened.value());
      ASSERT_EQ(builder.addServer("SRV1"), S_OK);
      ASSERT_EQ(builder.addServer("ALPHA"), S_OK);
      // Only svc gets administrator rights: it is the account startService names as the service's
      // profile and mailbox, and from which the other users' stores are opened.
      for (auto [alias, admin] : {std::pair{"alice", false}, std::pair{"bob", false},
                                  std::pair{"svc", true}}) {
        platform::mapi::UserLayout user;
        user.alias = alias;
        user.displayName = alias;
        user.admin = admin;
        ASSERT_EQ(builder.addUser(user), S_OK);
        ASSERT_EQ(builder.addProfile(alias, alias), S_OK);
      }
      ASSERT_EQ(builder.addPublicStore(), S_OK);
      aliceTag_ = owatest::inboxTag(builder, "alice");
      bobTag_ = owatest::inboxTag(builder, "bob");
      MAPIUninitialize();
      built_ = true;
    }
    // The event log grows over the whole suite. Its length at this point is where newEvents starts
    // reading.
    eventsBefore_ = eventLog().size();
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_);
    // The service's start needs this record: the "no store service" case removes it and expects a
    // critical error.
    addStoreService();
  }

  // The order matters: the service is stopped while its record and the machine root still exist,
  // and manager_ is closed only after removeStoreService has used it.
  void TearDown() override {
    stopService();
    removeStoreService();
    if (manager_)
      CloseServiceHandle(manager_);
    CoUninitialize();
    ComMachines::TearDown();
  }

  // Writes a text parameter of the service; RegCreateKeyA opens the key if it is already there.
  // The size counts the terminating NUL, as REG_SZ data requires. A failed assertion leaves only
  // this helper, and the calling function goes on.
  void setParameter(const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }
  void setNumber(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // The Exchange information store's record on ALPHA (never started: a stopped store
  // service lets the start go on).
  void addStoreService() {
    SC_HANDLE store = CreateServiceA(manager_, "MSExchangeIS", "MSExchangeIS", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    // CreateServiceA gives null when the record already exists, which happens when a test calls
    // this again after SetUp. The existing record then serves, and there is nothing to close.
    if (store)
      CloseServiceHandle(store);
  }
  void removeStoreService() {
    // A record that is already gone is no error, since a test may have removed it before TearDown
    // does.
    if (SC_HANDLE store = OpenServiceA(manager_, "MSExchangeIS", SERVICE_ALL_ACCESS)) {
      DeleteService(store);
      CloseServiceHandle(store);
    }
  }
  // The default is 0, so a value that was never written reads the same as a trace that is switched
  // off.
  DWORD traceParameter() {
    return static_cast<DWORD>(CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceValue, 0));
  }

  // Installs the service's record and starts it; true once its start-up has ended.
  // Without a profile the service logs on under a temporary one for its mailbox
  // `mailbox` (manual mode).
  bool startService(const std::string& frontEndAccounts, bool withProfile = true,
                    const std::string& mailbox = "svc") {
    const std::string path = std::string("\"") + PNOWASERVICE_PROGRAM + "\"";
    service_ = CreateServiceA(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    // ADD_FAILURE and a return value are used because GoogleTest's ASSERT macros work only in
    // functions that return void.
    if (!service_) {
      ADD_FAILURE() << "no service record: " << GetLastError();
      return false;
    }
    setParameter(kVoskServerValue, "ALPHA");
    setParameter(kFrontServerValue, "ALPHA");
    setParameter(kLdapServerValue, "DC1");
    setParameter(kFrontEndAccountsValue, frontEndAccounts);
    setParameter(kProfileValue, withProfile ? "svc" : "");
    setNumber(kAutomaticModeValue, 0);
    setParameter(kMailboxNameValue, mailbox);
    setParameter(kTraceModeValue, traceMode_);
    setParameter(kTracePathValue, alpha + "/");
    // The trace level is written under the literal "Parameters" key and not through setNumber, so
    // it does not follow a change of kParametersSection.
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(kServiceKeyPath) + "\\Parameters").c_str(), &key);
    DWORD level = 5;
    RegSetValueExA(key, kTraceLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                   sizeof level);
    RegCloseKey(key);
    if (injectBeforeStart_)
      injectBeforeStart_();
    if (!StartServiceA(service_, 0, nullptr)) {
      ADD_FAILURE() << "service not started: " << GetLastError() << "\n" << eventLog();
      return false;
    }
    // True only means that the start-up is over, not that it succeeded: a service that has stopped
    // ends the wait as well. Callers that need a running service check for SERVICE_RUNNING
    // afterwards. The history must not hold the line from an earlier start, or the wait would end
    // at once, which is why SetUp and the looping tests clear it.
    return comtest::waitUntil(
        [&] {
          // The last line the start writes: a reader after the first could miss it.
          return history().find("PnOWA Service connecting to") != std::string::npos ||
                 status().dwCurrentState == SERVICE_STOPPED;
        },
        kStartLimitMs);
  }
  // Without a service, or when the query fails, the state is 0, which is neither SERVICE_STOPPED
  // nor SERVICE_RUNNING, so no wait ends on it by mistake.
  SERVICE_STATUS status() {
    SERVICE_STATUS now{};
    if (service_)
      QueryServiceStatus(service_, &now);
    return now;
  }
  // May be called twice: the handle is cleared at the end, so TearDown does nothing after a test
  // that stopped the service itself. The result of ControlService is not checked because the
  // service may already have stopped; the wait for SERVICE_STOPPED decides. The record is deleted
  // so that the next startService can create it again.
  void stopService() {
    if (!service_)
      return;
    SERVICE_STATUS now{};
    ControlService(service_, SERVICE_CONTROL_STOP, &now);
    EXPECT_TRUE(comtest::waitUntil([&] { return status().dwCurrentState == SERVICE_STOPPED; },
                                   kStartLimitMs));
    DeleteService(service_);
    CloseServiceHandle(service_);
    service_ = nullptr;
  }

  std::string owaFile(const char* name) {
    return owatest::readFile(alpha + "/shares/Add-ins/PnOwa/" + name);
  }
  std::string history() { return owaFile(kTaskHistoryFile); }
  // Flushes the log first, so that events logged just before the call are in the file when it is
  // read.
  std::string eventLog() {
    platform::win::flushEventLog(2000);
    return owatest::readFile(alpha + "/" + platform::win::kEventLogFile);
  }
  // The start is limited to the length of the log, because substr throws when it begins past the
  // end; a log that is shorter than expected gives an empty string.
  std::string newEvents() { return eventLog().substr(std::min(eventsBefore_, eventLog().size())); }
  // `script` run by /bin/sh as nobody with `arguments` as $1...; its standard output.
  std::string asNobodyShell(const std::string& script, const std::vector<std::string>& arguments) {
    // With "sh -c" the word after the script becomes $0, so the extra "sh" makes the first
    // argument $1. Paths travel as arguments and need no quoting inside the script text.
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return comtest::runAsNobody(command).value_or("(no end)");
  }
  // The calls are one flat list of words, each call followed by its argument. One client process
  // makes them all on the same object, so a later "mailbox" meets the user bound by the earlier
  // one. A program that gives no result yields "(no end)", which no expected output matches.
  std::string asNobody(const std::vector<std::string>& calls) {
    std::vector<std::string> arguments = {MSG_TEST_CLIENT};
    arguments.insert(arguments.end(), calls.begin(), calls.end());
    return comtest::runAsNobody(arguments).value_or("(no end)");
  }

  // GoogleTest builds a new fixture object for each test, so what has to last for the whole suite
  // is static.
  static owatest::OwaDirectory* directory_;
  static bool built_;
  static std::string aliceTag_, bobTag_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  size_t eventsBefore_ = 0;
  // Run by startService if set, after it has written the parameters, so it can overwrite them or
  // remove something the start needs.
  std::function<void()> injectBeforeStart_;
  // Written as a parameter at each start, so a test has to change it before it calls startService.
  std::string traceMode_ = "flushed";
};

owatest::OwaDirectory* MsgRpc::directory_ = nullptr;
bool MsgRpc::built_ = false;
std::string MsgRpc::aliceTag_, MsgRpc::bobTag_;

TEST_F(MsgRpc, StartsWritesTheFrontEndFilesAndServesTheUsersMailboxes) {
  ASSERT_TRUE(startService("nobody"));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING)
      << owatest::readFile(alpha + "/" + kTraceFileName) << eventLog();
  const std::string settings = alpha + "/shares/Add-ins/PnOwa/BxSettings.qarv";
  char value[256] = {};
  // The default is an empty string, so a missing key shows up as a failed comparison and not as
  // the value read before it.
  GetPrivateProfileStringA("Settings", "Version", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "3");
  GetPrivateProfileStringA("Server", "Server", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "ALPHA");
  GetPrivateProfileStringA("Server", "Platinum", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "1");
  EXPECT_NE(history().find(" PnOWA Service connecting to 'ALPHA'\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(alpha + "/shares/Add-ins/PnOwa/logs"));
  EXPECT_FALSE(std::filesystem::exists(alpha + "/shares/Add-ins/PnOwa/CriticalError.txt"));

  ComPtr<IMsg2> msg;
  // CLSCTX_LOCAL_SERVER asks for an object in the service's own process, so the calls below go
  // through the proxy and not to a copy of the class inside the test.
  ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2, msg.putVoid()),
            S_OK);
  EXPECT_EQ(msg->Ping(), S_OK);
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/alice/Inbox")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(aliceTag_)), S_OK);
  platform::com::Bstr name;
  ASSERT_EQ(msg->get_GetAttachmentName(0, 1, name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), "alice.txt");
}

TEST_F(MsgRpc, AFrontEndOpensOnlyTheUserItCallsForAndCannotSwitchTheTrace) {
  ASSERT_TRUE(startService("nobody"));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING)
      << owatest::readFile(alpha + "/" + kTraceFileName) << eventLog();
  const std::string out = asNobody({"mailbox", "/exchange/alice/", "message", aliceTag_, "name",
                                    "1", "mailbox", "/exchange/bob/", "message", bobTag_, "trace",
                                    "ALPHA"});
  // mailbox alice, message, name; mailbox bob refused; bob's message is not in alice's
  // store; the refused trace request says so.
  const std::string expected = "hr 0x00000000\nhr 0x00000000\nhr 0x00000000\nname alice.txt\n"
                               "hr 0x80070005\nhr 0x8";
  // The expected text stops at "hr 0x8" because only failure matters for bob's message, not which
  // code it gives: a failed HRESULT has its top bit set.
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  // The last 15 characters are one whole line with the newline before it: 1 + 3 + 10 + 1. The code
  // 0x80070005 is E_ACCESSDENIED.
  EXPECT_EQ(out.substr(out.size() - 15), "\nhr 0x80070005\n") << out;
  EXPECT_EQ(traceParameter(), 0u) << "a front end's trace request changes nothing";
  EXPECT_NE(newEvents().find("Refused Mailbox 'bob' on an object working for 'alice' for caller "
                            "'ALPHA\\nobody'"),
            std::string::npos);
  EXPECT_NE(newEvents().find("Refused ServerForConfig trace switch for caller 'ALPHA\\nobody'"),
            std::string::npos);
  // An administrator (root here) may switch it.
  ComPtr<IMsg2> msg;
  ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2, msg.putVoid()),
            S_OK);
  // The same request to the same running service now succeeds, so it was the caller that made the
  // difference above.
  EXPECT_EQ(msg->ServerForConfig(0, bstr("ALPHA"), VARIANT_TRUE), S_OK);
  EXPECT_EQ(traceParameter(), 1u);
}

TEST_F(MsgRpc, ASmartSettingsErrorIsShownWithItsTextAndTheCorrectedFileIsUsed) {
  ASSERT_TRUE(startService("nobody"));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING) << eventLog();
  const std::string compDb = alpha + "/shares/Add-ins/Tessaly/CompDB.qarv";
  std::filesystem::create_directories(alpha + "/shares/Add-ins/Tessaly");
  ComPtr<IMsg2> msg;
  ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2, msg.putVoid()),
            S_OK);
  ASSERT_EQ(msg->ServerForConfig(0, bstr("ALPHA"), VARIANT_FALSE), S_OK);
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/alice/Inbox")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(aliceTag_)), S_OK);
  std::string text;
  // Takes the message from the service's own table, so the test follows a change of wording. If
  // the id is missing, text stays empty and the check for "%s" below fails.
  for (const auto& [id, message] : SmartModeStrings())
    if (id == kSmartMsgBadMixedMode)
      text = message;
  ASSERT_NE(text.find("%s"), std::string::npos);
  text.replace(text.find("%s"), 2, "q");
  const std::string trace = alpha + "/shares/Add-ins/PnOwa/logs/" + kTraceFileName;
  // Going back and forth shows that neither a rejected file nor a good one is remembered: the
  // third round must fail again after the second succeeded.
  for (const char* mixed : {"q", "n", "q", "n"}) {
    SCOPED_TRACE(mixed);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the service reads it.
    std::ofstream(compDb, std::ios::trunc) << "[Settings]\nSmartAddressTypes=z\nSmartMixedMode="
                                           << mixed << "\n";
    // The search below starts at this length. Otherwise the third round would find the message
    // left by the first.
    const size_t traced = owatest::readFile(trace).size();
    platform::com::Bstr mode;
    const HRESULT hr = msg->get_GetSmartFromMessage(0, mode.put());
    if (std::string(mixed) == "q") {
      EXPECT_EQ(hr, E_FAIL);
      // The message shown (the trace's level-0 line) is the configuration message.
      EXPECT_NE(owatest::readFile(trace).find(text, traced), std::string::npos)
          << owatest::readFile(trace).substr(traced);
    } else {
      EXPECT_EQ(hr, S_OK) << "a corrected file is used at the next call";
      EXPECT_EQ(mode.toUtf8(), "N") << "the message has no recipients";
    }
  }
}

// The front end's pages run as "nobody" here. After a start (which rewrites the settings
// file), they read it; what once let them steer the service no longer works.
TEST_F(MsgRpc, TheWebAccountReadsTheSettingsAfterAStartAndCannotTouchTheServiceFiles) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  owatest::setAnonymousAccount("ALPHA", "ALPHA\\nobody"); // kept for the suite once made
  ASSERT_TRUE(startService("nobody"));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING) << eventLog();
  const std::string owa = alpha + "/shares/Add-ins/PnOwa";
  const std::string settings = owa + "/BxSettings.qarv";
  EXPECT_NE(asNobodyShell("cat \"$1\"", {settings}).find("[Settings]"), std::string::npos)
      << "the rewritten settings file keeps the pages' read access";
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> arguments;
  } cases[] = {
      {"replace the settings", "printf '[Server]\\nLDAPServer=evil\\n' > \"$1.new\" && mv \"$1.new\" \"$1\"",
       {settings}},
      {"rename the settings", "mv \"$1\" \"$1.away\"", {settings}},
      {"plant a link at CriticalError.txt", "ln -s \"$1\" \"$2\"", {settings, owa + "/CriticalError.txt"}},
      {"move the logs", "mv \"$1\" \"$1.mine\"", {owa + "/logs"}},
      {"add a file beside the service's", ": > \"$1\"", {owa + "/mine.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "done" is printed only if the script succeeds, so empty output means the action was refused.
    // A shell that never finished gives "(no end)" and fails the check too.
    EXPECT_EQ(asNobodyShell(std::string(c.script) + " 2>/dev/null && echo done", c.arguments), "")
        << "the web account could " << c.what;
  }
  // The same method with an action that is allowed: it shows that the empty answers above come
  // from refusals and not from a shell that could not run.
  EXPECT_EQ(asNobodyShell(": > \"$1\" && echo done", {owa + "/Uploads/upload.bin"}), "done\n")
      << "uploads go to their own folder";
  // Looks at the disk as well, since a command may fail as a whole after changing something on the
  // way.
  EXPECT_TRUE(std::filesystem::is_regular_file(settings));
  EXPECT_FALSE(std::filesystem::exists(owa + "/CriticalError.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(owa + "/logs"));
}

// 30 MiB: more than one call may carry (the RPC's frame cap is 24 MiB).
TEST_F(MsgRpc, AnUploadLargerThanOneCallArrivesInPieces) {
  ASSERT_TRUE(startService("nobody"));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING) << eventLog();
  platform::com::registerInterfaceProxy<IMsg3, Msg3Proxy>();
  ComPtr<IMsg3> msg;
  ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg3, msg.putVoid()),
            S_OK);
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/bob/Inbox")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(bobTag_)), S_OK);
  // The mailbox is shared by the suite, so the test compares with the count it finds and not with
  // a fixed number.
  LONG before = 0;
  ASSERT_EQ(msg->get_GetAttachmentCount(0, &before), S_OK);
  constexpr size_t kTotal = 30u << 20, kPiece = 1u << 20;
  // The outer VARIANT only points to inner, so the caller declares inner and must keep it alive
  // until the call has returned.
  auto argument = [](platform::com::Variant& inner, size_t bytes, BYTE fill) {
    std::vector<BYTE> data(bytes, fill);
    inner = platform::com::Variant::fromBytes(std::span<const BYTE>(data.data(), data.size()));
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    return outer;
  };
  // Makes 30 calls of 1,048,576 bytes each. The last offset is 30,408,704, where the final piece
  // completes the 31,457,280 bytes.
  for (size_t offset = 0; offset < kTotal; offset += kPiece) {
    platform::com::Variant inner;
    ASSERT_EQ(msg->WriteBinaryToFileAt(0, bstr("big.bin"), argument(inner, kPiece, 'p'), 1,
                                       static_cast<LONG>(kPiece), static_cast<LONG>(offset)),
              S_OK)
        << offset;
  }
  ASSERT_EQ(msg->AttachWithCompressionMode(0, bstr("big.bin"), bstr("big.bin"),
                                           static_cast<LONG>(kTotal), bstr("N"), bstr("N")),
            S_OK);
  LONG after = 0;
  ASSERT_EQ(msg->get_GetAttachmentCount(0, &after), S_OK);
  // Fatal on a mismatch, because after is used next as the number of the new attachment, and
  // DeleteAttachment with a wrong number would remove another one.
  ASSERT_EQ(after, before + 1);
  platform::com::Bstr suffix;
  ASSERT_EQ(msg->get_GetAttachmentSuffix(0, after, 0, suffix.put()), S_OK);
  // The size is shown in whole kilobytes plus one: 31,457,280 / 1024 is 30,720, so the suffix is
  // "(30721K)".
  EXPECT_EQ(suffix.toUtf8(), "(" + std::to_string(kTotal / 1024 + 1) + "K)");
  // The stores outlive this test, so the attachment is removed to leave bob's message as it was.
  EXPECT_EQ(msg->DeleteAttachment(0, after), S_OK);
  {
    // Last: a call over the cap ends the connection to the server.
    ComPtr<IMsg3> whole;
    ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg3,
                               whole.putVoid()),
              S_OK);
    platform::com::Variant inner;
    EXPECT_TRUE(FAILED(whole->WriteBinaryToFile(0, bstr("whole.bin"),
                                                argument(inner, kTotal, 'w'), 1,
                                                static_cast<LONG>(kTotal))))
        << "one call cannot carry it";
  }
}

TEST_F(MsgRpc, ACallerThatIsNoFrontEndAccountIsRefusedAndLogged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a caller as another user";
  // The service itself starts normally, but with another account configured, so the client running
  // as nobody is not on its list.
  ASSERT_TRUE(startService("daemon"));
  const std::string out = asNobody({"mailbox", "/exchange/alice/"});
  // Refused with E_ACCESSDENIED at the first call, although alice's mailbox exists and the same
  // call succeeds when nobody is configured.
  EXPECT_EQ(out, "hr 0x80070005\n");
  EXPECT_NE(newEvents().find("Refused a call to PnOWAService.Msg for caller 'ALPHA\\nobody'"),
            std::string::npos)
      << newEvents();
}

TEST_F(MsgRpc, UnderATemporaryProfileTheStartLeavesNoProfileBehind) {
  ASSERT_TRUE(startService("nobody", false));
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING)
      << owatest::readFile(alpha + "/" + kTraceFileName) << eventLog();
  // The start-up's trace ends as the start-up trace file of the front end.
  const std::string startup = alpha + "/shares/Add-ins/PnOwa/" + kStartupTraceFileName;
  // startService returns on a line in the history, which does not promise that the start-up trace
  // is already in its place, so this needs a wait of its own.
  ASSERT_TRUE(comtest::waitUntil([&] { return std::filesystem::exists(startup); }, kStartLimitMs));
  const std::string trace = owatest::readFile(startup);
  const size_t created = trace.find("Created BxGlobal profile PnOWA");
  ASSERT_NE(created, std::string::npos) << trace;
  // Searching from the position of the creation line proves the order as well: the removal has to
  // be traced after the profile was made.
  EXPECT_NE(trace.find("Vosk_RemoveProfile called for profile PnOWA", created), std::string::npos);
  // Traced before the trace moves onto the share.
  EXPECT_NE(owatest::readFile(alpha + "/" + kTraceFileName).find("Exchange Server Found but not running"),
            std::string::npos);
  const std::string settings = alpha + "/shares/Add-ins/PnOwa/BxSettings.qarv";
  char value[256] = {};
  // The parameters gave only the alias "svc". The full name in the settings must therefore have
  // been looked up by the service, and the site name below is the first part of it.
  GetPrivateProfileStringA("Server", "Mailbox DN", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "/o=Org/ou=Site/cn=Recipients/cn=svc");
  GetPrivateProfileStringA("Server", "Mailbox Name", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "svc");
  GetPrivateProfileStringA("Server", "SiteDN", "", value, sizeof value, settings.c_str());
  EXPECT_STREQ(value, "/o=Org/ou=Site");

  ComPtr<IMsg2> msg;
  ASSERT_EQ(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2, msg.putVoid()),
            S_OK);
  // The trace has already shown the removal of the temporary profile, so this also checks that
  // users' mailboxes can still be opened without it.
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/bob/Inbox")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(bobTag_)), S_OK);
  platform::com::Bstr name;
  ASSERT_EQ(msg->get_GetAttachmentName(0, 1, name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), "bob.txt");
}

TEST_F(MsgRpc, EachFatalStartStepEndsWithItsExitCodeAndCriticalText) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* text;
    const char* event;
  };
  const std::string share = alpha + "/shares/Add-ins";
  const Case cases[] = {
      {"no store service", [&] { removeStoreService(); },
       "Service failed to find Exchange server 'ALPHA'", "0xC0020904"},
      {"server not in the directory", [&] { setParameter(kVoskServerValue, "NOPE"); },
       "Service failed to get LDAP result for the search for the Exchange server.", "0x40020005"},
      {"no mailbox to log on to", [&] { setParameter(kMailboxNameValue, "nobody-here"); },
       "Service failed to log into the Exchange server", "0x40020005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addStoreService();
    // Taken again for each case because two of them expect the same event code; without it, the
    // third would pass on the event of the second.
    eventsBefore_ = eventLog().size();
    std::filesystem::remove(share + "/PnOwa/CriticalError.txt");
    // The injection runs after the parameters are written and before the start.
    injectBeforeStart_ = c.inject;
    // Started without a profile, because only then does the service use the mailbox name that the
    // last case spoils. The call returns true even though the start fails, since a stopped service
    // also ends its wait.
    ASSERT_TRUE(startService("nobody", false));
    injectBeforeStart_ = nullptr;
    // The wait in startService may have ended on the history line instead, so the stop is awaited
    // separately before the exit code is read.
    EXPECT_TRUE(comtest::waitUntil([&] { return status().dwCurrentState == SERVICE_STOPPED; },
                                   kStartLimitMs));
    // The exit code is the same for all three cases; the text in the critical error file tells
    // them apart.
    EXPECT_EQ(status().dwServiceSpecificExitCode, 0x84746B8Eu);
    const std::string critical = owaFile(kCriticalErrorFile);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The time
    // that follows "at" varies and is left out.
    EXPECT_EQ(critical.rfind("Critical error in the PnOWA Service on server ALPHA at ", 0), 0u)
        << critical;
    // The newline in front requires the reason to begin a line of its own, below the heading.
    EXPECT_NE(critical.find(std::string("\n") + c.text), std::string::npos) << critical;
    EXPECT_NE(critical.find("The PnOWA Service has stopped and will not be able to start "
                            "successfully until this problem is resolved\n"),
              std::string::npos);
    EXPECT_NE(newEvents().find(c.event), std::string::npos) << newEvents();
    EXPECT_EQ(history().find("PnOWA Service started"), std::string::npos);
    // Deletes the record too, so that startService can create it again for the next case.
    stopService();
    std::filesystem::remove(share + "/PnOwa/" + kTaskHistoryFile);
  }
}

TEST_F(MsgRpc, TheStartUpTraceEndsOnTheFrontEndShareAndTheMainTraceStartsAnew) {
  // "none" still traces the start-up (flushed), then traces nothing; "flushed" goes on
  // in a main trace of its own.
  struct Case {
    const char* mode;
    bool mainTraceFile;
  };
  const std::string owa = alpha + "/shares/Add-ins/PnOwa/";
  const std::string startup = owa + kStartupTraceFileName;
  const std::string mainTrace = owa + "logs/" + kTraceFileName;
  for (const Case c : {Case{"none", false}, Case{"flushed", true}}) {
    SCOPED_TRACE(c.mode);
    // An earlier start-up trace is put in place first, to check below that the new start keeps it
    // under ".old" and does not overwrite or extend it.
    std::filesystem::create_directories(owa);
    std::ofstream(startup) << "previous start\n";
    traceMode_ = c.mode;
    ASSERT_TRUE(startService("nobody"));
    // The start-up trace is moved into place before the main trace begins: wait for both.
    ASSERT_TRUE(comtest::waitUntil(
        [&] {
          // The wait also ends if the service stops, so a failed start is reported by the status
          // check below instead of using up the whole time limit.
          bool moved = owatest::readFile(startup).find("ChangeServiceConfig") != std::string::npos;
          bool mainBegun = !c.mainTraceFile || owatest::readFile(mainTrace).find(
                                                   "PnOWA Service Main Trace") != std::string::npos;
          return (moved && mainBegun) || status().dwCurrentState == SERVICE_STOPPED;
        },
        kStartLimitMs));
    ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING) << eventLog();
    const std::string text = owatest::readFile(startup);
    // The part traced beside the program comes first, then the part traced on the share.
    const size_t local = text.find("PnOWAService startup trace");
    const size_t shared = text.find("Run: EventLogged service started");
    ASSERT_NE(local, std::string::npos) << text;
    ASSERT_NE(shared, std::string::npos) << text;
    EXPECT_LT(local, shared);
    EXPECT_NE(text.find("GlobalSession created"), std::string::npos) << text;
    EXPECT_EQ(owatest::readFile(startup + ".old"), "previous start\n");
    EXPECT_FALSE(std::filesystem::exists(mainTrace + ".tmp"));
    // With "none" the file must not exist at all; an empty one would fail here too.
    EXPECT_EQ(std::filesystem::exists(mainTrace), c.mainTraceFile);
    if (c.mainTraceFile) {
      const std::string main = owatest::readFile(mainTrace);
      EXPECT_NE(main.find("PnOWA Service Main Trace"), std::string::npos) << main;
      EXPECT_EQ(main.find("PnOWAService startup trace"), std::string::npos) << main;
    }
    stopService();
    // Removes everything, traces and history alike, so the next mode is judged only by what its
    // own start writes.
    std::filesystem::remove_all(owa);
  }
}

// Runs the program with its command-line switches and reads the registry after each. The runs
// build on one another: "-Service" writes the full registration, the two "regserver" forms must
// then take the LocalService value away, and "-UnregServer" has to clear what is left. The service
// is never started here.
TEST_F(MsgRpc, RegistrationSwitchesWriteTheClassTheAppIdAndTheServiceRecord) {
  auto exists = [](HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  };
  auto value = [](HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::string("<no key>");
    char data[512] = {};
    DWORD size = sizeof data - 1, type = 0;
    LONG read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS)
      return std::string("<none>");
    // Numbers come back in decimal, so a service type of 0x10 is compared as "16".
    if (type == REG_DWORD)
      return std::to_string(*reinterpret_cast<DWORD*>(data));
    return std::string(data);
  };
  const std::string appId = "AppID\\{7FABAE98-DDF6-445C-8FCB-76133A0D7DEB}";
  const std::string clsid = "CLSID\\{8BF0D2FA-61D4-441D-9D62-242D3532455D}";

  ASSERT_EQ(comtest::runProgram({PNOWASERVICE_PROGRAM, "-Service"}), 0u);
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, appId, nullptr), "PnOWAService");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, appId, "LocalService"), "PnOWAService");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, "AppID\\PnOWAService.EXE", "AppID"),
            "{7FABAE98-DDF6-445C-8FCB-76133A0D7DEB}");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, "PnOWAService.Msg", "CurVer"), "<none>")
      << "CurVer is a key";
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, "PnOWAService.Msg\\CurVer", nullptr), "PnOWAService.Msg.1");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, clsid + "\\LocalServer32", nullptr), PNOWASERVICE_PROGRAM);
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, clsid, "AppID"), "{7FABAE98-DDF6-445C-8FCB-76133A0D7DEB}");
  EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, clsid + "\\Programmable"));
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, clsid + "\\TypeLib", nullptr),
            "{B18549CF-EFF3-45EE-912C-10EB472E7767}");
  // The service record: own process, demand start, normal errors, after RPCSS.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKeyPath, "Type"), "16");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKeyPath, "Start"), "3");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKeyPath, "ErrorControl"), "1");
  // The helper's text ends at the first NUL, so in a list of names only the first is compared.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKeyPath, "DependOnService"), "RPCSS");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKeyPath, "DisplayName"), "PnOWAService");

  // The switch is accepted with a slash or a hyphen and in upper or lower case, and running it a
  // second time must also end with exit code 0.
  for (const char* form : {"/RegServer", "-regserver"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(comtest::runProgram({PNOWASERVICE_PROGRAM, form}), 0u);
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, appId, "LocalService"), "<none>");
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "PnOWAService.Msg.1\\CLSID"));
  }
  // Only the program's own entries may go: the check on the bare CLSID key makes sure that the
  // parent shared with other classes is kept.
  ASSERT_EQ(comtest::runProgram({PNOWASERVICE_PROGRAM, "-UnregServer"}), 0u);
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, clsid));
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, "PnOWAService.Msg"));
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, "PnOWAService.Msg.1"));
  EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "CLSID")) << "kept keys stay";
  EXPECT_EQ(OpenServiceA(manager_, kServiceName, SERVICE_QUERY_STATUS), nullptr)
      << "the installed service is removed";
}

} // namespace

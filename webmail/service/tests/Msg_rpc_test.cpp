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

#include "platform/base/last_error.h"
#include "platform/com/activation.h"
#include "platform/com/tests/com_programs.h"
#include "platform/win/event_log.h"
#include "platform/win/registry.h"
#include "platform/win/service_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using owatest::bstr;
using platform::com::ComPtr;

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
    platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
    platform::win::setMachineRoot(alpha);
    ASSERT_TRUE(directory_->writeSettings());
    std::filesystem::create_directories(alpha + "/shares/Add-ins");
    if (!built_) {
      ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
      auto opened = platform::mapi::StoreBuilder::open();
      ASSERT_TRUE(opened.ok()) << opened.detail();
      platform::mapi::StoreBuilder builder = std::move(opened.value());
      ASSERT_EQ(builder.addServer("SRV1"), S_OK);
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
    eventsBefore_ = eventLog().size();
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_);
  }

  void TearDown() override {
    stopService();
    if (manager_)
      CloseServiceHandle(manager_);
    CoUninitialize();
    ComMachines::TearDown();
  }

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
  DWORD traceParameter() {
    return static_cast<DWORD>(CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceValue, 0));
  }

  // Installs the service's record and starts it; true once its start-up has ended.
  bool startService(const std::string& frontEndAccounts, bool withProfile = true) {
    const std::string path = std::string("\"") + PNOWASERVICE_PROGRAM + "\"";
    service_ = CreateServiceA(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    if (!service_) {
      ADD_FAILURE() << "no service record: " << GetLastError();
      return false;
    }
    setParameter(kVoskServerValue, "ALPHA");
    setParameter(kFrontServerValue, "ALPHA");
    setParameter(kLdapServerValue, "DC1");
    setParameter(kFrontEndAccountsValue, frontEndAccounts);
    setParameter(kProfileValue, withProfile ? "svc" : "");
    setParameter(kTraceModeValue, "flushed");
    setParameter(kTracePathValue, alpha + "/");
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(kServiceKeyPath) + "\\Parameters").c_str(), &key);
    DWORD level = 5;
    RegSetValueExA(key, kTraceLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                   sizeof level);
    RegCloseKey(key);
    if (!StartServiceA(service_, 0, nullptr)) {
      ADD_FAILURE() << "service not started: " << GetLastError() << "\n" << eventLog();
      return false;
    }
    return comtest::waitUntil(
        [&] {
          return history().find("PnOWA Service started") != std::string::npos ||
                 status().dwCurrentState == SERVICE_STOPPED;
        },
        kStartLimitMs);
  }
  SERVICE_STATUS status() {
    SERVICE_STATUS now{};
    if (service_)
      QueryServiceStatus(service_, &now);
    return now;
  }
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
  std::string eventLog() {
    platform::win::flushEventLog(2000);
    return owatest::readFile(alpha + "/" + platform::win::kEventLogFile);
  }
  std::string newEvents() { return eventLog().substr(std::min(eventsBefore_, eventLog().size())); }
  std::string asNobody(const std::vector<std::string>& calls) {
    std::vector<std::string> arguments = {MSG_TEST_CLIENT};
    arguments.insert(arguments.end(), calls.begin(), calls.end());
    return comtest::runAsNobody(arguments).value_or("(no end)");
  }

  static owatest::OwaDirectory* directory_;
  static bool built_;
  static std::string aliceTag_, bobTag_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  size_t eventsBefore_ = 0;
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
  // store; the trace request answers S_OK.
  const std::string expected = "hr 0x00000000\nhr 0x00000000\nhr 0x00000000\nname alice.txt\n"
                               "hr 0x80070005\nhr 0x8";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  EXPECT_EQ(out.substr(out.size() - 15), "\nhr 0x00000000\n") << out;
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
  EXPECT_EQ(msg->ServerForConfig(0, bstr("ALPHA"), VARIANT_TRUE), S_OK);
  EXPECT_EQ(traceParameter(), 1u);
}

TEST_F(MsgRpc, ACallerThatIsNoFrontEndAccountIsRefusedAndLogged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a caller as another user";
  ASSERT_TRUE(startService("daemon"));
  const std::string out = asNobody({"mailbox", "/exchange/alice/"});
  EXPECT_EQ(out, "hr 0x80070005\n");
  EXPECT_NE(newEvents().find("Refused a call to PnOWAService.Msg for caller 'ALPHA\\nobody'"),
            std::string::npos)
      << newEvents();
}

TEST_F(MsgRpc, AFailedStartEndsWithItsExitCodeAndCriticalText) {
  ASSERT_TRUE(startService("nobody", false));
  EXPECT_TRUE(comtest::waitUntil([&] { return status().dwCurrentState == SERVICE_STOPPED; },
                                 kStartLimitMs));
  EXPECT_EQ(status().dwServiceSpecificExitCode, 0x84746B8Eu);
  const std::string critical = owaFile(kCriticalErrorFile);
  EXPECT_EQ(critical.rfind("Critical error in the PnOWA Service on server ALPHA at ", 0), 0u)
      << critical;
  EXPECT_NE(critical.find("\nService failed to create a MAPI profile to connect to the Exchange "
                          "server"),
            std::string::npos);
  EXPECT_NE(critical.find("The PnOWA Service has stopped and will not be able to start "
                          "successfully until this problem is resolved\n"),
            std::string::npos);
  EXPECT_NE(newEvents().find("0xC002091D"), std::string::npos);
}

} // namespace

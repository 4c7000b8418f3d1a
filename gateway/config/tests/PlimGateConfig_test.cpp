// gateway/config/tests/PlimGateConfig_test.cpp - binding, unbinding, the dialog's OK step and
// the program's "*" run

#include "gateway/config/PlimGateConfig.h"

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/SinkBinding.h"
#include "gateway/config/tests/binding_test_support.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "common/ExecutionTrace.h"

#include "platform/smtp/event_binding_store.h"
#include "platform/win/machine_root.h"
#include "platform/zipkit/testing/run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using gwtest::GatewayMachine;
using gwtest::kMachine;
using platform::com::Bstr;
using platform::com::ComPtr;

using bindingtest::bindingsOf;
using bindingtest::property;

// Gives each test a private machine with SMTP servers 1, 2 and 3 and one child of the service that
// is not a server. The two helpers describe nodes as "name=value" strings in order, one from the
// metabase and one from the settings table, so that a whole server can be compared in one step.
class BindingProgram : public ::testing::Test {
protected:
  void SetUp() override {
    std::string service = SmtpServicePath(kMachine);
    for (const char *number : {"2", "3"})
      ASSERT_EQ(gwtest::createChild(service, kSmtpServerClass, number), S_OK);
    ASSERT_EQ(gwtest::createChild(service, "IIsSmtpInfo", "Info"), S_OK); // not a server
  }
  std::vector<std::string> settingsNodes(const char *instance = gwtest::kInstance) {
    std::vector<std::string> names;
    for (const std::string &name : machine_.children(instance))
      names.push_back(name + "=" + machine_.node(name, instance));
    return names;
  }
  static std::vector<std::string> defaults() {
    std::vector<std::string> names;
    for (const GatewaySettingRow &row : kGatewaySettingRows)
      names.push_back(std::string(row.node) + "=" + row.defaultValue);
    return names;
  }

  GatewayMachine machine_;
};

TEST_F(BindingProgram, BindingWritesTheBindingAndTheDefaults) {
  ASSERT_EQ(SetMetabaseProperties(3), S_OK);
  auto bindings = bindingsOf(3);
  ASSERT_EQ(bindings.size(), 1u);
  const auto &binding = bindings[0];
  EXPECT_EQ(binding.sinkClass, kEventSinkProgId);
  EXPECT_EQ(binding.displayName, kBindingDisplayName);
  EXPECT_TRUE(binding.enabled);
  unsigned short type = 0;
  EXPECT_EQ(property(binding.sinkProperties, kInstanceNumberProperty, &type), "3");
  // The type is checked beside the text, because property() gives both values as text: the server
  // number is stored as a string, the priority as a 32-bit integer.
  EXPECT_EQ(type, VT_BSTR);
  EXPECT_EQ(property(binding.sourceProperties, "Priority", &type), "24575");
  EXPECT_EQ(type, VT_I4);

  std::vector<std::string> want = defaults();
  want.push_back(std::string(kNodeBindingGUID) + "=" + binding.id);
  EXPECT_EQ(settingsNodes("3"), want) << "fourteen nodes in table order, then the binding node";
  EXPECT_EQ(binding.id.front(), '{');
  EXPECT_EQ(binding.id, platform::smtp::bindingGuidText(*platform::com::parseGuid(binding.id)))
      << "lower case with braces";

  InstanceMap instances;
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  // Stops here on a wrong count, since the [] lookups below would add an empty entry for a missing
  // server.
  ASSERT_EQ(instances.size(), 3u) << "servers only";
  EXPECT_EQ(instances[3].registered, 1);
  EXPECT_EQ(instances[3].bindingGuid, binding.id);
  EXPECT_EQ(instances[1].registered, 0);
}

TEST_F(BindingProgram, DialogChoicesBindUnbindAndKeepSettings) {
  InstanceMap instances;
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  // Server 3 is not bound and not chosen, so it adds nothing to the result: the return value
  // counts the servers whose binding changed, not the choices passed in.
  EXPECT_EQ(ApplyRegistrationChoices(instances, {{1, true}, {2, true}, {3, false}}), 2)
      << "two servers bound, two notices";
  ASSERT_EQ(SaveGatewaySettings(kMachine, "1", {{kNodeRulesInbound, "cpartner.net"}}), S_OK);
  std::string firstId = machine_.node(kNodeBindingGUID);

  // The map is a picture of the servers at the time it was read, so it is read again after each
  // round of choices; otherwise server 1 would still appear as unbound.
  instances.clear();
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  EXPECT_EQ(ApplyRegistrationChoices(instances, {{1, false}, {2, true}}), 1)
      << "ticking a bound server does nothing";
  EXPECT_TRUE(bindingsOf(1).empty());
  EXPECT_EQ(machine_.node(kNodeBindingGUID), "<missing>");
  EXPECT_EQ(machine_.children().size(), kGatewaySettingCount) << "the settings stay";
  EXPECT_EQ(bindingsOf(2).size(), 1u);

  instances.clear();
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  EXPECT_EQ(ApplyRegistrationChoices(instances, {{1, true}}), 1);
  EXPECT_EQ(machine_.node(kNodeRulesInbound), "cpartner.net") << "bound again with old settings";
  EXPECT_NE(machine_.node(kNodeBindingGUID), firstId) << "a new identifier";
  ASSERT_EQ(bindingsOf(1).size(), 1u);
  EXPECT_EQ(bindingsOf(1)[0].id, machine_.node(kNodeBindingGUID));
}

// A container that fails Create of one node, for the roll-back.
std::atomic<bool> g_failNinth{false};

inline constexpr std::array<platform::com::Dispatch<IADsContainer>::Member, 0> kNoMembers{};

// Passes calls to the real container it holds, except Create of the ninth settings node. It does
// not look at g_failNinth: that flag decides whether failingOpen hands out this wrapper, and a
// wrapper once handed out keeps refusing that node.
class FailingContainer final
    : public platform::com::ComObject<FailingContainer,
                                      platform::com::DispatchImpl<IADsContainer, kNoMembers>> {
public:
  explicit FailingContainer(ComPtr<IADsContainer> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_Count(LONG *count) override { return inner_->get_Count(count); }
  STDMETHODIMP get__NewEnum(IUnknown **enumerator) override {
    return inner_->get__NewEnum(enumerator);
  }
  STDMETHODIMP GetObject(BSTR className, BSTR name, IDispatch **object) override {
    return inner_->GetObject(className, name, object);
  }
  STDMETHODIMP Create(BSTR className, BSTR name, IDispatch **object) override {
    // Index 8 is the ninth row. The refusal goes by name and comes before the real container is
    // asked, so it also hits a node that already exists, which the re-bind test needs.
    if (platform::com::wideToUtf8(platform::com::bstrView(name)) == kGatewaySettingRows[8].node)
      return E_ACCESSDENIED;
    return inner_->Create(className, name, object);
  }
  STDMETHODIMP Delete(BSTR className, BSTR name) override {
    return inner_->Delete(className, name);
  }

private:
  ComPtr<IADsContainer> inner_;
};

HRESULT failingOpen(LPCWSTR path, REFIID riid, void **object) {
  HRESULT hr = ADsGetObject(path, riid, object);
  // The real open comes first, so a genuine failure is reported as it is; interfaces other than
  // the container pass unwrapped.
  if (FAILED(hr) || !g_failNinth || riid != IID_IADsContainer)
    return hr;
  ComPtr<IADsContainer> real;
  // attach takes over the reference that ADsGetObject returned, without adding one. The wrapper
  // then holds the real container, and copyTo gives the caller a reference to the wrapper. The out
  // pointer is cleared in between, so it does not name an object whose reference has been taken
  // over.
  real.attach(static_cast<IADsContainer *>(*object));
  *object = nullptr;
  auto wrapper = platform::com::makeObject<FailingContainer, IADsContainer>(real);
  return wrapper.copyTo(reinterpret_cast<IADsContainer **>(object));
}

TEST_F(BindingProgram, FailureOnTheNinthNodeRollsBack) {
  SetGatewayADsGetObject(&failingOpen);
  g_failNinth = true;
  EXPECT_EQ(SetMetabaseProperties(2), E_ACCESSDENIED);
  g_failNinth = false;
  EXPECT_TRUE(bindingsOf(2).empty()) << "no binding left";
  EXPECT_TRUE(machine_.children("2").empty()) << "the eight nodes made before it are gone";
}

// A re-bind that fails removes only what it made: the nodes kept from the earlier
// binding stay with their values.
TEST_F(BindingProgram, AFailedRebindKeepsTheEarlierSettings) {
  ASSERT_EQ(SetMetabaseProperties(2), S_OK);
  ASSERT_EQ(SaveGatewaySettings(kMachine, "2", {{kNodeMinSizeInbound, "250"}}), S_OK);
  InstanceMap instances;
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  ASSERT_EQ(ApplyRegistrationChoices(instances, {{2, false}}), 1) << "unbound, settings kept";
  std::vector<std::string> kept = settingsNodes("2");
  ASSERT_EQ(kept.size(), kGatewaySettingCount);
  // One kept node went missing meanwhile: this bind makes it anew before the failure.
  ComPtr<IADsContainer> container;
  ASSERT_EQ(gwtest::bindPath(InstancePath(kMachine, "2"), IID_IADsContainer, container.putVoid()),
            S_OK);
  // The inbound default-mode node is the fifth in the table, ahead of the ninth where the bind
  // fails, so the bind gets to make it again and then has to take it away.
  ASSERT_EQ(DeleteObject(container, kNodeDefaultModeInbound), S_OK);
  kept.erase(std::find(kept.begin(), kept.end(), std::string(kNodeDefaultModeInbound) + "=n"));

  SetGatewayADsGetObject(&failingOpen);
  g_failNinth = true;
  EXPECT_EQ(SetMetabaseProperties(2), E_ACCESSDENIED);
  g_failNinth = false;
  EXPECT_TRUE(bindingsOf(2).empty()) << "the new binding is removed";
  EXPECT_EQ(settingsNodes("2"), kept) << "the node this bind made is gone, the kept ones stay";
  EXPECT_EQ(machine_.node(kNodeMinSizeInbound, "2"), "250");
}

// An unbinding with deletion that meets a node already gone goes on, and leaves the
// server unbound rather than marked bound without its event binding.
TEST_F(BindingProgram, UnbindingConvergesPastAMissingNode) {
  ASSERT_EQ(SetMetabaseProperties(3), S_OK);
  std::string id = machine_.node(kNodeBindingGUID, "3");
  ComPtr<IADsContainer> container;
  ASSERT_EQ(gwtest::bindPath(InstancePath(kMachine, "3"), IID_IADsContainer, container.putVoid()),
            S_OK);
  ASSERT_EQ(DeleteObject(container, kGatewaySettingRows[4].node), S_OK);
  // The true asks for the settings nodes to be deleted as well, unlike an unbinding through the
  // dialog's choices, which keeps them.
  EXPECT_EQ(RemoveMetabaseProperties(3, id, true), S_OK);
  EXPECT_TRUE(bindingsOf(3).empty());
  EXPECT_TRUE(machine_.children("3").empty()) << "every later node and the binding node go";
  InstanceMap instances;
  ASSERT_EQ(GetSMTPInstances(instances), S_OK);
  EXPECT_EQ(instances[3].registered, 0);
}

TEST_F(BindingProgram, StarRunUnbindsEveryBoundServer) {
  ASSERT_EQ(SetMetabaseProperties(1), S_OK);
  ASSERT_EQ(SetMetabaseProperties(3), S_OK);
  // This node is not in the settings table; it is there to show that the run deletes its own nodes
  // rather than emptying the server.
  machine_.setNode("QarvStatistics090728", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", "3");
  // As from a script on a server: no display.
  const std::vector<std::string> headless = {"MACHINE_ROOT=" + platform::win::machineRoot(),
                                             std::string("COMPUTERNAME=") + kMachine, "DISPLAY=",
                                             "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  // The text after the star makes no difference: "*ignored" starts the unbinding run just as "*"
  // does.
  auto result = platform::zipkit::testing::runTool({PLIM_GATECONFIG_PROGRAM, "*ignored"}, {},
                                                   headless);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(bindingsOf(1).empty());
  EXPECT_TRUE(bindingsOf(3).empty());
  EXPECT_TRUE(machine_.children("1").empty());
  EXPECT_EQ(machine_.children("3"), std::vector<std::string>{"QarvStatistics090728"})
      << "statistics nodes are not the program's";

  // The same surroundings without the star argument lead to the dialog, which ends with exit code
  // 1 and a message when there is no display.
  auto dialog = platform::zipkit::testing::runTool({PLIM_GATECONFIG_PROGRAM}, {}, headless);
  EXPECT_EQ(dialog.exitCode, 1);
  EXPECT_NE(dialog.output.find("the dialog needs a display"), std::string::npos) << dialog.output;
}

TEST_F(BindingProgram, TheProgramRunsTheOlderTraceBuild) {
  // Set to the other build first so that the change is visible, and set back at the end because
  // the choice outlives the app object.
  SetTraceBuild(TraceBuild::Newer);
  CPlimGateConfigApp app;
  EXPECT_EQ(app.InitInstance({"*"}), 0);
  EXPECT_EQ(GetTraceBuild(), TraceBuild::Older);
  SetTraceBuild(TraceBuild::Newer);
}

TEST_F(BindingProgram, RemovingAnUnknownBindingFailsAndKeepsTheNode) {
  ASSERT_EQ(SetMetabaseProperties(1), S_OK);
  std::string id = machine_.node(kNodeBindingGUID);
  // A well-formed identifier that no binding has. The failure must come before any node is
  // deleted: with deletion asked for, the nodes would otherwise go while the real binding stayed.
  EXPECT_EQ(RemoveMetabaseProperties(1, "{00000000-0000-0000-0000-000000000001}", true),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(machine_.node(kNodeBindingGUID), id) << "a failed unbinding leaves the server bound";
  EXPECT_EQ(bindingsOf(1).size(), 1u);
}

} // namespace

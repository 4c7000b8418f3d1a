// gateway/config/tests/GatewaySettings_test.cpp - the settings nodes as the tools write them

#include "gateway/config/GatewaySettings.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using gwtest::GatewayMachine;
using gwtest::kInstance;
using gwtest::kMachine;

TEST(GatewaySettingsTable, FourteenNodesWithTheirDefaults) {
  std::set<std::string> names;
  for (const GatewaySettingRow &row : kGatewaySettingRows)
    names.insert(row.node);
  EXPECT_EQ(names.size(), kGatewaySettingCount) << "every node once";
  EXPECT_STREQ(kGatewaySettingRows[0].node, kNodeExtensionsInbound);
  EXPECT_STREQ(kGatewaySettingRows[0].defaultValue, "zip");
  EXPECT_STREQ(kGatewaySettingRows[3].defaultValue, "1");
  EXPECT_STREQ(kGatewaySettingRows[10].node, kNodeUSN);
  EXPECT_STREQ(kGatewaySettingRows[10].defaultValue, "");
  EXPECT_STREQ(kGatewaySettingRows[12].defaultValue, "0");
  EXPECT_STREQ(kGatewaySettingRows[13].node, kNodeInternalDomains);
}

TEST(GatewaySettingsNodes, CreateKeepsAnExistingValue) {
  GatewayMachine machine;
  platform::com::ComPtr<IADsContainer> container;
  ASSERT_EQ(
      gwtest::bindPath(InstancePath(kMachine, kInstance), IID_IADsContainer, container.putVoid()),
      S_OK);
  ASSERT_EQ(CreateQarvProperty(container, kNodeMinSizeInbound, "1"), S_OK);
  ASSERT_EQ(WriteGatewayProperty(kMachine, kInstance, kNodeMinSizeInbound, "250"), S_OK);
  EXPECT_EQ(CreateQarvProperty(container, kNodeMinSizeInbound, "1"), S_OK);
  std::string value;
  ASSERT_EQ(ReadGatewayProperty(kMachine, kInstance, kNodeMinSizeInboundAsRead, value), S_OK);
  EXPECT_EQ(value, "250") << "read under the snap-in's spelling, kept across a new Create";

  EXPECT_EQ(WriteGatewayProperty(kMachine, kInstance, kNodeMixedModeInbound, "c"),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
      << "only the binding program makes nodes";
  value = "stale";
  EXPECT_NE(ReadGatewayProperty(kMachine, kInstance, kNodeMixedModeInbound, value), S_OK);
  EXPECT_EQ(value, "");
  EXPECT_EQ(DeleteObject(container, kNodeMinSizeInbound), S_OK);
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "<missing>");
}

TEST(GatewaySettingsStamp, EverySaveGetsANewerStamp) {
  platform::ManualClock clock;
  clock.setUnixTime(1700000000);
  platform::setClock(&clock);
  EXPECT_EQ(NextUSN(""), "1700000000");
  EXPECT_EQ(NextUSN("1699999999"), "1700000000");
  EXPECT_EQ(NextUSN("1700000000"), "1700000001") << "two saves within one second";
  EXPECT_EQ(NextUSN("1700000005"), "1700000006") << "never older than the last";
  EXPECT_EQ(NextUSN("InitialUSN"), "1700000000");
  clock.setUnixTime(0x80000005LL); // past 2038 the low 32 bits are negative
  EXPECT_EQ(NextUSN(""), "-2147483643");
  platform::setClock(nullptr);
}

TEST(GatewaySettingsSave, ValuesThenStampInOneTransaction) {
  GatewayMachine machine;
  machine.writeSettings({}, "100");
  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance, {}), S_OK);
  EXPECT_EQ(machine.node(kNodeUSN), "100") << "a save without changes writes no stamp";

  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance,
                                {{kNodeRulesInbound, "cpartner.net"}, {kNodeMinSizeInbound, "5"}}),
            S_OK);
  EXPECT_EQ(machine.node(kNodeRulesInbound), "cpartner.net");
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "5");
  std::string first = machine.node(kNodeUSN);
  EXPECT_NE(first, "100");
  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance, {{kNodeMinSizeInbound, "6"}}), S_OK);
  EXPECT_NE(machine.node(kNodeUSN), first) << "the next save's stamp differs";

  std::string before = machine.node(kNodeUSN);
  machine.deleteNode(kNodeMixedModeInbound);
  EXPECT_EQ(SaveGatewaySettings(kMachine, kInstance,
                                {{kNodeMinSizeInbound, "7"}, {kNodeMixedModeInbound, "c"}}),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "6") << "a failed save is rolled back whole";
  EXPECT_EQ(machine.node(kNodeUSN), before);
}

} // namespace
